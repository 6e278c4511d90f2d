/*
 * Decides which addresses the main window may show and rewrites them into the desktop form.
 * normalize_web_origin reduces a configured base address to the accepted public origin.
 * normalize_desktop_url moves loopback development addresses onto the configured origin.
 * rewrite_desktop_url then adds the desktop_client and client_shell query flags to same-origin
 * pages outside the public routes, unless the flags are already there or the page has opted out.
 * desktop_route_url builds a launch address from a route, and the two decide functions turn a
 * rewrite into a cancel-and-reopen or reopen-now decision, or the default decision when nothing is
 * rewritten.
 */
#include "shell/navigation.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/identity.hpp"
#include "base/text.hpp"

namespace keltrove::shell {
namespace {

constexpr std::string_view kDesktopClient = "desktop_client";
constexpr std::string_view kClientShellParam = "client_shell";
// A true value of either flag lets a page keep its query untouched.
constexpr std::array<std::string_view, 2> kOptOutFlags = {"desktop_dialog", "desktop_frame"};
// These paths, and any path below them, keep their query as it is.
constexpr std::array<std::string_view, 5> kPublicRoutes = {"/share", "/folder", "/u", "/upload-link", "/embed"};

// Trimmed, without trailing "/", ASCII lower case: the form origins are compared in.
std::string canonical_origin(std::string_view text) {
  std::string out = base::trim(text);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return base::ascii_lower(out);
}

bool has_host(const base::Url& url) {
  // Hosts of kind None or Empty count as no host, so such URLs are never loopback and never
  // same-origin.
  return url.host_kind() != base::HostKind::None && url.host_kind() != base::HostKind::Empty;
}

bool host_is_loopback(const base::Url& url) {
  if (!has_host(url)) return false;
  const std::string host = url.host();
  return is_loopback_host(host);
}

bool is_true_flag(std::string_view value) {
  const std::string v = base::ascii_lower(base::trim(value));
  // Trimmed and lower-cased first, so " Yes " is true and "2" is false.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::vector<std::pair<std::string, std::string>> query_pairs(const base::Url& url) {
  const auto query = url.query();
  if (!query) return {};
  return base::form_urlencoded_parse(*query);
}

}  // namespace

std::string normalize_web_origin(std::string_view text) {
  const std::string fallback(identity::kPublicOrigin);
  const std::string trimmed = base::trim(text);
  // Empty text, unparsable text and schemes other than http or https all give the public origin.
  if (trimmed.empty()) return fallback;
  auto parsed = base::Url::parse(trimmed);
  if (!parsed) return fallback;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return fallback;
  // Dropping path, query and fragment leaves scheme, host and port; the trailing slash is then
  // stripped and the text lower-cased, so it compares in the canonical_origin form.
  parsed->set_pathname("");
  parsed->set_query(std::nullopt);
  parsed->set_fragment(std::nullopt);
  std::string candidate = parsed->href();
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
  candidate = base::ascii_lower(candidate);

  // Only the public origin is accepted; any other origin gets the fallback, so the returned text
  // names the public origin in either case.
  const std::array<std::string_view, 1> accepted = {identity::kPublicOrigin};
  for (const auto entry : accepted) {
    std::string canonical = canonical_origin(entry);
    if (canonical == candidate) return canonical;
  }
  return fallback;
}

bool is_loopback_host(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view h = base::trim_view(*host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  const std::string lower = base::ascii_lower(h);
  return lower == "localhost" || lower == "::1" || lower.starts_with("127.");
}

bool same_origin(const base::Url& a, const base::Url& b) {
  if (a.scheme() != b.scheme()) return false;
  if (!has_host(a) || !has_host(b)) return false;
  if (base::ascii_lower(a.host()) != base::ascii_lower(b.host())) return false;
  // Ports are compared after defaulting, so an explicit default port matches an address with no
  // port.
  return a.port_or_default() == b.port_or_default();
}

bool classify_route_path(std::string_view path) {
  for (const auto route : kPublicRoutes) {
    if (path == route) return true;
    // The prefix must end at a '/': "/share/x" matches, "/shared" does not.
    if (path.size() > route.size() && path.starts_with(route) && path[route.size()] == '/') return true;
  }
  return false;
}

std::optional<base::Url> normalize_desktop_url(const base::Url& configured_origin, const base::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  base::Url copy = url;
  // Only a loopback address on kDevelopmentPort is moved, and only when the configured origin is
  // not loopback itself; its path and query are kept.
  if (host_is_loopback(url) && url.port_or_default() == kDevelopmentPort && !host_is_loopback(configured_origin)) {
    if (!copy.set_scheme(configured_origin.scheme())) return std::nullopt;
    if (!copy.set_host(configured_origin.host())) return std::nullopt;
    // The configured port is taken as it is, so with no port the configured scheme's default
    // applies.
    copy.set_port(configured_origin.port());
  }
  // Other http(s) addresses, off-origin ones included, come back unchanged; callers check
  // same_origin themselves.
  return copy;
}

void add_desktop_query_flags(base::Url& url) {
  auto pairs = query_pairs(url);
  // Old copies of both flags are removed, so each appears once, at the end, with the desktop
  // values; all other pairs keep their order.
  std::erase_if(pairs, [](const auto& pair) { return pair.first == kClientShellParam || pair.first == kDesktopClient; });
  pairs.emplace_back(kDesktopClient, "1");
  pairs.emplace_back(kClientShellParam, identity::kClientShell);
  url.set_query(base::form_urlencoded_serialize(pairs));
}

std::optional<base::Url> rewrite_desktop_url(const base::Url& configured_origin, const base::Url& url) {
  auto normalized = normalize_desktop_url(configured_origin, url);
  if (!normalized) return std::nullopt;
  base::Url& n = *normalized;
  if (!same_origin(n, configured_origin)) return std::nullopt;

  bool keep_query = classify_route_path(n.path());
  if (!keep_query) {
    const auto pairs = query_pairs(n);
    bool has_shell = false;
    bool has_client = false;
    bool opted_out = false;
    for (const auto& [name, value] : pairs) {
      if (name == kClientShellParam && value == identity::kClientShell) has_shell = true;
      if (name == kDesktopClient && value == "1") has_client = true;
      for (const auto flag : kOptOutFlags) {
        if (name == flag && is_true_flag(value)) opted_out = true;
      }
    }
    // "?desktop_client=1&client_shell=<the shell>" is left alone, while "?desktop_client=0" gets
    // its flags replaced.
    keep_query = (has_shell && has_client) || opted_out;
  }
  if (!keep_query) {
    add_desktop_query_flags(n);
    return normalized;
  }
  // Only a move off the development origin can have changed it.
  if (n.href() != url.href()) return normalized;
  return std::nullopt;
}

std::expected<std::string, std::string> desktop_route_url(std::string_view web_base_url,
                                                          std::string_view launch_path,
                                                          std::optional<std::string_view> route) {
  auto origin = base::Url::parse(normalize_web_origin(web_base_url));
  if (!origin) return std::unexpected(origin.error());

  std::string target;
  if (!route) {
    target = launch_path;
  } else {
    target = base::trim(*route);
    if (target.empty()) {
      // A blank route goes to kDefaultRoute, and a relative one such as "files" becomes "/files".
      target = kDefaultRoute;
    } else if (!target.starts_with("http://") && !target.starts_with("https://") && !target.starts_with('/')) {
      target.insert(target.begin(), '/');
    }
  }

  auto parsed = base::Url::parse(target);
  // Absolute text is parsed first; if that fails, the target is resolved against the origin.
  if (!parsed) parsed = base::Url::parse(target, &*origin);
  if (!parsed) return std::unexpected(parsed.error());

  auto u = normalize_desktop_url(*origin, *parsed);
  if (!u) return std::unexpected(std::string(kUnsupportedDesktopTarget));
  if (!same_origin(*u, *origin)) return std::unexpected(std::string(kRouteOffOrigin));
  // Public routes keep their query; every other route gets the desktop flags.
  if (!classify_route_path(u->path())) add_desktop_query_flags(*u);
  return u->href();
}

NavigationDecision decide_main_navigation(const base::Url& configured_origin, std::string_view target) {
  const auto url = base::Url::parse(target);
  // An unparsable target or an address needing no rewrite gives the default decision, which the
  // navigation hook lets proceed.
  if (!url) return {};
  auto rewritten = rewrite_desktop_url(configured_origin, *url);
  if (!rewritten) return {};
  return {NavigationAction::CancelAndReopen, rewritten->href()};
}

NavigationDecision decide_main_page_load(const base::Url& configured_origin, std::string_view page_url) {
  const auto url = base::Url::parse(page_url);
  if (!url) return {};
  auto rewritten = rewrite_desktop_url(configured_origin, *url);
  // Used for a page that has already loaded, so it is reopened at once instead of cancelled.
  if (!rewritten) return {};
  return {NavigationAction::ReopenNow, rewritten->href()};
}

}  // namespace keltrove::shell
