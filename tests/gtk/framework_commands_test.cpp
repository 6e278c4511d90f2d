// The framework's own page script and commands, and new-window requests, in a
// real WebKitGTK web view. Needs a display (CI runs it under xvfb-run).
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/page_support.hpp"

namespace keltrove::framework {
namespace {

// A main window on a page of the embedded origin; every command is allowed
// and recorded, and the page hands its findings over with `report`.
class FrameworkPageTest : public ::testing::Test {
 protected:
  // Without an X display the test is skipped before any folder exists, which leaves folder_ empty
  // for TearDown. mkdtemp rewrites the XXXXXX of its pattern in place, so the pattern has to be a
  // writable char array. XDG_DATA_HOME then points at the new folder, so the web view's data lands
  // there and not in the home of the user who runs the suite.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
    char pattern[] = "/tmp/kt-fwcmds-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }

  // An empty folder_ means SetUp skipped before creating anything. The error_code overload of
  // remove_all reports a failed deletion instead of throwing out of TearDown.
  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // The handler takes only "report" and returns false for every other command, which leaves those
  // to the rest of the dispatch; the framework's window, event and path commands the pages call
  // depend on that. The call is resolved before on_report runs, so a report whose handler calls
  // exit has still answered the page. A failed build is recorded with ADD_FAILURE and returns
  // null, which each test checks with ASSERT_TRUE.
  std::unique_ptr<App> build() {
    Builder builder(gtk::make_gtk_backend());
    builder.invoke_handler([this](App&, Invocation& call) {
      if (call.command != "report") return false;
      Json body = std::get<Json>(call.body);
      call.responder.resolve(nullptr);
      if (on_report) on_report(body);
      return true;
    });
    // The init script and the user agent set here are what the new-window test expects to be
    // missing from the popups, so it can tell the main window's setup apart from a plain engine
    // window's.
    builder.setup([](App& app) -> Result<> {
      WindowConfig config;
      config.label = "main";
      config.url = "index.html";
      config.title = "Framework test";
      config.width = 640;
      config.height = 480;
      config.user_agent = "TrellisTestDesktop/0.1.0";
      config.init_scripts = {"window.__clientScript = true;"};
      auto created = app.create_window(config);
      if (!created) return std::unexpected(created.error());
      return {};
    });
    Context context;
    context.product_name = "Trellis Test";
    context.identifier = "org.example.trellis-fwcmds";
    // Assets are looked up by their exact request path, so pages_ keys carry the leading slash
    // ("/index.html"); an unknown path yields nullopt.
    context.serve_asset = [this](std::string_view path) -> std::optional<Asset> {
      auto it = pages_.find(std::string(path));
      if (it == pages_.end()) return std::nullopt;
      return Asset{it->first, it->second};
    };
    context.grants_page = [](const AccessRequest&) { return true; };
    // Every command is allowed and its key recorded, the framework's own commands included. The
    // lock is needed because framework_keys reads the same vector.
    context.check_access = [this](const AccessRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      keys_.emplace_back(request.key);
      AccessDecision decision;
      decision.allowed = true;
      return decision;
    };
    auto built = builder.build(std::move(context));
    if (!built) {
      ADD_FAILURE() << built.error();
      return nullptr;
    }
    return std::move(*built);
  }

  // A watchdog thread gives the loop 120 seconds. If done is still false by then, it sets
  // timed_out_ and posts exit(99) through the backend, so the exit runs on the loop's own thread.
  // The guard is joined before run returns, which keeps its reference to app and to done valid.
  int run(App& app) {
    std::atomic<bool> done{false};
    std::thread guard([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done) {
        timed_out_ = true;
        app.backend().post([&app] { app.exit(99); });
      }
    });
    const int code = app.run({});
    done = true;
    guard.join();
    return code;
  }

  // Of all recorded keys, only the two window commands that the drag-region script sends are kept,
  // so report, event and getter calls don't affect the counts compared at each mark.
  std::vector<std::string> framework_keys() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& k : keys_) {
      if (k.starts_with("plugin:window|start_dragging") || k.starts_with("plugin:window|internal_toggle_maximize")) {
        out.push_back(k);
      }
    }
    return out;
  }

  // pages_ maps request paths to page text; keys_ is guarded by mutex_; timed_out_ is atomic
  // because the watchdog thread writes it while the test thread reads it later.
  std::string folder_;
  std::map<std::string, std::string> pages_;
  std::mutex mutex_;
  std::vector<std::string> keys_;
  std::function<void(const Json&)> on_report;
  std::atomic<bool> timed_out_{false};
};

// Synthetic mouse events stand in for the user: the drag-region script
// reacts to the events, not to where they came from.
constexpr const char* kDragPage = R"HTML(<!doctype html><html><body>
<div id="region" data-trellis-drag-region style="height:80px">
  <span id="text">drag me</span><button id="button">button</button><a id="link" href="#x">link</a>
</div>
<div id="outside">outside</div>
<script>
const I = window.__TRELLIS_INTERNALS__;
function fire(id, type, init) {
  document.getElementById(id).dispatchEvent(
    new MouseEvent(type, Object.assign({ bubbles: true, cancelable: true, composed: true }, init)));
}
async function mark(name) { await I.invoke('report', { mark: name }); }
(async () => {
  // Presses and moves that must not drag: on a control, outside the region,
  // with the button already released, with the secondary button.
  fire('button', 'mousedown', { button: 0, buttons: 1 }); fire('button', 'mousemove', { buttons: 1 });
  fire('link', 'mousedown', { button: 0, buttons: 1 }); fire('link', 'mousemove', { buttons: 1 });
  fire('outside', 'mousedown', { button: 0, buttons: 1 }); fire('outside', 'mousemove', { buttons: 1 });
  fire('text', 'mousedown', { button: 0, buttons: 1 }); fire('text', 'mousemove', { buttons: 0 });
  fire('text', 'mousedown', { button: 2, buttons: 2 }); fire('text', 'mousemove', { buttons: 2 });
  // A click without a move drags nothing either.
  fire('region', 'mousedown', { button: 0, buttons: 1 }); fire('region', 'mouseup', { button: 0 });
  fire('region', 'mousemove', { buttons: 0 });
  await mark('nothing');
  // Press and move inside the region (on its text): one drag, however far.
  fire('text', 'mousedown', { button: 0, buttons: 1 });
  fire('text', 'mousemove', { buttons: 1 }); fire('text', 'mousemove', { buttons: 1 });
  await mark('drag');
  fire('button', 'dblclick', { button: 0 });
  fire('outside', 'dblclick', { button: 0 });
  fire('region', 'dblclick', { button: 0 });
  await mark('toggle');

  // Events within the page: a listener of this document gets what it emits.
  const got = [];
  const handler = I.transformCallback((event) => got.push(event));
  const id = await I.invoke('plugin:event|listen', { event: 'greeting', handler });
  await I.invoke('plugin:event|emit', { event: 'greeting', payload: { text: 'grüß "dich" <\/script>' } });
  await I.invoke('plugin:event|emit_to', { target: 'main', event: 'greeting', payload: 2 });
  await I.invoke('plugin:event|emit_to', { target: 'elsewhere', event: 'greeting', payload: 3 });
  for (let i = 0; i < 100 && got.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
  await I.invoke('plugin:event|unlisten', { event: 'greeting', eventId: id });
  await I.invoke('plugin:event|emit', { event: 'greeting', payload: 4 });
  await new Promise((r) => setTimeout(r, 100));

  const out = { id, got };
  for (const key of ['window|title', 'window|inner_size', 'window|is_decorated', 'window|is_focused',
                     'window|available_monitors', 'webview|webview_size', 'window|theme', 'path|join']) {
    try {
      out[key] = await I.invoke('plugin:' + key, { paths: ['a', 'b'] });
    } catch (e) {
      out[key] = 'error: ' + e;
    }
  }
  out.css = { width: innerWidth, height: innerHeight, ratio: devicePixelRatio };
  await I.invoke('report', out);
})();
</script></body></html>)HTML";

// The page spells out the drag attribute literally; this check fails if the framework's attribute
// name no longer matches it.
TEST_F(FrameworkPageTest, DragRegionsEventsAndGettersThroughTheBridge) {
  ASSERT_NE(std::string(kDragPage).find(kDragRegionAttribute), std::string::npos);
  pages_["/index.html"] = kDragPage;
  auto app = build();
  ASSERT_TRUE(app);
  App* raw = app.get();
  // Each mark stores a snapshot of the keys recorded so far. keys_ only grows, so "toggle" also
  // holds the start_dragging recorded before it.
  std::map<std::string, std::vector<std::string>> at_mark;
  Json out;
  // A report carrying "mark" only takes a snapshot; the report without it is the page's final
  // result and ends the run with code 0.
  on_report = [&](const Json& body) {
    if (body.contains("mark")) {
      at_mark[body["mark"].get<std::string>()] = framework_keys();
      return;
    }
    out = body;
    raw->exit(0);
  };
  EXPECT_EQ(run(*app), 0);
  ASSERT_FALSE(timed_out_);
  // None of the non-drag presses, moves and clicks may send a command; a press followed by two
  // moves sends exactly one start_dragging; of the three double clicks, only the one on the region
  // adds a toggle.
  EXPECT_EQ(at_mark["nothing"], std::vector<std::string>{});
  EXPECT_EQ(at_mark["drag"], std::vector<std::string>{"plugin:window|start_dragging"});
  EXPECT_EQ(at_mark["toggle"],
            (std::vector<std::string>{"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}));

  SCOPED_TRACE(out.dump(2));
  // The listener id returned by listen must be an unsigned number, since each event delivered to
  // the listener carries that same id.
  ASSERT_TRUE(out["id"].is_number_unsigned());
  const Json id = out["id"];
  // Only two events arrive: the plain emit and the emit_to aimed at "main". Nothing arrives from
  // the emit_to aimed at "elsewhere" or from the emit after unlisten. The quotes and the closing
  // script tag in the payload come back unchanged.
  EXPECT_EQ(out["got"], Json::array({
                            {{"event", "greeting"}, {"id", id}, {"payload", {{"text", "grüß \"dich\" </script>"}}}},
                            {{"event", "greeting"}, {"id", id}, {"payload", 2}},
                        }));
  EXPECT_EQ(out["window|title"], "Framework test");
  // The size getters answer in physical pixels, that is, CSS size times devicePixelRatio: at ratio
  // 2, a 640 by 480 CSS viewport is expected as 1280 by 960.
  const double ratio = out["css"]["ratio"].get<double>();
  const Json css_size = {{"width", out["css"]["width"].get<double>() * ratio},
                         {"height", out["css"]["height"].get<double>() * ratio}};
  EXPECT_EQ(out["window|inner_size"], css_size);
  EXPECT_EQ(out["webview|webview_size"], css_size);
  EXPECT_EQ(out["window|is_decorated"], true);
  // At least one monitor must be listed, and the first must have a positive width.
  ASSERT_TRUE(out["window|available_monitors"].is_array());
  ASSERT_FALSE(out["window|available_monitors"].empty());
  EXPECT_GT(out["window|available_monitors"][0]["size"]["width"].get<double>(), 0);
  EXPECT_TRUE(out["window|theme"] == "light" || out["window|theme"] == "dark");
  // Each getter is sent the same { paths: ['a', 'b'] } argument, and path|join is expected to
  // answer with the two parts joined into "a/b".
  EXPECT_EQ(out["path|join"], "a/b");
}

// Real pointer input, so that the engine sees a user's click and lets the
// page open windows.
void click_at(WebKitWebView* view, double x, double y) {
  // A press and then a release go through gtk_main_do_event, so the web view handles them like
  // pointer input from the display. The window is referenced for each event because gdk_event_free
  // releases the event's window. x and y are in the coordinates of the view's own GDK window.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = GDK_BUTTON_PRIMARY;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// The web views of toplevel windows other than `main`.
std::vector<WebKitWebView*> other_views(GtkWindow* main) {
  // Toplevel windows other than main are kept only when their direct child is a web view.
  // g_list_free releases the list itself and leaves its windows alone.
  std::vector<WebKitWebView*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (window == main) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) out.push_back(WEBKIT_WEB_VIEW(child));
  }
  g_list_free(all);
  return out;
}

// With the body margin at 0, the 40 px tall block link takes y 0 to 40 and the button y 40 to 80,
// so the clicks at (20, 20) and (20, 60) land on the link and on the button.
constexpr const char* kOpenerPage = R"HTML(<!doctype html><html><body style="margin:0">
<a id="link" href="trellis://localhost/popup.html?by=link" target="_blank"
   style="display:block;width:200px;height:40px">open by link</a>
<button id="button" style="display:block;width:200px;height:40px"
   onclick="window.__opened = window.open('trellis://localhost/popup.html?by=script', '', 'width=420,height=300')">
  open by script</button>
<script>
window.__TRELLIS_INTERNALS__.invoke('report', { ready: true });
</script></body></html>)HTML";

// One expression whose string result describes what a popup's document sees: its address, the
// internals object, the IPC message handler, the configured init script and the user agent.
constexpr const char* kProbe =
    "JSON.stringify({href: location.href, internals: typeof window.__TRELLIS_INTERNALS__,"
    " channel: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__trellis_ipc),"
    " clientScript: typeof window.__clientScript, ua: navigator.userAgent})";

// Each of the two new windows must load its popup, but must get neither the bridge, nor the
// channel, nor the main window's init scripts, nor its user agent.
TEST_F(FrameworkPageTest, NewWindowRequestsOpenPlainEngineWindowsWithoutTheBridge) {
  pages_["/index.html"] = kOpenerPage;
  pages_["/popup.html"] = "<!doctype html><title>Popup</title><body>popup</body>";
  auto app = build();
  ASSERT_TRUE(app);
  App* raw = app.get();
  std::vector<Json> probes;
  std::vector<std::string> titles;
  GtkWindow* main_window = nullptr;
  std::vector<GtkWidget*> opened;
  // Set again when the clicks are made, so the 90 second limit in poll counts from the clicks and
  // not from app start.
  auto started = std::chrono::steady_clock::now();

  // Polls until both windows have loaded, then reads each one's document.
  std::function<void()> poll;
  // A view counts as loaded once its URI contains popup.html, it has stopped loading, and its
  // title reads "Popup". Until two views are loaded, and for at most 90 seconds, poll re-arms
  // itself with a 50 ms one-shot timeout. &poll stays valid for that timeout because poll lives
  // until run returns. After that, each view found is probed once, whether or not all of them
  // loaded.
  poll = [&] {
    auto views = other_views(main_window);
    std::size_t loaded = 0;
    for (auto* view : views) {
      const char* uri = webkit_web_view_get_uri(view);
      if (uri != nullptr && std::string(uri).find("popup.html") != std::string::npos &&
          !webkit_web_view_is_loading(view) && webkit_web_view_get_title(view) != nullptr &&
          std::string(webkit_web_view_get_title(view)) == "Popup") {
        ++loaded;
      }
    }
    if (loaded < 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(90)) {
      g_timeout_add(50, [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      }, &poll);
      return;
    }
    // All the callbacks share one counter, and the last answer to arrive ends the run. With no
    // views, no callback will ever come, so the run ends here.
    auto remaining = std::make_shared<std::size_t>(views.size());
    if (views.empty()) raw->exit(0);
    for (auto* view : views) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      opened.push_back(top);
      const char* title = gtk_window_get_title(GTK_WINDOW(top));
      titles.emplace_back(title != nullptr ? title : "");
      // Ctx is allocated per call, and the completion callback takes ownership of it through
      // unique_ptr. When the evaluation returns no value, nothing is appended, and the size check
      // of probes shows the gap.
      struct Ctx {
        std::vector<Json>* probes;
        std::shared_ptr<std::size_t> remaining;
        App* app;
      };
      webkit_web_view_evaluate_javascript(
          view, kProbe, -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value != nullptr) {
              char* text = jsc_value_to_string(value);
              ctx->probes->push_back(Json::parse(text, nullptr, false));
              g_free(text);
              g_object_unref(value);
            }
            if (--*ctx->remaining == 0) ctx->app->exit(0);
          },
          new Ctx{&probes, remaining, raw});
    }
  };

  // The opener page reports once, when its script has run. Only then are the main window's GTK
  // handle and web view used to click the link and then the button.
  on_report = [&](const Json&) {
    auto handle = std::dynamic_pointer_cast<gtk::GtkWindowHandle>(raw->window("main"));
    ASSERT_TRUE(handle);
    main_window = handle->gtk_window();
    click_at(handle->web_view(), 20, 20);   // the link
    click_at(handle->web_view(), 20, 60);   // the button
    started = std::chrono::steady_clock::now();
    poll();
  };
  EXPECT_EQ(run(*app), 0);
  ASSERT_FALSE(timed_out_);
  // The popup toplevels found by poll are destroyed after the run, so they don't carry over into
  // later tests.
  for (GtkWidget* w : opened) gtk_widget_destroy(w);

  ASSERT_EQ(probes.size(), 2u);
  // Sorting by href makes the checks independent of the order in which the toplevels were listed;
  // "?by=link" sorts before "?by=script".
  std::sort(probes.begin(), probes.end(), [](const Json& a, const Json& b) { return a["href"] < b["href"]; });
  EXPECT_EQ(probes[0]["href"], "trellis://localhost/popup.html?by=link");
  EXPECT_EQ(probes[1]["href"], "trellis://localhost/popup.html?by=script");
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.dump());
    // Each popup must lack the internals object, the IPC handler and the main window's init
    // script, and must not carry the configured user agent.
    EXPECT_EQ(probe["internals"], "undefined");
    EXPECT_EQ(probe["channel"], false);
    EXPECT_EQ(probe["clientScript"], "undefined");
    EXPECT_NE(probe["ua"], "TrellisTestDesktop/0.1.0");
  }
  // Each popup's toplevel takes its title from the document's title.
  EXPECT_EQ(titles, (std::vector<std::string>{"Popup", "Popup"}));
}

}  // namespace
}  // namespace keltrove::framework
