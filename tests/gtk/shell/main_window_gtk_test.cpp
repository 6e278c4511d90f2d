// The main window's commands on the real GTK backend, on a display of their
// own with a window manager: maximising, hiding and focusing only mean
// something when a window manager carries them out.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/identity.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/preferences.hpp"
#include "shell/commands.hpp"
#include "shell/main_window.hpp"
#include "../private_session_bus.hpp"

// Last: Xlib's macros (None, Window) would clash with the names above.
#include <gdk/gdkx.h>

// Starts a virtual X display (Xvfb), the openbox window manager on it and a tray host program,
// then drives the application's main-window commands against them. The fixture's SetUp launches
// the three processes in order and skips when a program or the session bus is missing; build()
// assembles the App on the GTK backend. The test runs the app's loop on the main thread while a
// driver thread posts each command to the UI thread through on_ui and polls results with
// eventually. Failures and launcher-entry signals are collected as the test runs and checked only
// after the loop ends and the driver is joined.
extern char** environ;

namespace keltrove::shell {
namespace {

using framework::App;
using framework::gtk::GtkWindowHandle;
using namespace std::chrono_literals;

// Returns the first PATH entry holding an executable `name`, or "/usr/bin:/bin" when PATH is
// unset. Example: PATH "/a:/b" (size 5) tries "/a/x" (end 2), then pos 3, find gives npos clamped
// to 5, "/b/x"; pos 6 stops. The `<=` also tries an empty last entry, as in "/a:", which yields
// "/x".
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t pos = 0; pos <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', pos), rest.size());
    const std::string candidate = rest.substr(pos, end - pos) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

// Uses posix_spawn, not posix_spawnp, so args[0] must already be a path, as find_program gives.
// The argv pointers borrow from `args`, which outlives the call; returns -1 when spawning fails.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Skipping pid <= 0 keeps kill from signalling a process group when SetUp stopped early; resetting
// to -1 makes a second call do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Polls `done` on the UI thread until it holds or the (generous) limit passes.
template <class F>
bool eventually(App& app, F done, std::chrono::milliseconds limit = 15s) {
  // Each round blocks on the future until the UI thread has run `done`, so the by-reference
  // captures stay valid; the caller must be a thread other than the one running the app loop.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::promise<bool> answer;
    auto got = answer.get_future();
    app.run_on_ui([&] { answer.set_value(done()); });
    if (got.get()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Same hand-off as eventually, once: runs f on the UI thread and returns its value to the calling
// thread.
template <class F>
auto on_ui(App& app, F f) -> decltype(f()) {
  std::promise<decltype(f())> answer;
  auto got = answer.get_future();
  app.run_on_ui([&] { answer.set_value(f()); });
  return got.get();
}

// SetUp's order matters: DISPLAY is set from Xvfb's answer before openbox and the tray host are
// spawned, so both inherit it through environ.
class MainWindowGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = find_program("Xvfb");
    const auto wm = find_program("openbox");
    if (!xvfb || !wm) GTEST_SKIP() << "needs Xvfb and openbox";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With -displayfd, Xvfb chooses a free display and writes its number on that descriptor;
    // closing our write end lets the read below see end of file if Xvfb exits without writing.
    xvfb_ = spawn({*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    ::close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    wm_ = spawn({*wm, "--sm-disable"});
    ASSERT_GT(wm_, 0);
    // A tray host on the test bus, so closing hides to the tray; wait until it owns its name.
    int host_out[2];
    ASSERT_EQ(::pipe(host_out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The host's stdout becomes the pipe; its first line is expected to be "ready".
    posix_spawn_file_actions_adddup2(&actions, host_out[1], 1);
    posix_spawn_file_actions_addclose(&actions, host_out[0]);
    char* host_argv[] = {const_cast<char*>(KT_TRAY_HOST), nullptr};
    ASSERT_EQ(::posix_spawn(&tray_host_, KT_TRAY_HOST, &actions, nullptr, host_argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(host_out[1]);
    std::string line;
    while (::read(host_out[0], &c, 1) == 1 && c != '\n') line += c;
    // Kept open: the host reports each registration on it.
    tray_host_out_ = host_out[0];
    // Checked after storing the descriptor so TearDown still closes it when this assertion fails.
    ASSERT_EQ(line, "ready") << "the tray host did not start";
  }

  // Stops in reverse start order; each stop is a no-op for a process SetUp never started.
  void TearDown() override {
    stop(tray_host_);
    if (tray_host_out_ >= 0) ::close(tray_host_out_);
    stop(wm_);
    stop(xvfb_);
  }

  // Returns null after recording the failure when building fails. state_ is kept so the driver can
  // pass it to navigate_main_window; serve_asset answers every path with the same splash page.
  std::unique_ptr<App> build() {
    framework::Builder builder(framework::gtk::make_gtk_backend());
    state_ = std::make_shared<lib::AppState>(std::nullopt, lib::default_preferences());
    builder.on_window_event(on_main_window_event)
        .manage<lib::AppState>(state_)
        .manage<lib::TrayNoticeState>(std::make_shared<lib::TrayNoticeState>())
        .invoke_handler(lib::dispatch_command)
        .setup([](App& app) { return setup_app(app, lib::default_preferences()); });
    framework::Context context;
    context.product_name = std::string(identity::kProductName);
    context.version = std::string(identity::kVersion);
    context.identifier = std::string(identity::kIdentifier);
    context.serve_asset = [](std::string_view) -> std::optional<framework::Asset> {
      return framework::Asset{"/splash.html", "<!doctype html><title>start</title><body>start</body>"};
    };
    context.check_access = [](const framework::AccessRequest&) { return framework::AccessDecision{true, "", {}}; };
    context.grants_page = [](const framework::AccessRequest&) { return true; };
    auto built = builder.build(std::move(context));
    if (!built) {
      ADD_FAILURE() << built.error();
      return nullptr;
    }
    return std::move(*built);
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  pid_t tray_host_ = -1;
  int tray_host_out_ = -1;
  std::shared_ptr<lib::AppState> state_;
};

// One Update signal as received; progress stays empty when the signal carries no "progress" key.
struct LauncherUpdate {
  std::string app_uri;
  bool visible = false;
  std::optional<double> progress;
};

TEST_F(MainWindowGtk, HiddenWindowKeepsItsStateNavigatesWithoutShowingAndReportsProgressWithoutAValue) {
  auto app = build();
  ASSERT_TRUE(app);
  // Windows carry the identifier as their class, which names the desktop entry.
  EXPECT_STREQ(g_get_prgname(), std::string(identity::kIdentifier).c_str());
  EXPECT_STREQ(gdk_get_program_class(), std::string(identity::kIdentifier).c_str());
  GdkScreen* screen = gdk_screen_get_default();
  // Polls up to 15 s for the window manager to advertise the maximise hint, taken as the sign that
  // openbox is managing the screen.
  const auto wm_end = std::chrono::steady_clock::now() + 15s;
  while (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) &&
         std::chrono::steady_clock::now() < wm_end) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")))
      << "the window manager did not start";

  // The dock's view of the progress: the launcher entry signals on the bus.
  std::mutex updates_mutex;
  std::vector<LauncherUpdate> updates;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // "&s" borrows the URI from `parameters`, while "@a{sv}" returns a new reference, hence the
  // unref. A missing "progress-visible" leaves visible false. The mutex guards `updates`, which
  // the driver thread also reads.
  auto on_update = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
    auto* sink = static_cast<std::pair<std::mutex*, std::vector<LauncherUpdate>*>*>(data);
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &props);
    LauncherUpdate update{uri};
    gboolean visible = FALSE;
    g_variant_lookup(props, "progress-visible", "b", &visible);
    update.visible = visible != FALSE;
    double value = 0;
    if (g_variant_lookup(props, "progress", "d", &value)) update.progress = value;
    g_variant_unref(props);
    std::lock_guard<std::mutex> lock(*sink->first);
    sink->second->push_back(update);
  };
  std::pair<std::mutex*, std::vector<LauncherUpdate>*> sink{&updates_mutex, &updates};
  // Matches any sender on that interface, member and path; `sink` lives on this stack frame, so
  // the subscription is dropped before the frame ends.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", "/com/canonical/unity/launcherentry/1", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_update, &sink, nullptr);

  // Written only by the driver thread and read only after join, so it needs no lock.
  std::vector<std::string> failures;
  std::thread driver([&] {
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    App& a = *app;
    std::shared_ptr<GtkWindowHandle> window;
    // The lambda also stores the handle in `window`, which every later step uses.
    if (!eventually(a, [&] {
          window = std::static_pointer_cast<GtkWindowHandle>(main_window(a));
          return window && gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window()));
        })) {
      fail("the main window never showed");
      // Exiting the loop lets app->run return so the main thread can join the driver.
      a.run_on_ui([&a] { a.exit(1); });
      return;
    }
    auto maximized = [&] {
      auto reply = get_main_window_state(a);
      return reply && (*reply)["isMaximized"] == true;
    };
    on_ui(a, [&] { return toggle_main_maximize(a).has_value(); });
    if (!eventually(a, maximized)) fail("toggle_main_maximize did not maximise");

    // Hidden to the tray, the window still reports the state it had.
    if (!eventually(a, [&] {
          auto tray = a.tray("keltrove-main-tray");
          return tray && tray->is_shown();
        })) {
      fail("the tray icon never registered with the tray host");
    }
    on_ui(a, [&] { return close_main_window(a).has_value(); });
    if (!eventually(a, [&] { return !gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())); })) {
      fail("close_main_window did not hide");
    }
    // Long enough for the window manager to withdraw it and drop its hints.
    std::this_thread::sleep_for(1500ms);
    // Read without polling: the state must already hold after the window is withdrawn.
    if (!on_ui(a, maximized)) fail("a hidden maximised window reported isMaximized false");

    // Navigating focuses the page but leaves a hidden window hidden.
    auto navigated = on_ui(a, [&] { return navigate_main_window(a, *state_, std::string("dashboard/upload")); });
    // The reply must be exactly true, not merely present.
    if (!navigated || *navigated != true) fail("navigate_main_window did not reply true");
    std::this_thread::sleep_for(1000ms);
    if (on_ui(a, [&] { return gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())) != FALSE; })) {
      fail("navigate_main_window showed a window hidden to the tray");
    }
    if (on_ui(a, [&] { return *window->is_visible(); })) fail("the hidden window reports itself visible");

    // Shown again, it comes back maximised.
    on_ui(a, [&] { return show_main_window(a).has_value(); });
    if (!eventually(a, [&] {
          return gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())) &&
                 gtk_window_is_maximized(window->gtk_window()) && maximized();
        })) {
      fail("the window did not come back maximised");
    }

    // A status without a value changes the state and leaves the value as it is.
    on_ui(a, [&] { return set_main_window_progress(a, std::string(" Paused "), 40).has_value(); });
    on_ui(a, [&] { return set_main_window_progress(a, std::string("error"), std::nullopt).has_value(); });
    on_ui(a, [&] { return set_main_window_progress(a, std::nullopt, std::nullopt).has_value(); });
    if (!eventually(a, [&] {
          std::lock_guard<std::mutex> lock(updates_mutex);
          return updates.size() >= 3;
        })) {
      fail("no launcher entry updates arrived");
    }
    a.run_on_ui([&a] { a.exit(0); });
  });
  // Blocks the main thread as the UI loop until the driver calls exit; 0 means the driver reached
  // its last step.
  EXPECT_EQ(app->run([](App&, framework::RunEvent&) {}), 0);
  driver.join();
  // Unsubscribed before `sink` and `updates` leave scope.
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  for (const auto& f : failures) ADD_FAILURE() << f;

  std::lock_guard<std::mutex> lock(updates_mutex);
  // Exactly one signal per set_main_window_progress call; an extra one would mean some other step
  // sent an update.
  ASSERT_EQ(updates.size(), 3u);
  const std::string uri = "application://" + std::string(identity::kIdentifier) + ".desktop";
  for (const auto& u : updates) EXPECT_EQ(u.app_uri, uri);
  EXPECT_TRUE(updates[0].visible);
  EXPECT_EQ(updates[0].progress, 0.4);
  EXPECT_TRUE(updates[1].visible);
  EXPECT_EQ(updates[1].progress, std::nullopt) << "a status without a value must not reset the value";
  EXPECT_FALSE(updates[2].visible);
  EXPECT_EQ(updates[2].progress, std::nullopt);
}

}  // namespace
}  // namespace keltrove::shell
