#pragma once
// The application context: identity, configuration, package information, default
// window icon, embedded pages and access-control data. Built once from constants
// on the context thread, read-only afterwards.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "config/access_control.hpp"
#include "config/page_table.hpp"
#include "config/permissions.hpp"

namespace keltrove::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty: none
  std::string build_metadata;  // empty: none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-pre.release][+build.meta]", numbers without leading zeros.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
// "1.1.3": major, minor and patch joined by ".".
std::string version_text(const SemVer& version);

struct IdentitySettings {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct AppSecuritySettings {
  std::vector<std::string> windows;             // none: "main" is created in code
  bool tray_icon = false;                       // none: created in code
  std::optional<std::string> csp;               // none
  std::optional<std::string> dev_csp;           // none
  std::map<std::string, std::string> headers;   // no extra response headers
  std::vector<std::string> capabilities;        // exactly "main-remote"
  bool isolation = false;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool global_api = false;
};

struct BuildSettings {
  std::optional<base::Url> dev_url;  // read by nothing at run time
  std::string frontend_dist;         // "../dist", relative to config/
  std::vector<std::string> before_commands;
  std::optional<std::string> runner;
  std::vector<std::string> features;
  std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
  std::vector<std::string> icons;         // packaging icons, in order
  std::vector<std::string> external_bin;  // executables shipped beside the client
  std::vector<std::string> resources;
  std::vector<std::string> file_associations;
};

struct AppConfiguration {
  IdentitySettings identity;
  AppSecuritySettings app;
  BuildSettings build;
  BundleSettings bundle;
  nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // refers to the executable's data
};

class AppContext {
 public:
  AppContext(AppConfiguration configuration, PackageInfo package, WindowIcon default_icon, EmbeddedPageTable pages,
             PermissionManifests manifests, AccessControlTable access)
      : configuration_(std::move(configuration)),
        package_(std::move(package)),
        default_icon_(default_icon),
        pages_(std::move(pages)),
        manifests_(std::move(manifests)),
        access_(std::move(access)) {}

  const std::string& product_name() const { return package_.name; }
  std::string version() const { return version_text(package_.version); }
  const PackageInfo& package_info() const { return package_; }
  const std::string& identifier() const { return configuration_.identity.identifier; }
  const AppConfiguration& configuration() const { return configuration_; }

  const WindowIcon& default_window_icon() const { return default_icon_; }
  // The application and tray icons and the plugins' page scripts: none.
  std::optional<WindowIcon> app_icon() const { return std::nullopt; }
  std::optional<WindowIcon> tray_icon() const { return std::nullopt; }

  const EmbeddedPageTable& pages() const { return pages_; }
  std::optional<PageBytes> page(std::string_view key) const { return pages_.get(key); }
  std::vector<std::pair<std::string, PageBytes>> page_entries() const { return pages_.list(); }
  std::vector<std::string> page_digests(std::string_view key) const { return pages_.digests_for(key); }
  std::optional<ServedPage> serve(std::string_view path) const { return serve_embedded_path(pages_, path); }

  // Consulted by the framework under its own lock.
  const PermissionManifests& permission_manifests() const { return manifests_; }
  const AccessControlTable& access_control() const { return access_; }

 private:
  AppConfiguration configuration_;
  PackageInfo package_;
  WindowIcon default_icon_;
  EmbeddedPageTable pages_;
  PermissionManifests manifests_;
  AccessControlTable access_;
};

// Assembles the context from constants and the given page table. Fails only when
// a constant does not parse (development address, version, a pattern); start-up
// then reports the text and ends.
std::expected<AppContext, std::string> build_app_context(EmbeddedPageTable pages);

// The whole body of the context thread.
std::expected<AppContext, std::string> app_context_thread_body(EmbeddedPageTable pages);

}  // namespace keltrove::config
