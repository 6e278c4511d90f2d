/*
 * Checks the App on the headless backend, with no real windowing system. The backend's invoke acts
 * as a page call: it names a window, a page URL, a command and a JSON body, and wait blocks until
 * the call is answered. Each reply carries an ok flag and the answer as serialized JSON text, so
 * expected strings keep their quotes. The invoke tests follow a call through the access check,
 * plugin command routing and the builder's invoke handler. The run tests cover setup failure, the
 * order of run events and the release of the single-instance name once the loop ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "support/test_support.hpp"

namespace keltrove::framework {
namespace {

using json = Json;

// The bridge's common half: access check first, then plugin groups or the
// invoke handler, each call answered once.
TEST(AppInvoke, AccessCheckPluginRoutingAndUnhandledNames) {
  // The raw pointer is taken before the owner moves into the Builder, so the test can still reach
  // the backend to send calls.
  auto backend_owner = std::make_unique<headless::HeadlessBackend>();
  auto* backend = backend_owner.get();
  std::vector<std::string> seen_urls;
  Context context;
  context.identifier = "com.keltrove.test";
  // Records each page URL it sees. It allows only calls from window "main" whose key is not
  // "denied", and its refusal text is what the page receives, as in the "other"/"echo" case.
  context.check_access = [&](const AccessRequest& request) {
    seen_urls.emplace_back(request.page_url);
    AccessDecision d;
    d.allowed = request.window_label == "main" && request.key != "denied";
    if (!d.allowed) d.refusal = "Command " + std::string(request.key) + " not allowed by ACL";
    return d;
  };
  Builder builder(std::move(backend_owner));
  // Returning false tells the framework the name was not handled, which yields "Command nothing
  // not found". Returning true means the handler has answered through the responder itself.
  builder.invoke_handler([](App&, Invocation& invocation) {
    if (invocation.command != "echo") return false;
    // The body is echoed back, so json{{"a",1}} comes back as the text {"a":1}.
    invocation.responder.resolve(std::get<Json>(invocation.body));
    return true;
  });
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app);
  (*app)->register_plugin_command("window", "is_maximized",
                                  [](App&, Window& w, const Json&) -> Result<Json> { return *w.is_maximized(); });
  WindowConfig config;
  config.label = "main";
  config.url = "splash.html";
  // The plugin command takes the calling Window, so a window labelled "main" must exist first.
  ASSERT_TRUE((*app)->create_window(config));

  struct Case {
    std::string window, command;
    bool ok;
    std::string reply;
  };
  // A known plugin group with an unregistered command, such as window|set_title, gives "Command
  // set_title not found". An unknown group, such as dialog, gives "plugin dialog not found".
  const Case cases[] = {
      {"main", "echo", true, R"({"a":1})"},
      {"main", "denied", false, R"("Command denied not allowed by ACL")"},
      {"other", "echo", false, R"("Command echo not allowed by ACL")"},
      {"main", "nothing", false, R"("Command nothing not found")"},
      {"main", "plugin:window|is_maximized", true, "false"},
      {"main", "plugin:window|set_title", false, R"("Command set_title not found")"},
      {"main", "plugin:dialog|open", false, R"("plugin dialog not found")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = backend->invoke(c.window, "trellis://localhost/splash.html", c.command, json{{"a", 1}});
    ASSERT_TRUE(backend->wait(reply));
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->json, c.reply);
  }
  // The access request carries the page URL exactly as the page gave it.
  EXPECT_EQ(seen_urls.front(), "trellis://localhost/splash.html");
  EXPECT_TRUE((*app)->is_local_url("trellis://localhost/x"));
  // "localhostx" does not count as the local host, so the URL match has to end at the host
  // boundary and is not a bare string prefix.
  EXPECT_FALSE((*app)->is_local_url("trellis://localhostx/"));
}

// A context without an access check allows nothing, embedded pages included.
TEST(AppInvoke, NoAccessCheckRefusesEveryCall) {
  auto backend_owner = std::make_unique<headless::HeadlessBackend>();
  auto* backend = backend_owner.get();
  Builder builder(std::move(backend_owner));
  int handled = 0;
  builder.invoke_handler([&](App&, Invocation& invocation) {
    ++handled;
    invocation.responder.resolve(nullptr);
    return true;
  });
  // An empty Context has no check_access, so every command below is refused with the ACL text.
  auto app = builder.build(Context{});
  ASSERT_TRUE(app);
  bool plugin_ran = false;
  (*app)->register_plugin_command("window", "is_maximized", [&](App&, Window&, const Json&) -> Result<Json> {
    plugin_ran = true;
    return false;
  });
  WindowConfig config;
  config.label = "main";
  ASSERT_TRUE((*app)->create_window(config));
  // A local trellis page and an outside https page are refused alike, and neither the invoke
  // handler nor the plugin command ever runs.
  for (const std::string command : {"get_preferences", "plugin:window|is_maximized"}) {
    for (const std::string url : {"trellis://localhost/index.html", "https://app.keltrove.example/"}) {
      auto reply = backend->invoke("main", url, command, json::object());
      ASSERT_TRUE(backend->wait(reply));
      EXPECT_FALSE(reply->ok);
      EXPECT_EQ(reply->json, json("Command " + command + " not allowed by ACL").dump());
    }
  }
  EXPECT_EQ(handled, 0);
  EXPECT_FALSE(plugin_ran);
}

TEST(AppRun, SetupFailureEndsWith101AndExitRequestsEndTheLoop) {
  {
    auto backend_owner = std::make_unique<headless::HeadlessBackend>();
    auto* backend = backend_owner.get();
    Builder builder(std::move(backend_owner));
    builder.setup([](App&) -> Result<> { return fail("no window"); });
    auto app = builder.build(Context{});
    ASSERT_TRUE(app);
    (*app)->run({});
    // A failing setup ends the backend with code 101.
    EXPECT_EQ(backend->ended_with(), 101);
  }
  {
    auto backend_owner = std::make_unique<headless::HeadlessBackend>();
    auto* backend = backend_owner.get();
    Builder builder(std::move(backend_owner));
    bool setup_ran = false;
    builder.setup([&](App& app) -> Result<> {
      setup_ran = true;
      // Calling exit from setup still gives Ready, then ExitRequested, then Exit, and run returns
      // 0. The backend's ended_with stays false, unlike the 101 of the failing case.
      app.exit(0);
      return {};
    });
    auto app = builder.build(Context{});
    std::vector<RunEventKind> events;
    EXPECT_EQ((*app)->run([&](App&, RunEvent& e) { events.push_back(e.kind); }), 0);
    EXPECT_TRUE(setup_ran);
    EXPECT_EQ(events, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::ExitRequested, RunEventKind::Exit}));
    EXPECT_FALSE(backend->ended_with());
  }
}

// Once the loop is ending, a new launch becomes the primary instead of
// handing over to an instance that will never show it: already while the
// exit event is handled (which stops the drives and may take a while).
TEST(AppRun, TheExitEventHasGivenUpTheSingleInstanceName) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  testing::EnvGuard runtime("XDG_RUNTIME_DIR", dir.path().string());
  // Adding the process id keeps parallel test runs from sharing one name.
  const std::string id = "com.keltrove.test.exit." + std::to_string(::getpid());
  Builder builder(std::make_unique<headless::HeadlessBackend>());
  int shown = 0;
  builder.single_instance([&](App&, std::vector<std::string>, std::string) { ++shown; });
  builder.setup([](App& app) -> Result<> {
    app.exit(0);
    return {};
  });
  Context context;
  context.identifier = id;
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app);
  bool became_primary = false;
  (*app)->run([&](App&, RunEvent& e) {
    if (e.kind != RunEventKind::Exit) return;
    // The task runner runs each task at once. A second acquire made while Exit is being handled
    // must already get the name for itself.
    auto next = SingleInstance::acquire(id, {}, "/", [](std::function<void()> task) { task(); }, {});
    became_primary = next && (*next)->holds_name();
  });
  EXPECT_TRUE(became_primary);
  // No launch was handed over to this instance, so its single-instance callback never ran.
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace keltrove::framework
