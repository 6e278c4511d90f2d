#pragma once
// Permission manifests of the command groups: which permission identifiers allow
// or deny which commands of a group, and each group's default set. Constant data;
// the access table is resolved from it.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltrove::config {

// Manifest key of the application's own permissions (the only key that names no
// command group).
inline constexpr std::string_view kAppManifestKey = "__app__";
// The application's one permission over its page commands.
inline constexpr std::string_view kDesktopBridgePermission = "desktop-bridge";
// The framework's query of its own version, in the group "app".
inline constexpr std::string_view kFrameworkVersionCommand = "toolkit_version";

struct CommandPermission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allow_scope;
  std::optional<std::vector<nlohmann::json>> deny_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // A bare identifier names an entry of the holding manifest; "key:identifier"
  // (split at the last colon) names one of another manifest, "default" its default set.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, CommandPermission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;

  const CommandPermission* permission(std::string_view identifier) const;
  const PermissionSet* permission_set(std::string_view identifier) const;
};

// A command as reached through a manifest.
struct QualifiedCommand {
  std::string manifest;
  std::string command;
  friend auto operator<=>(const QualifiedCommand&, const QualifiedCommand&) = default;
};

struct ExpandedCommands {
  std::vector<QualifiedCommand> allowed;  // in the order first reached
  std::vector<QualifiedCommand> denied;
};

struct PermissionManifests {
  std::map<std::string, PermissionManifest, std::less<>> manifests;

  const PermissionManifest* find(std::string_view key) const;
  // Expands one member reference, resolved against the manifest `holder`; a command
  // reached twice counts once. The error names a reference that resolves to nothing.
  std::expected<ExpandedCommands, std::string> expand(std::string_view holder, std::string_view reference) const;
  // Expands a list of references into `into`, keeping first-reached order.
  std::expected<void, std::string> expand_all(std::string_view holder, const std::vector<std::string>& references,
                                              ExpandedCommands& into) const;
};

// The 14 manifests of this program.
PermissionManifests build_permission_manifests();

// The key under which the access table stores a command: bare for the
// application's own commands, "plugin:<group>|<command>" otherwise ("core:window"
// gives the group "window").
std::string command_key(const QualifiedCommand& command);

// The application's 38 page commands, in the order of its permission.
const std::vector<std::string>& app_command_names();

}  // namespace keltrove::config
