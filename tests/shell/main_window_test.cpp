/*
 * Tests the shell's main window through the ShellApp harness. Setup creates the window with fixed
 * settings and then the tray icon; if either step fails, start ends the process with 101. The
 * window config carries two hooks that either let a URL pass or reopen it with the desktop query:
 * the navigation hook cancels and reopens through a runtime task, and the page-load hook navigates
 * at once. A close request hides the window to the tray and sends a notice once, guarded by a
 * lock-held flag; without a tray icon it minimises instead or quits. Other tests inject failures
 * into single window operations to check which ones show, hide and eval report.
 */
#include "shell/main_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/identity.hpp"
#include "shell/commands.hpp"
#include "shell/page_scripts.hpp"
#include "shell/tray.hpp"
#include "shell_test_app.hpp"

namespace keltrove::shell {
namespace {

using test::ShellApp;
using test::ShellAppOptions;

using test::desktop_query;
using test::origin;

// start runs setup, and an empty ended_with means no exit status was recorded. The init scripts
// come in a fixed order: platform, then bridge, then the offline overlay. The platform placeholder
// must already be substituted in the first script, and the name substituted here is expected to be
// windows.
TEST(MainWindowSetup, CreatesTheWindowWithItsFixedSettingsThenTheTray) {
  ShellApp shell;
  shell.start();
  ASSERT_FALSE(shell.backend().ended_with().has_value());
  auto window = shell.window();
  ASSERT_NE(window, nullptr);
  const auto& config = window->config();
  EXPECT_EQ(config.label, "main");
  EXPECT_EQ(config.url, "splash.html");
  EXPECT_EQ(config.title, "Keltrove");
  EXPECT_EQ(config.width, 1480);
  EXPECT_EQ(config.height, 920);
  EXPECT_EQ(config.min_width, 1180);
  EXPECT_EQ(config.min_height, 760);
  EXPECT_TRUE(config.resizable);
  EXPECT_FALSE(config.decorations);
  EXPECT_TRUE(config.shadow);
  EXPECT_TRUE(config.center);
  EXPECT_TRUE(config.visible);
  EXPECT_TRUE(config.focus);
  EXPECT_FALSE(config.skip_taskbar);
  EXPECT_TRUE(config.on_navigation);
  EXPECT_TRUE(config.on_page_load);
  ASSERT_EQ(config.init_scripts.size(), 3u);
  EXPECT_EQ(config.init_scripts[0], platform_script());
  EXPECT_EQ(config.init_scripts[1], bridge_script());
  EXPECT_EQ(config.init_scripts[2], offline_overlay_script());
  EXPECT_EQ(config.init_scripts[0].find(kPlatformPlaceholder), std::string::npos);
  EXPECT_NE(config.init_scripts[0].find("windows"), std::string::npos);

  const auto snapshot = window->snapshot();
  EXPECT_TRUE(snapshot.visible);
  EXPECT_TRUE(snapshot.focused);
  // config.url holds the relative splash path; the window reports it resolved under the app's own
  // scheme on localhost.
  EXPECT_EQ(snapshot.url, "trellis://localhost/splash.html");
  EXPECT_NE(shell.backend().headless_tray(kMainTrayId), nullptr);
  // main_window looks the window up from the app and must hand back the very object that setup
  // created.
  EXPECT_EQ(main_window(shell.app()).get(), window.get());
}

// The expected agent is built from the client shell word with its first letter upper-cased, so
// webview gives Webview and the agent is the desktop prefix, that word, a slash and the version.
TEST(MainWindowSetup, UserAgentIsProductDesktopShellAndVersion) {
  std::string shell_word(identity::kClientShell);
  // ASCII offset arithmetic that turns a lowercase first letter into its capital; it assumes the
  // word starts with a lowercase ASCII letter.
  shell_word[0] = static_cast<char>(shell_word[0] - 'a' + 'A');
  EXPECT_EQ(desktop_user_agent(), "KeltroveDesktop" + shell_word + "/1.1.3");
  // For the webview shell a literal is checked as well, so a wrong derivation above cannot pass
  // unnoticed.
  if (identity::kClientShell == "webview") {
    EXPECT_EQ(desktop_user_agent(), "KeltroveDesktopWebview/1.1.3");
  }

  ShellApp shell;
  shell.start();
  EXPECT_EQ(shell.window()->config().user_agent, desktop_user_agent());
}

// A malformed base URL in the preferences must not stop setup; normalize_web_origin falls back to
// the public origin for such input.
TEST(MainWindowSetup, AWebBaseUrlThatIsNoUrlStillStarts) {
  ShellAppOptions options;
  options.preferences.web_base_url = "not a url at all";
  ShellApp shell(options);
  shell.start();
  EXPECT_FALSE(shell.backend().ended_with().has_value());
  EXPECT_NE(shell.window(), nullptr);
}

// Window creation is made to fail before start. start writes the error to stderr behind the
// setup-hook prefix and ends with 101. No tray exists afterwards because the window step runs
// first.
TEST(MainWindowSetup, WindowCreationFailureEndsTheProcessWith101) {
  ShellApp shell;
  shell.backend().set_window_creation_failure("no display");
  ::testing::internal::CaptureStderr();
  shell.start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shell.backend().ended_with(), 101);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: no display"), std::string::npos);
  EXPECT_EQ(shell.backend().headless_tray(kMainTrayId), nullptr);
}

// setup_app is called directly so its error value can be inspected rather than an exit code. The
// window stays in place when the later tray step fails. A second app then checks that start still
// ends with 101 for this late failure.
TEST(MainWindowSetup, TrayFailureAfterTheWindowStillEndsTheProcess) {
  ShellApp shell;
  shell.backend().set_tray_creation_failure("no tray host");
  auto setup = setup_app(shell.app(), lib::default_preferences());
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "no tray host");
  EXPECT_NE(shell.window(), nullptr);

  ShellApp second;
  second.backend().set_tray_creation_failure("no tray host");
  ::testing::internal::CaptureStderr();
  second.start();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.backend().ended_with(), 101);
  EXPECT_NE(second.window(), nullptr);
}

// A fixture that runs setup first, so each test begins with the main window and its tray icon
// already created.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { shell.start(); }
  std::shared_ptr<framework::headless::HeadlessWindow> window() { return shell.window(); }
  ShellApp shell;
};

// Returning false cancels the navigation. The rewritten URL is opened later by a runtime task,
// which is why it only shows up after drain_runtime.
TEST_F(MainWindowTest, NavigationHookCancelsAndReopensRewrittenUrlsFromATask) {
  const auto& hook = window()->config().on_navigation;
  EXPECT_FALSE(hook(origin() + "/dashboard/files"));
  shell.drain_runtime();
  EXPECT_EQ(window()->snapshot().navigations,
            std::vector<std::string>{origin() + "/dashboard/files?" + desktop_query()});

  // Pages already in desktop mode, other origins and the start page pass.
  EXPECT_TRUE(hook(origin() + "/dashboard/files?" + desktop_query()));
  EXPECT_TRUE(hook("https://elsewhere.example/dashboard"));
  EXPECT_TRUE(hook("trellis://localhost/splash.html"));
  // /share is a public browser route, so it passes without desktop pairs.
  EXPECT_TRUE(hook(origin() + "/share/abc"));
  shell.drain_runtime();
  // Only the first, rewritten navigation was recorded; allowed URLs queue nothing.
  EXPECT_EQ(window()->snapshot().navigations.size(), 1u);
}

// Unlike the navigation hook, this hook navigates synchronously, so no drain is needed, and the
// Finished phase triggers the reopen as well.
TEST_F(MainWindowTest, PageLoadHookReopensAtOnceInTheSameWebView) {
  const auto& hook = window()->config().on_page_load;
  hook(origin() + "/dashboard", framework::PageLoadPhase::Finished);
  EXPECT_EQ(window()->snapshot().navigations, std::vector<std::string>{origin() + "/dashboard?" + desktop_query()});
  // URLs that already carry the desktop query, and other origins, cause no navigation in any
  // phase.
  hook(origin() + "/dashboard?" + desktop_query(), framework::PageLoadPhase::Started);
  hook("https://elsewhere.example/", framework::PageLoadPhase::Started);
  EXPECT_EQ(window()->snapshot().navigations.size(), 1u);

  // A failing navigation is dropped.
  window()->fail_operation("navigate");
  // No expectation follows; the hook only has to return without ending the process.
  hook(origin() + "/dashboard", framework::PageLoadPhase::Started);
}

// A system close on the main window is prevented and turned into a hide: the window stays alive,
// leaves the taskbar and sends a single notice. notice_shown is dereferenced twice to reach the
// guarded flag.
TEST_F(MainWindowTest, CloseRequestHidesToTrayAndShowsTheNoticeOnlyOnce) {
  shell.backend().request_close("main");
  auto snapshot = window()->snapshot();
  EXPECT_FALSE(snapshot.destroyed);
  EXPECT_FALSE(snapshot.visible);
  EXPECT_TRUE(snapshot.skip_taskbar);
  auto notices = shell.notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Keltrove");
  EXPECT_EQ(notices[0].body,
            "Keltrove laeuft weiter im Hintergrund. Ueber das Tray-Symbol kannst du das Fenster jederzeit wieder "
            "oeffnen.");
  EXPECT_TRUE(**shell.notice().notice_shown.lock());

  // After the window is shown again, a second close hides it, but the flag keeps the notice count
  // at one. A direct hide_main_window_to_tray call reads the same flag.
  ASSERT_TRUE(show_main_window(shell.app()));
  shell.backend().request_close("main");
  EXPECT_FALSE(window()->snapshot().visible);
  EXPECT_EQ(shell.notifications().size(), 1u);
  ASSERT_TRUE(hide_main_window_to_tray(shell.app()));
  EXPECT_EQ(shell.notifications().size(), 1u);
}

// With the tray icon reported as not shown, hiding falls back to minimising and keeps the taskbar
// entry, so the window stays reachable. The loop checks that this repeats across show/hide cycles.
TEST_F(MainWindowTest, WithoutATrayHostAHideMinimisesAndKeepsTheTaskbarEntry) {
  auto tray = shell.backend().headless_tray(kMainTrayId);
  ASSERT_NE(tray, nullptr);
  tray->set_shown(false);
  EXPECT_FALSE(tray_icon_shown(shell.app()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(show_main_window(shell.app()));
    ASSERT_TRUE(hide_main_window_to_tray(shell.app()));
    auto snapshot = window()->snapshot();
    EXPECT_FALSE(snapshot.destroyed);
    EXPECT_TRUE(snapshot.visible);
    EXPECT_TRUE(snapshot.minimized);
    EXPECT_FALSE(snapshot.skip_taskbar);
  }
  // The notice speaks of the tray icon: it waits for a hide that has one.
  EXPECT_TRUE(shell.notifications().empty());
  // The flag stays false, so the first hide that really goes to the tray will still notify.
  EXPECT_FALSE(**shell.notice().notice_shown.lock());

  // A failed minimise is returned as error text. The failure is then cleared, and the check
  // confirms it did not end the process.
  window()->fail_operation("minimize");
  EXPECT_EQ(hide_main_window_to_tray(shell.app()).error(), "the minimize request failed");
  window()->fail_operation("minimize", false);
  EXPECT_FALSE(shell.backend().ended_with().has_value());
}

// Without a tray icon, a close is not prevented and becomes an exit request with status 0.
TEST_F(MainWindowTest, WithoutATrayHostClosingQuitsWithStatusZero) {
  auto tray = shell.backend().headless_tray(kMainTrayId);
  ASSERT_NE(tray, nullptr);
  tray->set_shown(false);
  // Outside a running loop the exit request ends the process at once.
  shell.backend().request_close("main");
  EXPECT_EQ(shell.backend().ended_with(), 0);
  // The exit path neither hides nor destroys the window, so the snapshot keeps its earlier state.
  auto snapshot = window()->snapshot();
  EXPECT_FALSE(snapshot.destroyed);
  EXPECT_TRUE(snapshot.visible);
  EXPECT_FALSE(snapshot.skip_taskbar);
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_FALSE(**shell.notice().notice_shown.lock());
}

// tray_icon_shown follows the latest set_shown call, so after the icon returns, closing hides to
// the tray again and notifies.
TEST_F(MainWindowTest, OnceATrayHostShowsTheIconClosingHidesToTheTrayAgain) {
  auto tray = shell.backend().headless_tray(kMainTrayId);
  ASSERT_NE(tray, nullptr);
  tray->set_shown(false);
  tray->set_shown(true);
  EXPECT_TRUE(tray_icon_shown(shell.app()));
  shell.backend().request_close("main");
  EXPECT_FALSE(shell.backend().ended_with().has_value());
  EXPECT_FALSE(window()->snapshot().visible);
  EXPECT_TRUE(window()->snapshot().skip_taskbar);
  EXPECT_EQ(shell.notifications().size(), 1u);
}

// A window hidden to the tray comes back when the icon stops being shown (the
// tray host went away); a shown or minimised one is left as it is.
TEST_F(MainWindowTest, AWindowHiddenToTheTrayComesBackWhenTheIconIsNoLongerShown) {
  auto tray = shell.backend().headless_tray(kMainTrayId);
  ASSERT_NE(tray, nullptr);
  shell.backend().request_close("main");
  ASSERT_FALSE(window()->snapshot().visible);
  // Passing the app lets the tray's change reach the main window, which is shown again and put
  // back on the taskbar.
  tray->set_shown(false, &shell.app());
  auto snapshot = window()->snapshot();
  EXPECT_TRUE(snapshot.visible);
  EXPECT_FALSE(snapshot.skip_taskbar);

  // The icon is shown again and the window minimised. A minimised window is not in the
  // hidden-to-tray state, so losing the icon leaves it minimised and does not quit.
  tray->set_shown(true, &shell.app());
  ASSERT_TRUE(window()->minimize());
  tray->set_shown(false, &shell.app());
  EXPECT_TRUE(window()->snapshot().minimized);
  EXPECT_FALSE(shell.backend().ended_with().has_value());
}

// The page put in place of a page of the service that could not be loaded.
TEST(OfflineErrorDocument, OnlyForTheServiceInTheChosenLanguageCarryingTheFailedAddress) {
  const auto configured = base::Url::parse(origin());
  ASSERT_TRUE(configured);
  // The failed address contains a quote, an ampersand and angle brackets so that attribute
  // escaping gets exercised.
  const std::string failed = origin() + "/dashboard/files?q=\"a\"&b=<c>&" + desktop_query();
  const auto document = offline_error_document(*configured, failed, "en");
  ASSERT_TRUE(document);
  EXPECT_NE(document->find("<html lang=\"en\""), std::string::npos) << *document;
  const auto parsed = base::Url::parse(failed);
  // The expected value is the parser's href with HTML attribute escaping applied. & is replaced
  // first so that the entities added afterwards are not escaped again.
  std::string escaped = parsed->href();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&", "&amp;"}, {"\"", "&quot;"}, {"<", "&lt;"}, {">", "&gt;"}}) {
    // The search resumes after the inserted entity. For example, & becomes &amp; and the next
    // search starts past it, so the entity's own & is not replaced a second time.
    for (auto at = escaped.find(from); at != std::string::npos; at = escaped.find(from, at + to.size())) {
      escaped.replace(at, from.size(), to);
    }
  }
  EXPECT_NE(document->find("data-kt-failed-address=\"" + escaped + "\""), std::string::npos) << *document;
  // The offline page may contain no script element.
  EXPECT_EQ(document->find("<script"), std::string::npos);

  struct Case {
    const char* locale;
    const char* lang;
  };
  // Only the primary subtag counts, in any case: EN-us gives en and pt-BR gives pt. An unsupported
  // locale such as fr, or an empty one, falls back to de.
  for (const Case& c : {Case{"de", "de"}, Case{"EN-us", "en"}, Case{"pt-BR", "pt"}, Case{"es", "es"},
                        Case{"fr", "de"}, Case{"", "de"}}) {
    const auto text = offline_error_document(*configured, origin() + "/", c.locale);
    ASSERT_TRUE(text) << c.locale;
    EXPECT_NE(text->find(std::string("<html lang=\"") + c.lang + "\""), std::string::npos) << c.locale;
  }
  // Other sites, and addresses that are no web page, get the engine's page.
  for (const char* other : {"https://elsewhere.example/dashboard", "trellis://localhost/splash.html", "about:blank",
                            "not a url"}) {
    // A null result tells the caller to keep the engine's own error page.
    EXPECT_FALSE(offline_error_document(*configured, other, "en")) << other;
  }
}

// The event loop running as in the executable: Alt+F4 and the page's close
// button on a desktop without a tray host end the loop through its exit
// event (where the drives are stopped) with status 0.
TEST(MainWindowWithoutTray, CloseRequestAndCloseCommandEndTheLoopThroughTheExitEvent) {
  // Runs once for each close path. The action is posted so that it executes inside the running
  // loop. Hiding the icon there makes the close turn into an exit request.
  for (const bool by_command : {false, true}) {
    SCOPED_TRACE(by_command ? "close_main_window" : "system close request");
    ShellApp shell;
    auto& backend = shell.backend();
    backend.post([&] {
      backend.headless_tray(kMainTrayId)->set_shown(false);
      if (by_command) {
        auto reply = close_main_window(shell.app());
        ASSERT_TRUE(reply);
        // On success, close_main_window replies with a null value.
        EXPECT_TRUE(reply->is_null());
      } else {
        backend.request_close("main");
      }
    });
    std::vector<framework::RunEventKind> seen;
    // Ready is skipped because only the close sequence matters: the loop must see ExitRequested,
    // then Exit, and return 0.
    const int code = shell.app().run([&](framework::App&, framework::RunEvent& event) {
      if (event.kind != framework::RunEventKind::Ready) seen.push_back(event.kind);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(backend.exit_requested(), 0);
    EXPECT_EQ(seen, (std::vector{framework::RunEventKind::ExitRequested, framework::RunEventKind::Exit}));
    EXPECT_TRUE(shell.notifications().empty());
  }
}

// A failed hide leaves the window visible and the flag unset, so the notice is still owed. Once
// the failure is cleared, the next close hides the window and notifies.
TEST_F(MainWindowTest, FailedHideShowsNoNoticeAndTheNextHideStillDoes) {
  window()->fail_operation("hide");
  EXPECT_EQ(hide_main_window_to_tray(shell.app()).error(), "the hide request failed");
  // A close after the failed hide is still intercepted rather than destroying the window.
  shell.backend().request_close("main");
  EXPECT_FALSE(window()->snapshot().destroyed);
  EXPECT_TRUE(window()->snapshot().visible);
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_FALSE(**shell.notice().notice_shown.lock());

  window()->fail_operation("hide", false);
  shell.backend().request_close("main");
  EXPECT_FALSE(window()->snapshot().visible);
  EXPECT_EQ(shell.notifications().size(), 1u);
}

// Leaving the taskbar is best effort; the hide succeeds without it.
TEST_F(MainWindowTest, TaskbarFailureDoesNotStopTheHide) {
  window()->fail_operation("skip_taskbar");
  EXPECT_TRUE(hide_main_window_to_tray(shell.app()));
  EXPECT_FALSE(window()->snapshot().visible);
}

// mark_failed makes the notice lock unusable; hiding still succeeds but sends no notice.
TEST_F(MainWindowTest, UnusableNoticeLockHidesSilently) {
  shell.notice().notice_shown.mark_failed();
  EXPECT_TRUE(hide_main_window_to_tray(shell.app()));
  EXPECT_FALSE(window()->snapshot().visible);
  EXPECT_TRUE(shell.notifications().empty());
}

// With notifications refused, the flag is still set, so the notice is not retried on every later
// hide.
TEST(MainWindowNotice, RefusedNotificationStillCountsAsShown) {
  ShellAppOptions options;
  options.notifications = false;
  ShellApp shell(options);
  shell.start();
  EXPECT_TRUE(hide_main_window_to_tray(shell.app()));
  EXPECT_TRUE(**shell.notice().notice_shown.lock());
}

// Show undoes both a hide to the tray (visibility and taskbar) and a minimise, and focuses the
// window in each case.
TEST_F(MainWindowTest, ShowBringsBackAHiddenOrMinimisedWindowAndFocusesIt) {
  ASSERT_TRUE(hide_main_window_to_tray(shell.app()));
  ASSERT_TRUE(show_main_window(shell.app()));
  auto snapshot = window()->snapshot();
  EXPECT_TRUE(snapshot.visible);
  EXPECT_TRUE(snapshot.focused);
  EXPECT_FALSE(snapshot.skip_taskbar);

  ASSERT_TRUE(window()->minimize());
  ASSERT_TRUE(show_main_window(shell.app()));
  snapshot = window()->snapshot();
  EXPECT_FALSE(snapshot.minimized);
  EXPECT_TRUE(snapshot.focused);
}

// Show ignores failures to rejoin the taskbar or to unminimise. It returns failures of show and
// focus, in that order.
TEST_F(MainWindowTest, ShowIgnoresTaskbarAndRestoreFailuresButReportsShowAndFocus) {
  ASSERT_TRUE(hide_main_window_to_tray(shell.app()));
  window()->fail_operation("skip_taskbar");
  window()->fail_operation("unminimize");
  EXPECT_TRUE(show_main_window(shell.app()));
  EXPECT_TRUE(window()->snapshot().visible);

  // The window is hidden directly so that the next show has something to do.
  ASSERT_TRUE(window()->hide());
  window()->fail_operation("show");
  EXPECT_EQ(show_main_window(shell.app()).error(), "the show request failed");
  EXPECT_FALSE(window()->snapshot().focused);  // focus is not asked for after a failed show

  window()->fail_operation("show", false);
  window()->fail_operation("focus");
  EXPECT_EQ(show_main_window(shell.app()).error(), "the focus request failed");
  EXPECT_TRUE(window()->snapshot().visible);
}

// Without setup there is no main window. Show and hide return the same error, and the notice flag
// stays untouched.
TEST(MainWindowMissing, ShowAndHideNeedTheWindow) {
  ShellApp shell;  // setup never ran
  EXPECT_EQ(main_window(shell.app()), nullptr);
  EXPECT_EQ(show_main_window(shell.app()).error(), "Main window not available.");
  EXPECT_EQ(hide_main_window_to_tray(shell.app()).error(), "Main window not available.");
  EXPECT_FALSE(**shell.notice().notice_shown.lock());
}

// A close on any other label is not intercepted, so that window is destroyed. Non-close events on
// the main window pass through without setting close_prevented.
TEST_F(MainWindowTest, OtherWindowsAndOtherEventsAreLeftAlone) {
  framework::WindowConfig other;
  other.label = "other";
  ASSERT_TRUE(shell.app().create_window(other));
  shell.backend().request_close("other");
  EXPECT_TRUE(shell.backend().headless_window("other")->snapshot().destroyed);

  framework::WindowEvent focused{framework::WindowEventKind::Focused};
  on_main_window_event(shell.app(), *window(), focused);
  EXPECT_FALSE(focused.close_prevented);
  EXPECT_TRUE(window()->snapshot().visible);
  EXPECT_TRUE(shell.notifications().empty());
}

// eval_in_main_webview may be called from another thread. Scripts are recorded in call order: here
// a() then b(), since the thread is joined before the check.
TEST_F(MainWindowTest, EvalQueuesScriptsInOrderFromAnyThread) {
  auto target = main_window(shell.app());
  ASSERT_TRUE(eval_in_main_webview(shell.app(), *target, "a()"));
  std::thread([&] { EXPECT_TRUE(eval_in_main_webview(shell.app(), *target, "b()")); }).join();
  EXPECT_EQ(window()->snapshot().evaluated, (std::vector<std::string>{"a()", "b()"}));
  window()->fail_operation("eval");
  EXPECT_EQ(eval_in_main_webview(shell.app(), *target, "c()").error(), "the eval request failed");
}

}  // namespace
}  // namespace keltrove::shell
