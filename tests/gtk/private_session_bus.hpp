#pragma once
// A session bus of the test process's own. Tests that play the desktop's tray
// host take its well-known name; on the one bus that a whole parallel run
// shares, another test's client registered with this test's host, and two
// hosts fought over the name. Without a session bus to begin with, nothing
// changes and the tests that need one skip.
//
// The bus runs in a process group of its own, with its diagnostics going
// nowhere: a service it starts on demand (the accessibility bus, dconf) is a
// child of it that inherits its standard streams. One started just as the bus
// ended stayed behind for good, holding the test's output pipe open, and the
// test runner waited on that pipe until the test's time ran out. The whole
// group is ended with the bus.
#include <gio/gio.h>
#include <fcntl.h>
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
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=1"), nullptr};
    const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
    ::kill(-daemon_, SIGTERM);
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
