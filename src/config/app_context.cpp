/*
 * Builds the read-only application context from compiled-in constants. It fills the configuration
 * and package records, parses the development address and the version text, builds the permission
 * manifests and resolves the access table from them. It then moves all of this, with the given
 * page table, into one AppContext. The anonymous helpers enforce the strict version grammar that
 * parse_semver uses, and version_text turns a parsed version back into plain text. Any failed
 * parse ends the build with an error string instead of a context.
 */
#include "config/app_context.hpp"

#include <algorithm>
#include <charconv>

#include "base/identity.hpp"

namespace keltrove::config {

namespace {

constexpr std::string_view kDevelopmentAddress = "http://127.0.0.1:5174/";

// Empty input is rejected here, so neither parse_number nor the pre-release leading-zero check can
// ever treat "" as a number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused: "0" passes, but "07" gives nullopt.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports result_out_of_range for values above 2^64-1, so "18446744073709551616"
  // gives nullopt instead of wrapping around.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers carry no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // Each pass takes the text up to the next dot. An empty part, as in "rc..1", a leading dot or
    // a trailing dot, fails the whole string.
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    // Only pre-release identifiers apply the leading-zero rule, and only to all-digit parts:
    // "alpha.01" fails, while "0a" and build metadata "001" pass.
    if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto invalid = [&] { return std::unexpected("invalid version: " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off first, so a '-' inside it ("1.0.0+b-7") is not taken as the start of
  // a pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false)) return invalid();
    rest = rest.substr(0, plus);
  }
  // The first '-' in what remains starts the pre-release, so later dashes belong to it:
  // "1.0.0-rc-1" gives pre-release "rc-1".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return invalid();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();
    const auto n = parse_number(rest.substr(0, dot));
    if (!n) return invalid();
    *parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::string version_text(const SemVer& v) {
  // Pre-release and build metadata are dropped, so "2.0.0-rc.1" and "2.0.0" give the same text.
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::expected<AppContext, std::string> build_app_context(EmbeddedPageTable pages) {
  AppConfiguration config;
  config.identity = {std::string(identity::kProductName), std::string(identity::kVersion),
                     std::string(identity::kIdentifier)};
  config.app.capabilities = {"main-remote"};

  auto dev_url = base::Url::parse(kDevelopmentAddress);
  if (!dev_url) return std::unexpected("invalid development address: " + dev_url.error());
  config.build.dev_url = std::move(*dev_url);
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};
  config.bundle.external_bin = {"binaries/keltrove-node"};

  // The identity version must be a full version. If it does not parse, the whole context fails
  // with the parser's message.
  auto version = parse_semver(identity::kVersion);
  if (!version) return std::unexpected(version.error());
  PackageInfo package{.name = std::string(identity::kProductName),
                      .version = std::move(*version),
                      .description = "Keltrove Desktop Client",
                      .package_name = "keltrove-desktop-client",
                      .authors = "The Keltrove developers"};

  PermissionManifests manifests = build_permission_manifests();
  // Errors from resolving the access table are passed on unchanged as this function's error.
  auto access = resolve_access_table(manifests, main_remote_capability(build::kDevOrigins));
  if (!access) return std::unexpected(access.error());

  // The span refers to the pixel data returned by default_window_icon_pixels. The context keeps
  // only this view, not a copy of the pixels.
  const WindowIcon icon{.width = 32, .height = 32, .rgba = default_window_icon_pixels()};
  return AppContext(std::move(config), std::move(package), icon, std::move(pages), std::move(manifests),
                    std::move(*access));
}

std::expected<AppContext, std::string> app_context_thread_body(EmbeddedPageTable pages) {
  return build_app_context(std::move(pages));
}

}  // namespace keltrove::config
