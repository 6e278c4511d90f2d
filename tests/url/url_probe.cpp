// Reads JSON lines {"input", "base"?, "setter"?, "value"?} and prints, for
// each, the URL object's getters as Node would show them, or
// {"failure": true, "error": ...}. Setter names are the JS ones.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace {

using keltrove::base::Url;

// Returns "" when the part is absent or empty, so an empty query shows as "" and not "?"; for
// example, query "a=1" gives "?a=1".
std::string with_prefix(char prefix, std::optional<std::string_view> part) {
  if (!part || part->empty()) return "";
  return std::string(1, prefix) + std::string(*part);
}

// JS setters take "?x" / "#x" and treat "" as removal.
std::optional<std::string_view> js_component(std::string_view value, char prefix) {
  if (value.empty()) return std::nullopt;
  if (value.front() == prefix) value.remove_prefix(1);
  return value;
}

bool apply_setter(Url& url, const std::string& setter, const std::string& value) {
  if (setter == "host") {
    url.set_host(value);
  } else if (setter == "protocol") {
    url.set_scheme(value);
  } else if (setter == "pathname") {
    url.set_pathname(value);
  } else if (setter == "search") {
    url.set_query(js_component(value, '?'));
  } else if (setter == "hash") {
    url.set_fragment(js_component(value, '#'));
  } else if (setter == "port") {
    if (value.empty()) {
      url.set_port(std::nullopt);
    } else {
      std::uint32_t n = 0;
      for (const char c : value) {
        // The check runs after each digit, which keeps n within uint32 and rejects "65536" at its
        // last digit. A non-digit such as in "80a" also fails, and the caller reports the failure
        // as "unsupported setter".
        if (c < '0' || c > '9' || (n = n * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) return false;
      }
      url.set_port(static_cast<std::uint16_t>(n));
    }
  } else {
    return false;
  }
  return true;
}

nlohmann::json describe(const nlohmann::json& request) {
  const std::string input = request.at("input").get<std::string>();
  std::optional<Url> base;
  if (request.contains("base")) {
    auto parsed = Url::parse(request.at("base").get<std::string>());
    if (!parsed) return {{"failure", true}, {"error", "base: " + parsed.error()}};
    base = std::move(*parsed);
  }
  // A base is passed only when the request named one and it parsed.
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return {{"failure", true}, {"error", url.error()}};
  if (request.contains("setter")) {
    // When "setter" is present, "value" must be too: at() throws otherwise, and main reports that
    // as a probe error.
    if (!apply_setter(*url, request.at("setter").get<std::string>(), request.at("value").get<std::string>())) {
      return {{"failure", true}, {"error", "unsupported setter"}};
    }
  }
  const std::string hostname = url->host();
  const auto port = url->port();
  return {
      {"href", url->href()},
      {"origin", url->origin()},
      {"protocol", std::string(url->scheme()) + ":"},
      {"username", url->username()},
      {"password", url->password()},
      {"host", port ? hostname + ":" + std::to_string(*port) : hostname},
      {"hostname", hostname},
      {"port", port ? std::to_string(*port) : ""},
      {"pathname", url->path()},
      {"search", with_prefix('?', url->query())},
      {"hash", with_prefix('#', url->fragment())},
  };
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank input lines produce no output line.
    if (line.empty()) continue;
    nlohmann::json out;
    try {
      out = describe(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      // Bad JSON, a missing "input" or a wrong field type all end up here.
      out = {{"failure", true}, {"error", std::string("probe: ") + e.what()}};
    }
    // Compact dump keeps one output line per request; replace swaps invalid UTF-8 for U+FFFD
    // instead of throwing.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
