#pragma once
// A session bus of the test process's own. Tests that play the desktop's tray
// host take its well-known name; on the one bus that a whole parallel run
// shares, another test's client registered with this test's host, and two
// hosts fought over the name. Without a session bus to begin with, nothing
// changes and the tests that need one skip.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace keltrove::testing {

class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=1"), nullptr};
    const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string address;
    char c;
    while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    ASSERT_EQ(spawned, 0) << "dbus-daemon could not be started";
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  void TearDown() override {
    if (daemon_ <= 0) return;
    // The process's session connection would end the process (SIGTERM) when
    // its bus goes; it is closed first.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }

 private:
  pid_t daemon_ = -1;
};

// Registered once per test program, before any test reaches the bus.
inline ::testing::Environment* const kPrivateSessionBus =
    ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

}  // namespace keltrove::testing
