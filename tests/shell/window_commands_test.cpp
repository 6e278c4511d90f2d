/*
 * Tests the shell's window commands against a headless main window: starting the main session and
 * navigating to a route, minimize, maximize toggling, close-to-tray, taskbar progress, and the
 * start-at-logon commands. Most tests start the shell in SetUp and then check what the window
 * recorded in its snapshot, such as navigations, evaluated scripts and flags. Faults are injected
 * per operation with fail_operation, and each command is expected to relay the window's error text
 * as its reply. Tests without a started shell check the errors given when the window or a facility
 * is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/identity.hpp"
#include "base/os_error.hpp"
#include "shell/commands.hpp"
#include "shell/main_window.hpp"
#include "shell_test_app.hpp"
#include "support/test_support.hpp"

namespace keltrove::shell {
namespace {

using framework::ProgressState;
using test::ShellApp;
using test::ShellAppOptions;

using test::desktop_query;
using test::origin;

// Writes the launch route through the stored preferences lock, which is where begin_main_session
// and a navigation without a target read it from.
void set_launch_path(lib::AppState& state, const std::string& path) { (*state.stored_preferences.lock())->launch_path = path; }

class WindowCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { shell.start(); }
  std::shared_ptr<framework::headless::HeadlessWindow> window() { return shell.window(); }
  ShellApp shell;
};

// The launch path is joined to the configured origin and gets the desktop query appended after a
// question mark, and exactly one navigation is recorded.
TEST_F(WindowCommandsTest, BeginMainSessionNavigatesToTheLaunchRoute) {
  set_launch_path(shell.state(), "/dashboard/photos");
  auto reply = begin_main_session(shell.app(), shell.state());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, true);
  EXPECT_EQ(window()->snapshot().navigations,
            std::vector<std::string>{origin() + "/dashboard/photos?" + desktop_query()});
}

// A full URL on another origin, a scheme that is not supported, and a failing window navigation
// each come back as the reply's error; the failed navigation leaves no entry in the record.
TEST_F(WindowCommandsTest, BeginMainSessionRelaysRouteAndNavigationErrors) {
  set_launch_path(shell.state(), "https://elsewhere.example/dashboard");
  EXPECT_EQ(begin_main_session(shell.app(), shell.state()).error(),
            "Desktop routes must stay on the configured Keltrove origin.");
  set_launch_path(shell.state(), "ftp://files.example/");
  EXPECT_EQ(begin_main_session(shell.app(), shell.state()).error(), "Unsupported desktop navigation target.");
  set_launch_path(shell.state(), "/dashboard/files");
  window()->fail_operation("navigate");
  EXPECT_EQ(begin_main_session(shell.app(), shell.state()).error(), "the navigate request failed");
  EXPECT_TRUE(window()->snapshot().navigations.empty());
}

TEST_F(WindowCommandsTest, NavigateMainWindowReplacesTheLocationAndFocuses) {
  ASSERT_TRUE(window()->hide());  // drops the focus
  // A route without a leading slash is placed under the origin just the same. Navigation here runs
  // a location replace script in the page rather than a window navigation, and the window is
  // focused afterwards.
  auto reply = navigate_main_window(shell.app(), shell.state(), "dashboard/upload");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, true);
  auto snapshot = window()->snapshot();
  EXPECT_EQ(snapshot.evaluated, std::vector<std::string>{"window.location.replace(\"" + origin() +
                                                         "/dashboard/upload?" + desktop_query() + "\");"});
  EXPECT_TRUE(snapshot.focused);

  // With no target given, the command falls back to the stored launch path.
  set_launch_path(shell.state(), "/dashboard/shared");
  ASSERT_TRUE(navigate_main_window(shell.app(), shell.state(), std::nullopt));
  EXPECT_EQ(window()->snapshot().evaluated.back(),
            "window.location.replace(\"" + origin() + "/dashboard/shared?" + desktop_query() + "\");");
}

TEST_F(WindowCommandsTest, NavigateMainWindowErrors) {
  EXPECT_EQ(navigate_main_window(shell.app(), shell.state(), "https://elsewhere.example/").error(),
            "Desktop routes must stay on the configured Keltrove origin.");
  // A malformed address is rejected with the URL parser's own message, before any script runs.
  EXPECT_EQ(navigate_main_window(shell.app(), shell.state(), "https://[::1").error(), "invalid IPv6 address");
  EXPECT_TRUE(window()->snapshot().evaluated.empty());

  window()->fail_operation("eval");
  EXPECT_EQ(navigate_main_window(shell.app(), shell.state(), "/x").error(), "the eval request failed");
  // Passing false clears the eval fault, so the next call gets past the script and fails at
  // focusing.
  window()->fail_operation("eval", false);
  window()->fail_operation("focus");
  EXPECT_EQ(navigate_main_window(shell.app(), shell.state(), "/x").error(), "the focus request failed");
}

// The stored preferences are read first, then the window is looked up.
TEST(WindowCommandsOrder, PreferencesLockThenWindowThenRoute) {
  ShellApp shell;  // no window yet
  // The window check comes before route validation: even an off-origin route reports the missing
  // window.
  EXPECT_EQ(begin_main_session(shell.app(), shell.state()).error(), "Main window not available.");
  EXPECT_EQ(navigate_main_window(shell.app(), shell.state(), "https://elsewhere.example/").error(),
            "Main window not available.");
  // With the lock marked failed, both commands report the lock error instead of the missing
  // window.
  shell.state().stored_preferences.mark_failed();
  EXPECT_EQ(begin_main_session(shell.app(), shell.state()).error(), "Preferences lock failed.");
  EXPECT_EQ(navigate_main_window(shell.app(), shell.state(), std::nullopt).error(), "Preferences lock failed.");
}

// None of these commands has a fallback: without a window each one fails with the same text.
TEST(WindowCommandsMissing, EveryWindowCommandNeedsTheWindow) {
  ShellApp shell;
  const std::string missing = "Main window not available.";
  EXPECT_EQ(minimize_main_window(shell.app()).error(), missing);
  EXPECT_EQ(toggle_main_maximize(shell.app()).error(), missing);
  EXPECT_EQ(close_main_window(shell.app()).error(), missing);
  EXPECT_EQ(get_main_window_state(shell.app()).error(), missing);
  EXPECT_EQ(set_main_window_progress(shell.app(), "normal", 5).error(), missing);
}

TEST_F(WindowCommandsTest, MinimizeToggleAndState) {
  ASSERT_TRUE(minimize_main_window(shell.app()));
  EXPECT_TRUE(window()->snapshot().minimized);

  // The state reply is a JSON object with one flag, false until the toggle maximizes the window.
  EXPECT_EQ(*get_main_window_state(shell.app()), (framework::Json{{"isMaximized", false}}));
  auto toggled = toggle_main_maximize(shell.app());
  ASSERT_TRUE(toggled);
  // The toggle replies null; a second toggle restores the window from maximized.
  EXPECT_TRUE(toggled->is_null());
  EXPECT_EQ(*get_main_window_state(shell.app()), (framework::Json{{"isMaximized", true}}));
  ASSERT_TRUE(toggle_main_maximize(shell.app()));
  EXPECT_FALSE(window()->snapshot().maximized);

  window()->fail_operation("minimize");
  EXPECT_EQ(minimize_main_window(shell.app()).error(), "the minimize request failed");
  window()->fail_operation("maximize");
  EXPECT_EQ(toggle_main_maximize(shell.app()).error(), "the maximize request failed");
  // The maximize fault is still set, yet the toggle reports the query fault, so it reads the
  // current state before acting; the state reply fails the same way.
  window()->fail_operation("is_maximized");
  EXPECT_EQ(toggle_main_maximize(shell.app()).error(), "the is_maximized request failed");
  EXPECT_EQ(get_main_window_state(shell.app()).error(), "the is_maximized request failed");
}

TEST_F(WindowCommandsTest, CloseHidesToTheTray) {
  // Closing hides the window rather than destroying it, keeps it off the taskbar and posts one
  // notification.
  auto reply = close_main_window(shell.app());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_FALSE(window()->snapshot().visible);
  EXPECT_TRUE(window()->snapshot().skip_taskbar);
  EXPECT_EQ(shell.notifications().size(), 1u);

  // The window is shown again first, so the failing hide is what the second close runs into.
  ASSERT_TRUE(show_main_window(shell.app()));
  window()->fail_operation("hide");
  EXPECT_EQ(close_main_window(shell.app()).error(), "the hide request failed");
}

TEST_F(WindowCommandsTest, ProgressStatusAndValue) {
  struct Case {
    std::optional<std::string> status;
    std::optional<std::uint64_t> progress;
    ProgressState state;
    std::optional<std::uint64_t> value;
  };
  // Each row is status, progress, expected state and expected value. Status is trimmed and matched
  // without regard to case; absent or blank means none, and an unknown word such as loading counts
  // as normal. The value passes through unless it is above 100, when it is held at 100, as for 101
  // and for 2147483648; an absent value stays absent.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ProgressState::None, std::nullopt},
      {"  ", 10, ProgressState::None, 10},
      {"none", 10, ProgressState::None, 10},
      {" Indeterminate ", std::nullopt, ProgressState::Indeterminate, std::nullopt},
      {"PAUSED", 40, ProgressState::Paused, 40},
      {"error", 100, ProgressState::Error, 100},
      {"normal", 101, ProgressState::Normal, 100},
      {"loading", 7, ProgressState::Normal, 7},
      {"Normal", 0, ProgressState::Normal, 0},
      {"normal", 1u << 31, ProgressState::Normal, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("<absent>"));
    auto reply = set_main_window_progress(shell.app(), c.status, c.progress);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    auto progress = window()->snapshot().progress;
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->first, c.state);
    EXPECT_EQ(progress->second, c.value);
  }
  window()->fail_operation("progress");
  EXPECT_EQ(set_main_window_progress(shell.app(), "normal", 1).error(), "the progress request failed");
}

TEST(AutostartCommands, ReplyTheStateReadBack) {
  testing::TempDir dir;
  // Points the desktop config folder at a temporary directory so the autostart entry is written
  // there, and records a process argument list before the app is built.
  testing::EnvGuard config_home("XDG_CONFIG_HOME", dir.path().string());
  char arg0[] = "keltrove-desktop";
  char* argv[] = {arg0, nullptr};
  framework::App::record_process(1, argv);

  ShellAppOptions options;
  options.autostart = true;
  ShellApp shell(options);
  // Off at first; each set replies with the state read back afterwards, and enabling twice is
  // accepted.
  EXPECT_EQ(*get_autostart_enabled(shell.app()), false);
  EXPECT_EQ(*set_autostart_enabled(shell.app(), true), true);
  EXPECT_EQ(*get_autostart_enabled(shell.app()), true);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "autostart" / "Keltrove.desktop"));
  EXPECT_EQ(*set_autostart_enabled(shell.app(), true), true);
  EXPECT_EQ(*set_autostart_enabled(shell.app(), false), false);
  EXPECT_EQ(*get_autostart_enabled(shell.app()), false);
  // Switching off what is already off is the facility's not-found failure.
  EXPECT_EQ(set_autostart_enabled(shell.app(), false).error(), base::os_error_text(ENOENT));

  // An entry the desktop was told to hide reads as off; enabling writes it anew.
  testing::write_file(dir.path() / "autostart" / "Keltrove.desktop", "[Desktop Entry]\nExec=k\nHidden=true\n");
  EXPECT_EQ(*get_autostart_enabled(shell.app()), false);
  EXPECT_EQ(*set_autostart_enabled(shell.app(), true), true);
}

// Without the autostart option the facility is absent, and both the read and the write report that
// instead of a value.
TEST(AutostartCommands, FacilityErrorsAreTheReply) {
  ShellApp shell;  // start at logon not registered
  EXPECT_EQ(get_autostart_enabled(shell.app()).error(), "the start-at-logon facility is not registered");
  EXPECT_EQ(set_autostart_enabled(shell.app(), true).error(), "the start-at-logon facility is not registered");
}

}  // namespace
}  // namespace keltrove::shell
