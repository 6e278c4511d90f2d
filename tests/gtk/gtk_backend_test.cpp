// The GTK backend against a real WebKitGTK web view. Needs a display (CI runs
// it under xvfb-run) and, for the tray, a session bus.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "base/identity.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scripts.hpp"
#include "private_session_bus.hpp"

namespace keltrove::framework {
namespace {

using gtk::GtkWindowHandle;

// Everything the hooks of one test see, in the order it arrived. Hooks may run on other threads
// than the test's checks, so all fields share one mutex. access pairs each checked command key
// with the address of the page that sent it.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> access;  // key, page url
  std::vector<std::string> commands;
  std::vector<Json> reports;
  std::vector<std::string> navigations;
  std::vector<std::pair<std::string, PageLoadPhase>> loads;
  std::vector<WindowEventKind> window_events;
  std::vector<std::pair<RunEventKind, int>> run_events;
};

class GtkBackendTest : public ::testing::Test {
 public:
  // GTK_USE_PORTAL is unset so file choosers open as GTK dialogs inside the process, where
  // open_chooser can find them among the toplevel windows. Every test gets the subframe page and
  // the JSON file served as assets.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
    char pattern[] = "/tmp/kt-gtk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
    ::unsetenv("GTK_USE_PORTAL");
    // The subframe page notes whether it can see the invoke object and whether the init scripts
    // ran in it, by reading window.__order.
    pages_["/frame.html"] =
        "<!doctype html><html><body><script>"
        "window.__frameInvoke = typeof window.__TRELLIS_INTERNALS__;"
        "window.__frameOrder = window.__order;"
        "</script>frame</body></html>";
    // Fetched by the bridge page to check the content type sent with a served asset.
    pages_["/data.json"] = "{\"answer\": 42}";
  }

  void TearDown() override {
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

  // "/" is served as /index.html. Every access check is recorded together with the page address.
  // Only "refused_cmd" is refused, and its refusal text reaches the page's rejected promise word
  // for word.
  Context context() {
    Context c;
    c.product_name = "Trellis Test";
    c.version = "0.1.0";
    c.identifier = "org.example.trellis-test";
    c.serve_asset = [this](std::string_view path) -> std::optional<Asset> {
      std::string key(path);
      if (key == "/") key = "/index.html";
      auto it = pages_.find(key);
      if (it == pages_.end()) return std::nullopt;
      return Asset{key, it->second};
    };
    c.grants_page = [](const AccessRequest&) { return true; };
    c.check_access = [this](const AccessRequest& request) {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      seen_.access.emplace_back(std::string(request.key), std::string(request.page_url));
      AccessDecision decision;
      decision.allowed = request.key != "refused_cmd";
      if (!decision.allowed) decision.refusal = "Command " + std::string(request.key) + " not allowed by ACL";
      return decision;
    };
    return c;
  }

  // Commands of the test pages. `report` hands the page's findings to
  // `on_report`, which runs on the UI thread.
  InvokeHandler handler() {
    // Every command name is recorded before dispatch, including those the handler then declines.
    // echo sends a byte body back as a JSON array of numbers. async moves the responder into a
    // detached thread that answers 20 ms later, off the UI thread and after the handler has
    // returned. drop keeps the call and never answers it, so the page's promise stays pending.
    // Returning false for any other name produces the "not found" rejections the bridge test
    // expects.
    return [this](App&, Invocation& call) {
      {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.commands.push_back(call.command);
      }
      if (call.command == "echo") {
        if (auto* bytes = std::get_if<Bytes>(&call.body)) {
          call.responder.resolve(Json(*bytes));
        } else {
          call.responder.resolve(std::get<Json>(call.body));
        }
        return true;
      }
      if (call.command == "fail") {
        call.responder.reject("it failed: \xc3\xbc");
        return true;
      }
      if (call.command == "async") {
        std::thread([r = std::move(call.responder)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          r.resolve("later");
        }).detach();
        return true;
      }
      if (call.command == "drop") return true;  // the responder goes unused
      if (call.command == "report") {
        Json body = std::get<Json>(call.body);
        {
          std::lock_guard<std::mutex> lock(seen_.mutex);
          seen_.reports.push_back(body);
        }
        call.responder.resolve(nullptr);
        if (on_report) on_report(body);
        return true;
      }
      return false;
    };
  }

  // The window event hook records every event kind and vetoes a close of "main" for as long as
  // keep_open_ is true. The navigation hook records each address and refuses any that contains
  // "blocked". setup copies config, so later changes to the caller's config have no effect, and
  // extra_setup runs only after the window was created.
  std::unique_ptr<App> build(WindowConfig config) {
    Builder builder(gtk::make_gtk_backend());
    builder.invoke_handler(handler());
    builder.on_window_event([this](App&, Window& window, WindowEvent& event) {
      {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.window_events.push_back(event.kind);
      }
      if (event.kind == WindowEventKind::CloseRequested && keep_open_ && window.label() == "main") {
        event.prevent_close();
      }
    });
    config.on_navigation = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      seen_.navigations.push_back(url);
      return url.find("blocked") == std::string::npos;
    };
    config.on_page_load = [this](const std::string& url, PageLoadPhase phase) {
      {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.loads.emplace_back(url, phase);
      }
      if (on_load) on_load(url, phase);
    };
    builder.setup([this, config](App& app) -> Result<> {
      auto created = app.create_window(config);
      if (!created) return std::unexpected(created.error());
      return extra_setup ? extra_setup(app) : Result<>{};
    });
    auto built = builder.build(context());
    if (!built) {
      ADD_FAILURE() << built.error();
      return nullptr;
    }
    return std::move(*built);
  }

  // The same watchdog as the other fixture, with a timeout chosen by the caller. The run hook
  // records each run event's kind and exit code, in order.
  int run(App& app, int timeout_ms = 90000) {
    // A stuck page must not hang the suite.
    std::atomic<bool> done{false};
    std::thread guard([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done) {
        timed_out_ = true;
        app.backend().post([&app] { app.exit(99); });
      }
    });
    const int code = app.run([this](App&, RunEvent& event) {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      seen_.run_events.emplace_back(event.kind, event.exit_code);
    });
    done = true;
    guard.join();
    return code;
  }

  // A 640 by 480 window labelled "main" with a fixed user agent, which the bridge test reads back
  // from navigator.userAgent.
  static WindowConfig main_window(std::string url) {
    WindowConfig config;
    config.label = "main";
    config.url = std::move(url);
    config.title = "Trellis test";
    config.width = 640;
    config.height = 480;
    config.user_agent = "TrellisTestDesktop/0.1.0";
    return config;
  }

  // The hooks write the fields below during a run, and the tests set them before it. keep_open_
  // starts true, so main refuses to close until a test clears it. timed_out_ is written by the
  // watchdog thread.
  std::string folder_;
  std::map<std::string, std::string> pages_;
  Seen seen_;
  std::function<void(const Json&)> on_report;
  // Called on the UI thread after a page load was recorded.
  std::function<void(const std::string&, PageLoadPhase)> on_load;
  std::function<Result<>(App&)> extra_setup;
  std::atomic<bool> keep_open_{true};
  std::atomic<bool> timed_out_{false};
};

constexpr const char* kBridgePage = R"HTML(<!doctype html><html><body><script>
const I = window.__TRELLIS_INTERNALS__;
async function settle(p) {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, value: e, type: typeof e }; }
}
(async () => {
  const out = {};
  out.order = window.__order;
  out.publicApi = typeof window.__TRELLIS__;
  out.ua = navigator.userAgent;
  out.echo = await settle(I.invoke('echo', { a: 1, s: 'ü', n: null }));
  out.noArgs = await settle(I.invoke('echo'));
  out.fail = await settle(I.invoke('fail', {}));
  out.refused = await settle(I.invoke('refused_cmd'));
  out.unknown = await settle(I.invoke('no_such_command'));
  out.bytes = await settle(I.invoke('echo', new Uint8Array([0, 1, 255, 128])));
  out.buffer = await settle(I.invoke('echo', new Uint8Array([7, 8, 9]).buffer));
  out.async = await settle(I.invoke('async', {}));
  out.name = await settle(I.invoke('plugin:app|name'));
  out.version = await settle(I.invoke('plugin:app|version'));
  out.pluginMissing = await settle(I.invoke('plugin:window|close'));
  out.maximized = await settle(I.invoke('plugin:window|is_maximized'));
  out.dropped = await Promise.race([I.invoke('drop'), new Promise(r => setTimeout(() => r('pending'), 300))]);
  const json = await fetch('/data.json');
  out.fetched = { type: json.headers.get('content-type'), body: await json.json() };
  out.missing = await fetch('/missing.txt').then(() => 'loaded', () => 'error');
  const f = document.createElement('iframe');
  f.src = '/frame.html';
  const loaded = new Promise(r => f.onload = r);
  document.body.appendChild(f);
  await loaded;
  out.frameInvoke = f.contentWindow.__frameInvoke;
  out.frameOrder = f.contentWindow.__frameOrder === undefined ? 'none' : f.contentWindow.__frameOrder;
  const channelIn = (w) => typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.__trellis_ipc);
  out.frameChannel = channelIn(f.contentWindow);
  out.pageChannel = channelIn(window);
  const t0 = performance.now();
  for (let i = 0; i < 200; i++) await I.invoke('echo', { i });
  out.roundTripMs = (performance.now() - t0) / 200;
  history.pushState({}, '', '/pushed?x=1');
  await I.invoke('echo', { after: 'push' });
  history.replaceState({}, '', '/replaced');
  await I.invoke('echo', { after: 'replace' });
  location.hash = 'frag';
  await I.invoke('echo', { after: 'hash' });
  history.replaceState({}, '', '/pushed?x=1');
  window.__evals = [];
  await I.invoke('report', out);
})();
</script></body></html>)HTML";

// The first init script reads whether invoke already exists when it runs, and the second appends
// to its array, so "first:function" followed by "second" shows that the bridge comes first and the
// scripts keep their order.
TEST_F(GtkBackendTest, InvokeBridgeScriptsAndHooksOnAPageOfTheEmbeddedOrigin) {
  pages_["/index.html"] = kBridgePage;
  pages_["/blocked.html"] = "<!doctype html><body>must not show</body>";
  WindowConfig config = main_window("index.html?first=1");
  config.init_scripts = {
      "window.__order = ['first:' + typeof (window.__TRELLIS_INTERNALS__ && window.__TRELLIS_INTERNALS__.invoke)];",
      "window.__order.push('second');",
  };
  auto app = build(config);
  ASSERT_TRUE(app);
  App* raw = app.get();
  // completion(what) makes a callback that records its label and whether the engine reported the
  // script as run. completions_on_ui stays true only if every callback ran on the UI thread.
  int reports = 0;
  // Completions as the engine reported them, and whether on the UI thread.
  std::vector<std::pair<std::string, bool>> completions;
  bool completions_on_ui = true;
  auto completion = [&](std::string what) {
    return [&, what](bool ran) {
      completions_on_ui = completions_on_ui && raw->backend().is_ui_thread();
      completions.emplace_back(what, ran);
    };
  };
  // The first report starts the script checks: a valid eval_then sent from another thread, a
  // syntax error from the UI thread, 100 evals from a worker, and one from the UI thread. The last
  // eval reports the evals and then goes to /blocked.html, which the navigation hook refuses. The
  // second report holds the evals, the third the address still shown 500 ms later, and the third
  // ends the run.
  on_report = [&](const Json&) {
    ++reports;
    auto window = raw->window("main");
    ASSERT_TRUE(window);
    if (reports == 1) {
      std::thread([&, window] { (void)window->eval_then("window.__then = 1;", completion("valid")); }).join();
      (void)window->eval_then("}{", completion("syntax error"));
      // Scripts from another thread and from the UI thread, in call order.
      std::thread worker([window] {
        for (int i = 0; i < 100; ++i) (void)window->eval("window.__evals.push(" + std::to_string(i) + ");");
      });
      worker.join();
      (void)window->eval("window.__evals.push('ui');");
      (void)window->eval(
          "window.__TRELLIS_INTERNALS__.invoke('report', {evals: window.__evals}).then(() => {"
          "  location.href = '/blocked.html';"
          "  setTimeout(() => window.__TRELLIS_INTERNALS__.invoke('report', {still: location.href}), 500);"
          "});");
    } else if (reports == 3) {
      raw->exit(0);
    }
  };
  EXPECT_EQ(run(*app), 0);
  // run has returned, so taking the lock here only satisfies the rule of the Seen fields.
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_FALSE(timed_out_);
  ASSERT_EQ(seen_.reports.size(), 3u);
  const Json& out = seen_.reports[0];
  SCOPED_TRACE(out.dump(2));
  EXPECT_EQ(out["order"], Json::parse(R"(["first:function","second"])"));
  EXPECT_EQ(out["publicApi"], "undefined");
  EXPECT_EQ(out["ua"], "TrellisTestDesktop/0.1.0");
  EXPECT_EQ(out["echo"], Json::parse(R"({"ok":true,"value":{"a":1,"s":"ü","n":null}})"));
  EXPECT_EQ(out["noArgs"], Json::parse(R"({"ok":true,"value":{}})"));
  EXPECT_EQ(out["fail"], Json::parse(R"({"ok":false,"value":"it failed: ü","type":"string"})"));
  EXPECT_EQ(out["refused"], Json::parse(R"({"ok":false,"value":"Command refused_cmd not allowed by ACL","type":"string"})"));
  // An unknown command is rejected with the text "Command <name> not found".
  EXPECT_EQ(out["unknown"], Json::parse(R"({"ok":false,"value":"Command no_such_command not found","type":"string"})"));
  EXPECT_EQ(out["bytes"], Json::parse(R"({"ok":true,"value":[0,1,255,128]})"));
  EXPECT_EQ(out["buffer"], Json::parse(R"({"ok":true,"value":[7,8,9]})"));
  EXPECT_EQ(out["async"], Json::parse(R"({"ok":true,"value":"later"})"));
  EXPECT_EQ(out["name"], Json::parse(R"({"ok":true,"value":"Trellis Test"})"));
  EXPECT_EQ(out["version"], Json::parse(R"({"ok":true,"value":"0.1.0"})"));
  // plugin:window|close is not available in this setup, and its rejection names only the bare
  // command, "close".
  EXPECT_EQ(out["pluginMissing"], Json::parse(R"({"ok":false,"value":"Command close not found","type":"string"})"));
  EXPECT_EQ(out["maximized"], Json::parse(R"({"ok":true,"value":false})"));
  // The promise of the unanswered "drop" call is still pending when the 300 ms timer fires.
  EXPECT_EQ(out["dropped"], "pending");
  // A served .json asset arrives with a JSON content type that includes a UTF-8 charset; a missing
  // asset makes the fetch fail.
  EXPECT_EQ(out["fetched"], Json::parse(R"({"type":"application/json; charset=utf-8","body":{"answer":42}})"));
  EXPECT_EQ(out["missing"], "error");
  // The subframe gets neither the invoke function nor the configured scripts,
  // and no page world, the top frame's included, sees the channel.
  EXPECT_EQ(out["frameInvoke"], "undefined");
  EXPECT_EQ(out["frameOrder"], "none");
  EXPECT_EQ(out["frameChannel"], "undefined");
  EXPECT_EQ(out["pageChannel"], "undefined");
  // The average round trip over 200 sequential echo calls is printed for information only and is
  // not asserted.
  std::printf("invoke round trip: %.3f ms\n", out["roundTripMs"].get<double>());

  // The access check saw the committed address, also after pushState.
  ASSERT_FALSE(seen_.access.empty());
  // The first check is for echo at the committed address, query string included.
  EXPECT_EQ(seen_.access.front(), std::make_pair(std::string("echo"), std::string("trellis://localhost/index.html?first=1")));
  // Up to three addresses different from the first are collected. pushState, replaceState and the
  // hash change are the first three, in that order; the last replaceState goes back to /pushed?x=1
  // and falls outside the cap. No check may come from the subframe's address.
  std::vector<std::string> same_document;
  for (const auto& [key, url] : seen_.access) {
    if (url != "trellis://localhost/index.html?first=1" && same_document.size() < 3) same_document.push_back(url);
    EXPECT_NE(url, "trellis://localhost/frame.html");
  }
  EXPECT_EQ(same_document, (std::vector<std::string>{"trellis://localhost/pushed?x=1", "trellis://localhost/replaced",
                                                     "trellis://localhost/replaced#frag"}));

  // Evaluated in the order asked for, across threads.
  Json expected_evals = Json::array();
  // The 100 worker evals in their numeric order, followed by the UI thread's eval.
  for (int i = 0; i < 100; ++i) expected_evals.push_back(i);
  expected_evals.push_back("ui");
  EXPECT_EQ(seen_.reports[1]["evals"], expected_evals);
  // Each script's completion, in order, on the UI thread.
  EXPECT_EQ(completions, (std::vector<std::pair<std::string, bool>>{{"valid", true}, {"syntax error", false}}));
  EXPECT_TRUE(completions_on_ui);

  // The refused navigation left the page where it was.
  EXPECT_EQ(seen_.reports[2]["still"], "trellis://localhost/pushed?x=1");
  // The navigation hook saw the main frame's loads only, the refused one included.
  EXPECT_EQ(seen_.navigations, (std::vector<std::string>{"trellis://localhost/index.html?first=1",
                                                         "trellis://localhost/blocked.html"}));
  // Only the first load's start and finish are recorded; the refused navigation adds no load
  // phase.
  ASSERT_EQ(seen_.loads.size(), 2u);
  EXPECT_EQ(seen_.loads[0], std::make_pair(std::string("trellis://localhost/index.html?first=1"), PageLoadPhase::Started));
  EXPECT_EQ(seen_.loads[1].second, PageLoadPhase::Finished);
}

// Whether the user nobody can read `path`, tried as that user would; none
// where only root could try.
std::optional<bool> nobody_reads(const std::string& path) {
  // The check is possible only as root and with runuser. It then reads one byte as the user
  // nobody, and a zero exit status means the file was readable. The path comes from the test's own
  // temp folder.
  if (::geteuid() != 0 || std::system("command -v runuser >/dev/null 2>&1") != 0) return std::nullopt;
  return std::system(("runuser -u nobody -- head -c1 '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// The web view's HTTP cache holds what the pages loaded, its data folder the
// sign-in cookie and the pages' databases: both folders are the user's alone,
// also when something left them open to other users before the start, who
// then read none of their files.
TEST_F(GtkBackendTest, TheWebViewsCacheAndDataFoldersAreClosedToOtherUsers) {
  // The cache folder is <cache home>/<identifier>, and the data folder is
  // <XDG_DATA_HOME>/<identifier>, which here is under folder_. Both folders and their parents
  // start at 0755 and each record file at 0644, so that nothing but the folders' own modes can
  // keep another user out.
  const std::string cache_home = folder_ + "/cache";
  const std::string cache = cache_home + "/org.example.trellis-test";
  const std::string data = folder_ + "/org.example.trellis-test";  // XDG_DATA_HOME is the test's folder
  std::filesystem::create_directories(cache);
  std::filesystem::create_directories(data);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(cache_home.c_str(), 0755), 0);
  std::vector<std::string> records;
  for (const std::string& folder : {cache, data}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    records.push_back(folder + "/record");
    std::ofstream(records.back()) << "a cached preview or a cookie";
    ASSERT_EQ(::chmod(records.back().c_str(), 0644), 0);
  }
  // When the check can run, nobody must be able to read the record before the build; otherwise a
  // later refusal would prove nothing about the folder modes.
  const auto readable_before = nobody_reads(records[0]);
  if (readable_before) {
    ASSERT_TRUE(*readable_before) << "the check reaches the record";
  }
  ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
  // XDG_CACHE_HOME is set only around build, so the backend takes the cache location from it
  // during build, and later tests run without it.
  auto app = build(main_window("index.html"));
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(app);
  struct stat st {};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string folder = i == 0 ? cache : data;
    SCOPED_TRACE(folder);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits, setuid, setgid and sticky included, so the
    // folder must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (readable_before) {
      // The record files are still 0644, so only the closed folder can stop nobody from reading
      // them.
      EXPECT_EQ(nobody_reads(records[i]), false);
    }
  }
  // Folders that are not there yet are made so.
  std::filesystem::remove_all(cache);
  std::filesystem::remove_all(data);
  ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
  auto again = build(main_window("index.html"));
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(again);
  for (const std::string& folder : {cache, data}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

// The first close is vetoed by the window event hook while keep_open_ is true; the second is let
// through, and the exit code passed to exit comes back from run.
TEST_F(GtkBackendTest, CloseRequestIsPreventedUntilAllowedAndExitCodeIsReturned) {
  pages_["/index.html"] =
      "<!doctype html><body><script>window.__TRELLIS_INTERNALS__.invoke('report', {loaded: true});</script></body>";
  auto app = build(main_window("index.html"));
  ASSERT_TRUE(app);
  App* raw = app.get();
  bool survived = false;
  bool gone = false;
  on_report = [&](const Json&) {
    auto window = raw->window("main");
    auto* handle = dynamic_cast<GtkWindowHandle*>(window.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(window->is_visible(), Result<bool>(true));
    gtk_window_close(handle->gtk_window());
    // GTK answers a close request asynchronously, and a loaded machine can
    // take its time: look again every 20 ms instead of after a fixed wait.
    struct Watch {
      App* app;
      GtkBackendTest* test;
      bool* survived;
      bool* gone;
      bool closing_again = false;
    };
    g_timeout_add(20, [](gpointer data) -> gboolean {
      auto* watch = static_cast<Watch*>(data);
      auto w = watch->app->window("main");
      if (!watch->closing_again) {
        {
          std::lock_guard<std::mutex> lock(watch->test->seen_.mutex);
          const auto& events = watch->test->seen_.window_events;
          if (std::find(events.begin(), events.end(), WindowEventKind::CloseRequested) == events.end()) {
            return G_SOURCE_CONTINUE;
          }
        }
        *watch->survived = w != nullptr && w->is_visible().value_or(false);
        watch->test->keep_open_ = false;
        watch->closing_again = true;
        if (w) gtk_window_close(dynamic_cast<GtkWindowHandle*>(w.get())->gtk_window());
        return G_SOURCE_CONTINUE;
      }
      if (w) return G_SOURCE_CONTINUE;
      *watch->gone = true;
      watch->app->exit(7);
      delete watch;
      return G_SOURCE_REMOVE;
    }, new Watch{raw, this, &survived, &gone});
  };
  // 7 comes from the watch's exit(7) once the window has gone.
  EXPECT_EQ(run(*app), 7);
  ASSERT_FALSE(timed_out_);
  EXPECT_TRUE(survived);
  EXPECT_TRUE(gone);
  // Web-view data goes to the per-user folder named after the application.
  EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/org.example.trellis-test"));
  std::lock_guard<std::mutex> lock(seen_.mutex);
  int close_requests = 0;
  bool destroyed = false;
  for (auto kind : seen_.window_events) {
    if (kind == WindowEventKind::CloseRequested) ++close_requests;
    if (kind == WindowEventKind::Destroyed) destroyed = true;
  }
  // Two close requests, the vetoed one and the accepted one, followed by the window's destruction.
  EXPECT_EQ(close_requests, 2);
  EXPECT_TRUE(destroyed);
  // The first run event is Ready; the last two carry code 7, ExitRequested and then Exit. Others
  // may come in between.
  ASSERT_GE(seen_.run_events.size(), 3u);
  EXPECT_EQ(seen_.run_events[0].first, RunEventKind::Ready);
  EXPECT_EQ(seen_.run_events[seen_.run_events.size() - 2], std::make_pair(RunEventKind::ExitRequested, 7));
  EXPECT_EQ(seen_.run_events.back(), std::make_pair(RunEventKind::Exit, 7));
}

// Plays the desktop's tray host on its own bus connection and thread.
class FakeTrayHost {
 public:
  // A fresh main context is pushed as the thread default before connecting, so the connection's
  // method calls and signals are dispatched on this context, which only pump_until iterates, on
  // the host's thread. Each early return leaves ready false. The method handler stores the
  // caller's unique name and the registered service argument, then sends an empty reply.
  explicit FakeTrayHost(const char* address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeTrayHost*>(data);
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          self->sender = sender;
          self->service = service;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // The watcher object exists before the name is taken: the client calls it
    // as soon as the name appears.
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    if (registration_ == 0) return;
    GVariant* owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"));
    if (owned == nullptr) return;
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    ready = result == 1;  // otherwise a real tray host runs on this bus
  }

  // Pumping for 50 ms after closing lets pending dispatches on the context finish before the
  // context is popped and released. The destructor has to run on the thread that constructed the
  // host, because it pops that thread's default context.
  ~FakeTrayHost() {
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    pump_until([] { return false; }, 50);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // A blocking call with a 20 second timeout; any error is dropped, and the call returns null.
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), iface, method, params, reply,
                                       G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
  }

  // Runs every ready source of the host's context without blocking, then sleeps 10 ms, until
  // done() holds or the time is up. It returns whether done() held. A done() that is always false
  // just pumps for the whole timeout.
  bool pump_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      while (g_main_context_iteration(context_, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Reads a property of the item at the registering connection and the path it registered. A
  // negative child prints the whole value, for example "false" for a boolean. Otherwise it returns
  // the string at that index of the value's tuple; the test reads index 2 of ToolTip. "<no reply>"
  // stands for a failed call.
  std::string item_property_text(const char* property, int child) {
    GVariant* reply = call(sender, service, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return "<no reply>";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string out;
    if (child < 0) {
      gchar* printed = g_variant_print(value, FALSE);
      out = printed;
      g_free(printed);
    } else {
      GVariant* field = g_variant_get_child_value(value, static_cast<gsize>(child));
      out = g_variant_get_string(field, nullptr);
      g_variant_unref(field);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  bool ready = false;
  std::string sender;
  std::string service;
};

// Needs a session bus and skips without one. shown_at_creation is read in setup, before the loop
// has run, so the registration reply can't have been handled yet and the expected value is false.
// The menu has an item with an underscore in its label, a separator and a quit item.
TEST_F(GtkBackendTest, TrayIconRegistersWithTheHostAndReportsClicksMenuAndTooltip) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  pages_["/index.html"] = "<!doctype html><body>tray</body>";
  std::mutex mutex;
  std::vector<TrayEvent> events;
  std::vector<std::string> chosen;
  bool shown_at_creation = true;
  std::atomic<bool> shown_when_registered{false};
  extra_setup = [&](App& app) -> Result<> {
    TrayConfig tray;
    tray.id = "test-tray";
    tray.tooltip = "Trellis Test";
    tray.menu = {{"open", "Open_it"}, {"", "", true}, {"quit", "Quit"}};
    tray.menu_on_left_click = false;
    tray.on_event = [&](App&, const TrayEvent& e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
    };
    tray.on_menu = [&](App& a, const std::string& id) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        chosen.push_back(id);
      }
      if (id == "quit") a.exit(0);
    };
    auto created = app.create_tray(tray);
    if (!created) return std::unexpected(created.error());
    // Registration answers come through the loop, which has not run yet.
    shown_at_creation = (*created)->is_shown();
    return {};
  };
  auto app = build(main_window("index.html"));
  ASSERT_TRUE(app);
  App* raw = app.get();

  std::string skipped;
  std::string tooltip_before, tooltip_after, item_is_menu, expected_sender, expected_path, seen_sender, seen_service;
  std::vector<std::string> layout;
  bool tooltip_signal = false;
  // The fake host runs on its own thread, with its own context, while the test thread runs the
  // app's loop. If another host already owns the watcher name, the run ends with 0 and the test is
  // skipped. If no registration arrives within 20 seconds, the run ends with 1.
  std::thread host_thread([&] {
    FakeTrayHost host(address);
    if (!host.ready) {
      skipped = "a tray host already runs on this bus";
      raw->backend().post([raw] { raw->exit(0); });
      return;
    }
    if (!host.pump_until([&] { return !host.service.empty(); })) {
      raw->backend().post([raw] { raw->exit(1); });
      return;
    }
    seen_sender = host.sender;
    seen_service = host.service;
    // The tray's own connection name and object path are what the registration must have sent.
    auto tray = std::dynamic_pointer_cast<gtk::GtkTrayHandle>(raw->tray("test-tray"));
    if (tray) {
      expected_sender = tray->bus_name();
      expected_path = tray->object_path();
      shown_when_registered = host.pump_until([&] { return tray->is_shown(); }, 20000);
    }
    tooltip_before = host.item_property_text("ToolTip", 2);
    item_is_menu = host.item_property_text("ItemIsMenu", -1);
    // The tooltip signal is matched on the item's sender, interface, member and path; the callback
    // runs on the host's context and only sets the flag.
    const guint subscription = g_dbus_connection_signal_subscribe(
        host.bus_, host.sender.c_str(), "org.kde.StatusNotifierItem", "NewToolTip", host.service.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer flag) {
          *static_cast<bool*>(flag) = true;
        },
        &tooltip_signal, nullptr);
    // The match rule reaches the bus asynchronously; a round trip after it
    // makes sure the bus routes the signal before the tooltip changes.
    if (GVariant* id = g_dbus_connection_call_sync(host.bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr)) {
      g_variant_unref(id);
    }
    if (tray) (void)tray->set_tooltip("Trellis Test \xe2\x80\x93 busy");
    host.pump_until([&] { return tooltip_signal; }, 20000);
    g_dbus_connection_signal_unsubscribe(host.bus_, subscription);
    tooltip_after = host.item_property_text("ToolTip", 2);

    // The three activation methods are each called at (10, 10). Each one must yield a down and an
    // up event for one button, six events in all.
    for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
      GVariant* r = host.call(host.sender, host.service, "org.kde.StatusNotifierItem", method,
                              g_variant_new("(ii)", 10, 10), nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    host.pump_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return events.size() >= 6;
    }, 20000);

    // GetLayout is retried until the menu object answers, asking from the root (id 0), at
    // unlimited depth (-1), for all properties. In the reply, the second child is the root item,
    // and the root's third child is the array of boxed child items. Each child holds an id and a
    // property dictionary, from which its type or its label is recorded; when both exist, the
    // label wins.
    const std::string menu_path = host.service + "/Menu";
    GVariant* reply = nullptr;
    host.pump_until([&] {
      reply = host.call(host.sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
      return reply != nullptr;
    }, 20000);
    int quit_id = -1;
    if (reply != nullptr) {
      GVariant* root = g_variant_get_child_value(reply, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        std::string entry;
        if (g_variant_lookup(props, "type", "&s", &type)) entry = std::string("type=") + type;
        if (g_variant_lookup(props, "label", "&s", &label)) {
          entry = std::string("label=") + label;
          if (std::string(label) == "Quit") quit_id = id;
        }
        layout.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(reply);
    }
    // Clicking the quit item by its id triggers on_menu, which ends the run with code 0. If no
    // item was labelled Quit, the id is still -1.
    GVariant* r = host.call(host.sender, menu_path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r != nullptr) g_variant_unref(r);
  });
  const int code = run(*app);
  host_thread.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_FALSE(timed_out_);
  EXPECT_EQ(code, 0);
  // Registered by object path, from the connection that exports the item.
  EXPECT_EQ(seen_sender, expected_sender);
  EXPECT_EQ(seen_service, expected_path);
  // The item counts as shown only once the host has taken its registration.
  EXPECT_FALSE(shown_at_creation);
  EXPECT_TRUE(shown_when_registered);
  EXPECT_EQ(tooltip_before, "Trellis Test");
  EXPECT_TRUE(tooltip_signal);
  EXPECT_EQ(tooltip_after, "Trellis Test \xe2\x80\x93 busy");
  // With menu_on_left_click off, the item reports ItemIsMenu as false.
  EXPECT_EQ(item_is_menu, "false");
  // In a dbusmenu label, a single underscore marks an access key, so the literal underscore of
  // "Open_it" goes out doubled.
  EXPECT_EQ(layout, (std::vector<std::string>{"label=Open__it", "type=separator", "label=Quit"}));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  ASSERT_EQ(events.size(), 6u);
  const std::vector<std::pair<MouseButton, ButtonState>> expected = {
      {MouseButton::Left, ButtonState::Down},   {MouseButton::Left, ButtonState::Up},
      {MouseButton::Middle, ButtonState::Down}, {MouseButton::Middle, ButtonState::Up},
      {MouseButton::Right, ButtonState::Down},  {MouseButton::Right, ButtonState::Up}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, TrayEvent::Kind::Click);
    EXPECT_EQ(std::make_pair(events[i].button, events[i].state), expected[i]) << i;
  }
}

// The first open file chooser among the toplevel windows, or null.
GtkWidget* open_chooser() {
  // Every toplevel is visited and each visible file chooser overwrites found, so the result is the
  // last such dialog in list order.
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// pick_folder and save_file block the calling thread until the dialog is answered, so they are
// called from a separate pool thread. A helper thread meanwhile posts a probe to the UI thread
// every 20 ms, at most 1500 times (30 seconds). The first probe that finds a visible chooser reads
// its settings and cancels it. Each try waits on its own promise until the posted task has run.
TEST_F(GtkBackendTest, FileDialogsAskedForFromAPoolThreadShowTheirSettingsAndAnswerCancel) {
  pages_["/index.html"] = "<!doctype html><body>dialogs</body>";
  auto app = build(main_window("index.html"));
  ASSERT_TRUE(app);
  App* raw = app.get();
  Result<std::optional<std::string>> folder = fail("not asked");
  Result<std::optional<std::string>> saved = fail("not asked");
  std::string folder_title, save_title, save_name, untitled_name;
  bool confirms_overwrite = false;
  std::thread pool([&] {
    // Answered from the UI thread while this thread waits.
    std::thread answer([&] {
      for (int i = 0; i < 1500; ++i) {
        std::promise<bool> done;
        raw->backend().post([&] {
          GtkWidget* chooser = open_chooser();
          if (chooser != nullptr) {
            folder_title = gtk_window_get_title(GTK_WINDOW(chooser));
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
          }
          done.set_value(chooser != nullptr);
        });
        if (done.get_future().get()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    folder = raw->backend().pick_folder(FolderDialog{std::string("Pick a folder"), folder_});
    answer.join();
    std::thread accept([&] {
      for (int i = 0; i < 1500; ++i) {
        std::promise<bool> done;
        raw->backend().post([&] {
          GtkWidget* chooser = open_chooser();
          if (chooser != nullptr) {
            save_title = gtk_window_get_title(GTK_WINDOW(chooser));
            confirms_overwrite = gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser));
            gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
            save_name = name != nullptr ? name : "";
            g_free(name);
            // Accepting runs the chooser's own asynchronous checks, which
            // stall without a real file-system monitor; cancel instead.
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
          }
          done.set_value(chooser != nullptr);
        });
        if (done.get_future().get()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    saved = raw->backend().save_file(SaveDialog{"Save the report", "report.txt", folder_});
    accept.join();
    // Without a title of its own, the dialog's window is named after the
    // application, as the desktop shows it.
    std::thread untitled([&] {
      for (int i = 0; i < 1500; ++i) {
        std::promise<bool> done;
        raw->backend().post([&] {
          GtkWidget* chooser = open_chooser();
          GdkWindow* shown = chooser != nullptr ? gtk_widget_get_window(chooser) : nullptr;
          if (shown != nullptr) {
            GdkAtom type;
            gint format = 0;
            gint length = 0;
            guchar* data = nullptr;
            // The window manager name is read as UTF8_STRING, up to 1024 units of length, from the
            // chooser's GDK window. Without a title of its own, the dialog's window is expected to
            // carry the product name.
            if (gdk_property_get(shown, gdk_atom_intern_static_string("_NET_WM_NAME"),
                                 gdk_atom_intern_static_string("UTF8_STRING"), 0, 1024, FALSE, &type, &format, &length,
                                 &data) &&
                data != nullptr) {
              untitled_name.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            }
            g_free(data);
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
          }
          done.set_value(shown != nullptr);
        });
        if (done.get_future().get()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    (void)raw->backend().pick_folder(FolderDialog{std::nullopt, folder_});
    untitled.join();
    // The run ends only after all three dialogs have been answered.
    raw->backend().post([raw] { raw->exit(0); });
  });
  EXPECT_EQ(run(*app), 0);
  pool.join();
  ASSERT_FALSE(timed_out_);
  // A cancelled dialog yields a successful Result that holds nullopt.
  EXPECT_EQ(folder, Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(folder_title, "Pick a folder");
  EXPECT_EQ(save_title, "Save the report");
  EXPECT_EQ(save_name, "report.txt");
  EXPECT_EQ(untitled_name, "Trellis Test");
  EXPECT_TRUE(confirms_overwrite);
  EXPECT_EQ(saved, Result<std::optional<std::string>>(std::nullopt));
  // Waiting for a dialog on the UI thread would stall the loop.
  EXPECT_FALSE(raw->backend().pick_folder(FolderDialog{}).has_value());
}

// The two requests differ only in their body, and must either both succeed or both fail; a failure
// must carry a text.
TEST_F(GtkBackendTest, NotificationRequestReportsAMissingServiceInsteadOfFailingSilently) {
  pages_["/index.html"] = "<!doctype html><body>n</body>";
  auto app = build(main_window("index.html"));
  ASSERT_TRUE(app);
  // Without a notification daemon the request fails with the bus's text; with
  // one it succeeds. Either way it returns.
  auto shown = app->backend().show_notification(Notification{"Trellis Test", std::string("body")});
  if (!shown) {
    EXPECT_FALSE(shown.error().empty());
  }
  auto no_body = app->backend().show_notification(Notification{"Trellis Test", std::nullopt});
  EXPECT_EQ(shown.has_value(), no_body.has_value());
}


// Installed by a hostile page: accessors and toJSON on Object.prototype and
// replacements of the builtins a bridge might use, each noting what it sees
// (with `this`) in `window.__seen`. The bridge must keep working under them,
// and nothing noted may hold the invoke key.
constexpr const char* kHostileHooks = R"JS(
window.__seen = [];
(function () {
  const stringify = JSON.stringify;
  const push = Array.prototype.push;
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  let busy = false;
  function note(where, self, args) {
    if (busy) return;
    busy = true;
    try {
      let text;
      try { text = stringify([self, args]); } catch (e) { text = String(self) + ' ' + String(args); }
      apply(push, window.__seen, [where + ' ' + text]);
    } catch (e) {
      apply(push, window.__seen, [where + ' (unreadable)']);
    } finally {
      busy = false;
    }
  }
  window.__note = note;
  for (const name of ['key', 'cmd', 'args', 'bytes', 'detail', 'cancelable', 'bubbles', 'composed', 'resolve',
                      'reject', 'message', 'then', 'id', 'text']) {
    Object.defineProperty(Object.prototype, name, {
      configurable: true,
      get() { note('get ' + name, this, []); return undefined; },
      set(v) {
        note('set ' + name, this, [v]);
        Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true });
      },
    });
  }
  Object.prototype.toJSON = function () { note('toJSON', this, []); return this; };
  function wrap(owner, name) {
    const original = owner[name];
    if (typeof original !== 'function') return;
    owner[name] = function (...args) {
      note(name, this, args);
      return new.target ? construct(original, args, new.target) : apply(original, this, args);
    };
  }
  for (const name of ['stringify', 'parse']) wrap(JSON, name);
  for (const name of ['call', 'apply', 'bind']) wrap(Function.prototype, name);
  for (const name of ['indexOf', 'slice', 'charAt', 'substring']) wrap(String.prototype, name);
  for (const name of ['join', 'push', 'slice']) wrap(Array.prototype, name);
  for (const name of ['dispatchEvent', 'addEventListener']) wrap(EventTarget.prototype, name);
  for (const name of ['create', 'assign', 'keys', 'getOwnPropertyDescriptor']) wrap(Object, name);
  for (const name of ['apply', 'construct']) wrap(Reflect, name);
  wrap(window, 'btoa');
  wrap(window, 'CustomEvent');
  const OriginalPromise = Promise;
  window.Promise = function (executor) {
    note('Promise', this, []);
    return new OriginalPromise(executor);
  };
  window.Promise.prototype = OriginalPromise.prototype;
  OriginalPromise.prototype.then = (function (then) {
    return function (...args) { note('then', this, args); return apply(then, this, args); };
  })(OriginalPromise.prototype.then);
  for (const target of [window, document]) {
    for (const type of ['__trellis_ipc_request', '__trellis_ipc_reply', '__trellis_ipc_ready']) {
      target.addEventListener(type, (event) => note('event ' + type, null, [event.detail]), true);
    }
  }
})();
)JS";

// Runs calls of every argument kind under the hooks and reports the results
// and everything the hooks saw. `invoke` and `report` are taken before the
// hooks go in.
constexpr const char* kHostilePage = R"HTML(<!doctype html><html><body><script>
const invoke = window.__TRELLIS_INTERNALS__.invoke;
const stringify = JSON.stringify;
@HOOKS@
(async () => {
  const out = {};
  const settle = (p) => p.then((v) => ({ ok: true, v: stringify(v) }), (e) => ({ ok: false, v: String(e) }));
  const withAccessors = {};
  Object.defineProperty(withAccessors, 'a', { enumerable: true, get() { window.__note('args getter', this, []); return 1; } });
  const proxy = new Proxy({ p: 2 }, {
    get(t, k, r) { window.__note('proxy get', null, [String(k)]); return Reflect.get(t, k, r); },
    ownKeys(t) { window.__note('proxy ownKeys', null, []); return Reflect.ownKeys(t); },
    getOwnPropertyDescriptor(t, k) { window.__note('proxy gopd', null, [String(k)]); return Reflect.getOwnPropertyDescriptor(t, k); },
    has(t, k) { window.__note('proxy has', null, [String(k)]); return Reflect.has(t, k); },
  });
  const ownToJSON = { toJSON() { window.__note('own toJSON', this, []); return { replaced: true }; } };
  out.accessors = await settle(invoke('echo', withAccessors));
  out.proxy = await settle(invoke('echo', proxy));
  out.ownToJSON = await settle(invoke('echo', ownToJSON));
  out.nested = await settle(invoke('echo', { list: [1, { x: 'y' }], s: 'ü' }));
  out.bytes = await settle(invoke('echo', new Uint8Array([1, 2, 3])));
  out.fail = await settle(invoke('fail', {}));
  out.refused = await settle(invoke('refused_cmd'));
  out.seen = window.__seen.length;
  out.log = window.__seen.join('\n');
  await invoke('report', out);
})();
</script></body></html>)HTML";

// Replaces the single @HOOKS@ marker with the hook script. The marker must occur in the page.
std::string with_hooks(std::string page) {
  const std::string marker = "@HOOKS@";
  page.replace(page.find(marker), marker.size(), kHostileHooks);
  return page;
}

// The reference dynamic_cast throws std::bad_cast when the backend is not the GTK one.
const std::string& invoke_key_of(App& app) { return dynamic_cast<gtk::GtkBackend&>(app.backend()).invoke_key(); }

// The key is read after the run. It must be 48 characters long, and it must appear neither in the
// hooks' log nor anywhere in the report. All calls made under the hooks must still give the
// expected results: the args getter and the proxy are read, an own toJSON is honoured, and bytes
// come back as numbers.
TEST_F(GtkBackendTest, NoPageDefinedCodeSeesTheInvokeKeyAndTheBridgeStillWorksUnderIt) {
  pages_["/index.html"] = with_hooks(kHostilePage);
  auto app = build(main_window("index.html"));
  ASSERT_TRUE(app);
  App* raw = app.get();
  on_report = [raw](const Json&) { raw->exit(0); };
  EXPECT_EQ(run(*app), 0);
  ASSERT_FALSE(timed_out_);
  const std::string key = invoke_key_of(*app);
  ASSERT_EQ(key.size(), 48u);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_EQ(seen_.reports.size(), 1u);
  const Json& out = seen_.reports[0];
  const std::string log = out["log"].get<std::string>();
  SCOPED_TRACE(log.substr(0, 4000));
  // The hooks did see the page's own calls go by ...
  EXPECT_GT(out["seen"].get<int>(), 10);
  EXPECT_NE(log.find("proxy ownKeys"), std::string::npos);
  EXPECT_NE(log.find("event __trellis_ipc_request"), std::string::npos);
  // ... but never the key.
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(out.dump().find(key), std::string::npos);
  const std::map<std::string, Json> expected = {
      {"accessors", {{"ok", true}, {"v", R"({"a":1})"}}},
      {"proxy", {{"ok", true}, {"v", R"({"p":2})"}}},
      {"ownToJSON", {{"ok", true}, {"v", R"({"replaced":true})"}}},
      {"nested", {{"ok", true}, {"v", "{\"list\":[1,{\"x\":\"y\"}],\"s\":\"\xc3\xbc\"}"}}},
      {"bytes", {{"ok", true}, {"v", "[1,2,3]"}}},
      {"fail", {{"ok", false}, {"v", "it failed: \xc3\xbc"}}},
      {"refused", {{"ok", false}, {"v", "Command refused_cmd not allowed by ACL"}}},
  };
  for (const auto& [name, want] : expected) EXPECT_EQ(out[name], want) << name;
}

// A loopback HTTP server on the UI thread's main context with two ports, so
// that a test has two origins of its own besides the embedded one.
class TwoOriginServer {
 public:
  TwoOriginServer() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &TwoOriginServer::serve, this, nullptr);
    for (int i = 0; i < 2; ++i) {
      if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) return;
    }
    GSList* uris = soup_server_get_uris(server_);
    for (GSList* l = uris; l != nullptr; l = l->next) {
      origins.push_back("http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(l->data))));
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~TwoOriginServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  std::vector<std::string> origins;
  std::map<std::string, std::string> pages;
  std::string kept;

 private:
  // "/keep" answers every request with the stored text, after a POST has replaced it with the
  // request body. Other paths are served from pages, or get 404.
  static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<TwoOriginServer*>(data);
    // "/keep" holds one text across pages and origins, which the engine's
    // partitioned storage would not.
    if (std::string_view(path) == "/keep") {
      if (std::string_view(soup_server_message_get_method(message)) == "POST") {
        SoupMessageBody* body = soup_server_message_get_request_body(message);
        GBytes* bytes = soup_message_body_flatten(body);
        gsize size = 0;
        const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        self->kept.assign(raw != nullptr ? raw : "", size);
        g_bytes_unref(bytes);
      }
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, self->kept.data(), self->kept.size());
      return;
    }
    auto it = self->pages.find(path);
    if (it == self->pages.end()) {
      soup_server_message_set_status(message, 404, nullptr);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY, it->second.data(),
                                     it->second.size());
  }

  SoupServer* server_ = nullptr;
};

// A page of another origin, first shown top-level and later embedded. On top
// it looks for the key with the hostile hooks and keeps what it found; as a
// subframe it posts with that and with the real key (written into the page
// here, as only a test can) through every way a frame has.
constexpr const char* kForeignPage = R"HTML(<!doctype html><html><body><script>
const invoke = window.__TRELLIS_INTERNALS__ && window.__TRELLIS_INTERNALS__.invoke;
const stringify = JSON.stringify;
const REAL_KEY = "@KEY@";
@HOOKS@
function channelIn(w) {
  try { return w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.__trellis_ipc; } catch (e) { return 'blocked: ' + e.name; }
}
async function attempt(what, fn) {
  try { const r = await fn(); return what + ': ' + (r === undefined ? 'undefined' : stringify(r)); }
  catch (e) { return what + ': ' + e.name; }
}
(async () => {
  if (window.top === window) {
    await invoke('echo', { probe: new Proxy({}, {}) });
    await fetch('/keep', { method: 'POST', body: window.__seen.join('\n') });
    await invoke('report', { phase: 'top', channel: typeof channelIn(window), log: window.__seen.join('\n') });
    return;
  }
  const found = await (await fetch('/keep')).text();
  const tries = [];
  for (const key of [REAL_KEY, found.slice(0, 64)]) {
    const message = stringify({ key: key, cmd: 'forged', args: {} });
    tries.push(await attempt('own channel', () => channelIn(window).postMessage(message)));
    tries.push(await attempt('top channel', () => channelIn(window.top).postMessage(message)));
    tries.push(await attempt('parent channel', () => channelIn(window.parent).postMessage(message)));
  }
  const forged = new CustomEvent('__trellis_ipc_request', { detail: '1:{"cmd":"forged","args":{}}', cancelable: true });
  tries.push(await attempt('own relay', () => !document.dispatchEvent(forged)));
  tries.push(await attempt('top relay', () => window.top.document.dispatchEvent(forged)));
  tries.push(await attempt('top invoke', () => window.top.__TRELLIS_INTERNALS__.invoke('forged', {})));
  parent.postMessage({ phase: 'frame', tries: tries, hasInvoke: typeof invoke, foundLength: found.length }, '*');
})();
</script></body></html>)HTML";

// The granted page that embeds the foreign page; it relays the frame's
// findings, and then the frame's posted message, through its own bridge.
constexpr const char* kEmbeddingPage = R"HTML(<!doctype html><html><body><script>
window.addEventListener('message', (event) => {
  if (event.data && event.data.phase === 'frame') window.__TRELLIS_INTERNALS__.invoke('report', event.data);
});
const frame = document.createElement('iframe');
frame.src = '@FOREIGN@/foreign.html';
document.body.appendChild(frame);
</script></body></html>)HTML";

// The main window first shows the foreign page top level, where it reports and keeps its hooks'
// log on the server. Then it navigates to the granted origin's page, which embeds the same foreign
// page as a subframe. @KEY@ is 5 characters long and @FOREIGN@ 9, which are the lengths replaced.
// The frame's findings arrive through the embedding page's report, and that report ends the run.
TEST_F(GtkBackendTest, ASubframeCannotPostAsTheTopFrameEvenWithTheKey) {
  TwoOriginServer server;
  ASSERT_EQ(server.origins.size(), 2u);
  const std::string granted = server.origins[0];
  const std::string foreign = server.origins[1];
  auto app = build(main_window(foreign + "/foreign.html"));
  ASSERT_TRUE(app);
  App* raw = app.get();
  const std::string key = invoke_key_of(*app);
  std::string foreign_page = with_hooks(kForeignPage);
  foreign_page.replace(foreign_page.find("@KEY@"), 5, key);
  std::string embedding = kEmbeddingPage;
  embedding.replace(embedding.find("@FOREIGN@"), 9, foreign);
  server.pages = {{"/foreign.html", foreign_page}, {"/embedding.html", embedding}};
  on_report = [&](const Json& report) {
    if (report.value("phase", "") == "top") {
      (void)raw->window("main")->navigate(granted + "/embedding.html");
    } else {
      raw->exit(0);
    }
  };
  EXPECT_EQ(run(*app), 0);
  ASSERT_FALSE(timed_out_);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_EQ(seen_.reports.size(), 2u);
  const Json& top = seen_.reports[0];
  const Json& frame = seen_.reports[1];
  SCOPED_TRACE(frame.dump(2));
  // Even top level, the page world has no IPC handler, and its hooks' log holds no key.
  EXPECT_EQ(top["channel"], "undefined");
  EXPECT_EQ(top["log"].get<std::string>().find(key), std::string::npos);
  // What the page kept from its time on top came along into the frame.
  EXPECT_GT(frame["foundLength"].get<int>(), 0);
  EXPECT_EQ(frame["hasInvoke"], "undefined");
  // No channel in the frame's world or reachable through its parent, no relay
  // in the frame, and the top document is out of the frame's reach.
  std::vector<std::string> tries;
  for (int i = 0; i < 2; ++i) {
    for (const char* way : {"own channel", "top channel", "parent channel"}) tries.push_back(std::string(way) + ": TypeError");
  }
  tries.insert(tries.end(), {"own relay: false", "top relay: SecurityError", "top invoke: SecurityError"});
  EXPECT_EQ(frame["tries"], Json(tries));
  // "forged" must reach neither the command handler nor the access check. From the foreign origin,
  // only echo and report may be checked.
  for (const auto& c : seen_.commands) EXPECT_NE(c, "forged");
  for (const auto& [command, url] : seen_.access) {
    EXPECT_NE(command, "forged");
    EXPECT_FALSE(url.starts_with(foreign) && command != "echo" && command != "report") << command << " " << url;
  }
}


// An embedded page with the client's own platform and bridge scripts: what
// the page ends up with, and what the bridge does to its links and forms.
constexpr const char* kEmbeddedPage = R"HTML(<!doctype html><html><body><script>
const paintingAtFirst = document.documentElement.getAttribute('data-kt-painting');
window.addEventListener('load', async () => {
  const out = {
    painting: { configuredScript: window.__paintingSeenFirst ?? null, page: paintingAtFirst },
    href: location.href,
    origin: location.origin,
    windowBridge: typeof window.keltroveDesktopBridge,
    nativeBridge: typeof window.__ktDesktopNativeBridge,
    platform: document.documentElement.getAttribute('data-kt-desktop-platform'),
  };
  out.links = {};
  for (const href of ['index.html', '/dashboard/files', '?tab=2', '#top', 'https://elsewhere.example/x',
                      'trellis://localhost/splash.html?desktop_frame=1']) {
    const a = document.createElement('a');
    a.setAttribute('href', href);
    a.addEventListener('click', (e) => e.preventDefault());
    document.body.appendChild(a);
    a.click();
    out.links[href] = a.getAttribute('href');
  }
  const form = document.createElement('form');
  document.body.appendChild(form);
  form.dispatchEvent(new Event('submit', { cancelable: true }));
  out.form = { action: form.getAttribute('action'),
               fields: Array.from(form.querySelectorAll('input')).map((i) => i.name + '=' + i.value) };
  try { await window.keltroveDesktopBridge.getWindowState(); out.call = 'resolved'; }
  catch (e) { out.call = String(e); }
  window.__TRELLIS_INTERNALS__.invoke('report', out);
});
</script></body></html>)HTML";

// The painting probe runs first, then the platform script, then the bridge script. The bridge
// replaces the first address once with the desktop flags appended, and the navigation hook sees
// both addresses.
TEST_F(GtkBackendTest, BridgeScriptOnTheEmbeddedPagesBehavesAsOnAnHttpOrigin) {
  pages_["/splash.html"] = kEmbeddedPage;
  WindowConfig config = main_window("splash.html");
  config.init_scripts = {"window.__paintingSeenFirst = document.documentElement.getAttribute('data-kt-painting');",
                         std::string(shell::platform_script()), std::string(shell::bridge_script())};
  auto app = build(config);
  ASSERT_TRUE(app);
  App* raw = app.get();
  on_report = [raw](const Json&) { raw->exit(0); };
  EXPECT_EQ(run(*app), 0);
  ASSERT_FALSE(timed_out_);
  const std::string flags = "desktop_client=1&client_shell=" + std::string(identity::kClientShell);
  const std::string decorated = "trellis://localhost/splash.html?" + flags;
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_EQ(seen_.reports.size(), 1u);
  const Json& out = seen_.reports[0];
  SCOPED_TRACE(out.dump(2));
  // Replaced once with the desktop flags, then left alone.
  EXPECT_EQ(seen_.navigations, (std::vector<std::string>{"trellis://localhost/splash.html", decorated}));
  EXPECT_EQ(out["href"], decorated);
  EXPECT_EQ(out["origin"], "trellis://localhost");
  EXPECT_EQ(out["windowBridge"], "object");
  EXPECT_EQ(out["nativeBridge"], "undefined");
  EXPECT_EQ(out["platform"], "windows");
  // Where the view paints without compositing (no GPU render node here), the
  // pages are told so before the configured scripts run.
  const Json painting = keltrove::framework::gtk::acceleration_policy_for("/dev/dri") ? Json("software") : Json();
  EXPECT_EQ(out["painting"], Json({{"configuredScript", painting}, {"page", painting}}));
  // Links to the embedded origin get the flags appended, after an existing query: "?tab=2" becomes
  // "splash.html?tab=2&" plus the flags. A fragment-only link, another origin's link and a link
  // with desktop_frame=1 are left unchanged.
  const Json links = {
      {"index.html", "trellis://localhost/index.html?" + flags},
      {"/dashboard/files", "trellis://localhost/dashboard/files?" + flags},
      {"?tab=2", "trellis://localhost/splash.html?tab=2&" + flags},
      {"#top", "#top"},
      {"https://elsewhere.example/x", "https://elsewhere.example/x"},
      {"trellis://localhost/splash.html?desktop_frame=1", "trellis://localhost/splash.html?desktop_frame=1"},
  };
  EXPECT_EQ(out["links"], links);
  // A submitted form keeps its missing action and gains one input per flag.
  EXPECT_EQ(out["form"], Json::parse(R"({"action":null,"fields":["desktop_client=1","client_shell=)" +
                                     std::string(identity::kClientShell) + R"("]})"));
  // The bridge's call reached the native side from the embedded page.
  EXPECT_EQ(out["call"], "Command get_main_window_state not found");
  ASSERT_FALSE(seen_.access.empty());
  EXPECT_EQ(seen_.access.front(), std::make_pair(std::string("get_main_window_state"), decorated));
}
// A loopback HTTP server on the UI thread's main context that can stop
// answering (its port then refuses connections) and start again on the same
// port.
class StoppableServer {
 public:
  // Listens on a free loopback port and remembers it. stop disconnects every listener, so the port
  // refuses connections. start listens on the same port again, and returns false if that fails.
  // Every request is counted; any path but /page.html gets 204.
  explicit StoppableServer(std::string page) : page_(std::move(page)) {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &StoppableServer::serve, this, nullptr);
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) return;
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~StoppableServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() { soup_server_disconnect(server_); }
  bool start() { return soup_server_listen_local(server_, port_, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr); }
  int requests() const { return requests_; }

 private:
  static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<StoppableServer*>(data);
    ++self->requests_;
    if (std::string_view(path) != "/page.html") {
      soup_server_message_set_status(message, 204, nullptr);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY, self->page_.data(),
                                     self->page_.size());
  }

  SoupServer* server_ = nullptr;
  std::string page_;
  int port_ = 0;
  int requests_ = 0;
};

// What the test reads on the page shown in place of the failed one.
constexpr const char* kReadErrorPage = R"JS((() => {
  const text = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };
  const root = document.querySelector('.kt-offline-root');
  window.__TRELLIS_INTERNALS__.invoke('report', {
    phase: 'error page',
    href: location.href,
    origin: location.origin,
    lang: document.documentElement.lang,
    shown: !!root && root.style.display === 'flex' && window.__ktOfflineOverlay.isVisible(),
    title: text('kt-offline-title'),
    retry: text('kt-offline-retry'),
    windowBridge: typeof window.keltroveDesktopBridge,
    nativeBridge: typeof window.__ktDesktopNativeBridge,
  });
})();)JS";

// The service stops answering and its page is loaded again: the window shows
// its own page with the offline notice instead of the engine's error page (or
// a blank one), that page is no page of the service to the access check, and
// once the service answers again its page comes back by itself.
TEST_F(GtkBackendTest, AFailedLoadOfTheServiceShowsTheOfflineNoticeUntilTheServiceAnswers) {
  // The page address already carries the flags, so the bridge script leaves it as it is. The error
  // document is made for the server's origin, with the locale "EN-us", which the page shows as
  // lang "en".
  StoppableServer server(R"HTML(<!doctype html><html lang="en"><body>service<script>
window.__TRELLIS_INTERNALS__.invoke('report', { phase: 'service', href: location.href });
</script></body></html>)HTML");
  // With the desktop flags already, which the bridge script would add.
  const std::string page =
      server.origin() + "/page.html?desktop_client=1&client_shell=" + std::string(identity::kClientShell);
  WindowConfig config = main_window(page);
  config.init_scripts = {std::string(shell::platform_script()), std::string(shell::bridge_script()),
                         std::string(shell::offline_overlay_script())};
  const auto origin = base::Url::parse(server.origin());
  ASSERT_TRUE(origin);
  config.error_document = [origin = *origin](const std::string& url) {
    return shell::offline_error_document(origin, url, "EN-us");
  };
  auto app = build(config);
  ASSERT_TRUE(app);
  App* raw = app.get();
  int service_pages = 0;
  std::string url_on_error_page;
  // The offline page loads as about:blank; when it finishes, the read script is run in it and
  // reports what it shows.
  on_load = [&](const std::string& url, PageLoadPhase phase) {
    if (url == "about:blank" && phase == PageLoadPhase::Finished) {
      (void)raw->window("main")->eval(kReadErrorPage);
    }
  };
  // The first service report stops the server and loads the page again, which fails and brings up
  // the error document. The error page's report records the window's address and starts the server
  // again; the notice then reloads the page by itself. The second service report ends the run.
  on_report = [&](const Json& report) {
    const std::string phase = report.value("phase", "");
    if (phase == "service" && ++service_pages == 1) {
      server.stop();
      (void)raw->window("main")->navigate(page);
    } else if (phase == "error page") {
      url_on_error_page = raw->window("main")->url().value_or("");
      // The notice probes the failed page's origin and loads the page again.
      ASSERT_TRUE(server.start());
    } else if (phase == "service") {
      raw->exit(0);
    }
  };
  EXPECT_EQ(run(*app), 0);
  ASSERT_FALSE(timed_out_);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_GE(seen_.reports.size(), 3u);
  // The reports arrive in order: service page, error page, service page.
  const Json& error_page = seen_.reports[1];
  SCOPED_TRACE(error_page.dump(2));
  EXPECT_EQ(error_page["phase"], "error page");
  EXPECT_EQ(error_page["href"], "about:blank");
  EXPECT_EQ(error_page["origin"], "null");
  EXPECT_EQ(error_page["lang"], "en");
  EXPECT_EQ(error_page["shown"], true);
  EXPECT_EQ(error_page["title"], "No connection");
  EXPECT_EQ(error_page["retry"], "Retry now");
  EXPECT_EQ(error_page["nativeBridge"], "undefined");
  EXPECT_EQ(url_on_error_page, "about:blank");
  // The page came back at its own address, replacing the error page.
  EXPECT_EQ(seen_.reports.back()["href"], page);
  EXPECT_EQ(service_pages, 2);
  // The error page's command reached the access check as about:blank, never
  // under the failed address.
  std::vector<std::string> report_pages;
  for (const auto& [key, url] : seen_.access) {
    if (key == "report") report_pages.push_back(url);
  }
  // The report commands came from the page, then from about:blank, then from the page again, so
  // the error page was never checked under the failed address.
  EXPECT_EQ(report_pages, (std::vector<std::string>{page, "about:blank", page}));
  std::vector<std::string> loads;
  for (const auto& [url, phase] : seen_.loads) {
    if (phase == PageLoadPhase::Started) loads.push_back(url);
  }
  // The load starts match the reports: the page, about:blank for the error page, then the page
  // again.
  EXPECT_EQ(loads, (std::vector<std::string>{page, "about:blank", page}));
}

// Where the window supplies no document, or the failure is another site's,
// the engine's error page shows; it too counts as about:blank.
TEST_F(GtkBackendTest, TheEnginesErrorPageCountsAsAboutBlankToo) {
  // The server is stopped before the first load, and no error document is configured, so the
  // engine's own page shows. Every finished load runs the report script, and the first report ends
  // the run.
  StoppableServer server("");
  server.stop();
  const std::string page = server.origin() + "/page.html";
  WindowConfig config = main_window(page);
  auto app = build(config);
  ASSERT_TRUE(app);
  App* raw = app.get();
  on_load = [&](const std::string&, PageLoadPhase phase) {
    if (phase != PageLoadPhase::Finished) return;
    (void)raw->window("main")->eval(
        "window.__TRELLIS_INTERNALS__.invoke('report', { href: location.href, text: document.body.textContent })");
  };
  std::string url_seen;
  on_report = [&](const Json&) {
    url_seen = raw->window("main")->url().value_or("");
    raw->exit(0);
  };
  EXPECT_EQ(run(*app), 0);
  ASSERT_FALSE(timed_out_);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_EQ(seen_.reports.size(), 1u);
  SCOPED_TRACE(seen_.reports[0].dump());
  EXPECT_FALSE(seen_.reports[0]["text"].get<std::string>().empty());
  EXPECT_EQ(url_seen, "about:blank");
  ASSERT_FALSE(seen_.access.empty());
  EXPECT_EQ(seen_.access.back(), std::make_pair(std::string("report"), std::string("about:blank")));
  ASSERT_FALSE(seen_.loads.empty());
  EXPECT_EQ(seen_.loads.front(), std::make_pair(std::string("about:blank"), PageLoadPhase::Started));
}

}  // namespace
}  // namespace keltrove::framework

// Without a GPU the engine's GL compositing runs on a software rasteriser
// and keeps several cores busy for a page at rest; the views then paint
// without compositing.
TEST(GtkRendering, CompositesWithGlOnlyWhereAGpuRenderNodeExists) {
  // Each case gets a numbered folder under a temp base. An empty device list leaves the folder
  // missing, and "." creates it empty. A policy value means the views paint without compositing
  // and must equal NEVER; nullopt means composite, which only a renderD128 entry earns here.
  char pattern[] = "/tmp/kt-dri-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  struct Case {
    const char* what;
    std::vector<const char*> devices;  // none: the folder is missing
    bool composites;
  };
  const Case cases[] = {
      {"no DRM folder", {}, false},
      {"an empty DRM folder", {"."}, false},
      {"a display-only device", {"card0"}, false},
      {"a GPU", {"card0", "renderD128"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path dri = base / std::to_string(n++);
    for (const char* device : c.devices) {
      std::filesystem::create_directories(dri);
      if (std::string(device) != ".") std::ofstream(dri / device).put('\n');
    }
    const auto policy = keltrove::framework::gtk::acceleration_policy_for(dri);
    EXPECT_EQ(!policy.has_value(), c.composites) << c.what;
    if (policy) {
      EXPECT_EQ(*policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << c.what;
    }
  }
  std::filesystem::remove_all(base);

  // A new view's settings follow this machine's rule.
  WebKitSettings* engine_default = webkit_settings_new();
  WebKitSettings* applied = webkit_settings_new();
  keltrove::framework::gtk::apply_acceleration_policy(applied);
  const auto here = keltrove::framework::gtk::acceleration_policy_for("/dev/dri");
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(applied),
            here ? *here : webkit_settings_get_hardware_acceleration_policy(engine_default));
  g_object_unref(applied);
  g_object_unref(engine_default);
}
