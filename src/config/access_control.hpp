#pragma once
// The resolved access table that decides which page, in which window, may call
// which command, and the check the framework runs for every invoke message.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "config/permissions.hpp"

namespace keltrove::config {

// A glob over a whole label: '*' any run, '?' one byte, '[...]' a class ('!' or
// '^' negates, 'a-z' ranges), '\' takes the next byte literally.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };
  bool match_from(std::size_t token, std::string_view text) const;
  std::string text_;
  std::vector<Token> tokens_;
};

// A remote page pattern of the one shape the table uses, "scheme://host[:port]/*":
// scheme, host and port fixed (no port means the scheme's default), any path,
// query, fragment and credentials. Other shapes are refused when compiled.
class OriginPattern {
 public:
  static std::expected<OriginPattern, std::string> compile(std::string_view pattern);
  // Matches a page URL as the web engine parses it; an unparsable URL never matches.
  bool matches(std::string_view url) const;
  // The same for a URL parsed already.
  bool matches(const base::Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

struct AccessEntry {
  bool local = false;                    // true: the framework's own embedded pages
  std::optional<OriginPattern> remote;   // set exactly when !local
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;  // references, resolved against the app's manifest
};

// The one capability; the loopback development patterns only when the build
// grants them (KELTROVE_DEV_ORIGINS).
Capability main_remote_capability(bool dev_origins);

struct AccessControlTable {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
  std::map<std::uint64_t, nlohmann::json> scopes;
  bool check_own_commands = false;
};

// Resolves a capability against the manifests. Fails on a reference that names
// nothing or a pattern that does not compile.
std::expected<AccessControlTable, std::string> resolve_access_table(const PermissionManifests& manifests,
                                                                    const Capability& capability);

struct AccessRequest {
  std::string_view command_key;    // as the page sent it
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;         // served from the framework's embedded origin
  std::string_view page_url;       // the committed URL, for remote pages
};

// Where an allowed "plugin:<group>|<command>" goes.
struct PluginRoute {
  std::string group;
  std::string command;
};

struct AccessGrant {
  std::vector<const AccessEntry*> entries;  // the entries that applied
  std::optional<PluginRoute> plugin;        // none for an application command
};

// Allowed with the applying entries, or refused with the page's rejection text.
std::expected<AccessGrant, std::string> check_access(const AccessControlTable& table, const AccessRequest& request);

// Whether any entry of the table covers this page in this window, whatever
// the command (`command_key` is not looked at).
bool grants_page(const AccessControlTable& table, const AccessRequest& request);

// The framework's answers after an allowed call finds no handler.
std::string refused_message(std::string_view command_key);
std::string plugin_not_found_message(std::string_view group);
std::string command_not_found_message(std::string_view command);

}  // namespace keltrove::config
