/*
 * Table tests for the shell's URL rules: normalising the configured web base to an origin,
 * loopback and same-origin checks, recognising public browser routes, and appending the desktop
 * query pairs. rewrite_desktop_url combines these rules to decide whether a URL must be reopened
 * in desktop mode. decide_main_navigation and decide_main_page_load turn that result into the
 * actions the window hooks take. desktop_route_url builds the URL opened for a launch path or a
 * route, and its results are checked to pass the hooks untouched.
 */
#include "shell/navigation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace keltrove::shell {
namespace {

const std::string kOrigin(identity::kPublicOrigin);
const std::string kShell(identity::kClientShell);
// The two desktop pairs as they end every desktop-mode query.
const std::string kFlags = "desktop_client=1&client_shell=" + kShell;

// Parses test input and records a failure if parsing fails; the dereference after that assumes
// success, so only parseable strings belong here.
base::Url url(std::string_view text) {
  auto parsed = base::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Links to a fixed service origin so the tables read plainly.
const std::string kSvc = "https://files.example.test";

// Lets the tables compare strings; nullopt means the URL may stay as it is.
std::optional<std::string> rewrite(std::string_view origin, std::string_view target) {
  auto out = rewrite_desktop_url(url(origin), url(target));
  if (!out) return std::nullopt;
  return out->href();
}

// Every input yields the public origin: blank or unparseable text, other schemes, loopback
// servers, other hosts, and the origin with credentials or another port. An upper-cased copy and a
// padded copy with path, query and fragment are reduced to it too.
TEST(NavigationOrigin, EveryInputEndsOnThePublicOrigin) {
  const std::vector<std::string> inputs = {
      "",
      "   \t\n",
      "not a url",
      "ftp://files.example",
      "http://127.0.0.1:8000",
      "http://localhost:8000",
      "https://other.example/path?q=1#frag",
      base::ascii_upper(kOrigin) + "/",
      "  " + kOrigin + "/dashboard/files?x=1#y  ",
      kOrigin,
      "https://user:secret@" + url(kOrigin).host(),
      kOrigin + ":8443",
      "javascript:alert(1)",
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(normalize_web_origin(input), kOrigin) << "input: " << input;
  }
  // The public origin itself is stored without a trailing slash.
  EXPECT_FALSE(normalize_web_origin(kOrigin + "/").ends_with("/"));
}

TEST(NavigationOrigin, LoopbackHosts) {
  struct Case {
    std::optional<std::string> host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost", true},       {"LOCALHOST", true},        {"[::1]", true},
      {"::1", true},             {"  127.0.0.2  ", true},    {"127.0.0.1", true},
      {"[[localhost]]", true},   {"127", false},             {"localhost.example", false},
      {"localhostx", false},     {"128.0.0.1", false},       {"::2", false},
      {"", false},               {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << "host: " << c.host.value_or("<none>");
  }
}

// Scheme, host (compared case-insensitively) and effective port must all match, with 443 and 80
// filled in as defaults; userinfo and path are ignored. URLs without a host never match, not even
// themselves.
TEST(NavigationOrigin, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://a.example/x", "https://A.EXAMPLE:443/y?q", true},
      {"http://a.example", "http://a.example:80", true},
      {"https://a.example", "http://a.example", false},
      {"https://a.example", "https://a.example:8443", false},
      {"https://a.example", "https://b.example", false},
      {"https://user:pw@a.example/", "https://a.example/", true},
      // Neither scheme has a default port: absent equals absent.
      {"foo://a.example/x", "foo://a.example/y", true},
      {"foo://a.example:1/x", "foo://a.example/y", false},
      // No host on either side.
      {"mailto:x@a.example", "mailto:x@a.example", false},
      {"about:blank", "about:blank", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

// A route is public only if its first segment is one of a fixed set, matched exactly and
// case-sensitively, either alone or followed by a slash. Prefix look-alikes, another case, a
// double slash or a missing leading slash all fail.
TEST(NavigationRoutes, PublicBrowserRoutes) {
  for (const char* path : {"/share", "/share/abc", "/folder", "/folder/x/", "/u", "/u/x/y", "/upload-link",
                           "/upload-link/t", "/embed", "/embed/1"}) {
    EXPECT_TRUE(classify_route_path(path)) << path;
  }
  for (const char* path : {"/shared", "/uploads", "/U", "/Share/abc", "/", "", "/dashboard/share", "share",
                           "/u-x", "/embedded", "//share"}) {
    EXPECT_FALSE(classify_route_path(path)) << path;
  }
}

// Existing desktop_client and client_shell pairs are dropped and the other pairs keep their order.
// The two pairs are then appended, so a bare or empty query ends with just them.
TEST(NavigationQuery, DesktopFlagsReplaceEarlierPairs) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://h.test/a", "https://h.test/a?" + kFlags},
      {"https://h.test/a?", "https://h.test/a?" + kFlags},
      {"https://h.test/a?a=1&desktop_client=0&b=2", "https://h.test/a?a=1&b=2&" + kFlags},
      {"https://h.test/a?client_shell=other&x=y", "https://h.test/a?x=y&" + kFlags},
      {"https://h.test/a?desktop_client=1&client_shell=" + kShell + "&z=1",
       "https://h.test/a?z=1&" + kFlags},
      // Pairs are re-serialised by the form encoder; the fragment stays.
      {"https://h.test/a?q=a+b&e=%C3%A9&s=%20x#top", "https://h.test/a?q=a+b&e=%C3%A9&s=+x&" + kFlags + "#top"},
  };
  for (const auto& c : cases) {
    auto u = url(c.in);
    add_desktop_query_flags(u);
    EXPECT_EQ(u.href(), c.out) << c.in;
  }
}

// The service origin is fixed, and nullopt means the navigation may go ahead untouched. Public
// routes and opt-out flags whose value reads as true (trimmed, in any case) skip the pairs.
// Loopback port 8000 is moved onto the service.
TEST(NavigationRewrite, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {kSvc + "/dashboard/files", kSvc + "/dashboard/files?" + kFlags},
      {kSvc + "/", kSvc + "/?" + kFlags},
      {kSvc + "/dashboard?a=1&desktop_client=0&b=2", kSvc + "/dashboard?a=1&b=2&" + kFlags},
      {kSvc + "/x?client_shell=other&desktop_client=1", kSvc + "/x?" + kFlags},
      // Both pairs present with the right values, anywhere among others.
      {kSvc + "/x?z=9&client_shell=" + kShell + "&y=1&desktop_client=1", std::nullopt},
      {kSvc + "/x?desktop_client=0&desktop_client=1&client_shell=" + kShell, std::nullopt},
      {kSvc + "/x?desktop_client=1&client_shell=" + kShell + "#frag", std::nullopt},
      // Only one of them: rewritten.
      {kSvc + "/x?desktop_client=1", kSvc + "/x?" + kFlags},
      // Public routes stay as they are, query included.
      {kSvc + "/share/abc", std::nullopt},
      {kSvc + "/share?k=1", std::nullopt},
      {kSvc + "/u/x/y", std::nullopt},
      {kSvc + "/shared", kSvc + "/shared?" + kFlags},
      {kSvc + "/U", kSvc + "/U?" + kFlags},
      // Opt-out flags with a true value.
      {kSvc + "/dashboard?desktop_dialog=Yes", std::nullopt},
      {kSvc + "/dashboard?desktop_frame=%20on%20", std::nullopt},
      {kSvc + "/dashboard?desktop_frame=+TRUE+&a=b", std::nullopt},
      {kSvc + "/dashboard?desktop_dialog=1", std::nullopt},
      {kSvc + "/dashboard?desktop_dialog=0", kSvc + "/dashboard?desktop_dialog=0&" + kFlags},
      {kSvc + "/dashboard?desktop_frame=nope", kSvc + "/dashboard?desktop_frame=nope&" + kFlags},
      {kSvc + "/dashboard?Desktop_Dialog=1", kSvc + "/dashboard?Desktop_Dialog=1&" + kFlags},
      // The legacy development origin is moved onto the service.
      {"http://localhost:8000/dashboard", kSvc + "/dashboard?" + kFlags},
      {"http://localhost:8000/share/x", kSvc + "/share/x"},
      {"http://127.0.0.1:8000/share/x?desktop_dialog=1", kSvc + "/share/x?desktop_dialog=1"},
      {"http://[::1]:8000/a?desktop_client=1&client_shell=" + kShell,
       kSvc + "/a?desktop_client=1&client_shell=" + kShell},
      {"https://LOCALHOST:8000/a#f", kSvc + "/a?" + kFlags + "#f"},
      {"http://user@localhost:8000/a", "https://user@files.example.test/a?" + kFlags},
      // Everything else may stay.
      {"http://localhost:8001/dashboard", std::nullopt},
      {"http://localhost/dashboard", std::nullopt},
      {"http://files.example.test/dashboard", std::nullopt},
      {kSvc + ":8443/dashboard", std::nullopt},
      {"https://elsewhere.example/dashboard", std::nullopt},
      {"about:blank", std::nullopt},
      {"trellis://localhost/splash.html", std::nullopt},
      {"data:text/html,hi", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = rewrite(kSvc, c.in);
    EXPECT_EQ(got, c.out) << "input: " << c.in;
    // A rewritten URL is final: rewriting it again changes nothing.
    if (got) {
      EXPECT_EQ(rewrite(kSvc, *got), std::nullopt) << "output: " << *got;
    }
  }
}

TEST(NavigationRewrite, LoopbackConfiguredOriginIsNotMovedAway) {
  // A development build pointed at the local server keeps its links there.
  EXPECT_EQ(rewrite("http://localhost:8000", "http://localhost:8000/dashboard"),
            "http://localhost:8000/dashboard?" + kFlags);
  EXPECT_EQ(rewrite("http://127.0.0.1:8000", "http://localhost:8000/dashboard"), std::nullopt);
}

// CancelAndReopen carries the rewritten URL. Feeding that URL back returns the default decision,
// which keeps the hook from reopening in a loop.
TEST(NavigationHooks, NavigationIsCancelledAndReopenedOnce) {
  const auto origin = url(kSvc);
  const auto first = decide_main_navigation(origin, kSvc + "/dashboard/files");
  EXPECT_EQ(first.action, NavigationAction::CancelAndReopen);
  EXPECT_EQ(first.url, kSvc + "/dashboard/files?" + kFlags);
  // The task's own navigation passes the hook.
  EXPECT_EQ(decide_main_navigation(origin, first.url), NavigationDecision{});

  // The loopback origin is moved onto the service even for a public route, though without desktop
  // pairs.
  const auto legacy = decide_main_navigation(origin, "http://localhost:8000/share/x");
  EXPECT_EQ(legacy, (NavigationDecision{NavigationAction::CancelAndReopen, kSvc + "/share/x"}));
}

// The page-load hook uses ReopenNow for the same rewrite; a URL that already carries the pairs
// gets the default.
TEST(NavigationHooks, PageLoadReopensAtOnce) {
  const auto origin = url(kSvc);
  EXPECT_EQ(decide_main_page_load(origin, kSvc + "/dashboard"),
            (NavigationDecision{NavigationAction::ReopenNow, kSvc + "/dashboard?" + kFlags}));
  EXPECT_EQ(decide_main_page_load(origin, kSvc + "/dashboard?" + kFlags), NavigationDecision{});
}

// Targets that fail to parse, such as an unclosed IPv6 bracket or an empty string, are allowed
// rather than reported.
TEST(NavigationHooks, OtherTargetsAreAllowed) {
  const auto origin = url(kSvc);
  for (const char* target : {"https://elsewhere.example/", "about:blank", "trellis://localhost/splash.html",
                             "http://[::1", "", "not a url", "https://files.example.test/share/abc"}) {
    EXPECT_EQ(decide_main_navigation(origin, target), NavigationDecision{}) << target;
    EXPECT_EQ(decide_main_page_load(origin, target), NavigationDecision{}) << target;
  }
}

// A blank base or a loopback base resolves to the public origin. A route that is not blank is
// trimmed and given a leading slash; a blank route means /dashboard/files. Without a route, the
// launch path is used. Only public routes skip the pairs.
TEST(NavigationRouteUrl, Table) {
  const std::string host = url(kOrigin).host();
  struct Case {
    std::string web_base_url;
    std::string launch_path;
    std::optional<std::string> route;
    std::string expected;  // URL or error text
  };
  // Absolute routes must match the origin once default ports are applied. Scheme-relative and
  // backslash forms count as off-origin, and launch paths on another scheme are refused.
  const std::vector<Case> cases = {
      {kOrigin, "/dashboard/files", std::nullopt, kOrigin + "/dashboard/files?" + kFlags},
      {"", "/dashboard/photos?view=grid", std::nullopt, kOrigin + "/dashboard/photos?view=grid&" + kFlags},
      {"http://localhost:8000", "/dashboard/files", std::nullopt, kOrigin + "/dashboard/files?" + kFlags},
      {kOrigin, "/x", "", kOrigin + "/dashboard/files?" + kFlags},
      {kOrigin, "/x", "  \t ", kOrigin + "/dashboard/files?" + kFlags},
      {kOrigin, "/x", "dashboard/upload", kOrigin + "/dashboard/upload?" + kFlags},
      {kOrigin, "/x", "  /dashboard/upload  ", kOrigin + "/dashboard/upload?" + kFlags},
      // Public routes keep their query and get no desktop pairs.
      {kOrigin, "/x", "/share/x", kOrigin + "/share/x"},
      {kOrigin, "/x", "/share/x?k=1&desktop_client=0", kOrigin + "/share/x?k=1&desktop_client=0"},
      {kOrigin, "/x", "u/abc", kOrigin + "/u/abc"},
      // No opt-out here: the pairs are always set.
      {kOrigin, "/x", "/dashboard?desktop_dialog=1", kOrigin + "/dashboard?desktop_dialog=1&" + kFlags},
      {kOrigin, "/x", "/dashboard?desktop_client=1&client_shell=" + kShell,
       kOrigin + "/dashboard?" + kFlags},
      {kOrigin, "/x", "/d?client_shell=x&a=b&desktop_client=0", kOrigin + "/d?a=b&" + kFlags},
      {kOrigin, "/x", kOrigin + "/dashboard#f", kOrigin + "/dashboard?" + kFlags + "#f"},
      {kOrigin, "/x", "https://" + host + ":443/dashboard", kOrigin + "/dashboard?" + kFlags},
      {kOrigin, "/x", "http://localhost:8000/dashboard", kOrigin + "/dashboard?" + kFlags},
      // Not recognised as absolute: a path on the origin.
      {kOrigin, "/x", "HTTPS://x", kOrigin + "/HTTPS://x?" + kFlags},
      {kOrigin, "/x", "javascript:alert(1)", kOrigin + "/javascript:alert(1)?" + kFlags},
      // Off the origin, also when written scheme-relative or with a backslash.
      {kOrigin, "/x", "https://elsewhere.example/x", std::string(kRouteOffOrigin)},
      {kOrigin, "/x", "//elsewhere.example/x", std::string(kRouteOffOrigin)},
      {kOrigin, "/x", "/\\elsewhere.example/x", std::string(kRouteOffOrigin)},
      {kOrigin, "/x", "http://" + host + "/dashboard", std::string(kRouteOffOrigin)},
      {kOrigin, "/x", "https://" + host + ":8443/dashboard", std::string(kRouteOffOrigin)},
      {kOrigin, "/x", "http://localhost:8001/dashboard", std::string(kRouteOffOrigin)},
      // The launch path is used as stored, so it may name another scheme.
      {kOrigin, "javascript:alert(1)", std::nullopt, std::string(kUnsupportedDesktopTarget)},
      {kOrigin, "file:///etc/passwd", std::nullopt, std::string(kUnsupportedDesktopTarget)},
      // Parser failures come through as the parser words them.
      {kOrigin, "/x", "https://" + host + ":99999/", "invalid port number"},
      {kOrigin, "/x", "http://[::1", "invalid IPv6 address"},
  };
  // The URL or the error text lands in one string, so a single expected column covers both
  // outcomes.
  for (const auto& c : cases) {
    const auto got = desktop_route_url(c.web_base_url, c.launch_path, c.route);
    const std::string text = got ? *got : got.error();
    EXPECT_EQ(text, c.expected) << "route: " << c.route.value_or("<none>") << " launch: " << c.launch_path;
  }
}

TEST(NavigationRouteUrl, ResultPassesTheNavigationHooks) {
  // What begin_main_session opens must not be bounced by the hooks.
  const auto origin = url(normalize_web_origin(""));
  for (const char* route : {"", "dashboard/upload", "/share/x?k=1", "/dashboard?desktop_dialog=1"}) {
    // Each route, public and opt-out ones included, must come out already final for
    // decide_main_navigation.
    const auto got = desktop_route_url("", "/dashboard/files", std::string_view(route));
    ASSERT_TRUE(got.has_value()) << route;
    EXPECT_EQ(decide_main_navigation(origin, *got), NavigationDecision{}) << *got;
  }
}

}  // namespace
}  // namespace keltrove::shell
