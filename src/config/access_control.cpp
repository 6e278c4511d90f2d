/*
 * Compiles the glob patterns for window and webview labels and the origin patterns for remote
 * pages, builds the access table from a capability, and answers each invoke request against that
 * table. resolve_access_table expands the capability's permissions into command keys. It then
 * compiles every pattern once and gives each allowed and each denied key the same list of entries:
 * one local entry and one per remote origin. check_access refuses denied keys first, then keeps
 * the allowed entries whose origin and label both apply. The page URL is parsed lazily and cached
 * per thread, so several entries and repeated calls share one parse.
 */
#include "config/access_control.hpp"

#include <algorithm>
#include <set>

#include "base/build_config.hpp"
#include "base/url.hpp"

namespace keltrove::config {

// --- glob ---------------------------------------------------------------------

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  // Each character becomes one token, except a class, which takes up to its closing ']', and an
  // escape, which takes two characters.
  GlobPattern out;
  out.text_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    Token t{};
    if (c == '*') {
      // Adjacent '*' collapse into one AnyRun, so "a**b" compiles to three tokens and the
      // matcher's suffix search does not multiply.
      if (!out.tokens_.empty() && out.tokens_.back().kind == Token::Kind::AnyRun) continue;
      t.kind = Token::Kind::AnyRun;
    } else if (c == '?') {
      t.kind = Token::Kind::AnyOne;
    } else if (c == '\\') {
      // A trailing backslash has nothing to escape, so the pattern is refused rather than matching
      // a literal backslash.
      if (++i == pattern.size()) return std::unexpected("glob pattern ends in an escape: " + out.text_);
      t.kind = Token::Kind::Literal;
      t.literal = pattern[i];
    } else if (c == '[') {
      t.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      // The first member is taken even when it is ']': "[]a]" is a class of ']' and 'a', and
      // "[!]]" excludes ']'.
      for (; j < pattern.size() && (first || pattern[j] != ']'); ++j) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(pattern[j]);
        unsigned char hi = lo;
        // A '-' makes a range only when a character other than ']' follows it: "[a-c]" gives
        // (97,99), while "[a-]" gives 'a' and '-' as single members.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          hi = static_cast<unsigned char>(pattern[j + 2]);
          j += 2;
        }
        // A reversed range such as "[z-a]" would match nothing, so it is refused.
        if (hi < lo) return std::unexpected("glob range out of order: " + out.text_);
        t.ranges.emplace_back(lo, hi);
      }
      if (j == pattern.size()) return std::unexpected("glob class not closed: " + out.text_);
      // i now points at the ']'; the loop's ++i moves past it.
      i = j;
    } else {
      t.kind = Token::Kind::Literal;
      t.literal = c;
    }
    out.tokens_.push_back(std::move(t));
  }
  return out;
}

// Non-AnyRun tokens each consume exactly one byte. AnyRun tries every suffix, shortest skip first,
// so "a*c" against "abc" fails on "bc" and then matches "c". The match succeeds only when tokens
// and text run out together.
bool GlobPattern::match_from(std::size_t token, std::string_view text) const {
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    if (t.kind == Token::Kind::AnyRun) {
      for (std::size_t skip = 0; skip <= text.size(); ++skip) {
        if (match_from(token + 1, text.substr(skip))) return true;
      }
      return false;
    }
    if (text.empty()) return false;
    const auto ch = static_cast<unsigned char>(text.front());
    switch (t.kind) {
      case Token::Kind::Literal:
        if (text.front() != t.literal) return false;
        break;
      case Token::Kind::Class: {
        const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                    [ch](const auto& r) { return ch >= r.first && ch <= r.second; });
        // A plain class needs the byte inside a range and a negated class needs it outside, so the
        // two flags being equal means refusal.
        if (in == t.negated) return false;
        break;
      }
      // AnyOne accepts any byte; the empty-text check above already ran.
      default:
        break;
    }
    text.remove_prefix(1);
  }
  return text.empty();
}

bool GlobPattern::matches(std::string_view text) const { return match_from(0, text); }

// --- origin pattern -------------------------------------------------------------

std::expected<OriginPattern, std::string> OriginPattern::compile(std::string_view pattern) {
  const auto refuse = [&] {
    return std::unexpected("unsupported URL pattern (expected scheme://host[:port]/*): " + std::string(pattern));
  };
  const std::size_t sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0 || !pattern.ends_with("/*")) return refuse();
  const std::string_view scheme = pattern.substr(0, sep);
  const std::string_view authority = pattern.substr(sep + 3, pattern.size() - sep - 3 - 2);
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z') || !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
    return refuse();
  }
  // Pattern syntax, credentials, IPv6 brackets or a path of its own make another shape.
  if (authority.empty() || authority.find_first_of("/\\?#@*{}()+[]") != std::string_view::npos) return refuse();
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // Only the shape is checked here: at most five digits. The numeric range is left to the URL
    // parser below.
    if (colon == 0 || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse();
    }
  }
  // Let the URL parser canonicalise host and port exactly as it does for pages.
  const auto url = base::Url::parse(std::string(scheme) + "://" + std::string(authority) + "/");
  // Schemes without a host, such as file or data, fail the special-scheme or empty-host test.
  if (!url || !url->is_special() || url->host().empty()) return refuse();
  OriginPattern out;
  out.text_ = std::string(pattern);
  out.scheme_ = std::string(url->scheme());
  out.host_ = url->host();
  out.port_ = url->port();
  return out;
}

bool OriginPattern::matches(std::string_view page_url) const {
  const auto url = base::Url::parse(page_url);
  // A page URL that does not parse is treated as a non-match, never as an error.
  return url && matches(*url);
}

bool OriginPattern::matches(const base::Url& url) const {
  // Path, query, fragment and credentials are not compared; scheme, host and port must be equal to
  // the parsed values.
  return url.scheme() == scheme_ && url.host() == host_ && url.port() == port_;
}

// --- table ------------------------------------------------------------------------

Capability main_remote_capability(bool dev_origins) {
  Capability cap{.identifier = "main-remote", .windows = {"main"}, .local = true};
  if (dev_origins) {
    cap.remote_urls = {"http://127.0.0.1:8000/*", "http://localhost:8000/*", "http://127.0.0.1:5174/*",
                       "http://localhost:5174/*"};
  }
  // The public origin is appended last, whether or not the development patterns were added.
  cap.remote_urls.push_back(std::string(build::kPublicOrigin) + "/*");
  // core:default gathers the nine core groups' default sets.
  cap.permissions = {"core:default", "core:window:allow-start-dragging", std::string(kDesktopBridgePermission)};
  return cap;
}

std::expected<AccessControlTable, std::string> resolve_access_table(const PermissionManifests& manifests,
                                                                    const Capability& capability) {
  ExpandedCommands commands;
  if (auto r = manifests.expand_all(kAppManifestKey, capability.permissions, commands); !r) {
    return std::unexpected(r.error());
  }
  // Stops at the first pattern that fails, and returns its message unchanged.
  const auto compile_globs = [](const std::vector<std::string>& texts)
      -> std::expected<std::vector<GlobPattern>, std::string> {
    std::vector<GlobPattern> out;
    for (const std::string& t : texts) {
      auto g = GlobPattern::compile(t);
      if (!g) return std::unexpected(g.error());
      out.push_back(std::move(*g));
    }
    return out;
  };
  const auto windows = compile_globs(capability.windows);
  if (!windows) return std::unexpected(windows.error());
  const auto webviews = compile_globs(capability.webviews);
  if (!webviews) return std::unexpected(webviews.error());
  std::vector<OriginPattern> remotes;
  for (const std::string& text : capability.remote_urls) {
    auto p = OriginPattern::compile(text);
    if (!p) return std::unexpected(p.error());
    remotes.push_back(std::move(*p));
  }

  std::vector<AccessEntry> entries;
  // The local entry, if any, comes first. Every entry carries the same compiled window and webview
  // patterns.
  if (capability.local) entries.push_back(AccessEntry{.local = true, .windows = *windows, .webviews = *webviews});
  for (const OriginPattern& p : remotes) {
    entries.push_back(AccessEntry{.local = false, .remote = p, .windows = *windows, .webviews = *webviews});
  }

  AccessControlTable table;
  std::set<std::string> keys;
  // The set drops duplicate keys, so each command gets one copy of the shared entry list.
  for (const QualifiedCommand& c : commands.allowed) keys.insert(command_key(c));
  for (const std::string& key : keys) table.allowed.emplace(key, entries);
  std::set<std::string> denied_keys;
  for (const QualifiedCommand& c : commands.denied) denied_keys.insert(command_key(c));
  // Denied keys get the entries too, but check_access only tests whether the key is present.
  for (const std::string& key : denied_keys) table.denied.emplace(key, entries);
  table.check_own_commands = true;
  return table;
}

// --- check --------------------------------------------------------------------------

namespace {

// The request's page URL, parsed once for all the entries it is tried
// against. Every page call and every relayed record asks, nearly always about
// the page shown: the thread's last URL is kept parsed.
class PageUrl {
 public:
  // Only a view is kept, so the request's page_url must outlive this object.
  explicit PageUrl(std::string_view text) : text_(text) {}
  const base::Url* get() {
    struct Last {
      std::string text;
      std::optional<base::Url> url;
      bool set = false;
    };
    thread_local Last last;
    // The cache is keyed on the exact text. A URL that fails to parse is cached as empty, so it is
    // not parsed again either.
    if (!last.set || last.text != text_) {
      auto url = base::Url::parse(text_);
      last.url = url ? std::optional<base::Url>(std::move(*url)) : std::nullopt;
      last.text.assign(text_);
      last.set = true;
    }
    // The pointer refers to thread-local storage and stays valid until the next get on this thread
    // with different text.
    return last.url ? &*last.url : nullptr;
  }

 private:
  std::string_view text_;
};

bool entry_applies(const AccessEntry& entry, const AccessRequest& request, PageUrl& page) {
  bool origin_ok = false;
  // Local entries serve only local pages and remote entries only other pages, so a local page
  // never causes a URL parse.
  if (entry.local) {
    origin_ok = request.local_page;
  } else if (!request.local_page && entry.remote) {
    const base::Url* url = page.get();
    origin_ok = url != nullptr && entry.remote->matches(*url);
  }
  if (!origin_ok) return false;
  const auto label_matches = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [label](const GlobPattern& g) { return g.matches(label); });
  };
  // A match on either label is enough; an entry with both pattern lists empty applies to nothing.
  return label_matches(entry.webviews, request.webview_label) || label_matches(entry.windows, request.window_label);
}

}  // namespace

std::string refused_message(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}
std::string plugin_not_found_message(std::string_view group) { return "plugin " + std::string(group) + " not found"; }
std::string command_not_found_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace {

bool same_patterns(const std::vector<GlobPattern>& a, const std::vector<GlobPattern>& b) {
  // Patterns compare by their source text, which fully determines their compiled tokens.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const GlobPattern& x, const GlobPattern& y) { return x.text() == y.text(); });
}

bool same_entry(const AccessEntry& a, const AccessEntry& b) {
  return a.local == b.local && a.remote.has_value() == b.remote.has_value() &&
         (!a.remote || a.remote->text() == b.remote->text()) && same_patterns(a.windows, b.windows) &&
         same_patterns(a.webviews, b.webviews);
}

}  // namespace

bool grants_page(const AccessControlTable& table, const AccessRequest& request) {
  // Keys mostly share one list of entries: a list like the one just tried
  // is not tried again.
  const std::vector<AccessEntry>* last = nullptr;
  PageUrl page(request.page_url);
  for (const auto& [key, entries] : table.allowed) {
    // Only the list checked just before is compared. A list repeated after a different one is
    // tried again, which costs time but gives the same answer.
    if (last != nullptr && std::equal(entries.begin(), entries.end(), last->begin(), last->end(), same_entry)) continue;
    last = &entries;
    if (std::any_of(entries.begin(), entries.end(), [&](const AccessEntry& e) { return entry_applies(e, request, page); })) {
      return true;
    }
  }
  return false;
}

std::expected<AccessGrant, std::string> check_access(const AccessControlTable& table, const AccessRequest& request) {
  // A denied key is refused even when allowed entries would apply, with the same text as a key
  // with no applying entry.
  if (table.denied.contains(request.command_key)) return std::unexpected(refused_message(request.command_key));
  AccessGrant grant;
  if (const auto it = table.allowed.find(request.command_key); it != table.allowed.end()) {
    PageUrl page(request.page_url);
    for (const AccessEntry& e : it->second) {
      if (entry_applies(e, request, page)) grant.entries.push_back(&e);
    }
  }
  if (grant.entries.empty()) return std::unexpected(refused_message(request.command_key));
  constexpr std::string_view kPluginPrefix = "plugin:";
  if (request.command_key.starts_with(kPluginPrefix)) {
    const std::string_view rest = request.command_key.substr(kPluginPrefix.size());
    // "plugin:fs|read" gives group "fs" and command "read". Without '|' the whole rest is the
    // group and the command is empty.
    const std::size_t bar = rest.find('|');
    grant.plugin = PluginRoute{std::string(rest.substr(0, bar)),
                               bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1))};
  }
  return grant;
}

}  // namespace keltrove::config
