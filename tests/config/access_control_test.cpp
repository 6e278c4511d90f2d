/*
 * Checks the built-in permission manifests, the access table resolved from them with the main
 * capability, and check_access decisions on single requests. table() resolves once per process,
 * and most checks share it. fixture_keys reads the expected allowed keys from a fixture file.
 * outcome turns each check into "" or the rejection text, so the cases compare as plain strings.
 * The later tests cover how origin patterns and window globs compile and match on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_config.hpp"
#include "base/url.hpp"
#include "config/access_control.hpp"
#include "config/permissions.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace keltrove::config;

namespace {

// Empty lines and lines starting with '#' are dropped and the order is kept. The table's keys are
// compared to this list as an ordered vector, so the fixture must list them in the order the table
// iterates.
std::vector<std::string> fixture_keys() {
  std::istringstream in(
      keltrove::testing::read_file(fs::path(KT_SOURCE_DIR) / "tests/fixtures/config/access_keys.txt"));
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') keys.push_back(line);
  }
  return keys;
}

// The function-local static resolves on the first call and then reuses the table. The argument
// true selects the capability variant whose remote patterns include the four loopback dev origins.
const AccessControlTable& table() {
  static const AccessControlTable t = [] {
    auto r = resolve_access_table(build_permission_manifests(), main_remote_capability(true));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return std::move(*r);
  }();
  return t;
}

// Builds look-alike, port and scheme variants of the public origin from its host, without spelling
// the origin out.
std::string service_host() { return keltrove::base::Url::parse(keltrove::build::kPublicOrigin)->host(); }

// Order matters: for i of 1 or more, the table's entry i must carry pattern i-1 of this list, that
// is, the four loopback dev origins and then the public origin.
const std::vector<std::string> kRemotePatterns = {"http://127.0.0.1:8000/*", "http://localhost:8000/*",
                                                  "http://127.0.0.1:5174/*", "http://localhost:5174/*",
                                                  std::string(keltrove::build::kPublicOrigin) + "/*"};

// "" for an allowed call, else the rejection text.
std::string outcome(const AccessControlTable& t, const std::string& key, const std::string& window, bool local,
                    const std::string& url = "") {
  // The window label also serves as the webview label, so a case names one label for both.
  const auto r = check_access(t, {.command_key = key, .window_label = window, .webview_label = window,
                                  .local_page = local, .page_url = url});
  return r ? "" : r.error();
}

}  // namespace

// Expects fourteen manifests in key order, none with permission sets or a global scope schema, and
// every one except __app__ with a default set. Each allow- permission names exactly one allowed
// command and each deny- permission exactly one denied command. No default set names a deny-
// permission.
TEST(ConfigPermissions, FourteenManifestsWithTheirPermissions) {
  const PermissionManifests m = build_permission_manifests();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : m.manifests) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app__", "autostart", "core", "core:app", "core:event", "core:image",
                                            "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "dialog", "notification"}));
  std::size_t allow = 0, deny = 0, total = 0;
  for (const auto& [key, manifest] : m.manifests) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    EXPECT_EQ(manifest.default_set.has_value(), key != "__app__");
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description || p.allow_scope || p.deny_scope || p.platforms || p.version) << id;
      ++total;
      if (id.starts_with("allow-")) {
        ++allow;
        EXPECT_EQ(p.allowed_commands.size(), 1u) << id;
        EXPECT_TRUE(p.denied_commands.empty()) << id;
      } else if (id.starts_with("deny-")) {
        ++deny;
        EXPECT_EQ(p.denied_commands.size(), 1u) << id;
        EXPECT_TRUE(p.allowed_commands.empty()) << id;
      }
    }
    if (manifest.default_set) {
      EXPECT_EQ(manifest.default_set->identifier, "default");
      for (const std::string& member : manifest.default_set->members) {
        EXPECT_EQ(member.find("deny-"), std::string::npos) << member;
      }
    }
  }
  // 187 allow plus 187 deny is 374 of 375 permissions, so exactly one has neither prefix;
  // desktop-bridge in __app__, checked next, is such a permission.
  EXPECT_EQ(allow, 187u);
  EXPECT_EQ(deny, 187u);
  EXPECT_EQ(total, 375u);

  const CommandPermission* bridge = m.find("__app__")->permission("desktop-bridge");
  ASSERT_NE(bridge, nullptr);
  // Fixes the bridge list's size, its first command and its last command.
  EXPECT_EQ(bridge->allowed_commands.size(), 38u);
  EXPECT_EQ(bridge->allowed_commands.front(), "get_preferences");
  EXPECT_EQ(bridge->allowed_commands.back(), "remove_cloud_drive");
  // core grants nothing of its own; it has only a default set that names the nine core:* default
  // sets.
  EXPECT_TRUE(m.find("core")->permissions.empty());
  EXPECT_EQ(m.find("core")->default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(m.find("core:window")->permissions.size(), 156u);
  EXPECT_EQ(m.find("core:window")->permission("allow-start-dragging")->allowed_commands,
            std::vector<std::string>{"start_dragging"});
  EXPECT_EQ(m.find("core:window")->permission("deny-start-dragging")->denied_commands,
            std::vector<std::string>{"start_dragging"});
}

// expand resolves a reference as seen from the holder manifest and splits the result into allowed
// and denied qualified commands. The commands helper turns the allowed ones into
// "plugin:group|command" keys through command_key and requires denied to be empty.
TEST(ConfigPermissions, Expansion) {
  const PermissionManifests m = build_permission_manifests();
  const auto commands = [&](std::string_view holder, std::string_view ref) {
    const auto r = m.expand(holder, ref);
    EXPECT_TRUE(r.has_value()) << ref;
    std::vector<std::string> out;
    if (r) {
      for (const QualifiedCommand& c : r->allowed) out.push_back(command_key(c));
      EXPECT_TRUE(r->denied.empty());
    }
    return out;
  };
  EXPECT_EQ(commands("__app__", "core:app:default"),
            (std::vector<std::string>{"plugin:app|version", "plugin:app|name", "plugin:app|toolkit_version",
                                      "plugin:app|identifier", "plugin:app|bundle_type",
                                      "plugin:app|register_listener", "plugin:app|remove_listener",
                                      "plugin:app|supports_multiple_windows"}));
  // A bare identifier in a set names the holding manifest's permission.
  const auto menu = commands("__app__", "core:menu:default");
  // The 22 menu commands include menu's new but neither image's nor tray's new, because bare
  // members of the menu set resolve inside the menu manifest.
  EXPECT_EQ(menu.size(), 22u);
  EXPECT_NE(std::find(menu.begin(), menu.end(), "plugin:menu|new"), menu.end());
  EXPECT_EQ(std::find(menu.begin(), menu.end(), "plugin:image|new"), menu.end());
  EXPECT_EQ(std::find(menu.begin(), menu.end(), "plugin:tray|new"), menu.end());
  // core:default reaches through its nine member sets and yields 92 commands.
  EXPECT_EQ(commands("__app__", "core:default").size(), 92u);
  // Two different permissions, allow-ask and allow-confirm, grant the same single command.
  EXPECT_EQ(commands("dialog", "allow-ask"), std::vector<std::string>{"plugin:dialog|message"});
  EXPECT_EQ(commands("dialog", "allow-confirm"), std::vector<std::string>{"plugin:dialog|message"});
  EXPECT_EQ(commands("__app__", "dialog:default"),
            (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|save", "plugin:dialog|open"}));
  EXPECT_EQ(commands("__app__", "autostart:default"),
            (std::vector<std::string>{"plugin:autostart|enable", "plugin:autostart|disable",
                                      "plugin:autostart|is_enabled"}));
  EXPECT_EQ(commands("__app__", "desktop-bridge").front(), "get_preferences");

  // A deny- permission expands into the denied list alone.
  const auto denied = m.expand("core:window", "deny-close");
  ASSERT_TRUE(denied.has_value());
  ASSERT_EQ(denied->denied.size(), 1u);
  EXPECT_EQ(command_key(denied->denied[0]), "plugin:window|close");

  // Four references must fail: a bare id outside its holder, an unknown manifest, an unknown
  // permission, and "default" used where a manifest name is expected.
  EXPECT_FALSE(m.expand("__app__", "allow-start-dragging").has_value()) << "bare id resolves in the holder only";
  EXPECT_FALSE(m.expand("__app__", "core:nothing:default").has_value());
  EXPECT_FALSE(m.expand("__app__", "core:window:allow-fly").has_value());
  EXPECT_FALSE(m.expand("__app__", "core:default:default").has_value());
}

// Every allowed key has six entries. The first is local, for embedded pages, and the other five
// follow kRemotePatterns in order. All six are limited to the window "main", with no webview limit
// and no scope.
TEST(ConfigAccessTable, ResolvesToTheOneHundredThirtyOneKeys) {
  const AccessControlTable& t = table();
  std::vector<std::string> keys;
  for (const auto& [key, entries] : t.allowed) keys.push_back(key);
  EXPECT_EQ(keys, fixture_keys());
  // The resolved table holds no denied commands and no scopes, and check_own_commands is set.
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.scopes.empty());
  EXPECT_TRUE(t.check_own_commands);

  for (const auto& [key, entries] : t.allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_TRUE(entries[0].local);
    EXPECT_FALSE(entries[0].remote.has_value());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) {
        EXPECT_FALSE(entries[i].local);
        ASSERT_TRUE(entries[i].remote.has_value());
        EXPECT_EQ(entries[i].remote->text(), kRemotePatterns[i - 1]);
      }
      ASSERT_EQ(entries[i].windows.size(), 1u);
      EXPECT_EQ(entries[i].windows[0].text(), "main");
      EXPECT_TRUE(entries[i].webviews.empty());
      EXPECT_FALSE(entries[i].scope.has_value());
    }
  }
}

TEST(ConfigAccessCheck, OutcomeTable) {
  const std::string origin = keltrove::build::kPublicOrigin;
  const std::string host = service_host();
  // The rejection text echoes the key as given, so the key with a trailing space yields two spaces
  // before "not".
  const std::string refused = "Command get_preferences not allowed by ACL";
  struct Case {
    std::string key;
    std::string window;
    bool local;
    std::string url;
    std::string want;  // "" = allowed
  };
  const std::vector<Case> cases = {
      // Embedded pages.
      {"begin_main_session", "main", true, "", ""},
      {"get_preferences", "main", true, "", ""},
      // Each remote pattern, with any path, query and fragment.
      {"get_preferences", "main", false, "http://127.0.0.1:8000/", ""},
      {"get_preferences", "main", false, "http://localhost:8000/deep/path?q=1#frag", ""},
      {"get_preferences", "main", false, "http://127.0.0.1:5174/splash.html", ""},
      {"get_preferences", "main", false, "http://LOCALHOST:5174/", ""},
      {"get_preferences", "main", false, origin + "/", ""},
      {"get_preferences", "main", false, origin + "/app/files?folder=1#x", ""},
      {"get_preferences", "main", false, origin, ""},
      {"get_preferences", "main", false, "https://" + host + ":443/", ""},
      // Credentials do not change the page's origin; the pattern leaves them open.
      {"get_preferences", "main", false, "https://user:secret@" + host + "/", ""},
      {"get_preferences", "main", false, "http://dev@127.0.0.1:8000/", ""},
      // Wrong port, another loopback address, plain http on the service host.
      {"get_preferences", "main", false, "http://127.0.0.1:8001/", refused},
      {"get_preferences", "main", false, "http://localhost:5173/", refused},
      {"get_preferences", "main", false, "http://127.0.0.1/", refused},
      {"get_preferences", "main", false, "http://127.0.0.2:8000/", refused},
      {"get_preferences", "main", false, "http://[::1]:8000/", refused},
      {"get_preferences", "main", false, "https://127.0.0.1:8000/", refused},
      {"get_preferences", "main", false, "http://" + host + "/", refused},
      {"get_preferences", "main", false, "https://" + host + ":8443/", refused},
      // Look-alike hosts.
      {"get_preferences", "main", false, "https://" + host + "@evil.example/", refused},
      {"get_preferences", "main", false, "https://" + host + ".evil.example/", refused},
      {"get_preferences", "main", false, "https://evil.example/" + host + "/", refused},
      {"get_preferences", "main", false, "https://evil" + host + "/", refused},
      {"get_preferences", "main", false, "http://localhost.:8000/", refused},
      {"get_preferences", "main", false, "file:///etc/passwd", refused},
      {"get_preferences", "main", false, "not a url", refused},
      {"get_preferences", "main", false, "", refused},
      // Another window, embedded pages included.
      {"get_preferences", "settings", true, "", refused},
      {"get_preferences", "Main", true, "", refused},
      {"get_preferences", "main2", false, origin + "/", refused},
      {"get_preferences", "", true, "", refused},
      // Keys match whole and exactly.
      {"Get_Preferences", "main", true, "", "Command Get_Preferences not allowed by ACL"},
      {"get_preferences ", "main", true, "", "Command get_preferences  not allowed by ACL"},
      {"get_preference", "main", true, "", "Command get_preference not allowed by ACL"},
      {"delete_everything", "main", true, "", "Command delete_everything not allowed by ACL"},
      // Framework commands: granted ones and ones outside the grants.
      {"plugin:window|start_dragging", "main", true, "", ""},
      {"plugin:window|internal_toggle_maximize", "main", false, origin + "/", ""},
      {"plugin:resources|close", "main", true, "", ""},
      {"plugin:menu|is_enabled", "main", true, "", ""},
      {"plugin:window|is_enabled", "main", true, "", ""},
      {"plugin:app|version", "main", true, "", ""},
      {"plugin:image|new", "main", true, "", ""},
      {"plugin:tray|new", "main", true, "", ""},
      {"plugin:window|close", "main", true, "", "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|toggle_maximize", "main", true, "", "Command plugin:window|toggle_maximize not allowed by ACL"},
      {"plugin:window|create", "main", false, origin + "/", "Command plugin:window|create not allowed by ACL"},
      {"plugin:webview|create_webview_window", "main", true, "",
       "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"plugin:app|app_hide", "main", true, "", "Command plugin:app|app_hide not allowed by ACL"},
      {"plugin:autostart|is_enabled", "main", true, "", "Command plugin:autostart|is_enabled not allowed by ACL"},
      {"plugin:dialog|message", "main", true, "", "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:notification|notify", "main", true, "", "Command plugin:notification|notify not allowed by ACL"},
      {"plugin:Window|start_dragging", "main", true, "", "Command plugin:Window|start_dragging not allowed by ACL"},
  };
  // The trace joins key, window, and "local" or the URL, so each failing case names itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.window + " / " + (c.local ? "local" : c.url));
    EXPECT_EQ(outcome(table(), c.key, c.window, c.local, c.url), c.want);
  }
}

// For every fixture key, three pages in the main window are allowed: local, the public origin, and
// a loopback dev page. The same key is refused from another window and from a page whose origin
// matches no pattern.
TEST(ConfigAccessCheck, EveryKeyIsAllowedOnlyInTheMainWindow) {
  const std::string service_page = std::string(keltrove::build::kPublicOrigin) + "/files";
  for (const std::string& key : fixture_keys()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(outcome(table(), key, "main", true), "");
    EXPECT_EQ(outcome(table(), key, "main", false, service_page), "");
    EXPECT_EQ(outcome(table(), key, "main", false, "http://localhost:5174/"), "");
    EXPECT_EQ(outcome(table(), key, "tray", true), "Command " + key + " not allowed by ACL");
    EXPECT_EQ(outcome(table(), key, "main", false, "https://evil.example/"), "Command " + key + " not allowed by ACL");
  }
}

// A grant carries the matching table entries. For a "plugin:" key it also carries the split group
// and command; an app command has no plugin part.
TEST(ConfigAccessCheck, GrantCarriesEntriesAndRoute) {
  const std::string origin = keltrove::build::kPublicOrigin;
  auto r = check_access(table(), {.command_key = "plugin:window|start_dragging", .window_label = "main",
                                  .webview_label = "main", .local_page = true});
  ASSERT_TRUE(r.has_value());
  // A local page matches only the local entry, never one of the five remote entries.
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_TRUE(r->entries[0]->local);
  ASSERT_TRUE(r->plugin.has_value());
  EXPECT_EQ(r->plugin->group, "window");
  EXPECT_EQ(r->plugin->command, "start_dragging");

  r = check_access(table(), {.command_key = "get_runtime_info", .window_label = "main", .webview_label = "main",
                             .local_page = false, .page_url = origin + "/"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->entries.size(), 1u);
  // A page on the public origin matches only the public origin entry, not a loopback one.
  EXPECT_EQ(r->entries[0]->remote->text(), origin + "/*");
  EXPECT_FALSE(r->plugin.has_value());

  // A remote page is never local, even when its URL would match nothing else.
  r = check_access(table(), {.command_key = "get_runtime_info", .window_label = "main", .webview_label = "main",
                             .local_page = false, .page_url = ""});
  // With local_page false and an empty URL, nothing matches; the request does not fall back to the
  // local entry.
  EXPECT_FALSE(r.has_value());

  EXPECT_EQ(plugin_not_found_message("window"), "plugin window not found");
  EXPECT_EQ(command_not_found_message("start_dragging"), "Command start_dragging not found");
}

// The argument false leaves each key with only the local entry and the public origin, and the key
// count stays at 131. Loopback pages are refused, while the public origin and local pages are
// still allowed.
TEST(ConfigAccessCheck, ShippingBuildGrantsNoLoopbackPages) {
  const auto t = resolve_access_table(build_permission_manifests(), main_remote_capability(false));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->allowed.size(), 131u);
  const auto& entries = t->allowed.at("get_preferences");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].local);
  EXPECT_EQ(entries[1].remote->text(), std::string(keltrove::build::kPublicOrigin) + "/*");
  for (const char* url : {"http://127.0.0.1:8000/", "http://localhost:8000/", "http://127.0.0.1:5174/",
                          "http://localhost:5174/"}) {
    EXPECT_EQ(outcome(*t, "get_preferences", "main", false, url), "Command get_preferences not allowed by ACL") << url;
  }
  EXPECT_EQ(outcome(*t, "get_preferences", "main", false, std::string(keltrove::build::kPublicOrigin) + "/"), "");
  EXPECT_EQ(outcome(*t, "get_preferences", "main", true), "");
}

// Three capability errors stop resolution: an unknown permission, an origin pattern with a
// wildcard host (the error text names the pattern), and a window glob with an unclosed bracket.
TEST(ConfigAccessCheck, BadCapabilityFailsTheBuild) {
  const PermissionManifests m = build_permission_manifests();
  Capability cap = main_remote_capability(true);
  cap.permissions.push_back("core:window:allow-teleport");
  EXPECT_FALSE(resolve_access_table(m, cap).has_value());

  cap = main_remote_capability(true);
  cap.remote_urls.push_back("https://*.keltrove.example/*");
  const auto r = resolve_access_table(m, cap);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("https://*.keltrove.example/*"), std::string::npos);

  cap = main_remote_capability(true);
  cap.windows = {"[main"};
  EXPECT_FALSE(resolve_access_table(m, cap).has_value());
}

TEST(ConfigAccessCheck, OriginPatternShapes) {
  struct Case {
    const char* pattern;
    bool compiles;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/*", true},
      {"https://app.keltrove.example/*", true},
      {"http://localhost:80/*", true},
      {"https://app.keltrove.example", false},
      {"https://app.keltrove.example/", false},
      {"https://app.keltrove.example/app/*", false},
      {"https://app.keltrove.example/**", false},
      {"https://*.keltrove.example/*", false},
      {"https://app.keltrove.example:*/*", false},
      {"https://app.keltrove.example:/*", false},
      {"https://app.keltrove.example:99999/*", false},
      {"https://user@app.keltrove.example/*", false},
      {"https://app.keltrove.example/*?q=1", false},
      {"http{s}?://app.keltrove.example/*", false},
      {"HTTPS://app.keltrove.example/*", false},
      {"app.keltrove.example/*", false},
      {"://app.keltrove.example/*", false},
      {"https:///*", false},
      {"https://[::1]/*", false},
      {"mailto://someone/*", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginPattern::compile(c.pattern).has_value(), c.compiles) << c.pattern;
  }
  // A port equal to the scheme's default is no port.
  const auto p = OriginPattern::compile("http://localhost:80/*");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->matches("http://localhost/"));
  EXPECT_TRUE(p->matches("http://localhost:80/x"));
  EXPECT_FALSE(p->matches("http://localhost:8080/"));
}

// In window globs, * matches any run of characters, including none, and ? matches exactly one.
// [..] is a class with ! for negation and a-c for ranges, and a leading ] inside a class is
// literal. A backslash escapes the next character, and all matching is case-sensitive.
TEST(ConfigAccessCheck, WindowGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "Main", false},      {"main", "main2", false},
      {"main", "", false},         {"*", "", true},              {"*", "anything", true},
      {"win-*", "win-", true},     {"win-*", "win-3", true},     {"win-*", "xwin-3", false},
      {"win-?", "win-3", true},    {"win-?", "win-", false},     {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},    {"[mt]ain", "tain", true},    {"[!m]ain", "main", false},
      {"[a-c]x", "bx", true},      {"[a-c]x", "dx", false},      {"m\\*n", "m*n", true},
      {"m\\*n", "mxn", false},     {"[]]", "]", true},
  };
  for (const Case& c : cases) {
    const auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
  // An unclosed class, a trailing backslash and a reversed range each fail to compile.
  for (const char* bad : {"[main", "main\\", "[z-a]"}) EXPECT_FALSE(GlobPattern::compile(bad).has_value()) << bad;
}
