/*
 * Exercises the main tray icon of a started shell app through the headless backend: its
 * configuration, its menu items and mouse events, its tooltip, and system notifications. Each
 * fixture test starts the shell in SetUp, drives the tray with backend calls such as tray_menu and
 * tray_event, and reads the result back from the headless window snapshot or from the recorded
 * notifications. The standalone tests build their own shell to cover a missing icon, a tray not
 * yet set up and a missing notification facility.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "shell/commands.hpp"
#include "shell/main_window.hpp"
#include "shell_test_app.hpp"

namespace keltrove::shell {
namespace {

using framework::ButtonState;
using framework::MouseButton;
using framework::TrayEvent;
using test::ShellApp;
using test::ShellAppOptions;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { shell.start(); }
  // Looks the tray up in the headless backend by id, so it can be compared with the one the app
  // itself holds.
  std::shared_ptr<framework::headless::HeadlessTray> tray() { return shell.backend().headless_tray(kMainTrayId); }
  // Hides the main window to the tray and fails the current test if that did not succeed, so each
  // step starts from a hidden window.
  void hide() { ASSERT_TRUE(hide_main_window_to_tray(shell.app())); }
  bool shown() { return shell.window()->snapshot().visible; }
  ShellApp shell;
};

TEST_F(TrayTest, IconHasItsIdTooltipImageAndMenu) {
  ASSERT_NE(tray(), nullptr);
  // The app and the backend must hand out the very same tray object, not two trays with the same
  // id.
  EXPECT_EQ(shell.app().tray(kMainTrayId).get(), tray().get());
  const auto& config = tray()->config();
  EXPECT_EQ(config.id, "keltrove-main-tray");
  EXPECT_EQ(config.tooltip, "Keltrove");
  EXPECT_EQ(tray()->tooltip(), "Keltrove");
  EXPECT_FALSE(config.menu_on_left_click);
  ASSERT_TRUE(config.icon.has_value());
  // The tray image is the app context's default icon; the test shell's icon is two pixels wide.
  EXPECT_EQ(config.icon->rgba, shell.app().context().default_icon->rgba);
  EXPECT_EQ(config.icon->width, 2u);
  ASSERT_EQ(config.menu.size(), 3u);
  EXPECT_EQ(config.menu[0].id, "tray_restore_main");
  EXPECT_EQ(config.menu[0].text, "Open Keltrove");
  // The menu is restore, a separator, then quit; only the middle entry is a separator.
  EXPECT_TRUE(config.menu[1].separator);
  EXPECT_FALSE(config.menu[0].separator);
  EXPECT_FALSE(config.menu[2].separator);
  EXPECT_EQ(config.menu[2].id, "tray_quit_app");
  EXPECT_EQ(config.menu[2].text, "Quit");
}

// With the icon switched off in the shell options the tray is still created, just with no image in
// its configuration.
TEST(TrayWithoutIcon, IsCreatedWithoutAnImage) {
  ShellAppOptions options;
  options.with_icon = false;
  ShellApp shell(options);
  shell.start();
  auto tray = shell.backend().headless_tray(kMainTrayId);
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(tray->config().icon.has_value());
}

TEST_F(TrayTest, OpenItemBringsTheWindowBackAndQuitExitsWithZero) {
  hide();
  shell.backend().tray_menu(kMainTrayId, "tray_restore_main");
  auto snapshot = shell.window()->snapshot();
  EXPECT_TRUE(snapshot.visible);
  EXPECT_TRUE(snapshot.focused);
  EXPECT_FALSE(snapshot.skip_taskbar);

  // Menu ids match exactly: the upper-case id and an unknown id are both ignored, so the window
  // stays hidden and no exit is requested or recorded.
  hide();
  shell.backend().tray_menu(kMainTrayId, "TRAY_RESTORE_MAIN");
  shell.backend().tray_menu(kMainTrayId, "something_else");
  EXPECT_FALSE(shown());
  EXPECT_FALSE(shell.backend().ended_with().has_value());
  EXPECT_FALSE(shell.backend().exit_requested().has_value());

  shell.backend().tray_menu(kMainTrayId, "tray_quit_app");
  // The quit item may end the app through either backend path, so the code is taken from whichever
  // of the two is set.
  const auto code = shell.backend().exit_requested() ? shell.backend().exit_requested() : shell.backend().ended_with();
  EXPECT_EQ(code, 0);
}

TEST_F(TrayTest, OpenItemWithoutAShowableWindowDoesNothing) {
  hide();
  // With the show operation failing, the restore item cannot bring the window back and it stays
  // hidden.
  shell.window()->fail_operation("show");
  shell.backend().tray_menu(kMainTrayId, "tray_restore_main");
  EXPECT_FALSE(shown());
}

TEST_F(TrayTest, OnlyALeftReleaseOrLeftDoubleClickShowsTheWindow) {
  using Kind = TrayEvent::Kind;
  // Each row is event kind, button, button state and whether the window should then be shown. A
  // single click shows it only on a left release; a left double click shows it whether the button
  // is up or down; other buttons and the hover kinds never do.
  const std::tuple<Kind, MouseButton, ButtonState, bool> cases[] = {
      {Kind::Click, MouseButton::Left, ButtonState::Up, true},
      {Kind::Click, MouseButton::Left, ButtonState::Down, false},
      {Kind::Click, MouseButton::Right, ButtonState::Up, false},
      {Kind::Click, MouseButton::Middle, ButtonState::Up, false},
      {Kind::DoubleClick, MouseButton::Left, ButtonState::Up, true},
      {Kind::DoubleClick, MouseButton::Left, ButtonState::Down, true},
      {Kind::DoubleClick, MouseButton::Right, ButtonState::Up, false},
      {Kind::Enter, MouseButton::Left, ButtonState::Up, false},
      {Kind::Move, MouseButton::Left, ButtonState::Up, false},
      {Kind::Leave, MouseButton::Left, ButtonState::Up, false},
  };
  for (const auto& [kind, button, state, shows] : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " button " << static_cast<int>(button)
                                      << " state " << static_cast<int>(state));
    // Hidden again before every row, so a row that shows nothing is seen as still hidden.
    hide();
    shell.backend().tray_event(kMainTrayId, TrayEvent{kind, button, state});
    EXPECT_EQ(shown(), shows);
  }
}

TEST_F(TrayTest, TooltipFollowsTheDrive) {
  // True marks the drive as active and adds a suffix to the tooltip; false returns it to the bare
  // product name.
  update_tray_tooltip(shell.app(), true);
  EXPECT_EQ(tray()->tooltip(), "Keltrove \xE2\x80\x93 network drive active");
  update_tray_tooltip(shell.app(), false);
  EXPECT_EQ(tray()->tooltip(), "Keltrove");
}

// No start here, so there is no tray yet: the update must not fail and must not create one.
TEST(TrayBeforeSetup, TooltipUpdateDoesNothing) {
  ShellApp shell;
  update_tray_tooltip(shell.app(), true);
  EXPECT_EQ(shell.app().tray(kMainTrayId), nullptr);
}

TEST_F(TrayTest, SystemNotificationTrimsTitleAndBody) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::string shown_title;
    std::optional<std::string> shown_body;
  };
  // Titles and bodies are trimmed of spaces, tabs and newlines; an absent, blank or empty title
  // falls back to the product name, and an absent or blank body is left out.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Keltrove", std::nullopt},
      {"   ", " \t\n", "Keltrove", std::nullopt},
      {"  Upload done  ", "  3 files  ", "Upload done", "3 files"},
      {"", "body only", "Keltrove", "body only"},
  };
  for (const auto& c : cases) {
    auto reply = show_system_notification(shell.app(), c.title, c.body);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    auto notices = shell.notifications();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().title, c.shown_title);
    EXPECT_EQ(notices.back().body, c.shown_body);
  }
  // Every call adds exactly one notification, so the count equals the number of cases.
  EXPECT_EQ(shell.notifications().size(), std::size(cases));
}

// A display failure in the backend is swallowed: the command still replies null and nothing is
// recorded.
TEST_F(TrayTest, NotificationDisplayFailureIsNotTheReply) {
  shell.backend().set_notification_failure("toast service gone");
  auto reply = show_system_notification(shell.app(), "t", std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE(shell.notifications().empty());
}

// Without the notification facility the command itself fails, and its error text is the reply.
TEST(TrayNotifications, RefusedRequestIsTheReply) {
  ShellAppOptions options;
  options.notifications = false;
  ShellApp shell(options);
  shell.start();
  auto reply = show_system_notification(shell.app(), "t", "b");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the notification facility is not registered");
}

}  // namespace
}  // namespace keltrove::shell
