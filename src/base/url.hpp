#pragma once
// URL parsing and serialization the way web browsers do it. The embedded
// engine parses every URL this way, so any decision the client takes about a
// URL (origin checks, scheme checks, host allow-lists) must go through this
// parser: a hand-rolled split would read `https:\\evil.example` or
// `http://a@b` differently from the engine.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keltrove::base {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // Parses `input` (UTF-8; invalid bytes read as U+FFFD), optionally against
  // `base`. The error is one of a few fixed texts ("invalid port number", ...).
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob: URLs wrapping
  // those); "null" for every other scheme, file: included.
  std::string origin() const;
  std::string_view scheme() const { return scheme_; }
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  // Serialized host: lower-case ASCII domain, dotted IPv4, bracketed IPv6,
  // percent-encoded opaque host; "" when there is none.
  std::string host() const { return host_; }
  // Absent when the URL has no port or the scheme's default one.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  // "/a/b" for hierarchical paths, the text after "scheme:" for opaque ones.
  std::string_view path() const { return path_text_; }
  bool has_opaque_path() const { return opaque_path_; }
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool is_special() const;
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }

  // The setters behave like the matching setters of the browsers' URL object
  // and leave href() in step. A value that the URL cannot take is ignored.
  //
  // `query`/`fragment` are given without their leading '?'/'#' and are
  // percent-encoded as the parser would; nullopt removes the component, ""
  // keeps an empty one ("...?").
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Ignored for opaque paths.
  void set_pathname(std::string_view path);
  // false when refused (special to non-special and back, file: with
  // credentials or a port, bad characters).
  bool set_scheme(std::string_view scheme);
  // "host" or "host:port" as the URL object's `host` setter. false when refused.
  bool set_host(std::string_view host);
  // nullopt clears the port; the scheme's default port is stored as none.
  // Ignored for URLs that cannot have a port (no host, empty host, file:).
  void set_port(std::optional<std::uint16_t> port);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void refresh();
  bool cannot_have_credentials_or_port() const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the opaque path, when opaque_path_
  std::vector<std::string> segments_;  // percent-encoded path segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  std::string href_;
  std::string path_text_;
};

// application/x-www-form-urlencoded, as HTML forms and URLSearchParams.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input);
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace keltrove::base
