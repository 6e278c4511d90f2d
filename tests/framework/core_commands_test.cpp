// The framework's own command groups on the headless backend, called the way
// the invoke bridge calls them.
#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework/core_commands.hpp"
#include "framework/headless/headless_backend.hpp"
#include "support/test_support.hpp"

namespace keltrove::framework {
namespace {

using json = Json;
using testing::EnvGuard;
using testing::TempDir;

// The page URL that every call claims to come from.
constexpr const char* kPage = "trellis://localhost/index.html";

class CoreCommands : public ::testing::Test {
 protected:
  // Both access hooks allow everything, so each reply comes from the command itself. The two
  // windows are 640x480, and only "other" is decorated, so is_decorated is false for "main" and
  // true for "other". The titles, sizes and context values all reappear in the expected replies.
  void SetUp() override {
    auto owner = std::make_unique<headless::HeadlessBackend>();
    backend_ = owner.get();
    Builder builder(std::move(owner));
    Context context;
    context.product_name = "Trellis Test";
    context.version = "2.3.4";
    context.identifier = "org.example.trellis-test";
    context.bundle_type = "nsis";
    context.check_access = [](const AccessRequest&) { return AccessDecision{.allowed = true}; };
    context.grants_page = [](const AccessRequest&) { return true; };
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    for (const char* label : {"main", "other"}) {
      WindowConfig config;
      config.label = label;
      config.url = "index.html";
      config.title = std::string("Title of ") + label;
      config.width = 640;
      config.height = 480;
      config.decorations = std::string(label) != "main";
      ASSERT_TRUE(app_->create_window(config));
    }
  }

  // The reply as the page gets it: ok and the JSON value.
  std::pair<bool, json> call(const std::string& command, json args = json::object(),
                             const std::string& window = "main") {
    // The backend hands back the reply as JSON text, which is parsed again so replies compare as
    // JSON values.
    auto reply = backend_->invoke(window, kPage, command, std::move(args));
    EXPECT_TRUE(backend_->wait(reply)) << command;
    return {reply->ok, json::parse(reply->json)};
  }

  // Scripts that the window has evaluated, in order. Event delivery shows up here.
  std::vector<std::string> evaluated(const std::string& label) {
    return backend_->headless_window(label)->snapshot().evaluated;
  }

  headless::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
};

// Shared by the table tests; the caller puts the group prefix in front of command.
struct Case {
  std::string command;
  json args;
  bool ok;
  json reply;
};

// Each case is traced with its command and arguments, so a failure names the case that broke.
void run_cases(const std::vector<Case>& cases, const std::function<std::pair<bool, json>(const Case&)>& call) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto [ok, reply] = call(c);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(CoreCommands, AppGroupReportsTheContextAndAcceptsListeners) {
  // Listener handler ids must lie in 0..4294967295, so -1 is refused with the range in the
  // message.
  run_cases({
                {"plugin:app|name", {}, true, "Trellis Test"},
                {"plugin:app|version", {}, true, "2.3.4"},
                {"plugin:app|toolkit_version", {}, true, std::string(kToolkitVersion)},
                {"plugin:app|identifier", {}, true, "org.example.trellis-test"},
                {"plugin:app|bundle_type", {}, true, "nsis"},
                {"plugin:app|supports_multiple_windows", {}, true, true},
                {"plugin:app|register_listener", {{"event", "back-button"}, {"handler", 7}}, true, nullptr},
                {"plugin:app|remove_listener", {{"event", "back-button"}, {"handler", 7}}, true, nullptr},
                {"plugin:app|register_listener", {{"handler", 7}}, false,
                 "invalid args `event` for command `register_listener`: command register_listener missing required "
                 "key event"},
                {"plugin:app|remove_listener", {{"event", "x"}, {"handler", -1}}, false,
                 "invalid args `handler` for command `remove_listener`: invalid type: integer `-1`, expected an "
                 "integer from 0 to 4294967295"},
            },
            [&](const Case& c) { return call(c.command, c.args); });
}

TEST_F(CoreCommands, PathArithmeticFollowsPosixRules) {
  // Normalize keeps a trailing slash ("./"), stops ".." at the root ("/"), and keeps a leading
  // ".." for relative paths. Resolve starts again at the last absolute part, so "/a","b","/c","d/"
  // gives "/c/d". Extname ignores a leading dot, so ".profile" gives "" but "..a" gives ".a".
  // Basename removes ext only when something is left.
  const std::vector<Case> cases = {
      {"normalize", {{"path", ""}}, true, "."},
      {"normalize", {{"path", "./"}}, true, "./"},
      {"normalize", {{"path", "a/.."}}, true, "."},
      {"normalize", {{"path", "a/../"}}, true, "./"},
      {"normalize", {{"path", "/.."}}, true, "/"},
      {"normalize", {{"path", "//a//b/./c/.."}}, true, "/a/b"},
      {"normalize", {{"path", "a/../../b/"}}, true, "../b/"},
      {"join", {{"paths", json::array({"", ""})}}, true, "."},
      {"join", {{"paths", json::array({"/a", "/b", "../c"})}}, true, "/a/c"},
      {"join", {{"paths", json::array({"a", ""})}}, true, "a"},
      {"resolve", {{"paths", json::array({"/a", "b", "/c", "d/"})}}, true, "/c/d"},
      {"resolve", {{"paths", json::array({"/x/../"})}}, true, "/"},
      {"dirname", {{"path", ""}}, true, "."},
      {"dirname", {{"path", "/"}}, true, "/"},
      {"dirname", {{"path", "/a"}}, true, "/"},
      {"dirname", {{"path", "a/b/"}}, true, "a"},
      {"dirname", {{"path", "/a//b"}}, true, "/a"},
      {"dirname", {{"path", "name"}}, true, "."},
      {"extname", {{"path", "a.txt"}}, true, ".txt"},
      {"extname", {{"path", "/a/b.c//"}}, true, ".c"},
      {"extname", {{"path", ".profile"}}, true, ""},
      {"extname", {{"path", ".."}}, true, ""},
      {"extname", {{"path", "..a"}}, true, ".a"},
      {"extname", {{"path", "a."}}, true, "."},
      {"extname", {{"path", "a/.b"}}, true, ""},
      {"extname", {{"path", "dir.d/file"}}, true, ""},
      {"basename", {{"path", "/x/a.txt/"}}, true, "a.txt"},
      {"basename", {{"path", "/x/a.txt/"}, {"ext", ".txt"}}, true, "a"},
      {"basename", {{"path", "a.txt"}, {"ext", "a.txt"}}, true, "a.txt"},
      {"basename", {{"path", "/"}}, true, ""},
      {"is_absolute", {{"path", "/a"}}, true, true},
      {"is_absolute", {{"path", "a/b"}}, true, false},
      {"is_absolute", {{"path", ""}}, true, false},
      {"normalize", json::object(), false,
       "invalid args `path` for command `normalize`: command normalize missing required key path"},
      {"join", {{"paths", json::array({"a", 1})}}, false,
       "invalid args `paths` for command `join`: invalid type: integer `1`, expected a string"},
      {"resolve", {{"paths", "a"}}, false,
       "invalid args `paths` for command `resolve`: invalid type: string \"a\", expected a sequence"},
  };
  run_cases(cases, [&](const Case& c) { return call("plugin:path|" + c.command, c.args); });

  // Relative paths resolve against the process's folder.
  auto [ok, reply] = call("plugin:path|resolve", {{"paths", json::array({"x", "y/.."})}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply, std::filesystem::current_path().string() + "/x");
}

TEST_F(CoreCommands, BaseDirectoriesComeFromTheUserFolderSettings) {
  TempDir home;
  std::filesystem::create_directories(home / ".config");
  // The settings file shows three rules: $HOME is expanded, a trailing slash is dropped
  // (/srv/music/ becomes /srv/music), and a relative value is ignored, so video is unknown.
  testing::write_file(home / ".config/user-dirs.dirs",
                      "# written by xdg-user-dirs-update\n"
                      "XDG_DOWNLOAD_DIR=\"$HOME/Neue Downloads\"\n"
                      "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                      "XDG_VIDEOS_DIR=\"relative\"\n");
  EnvGuard h("HOME", home.path().string());
  EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
  // A relative XDG_DATA_HOME is ignored, so appData falls back to ~/.local/share. The absolute
  // XDG_CACHE_HOME is used as it is. An unset XDG_CONFIG_HOME gives ~/.config.
  EnvGuard data("XDG_DATA_HOME", "relative/is/ignored");
  EnvGuard cache("XDG_CACHE_HOME", "/var/cache/u");
  EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
  const std::string hp = home.path().string();
  // Desktop falls back to $HOME/Desktop without an entry, while document and the unset runtime
  // folder are reported unknown. AppLog is appData plus /logs. The optional path is normalized and
  // joined, so "sub/../file.bin" becomes "file.bin". Base names are case-sensitive, so "Home" is
  // refused.
  const std::vector<Case> cases = {
      {"", {{"directory", "home"}}, true, hp},
      {"", {{"directory", "download"}}, true, hp + "/Neue Downloads"},
      {"", {{"directory", "download"}, {"path", "sub/../file.bin"}}, true, hp + "/Neue Downloads/file.bin"},
      {"", {{"directory", "audio"}}, true, "/srv/music"},
      {"", {{"directory", "desktop"}}, true, hp + "/Desktop"},
      {"", {{"directory", "appConfig"}}, true, hp + "/.config/org.example.trellis-test"},
      {"", {{"directory", "appData"}}, true, hp + "/.local/share/org.example.trellis-test"},
      {"", {{"directory", "appCache"}}, true, "/var/cache/u/org.example.trellis-test"},
      {"", {{"directory", "appLog"}}, true, hp + "/.local/share/org.example.trellis-test/logs"},
      {"", {{"directory", "video"}}, false, "The video folder is not known on this system."},
      {"", {{"directory", "document"}}, false, "The document folder is not known on this system."},
      {"", {{"directory", "runtime"}}, false, "The runtime folder is not known on this system."},
      {"", {{"directory", "Home"}}, false,
       "invalid args `directory` for command `resolve_directory`: unknown base directory `Home`"},
      {"", {{"directory", 4}}, false,
       "invalid args `directory` for command `resolve_directory`: invalid type: integer `4`, expected a string"},
  };
  run_cases(cases, [&](const Case& c) { return call("plugin:path|resolve_directory", c.args); });
}

TEST_F(CoreCommands, EventsReachTheListenersOfTheirWindowUntilUnlistenedOrTheDocumentGoes) {
  // Listen answers with an event id, which later appears in the delivered script and is what
  // unlisten takes.
  auto [ok, first] = call("plugin:event|listen", {{"event", "sync/progress"}, {"handler", 11}});
  ASSERT_TRUE(ok) << first;
  auto [ok2, second] = call("plugin:event|listen", {{"event", "sync/progress"}, {"handler", 12}}, "other");
  ASSERT_TRUE(ok2) << second;
  ASSERT_TRUE(call("plugin:event|listen", {{"event", "other-event"}, {"handler", 13}}).first);

  EXPECT_EQ(call("plugin:event|emit", {{"event", "sync/progress"}, {"payload", {{"done", 3}, {"note", "\"</x>"}}}}),
            std::make_pair(true, json(nullptr)));
  // Delivery runs this guarded script in the listening window. It calls runCallback with handler
  // 11, and the event name, id and payload appear exactly as their JSON dump.
  const std::string expected_main = "(function(){var i=window.__TRELLIS_INTERNALS__;if(i&&typeof i.runCallback===\"function\"){i.runCallback(11,{\"event\":\"sync/progress\",\"id\":" +
                                    first.dump() + ",\"payload\":{\"done\":3,\"note\":\"\\\"</x>\"}});}})();";
  EXPECT_EQ(evaluated("main"), std::vector<std::string>{expected_main});
  ASSERT_EQ(evaluated("other").size(), 1u);
  // "other" listened with handler 12 through its own call, so it gets the same event separately.
  EXPECT_NE(evaluated("other")[0].find("runCallback(12,"), std::string::npos);

  // emit_to reaches only the named window, by label or by a target object.
  EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "other"}, {"event", "sync/progress"}}).first);
  EXPECT_TRUE(call("plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "sync/progress"}}).first);
  EXPECT_EQ(evaluated("main").size(), 1u);
  // The label form and the target-object form each add one delivery to "other" and none to "main".
  EXPECT_EQ(evaluated("other").size(), 3u);

  // A window cannot remove another window's listener.
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "sync/progress"}, {"eventId", second}}).first);
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "sync/progress"}, {"eventId", first}}).first);
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "sync/progress"}}).first);
  EXPECT_EQ(evaluated("main").size(), 1u);
  EXPECT_EQ(evaluated("other").size(), 4u);

  // A new document starts without the old one's listeners.
  app_->document_committed("other");
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "sync/progress"}}).first);
  EXPECT_EQ(evaluated("other").size(), 4u);
  // So does a closed window.
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "other-event"}}).first);
  // Only main's handler 13 listens for "other-event", so main goes from 1 to 2. Closing main then
  // leaves no delivery for that event.
  EXPECT_EQ(evaluated("main").size(), 2u);
  ASSERT_TRUE(app_->window("main")->close());
  EXPECT_TRUE(app_->events().deliveries("other-event", std::nullopt, nullptr).empty());
}

TEST_F(CoreCommands, EventArgumentsAreChecked) {
  // The empty name and the script-breaking name are refused with the same rule. The check after
  // the table shows no script ran for them.
  const std::string rule = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  const std::vector<Case> cases = {
      {"listen", {{"event", "a b"}, {"handler", 1}}, false, "invalid args `event` for command `listen`: " + rule},
      {"listen", {{"event", ""}, {"handler", 1}}, false, "invalid args `event` for command `listen`: " + rule},
      {"emit", {{"event", "x');alert(1);('"}}, false, "invalid args `event` for command `emit`: " + rule},
      {"listen", {{"event", "a"}, {"handler", "1"}}, false,
       "invalid args `handler` for command `listen`: invalid type: string \"1\", expected an integer from 0 to "
       "4294967295"},
      {"listen", {{"event", "a"}, {"handler", 4294967296ULL}}, false,
       "invalid args `handler` for command `listen`: invalid type: integer `4294967296`, expected an integer from 0 "
       "to 4294967295"},
      {"unlisten", {{"event", "a"}}, false,
       "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
      {"emit_to", {{"event", "a"}}, false,
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {"emit_to", {{"event", "a"}, {"target", 3}}, false,
       "invalid args `target` for command `emit_to`: invalid type: integer `3`, expected a window label"},
  };
  run_cases(cases, [&](const Case& c) { return call("plugin:event|" + c.command, c.args); });
  EXPECT_TRUE(evaluated("main").empty());
}

TEST_F(CoreCommands, WindowAndWebviewGettersReadTheCallingOrTheNamedWindow) {
  // The headless backend reports one 1920x1080 monitor at the origin with scale 1, and its work
  // area is the whole screen.
  const json monitor = {{"name", "headless"},
                        {"position", {{"x", 0}, {"y", 0}}},
                        {"size", {{"width", 1920}, {"height", 1080}}},
                        {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
                        {"scaleFactor", 1.0}};
  // Without a label the getters read the calling window ("main"), and an unknown label gives
  // "window not found".
  const std::vector<Case> cases = {
      {"window|title", {}, true, "Title of main"},
      {"window|title", {{"label", "other"}}, true, "Title of other"},
      {"window|title", {{"label", "missing"}}, false, "window not found"},
      {"window|is_decorated", {}, true, false},
      {"window|is_decorated", {{"label", "other"}}, true, true},
      {"window|inner_size", {}, true, {{"width", 640}, {"height", 480}}},
      {"window|outer_position", {}, true, {{"x", 0}, {"y", 0}}},
      {"window|is_resizable", {}, true, true},
      {"window|is_maximized", {}, true, false},
      {"window|is_visible", {}, true, true},
      {"window|scale_factor", {}, true, 1.0},
      {"window|current_monitor", {}, true, monitor},
      {"window|primary_monitor", {}, true, monitor},
      {"window|available_monitors", {}, true, json::array({monitor})},
      {"window|monitor_from_point", {{"x", 100}, {"y", 1079}}, true, monitor},
      {"window|monitor_from_point", {{"x", 1920}, {"y", 0}}, true, nullptr},
      {"window|monitor_from_point", {{"x", 1}}, false,
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {"window|cursor_position", {}, true, {{"x", 0}, {"y", 0}}},
      {"window|theme", {}, true, "light"},
      {"window|get_all_windows", {}, true, json::array({"main", "other"})},
      {"window|activity_name", {}, false, "Command activity_name of plugin window is not supported"},
      {"webview|get_all_webviews", {}, true,
       json::array({{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "other"}, {"windowLabel", "other"}}})},
      {"webview|webview_size", {}, true, {{"width", 640}, {"height", 480}}},
      {"webview|webview_position", {}, true, {{"x", 0}, {"y", 0}}},
      {"webview|internal_toggle_devtools", {}, false,
       "Command internal_toggle_devtools of plugin webview is not supported"},
  };
  run_cases(cases, [&](const Case& c) { return call("plugin:" + c.command, c.args); });
}

TEST_F(CoreCommands, WindowActionsAreOnlyTheGrantedOnesAndTheOtherGroupsSayNotSupported) {
  // The internal toggle really maximizes the headless window, and start_dragging is answered with
  // null.
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), std::make_pair(true, json(nullptr)));
  EXPECT_TRUE(backend_->headless_window("main")->snapshot().maximized);
  EXPECT_EQ(call("plugin:window|start_dragging"), std::make_pair(true, json(nullptr)));
  const std::vector<Case> cases = {
      // Never granted to pages, so no handler.
      {"window|toggle_maximize", {}, false, "Command toggle_maximize not found"},
      {"window|minimize", {}, false, "Command minimize not found"},
      {"menu|new", {}, false, "Command new of plugin menu is not supported"},
      {"menu|set_as_app_menu", {}, false, "Command set_as_app_menu of plugin menu is not supported"},
      {"image|from_bytes", {}, false, "Command from_bytes of plugin image is not supported"},
      {"tray|set_tooltip", {}, false, "Command set_tooltip of plugin tray is not supported"},
      {"resources|close", {}, false, "Command close of plugin resources is not supported"},
      {"menu|no_such_command", {}, false, "Command no_such_command not found"},
      {"dialog|open", {}, false, "plugin dialog not found"},
  };
  run_cases(cases, [&](const Case& c) { return call("plugin:" + c.command, c.args); });
}

}  // namespace
}  // namespace keltrove::framework
