/*
 * Builds the permission manifests from constant tables and expands permission references into
 * commands. build_permission_manifests makes one manifest for the application's own commands. It
 * also makes one manifest per command group, with an allow- and a deny- identifier for each
 * command plus a default set, and a "core" manifest whose default set points at the core groups'
 * default sets. expand and expand_all resolve "key:identifier" references recursively through sets
 * down to allowed and denied commands. command_key then gives the key under which the access table
 * stores each result.
 */
#include "config/permissions.hpp"

#include <algorithm>

namespace keltrove::config {

namespace {

// One framework command group: its commands (default-set members first, in the
// set's order) and how many of them form the default set.
struct GroupData {
  std::string_view key;
  std::vector<std::string_view> commands;
  // The first default_count entries of commands form the default set, unless default_order is
  // given, in which case that list is used instead.
  std::size_t default_count;
  // Extra identifiers that allow or deny an existing command (dialog's ask/confirm).
  std::vector<std::pair<std::string_view, std::string_view>> aliases = {};
  // Default-set order when it differs from the command order.
  std::vector<std::string_view> default_order = {};
};

const std::vector<GroupData>& group_data() {
  // A function-local static, built on the first call and shared by later calls. Each entry is a
  // group key, its commands, the default count and, for dialog only, aliases and a separate
  // default order.
  static const std::vector<GroupData> groups = {
      {"autostart", {"enable", "disable", "is_enabled"}, 3},
      {"core:app",
       {"version", "name", kFrameworkVersionCommand, "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows", "app_hide", "app_show", "default_window_icon",
        "fetch_data_store_identifiers", "remove_data_store", "set_app_theme", "set_dock_visibility"},
       8},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, 4},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, 5},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"},
       22},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       8},
      {"core:resources", {"close"}, 1},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       12},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
        "create_webview_window", "webview_close", "webview_hide", "webview_show", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_zoom", "print", "reparent", "clear_all_browsing_data"},
       4},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
        // Outside the default set:
        "start_dragging", "center", "close", "create", "destroy", "hide", "maximize", "minimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top", "set_background_color",
        "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
        "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
        "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
        "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_resize_dragging", "toggle_maximize", "unmaximize",
        "unminimize"},
       28},
      {"dialog", {"message", "open", "save"}, 3, {{"ask", "message"}, {"confirm", "message"}},
       {"message", "save", "open"}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state"},
       16},
  };
  return groups;
}

std::string hyphenated(std::string_view command) {
  std::string out(command);
  // Underscores become hyphens in identifiers: "is_enabled" becomes "is-enabled", so the
  // permission is "allow-is-enabled".
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

void add_pair(PermissionManifest& manifest, std::string_view name, std::string_view command) {
  CommandPermission allow{.identifier = "allow-" + hyphenated(name)};
  allow.allowed_commands.emplace_back(command);
  CommandPermission deny{.identifier = "deny-" + hyphenated(name)};
  deny.denied_commands.emplace_back(command);
  // emplace keeps the first entry for an identifier, so a later pair with the same hyphenated name
  // would not replace it.
  manifest.permissions.emplace(allow.identifier, std::move(allow));
  manifest.permissions.emplace(deny.identifier, std::move(deny));
}

// Splits "key:identifier" at the last colon; a bare identifier keeps `holder`.
std::pair<std::string_view, std::string_view> split_reference(std::string_view holder, std::string_view reference) {
  // The reference is split at the last colon because group keys contain a colon themselves:
  // "core:window:default" gives key "core:window" and identifier "default".
  const std::size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {holder, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

void add_unique(std::vector<QualifiedCommand>& into, QualifiedCommand command) {
  // A linear search keeps first-reached order and drops repeats of the same manifest and command
  // pair.
  if (std::find(into.begin(), into.end(), command) == into.end()) into.push_back(std::move(command));
}

}  // namespace

const std::vector<std::string>& app_command_names() {
  static const std::vector<std::string> names = {
      "get_preferences", "save_preferences", "get_sync_secret", "set_sync_secret", "delete_sync_secret",
      "consume_legacy_sync_secret", "pick_folder", "start_sync_runtime", "stop_sync_runtime",
      "get_sync_connection", "remove_sync_connection", "sync_now_runtime", "prepare_download_target",
      "prepare_update_target", "write_download_chunk", "abort_download_file", "open_downloads_folder",
      "get_autostart_enabled", "set_autostart_enabled", "install_downloaded_update",
      "install_downloaded_update_and_quit", "quit_app", "restart_app", "navigate_main_window",
      "begin_main_session", "minimize_main_window", "toggle_main_maximize", "close_main_window",
      "get_main_window_state", "set_main_window_progress", "show_system_notification", "get_runtime_info",
      "start_webdav_drive", "stop_webdav_drive", "get_webdav_drive_status", "mount_webdav_drive",
      "mount_webdav_network_drive", "remove_cloud_drive"};
  return names;
}

const CommandPermission* PermissionManifest::permission(std::string_view identifier) const {
  const auto it = permissions.find(identifier);
  return it == permissions.end() ? nullptr : &it->second;
}

const PermissionSet* PermissionManifest::permission_set(std::string_view identifier) const {
  // "default" is reserved for default_set and gives nullptr when the manifest has none, as with
  // the application manifest.
  if (identifier == "default") return default_set ? &*default_set : nullptr;
  const auto it = permission_sets.find(identifier);
  return it == permission_sets.end() ? nullptr : &it->second;
}

const PermissionManifest* PermissionManifests::find(std::string_view key) const {
  const auto it = manifests.find(key);
  return it == manifests.end() ? nullptr : &it->second;
}

// For example, expand("__app__", "core:default") enters the core default set. Its member
// "core:path:default" leads to the path group's set, whose bare "allow-resolve-directory" is
// resolved in "core:path", giving the allowed command {"core:path", "resolve_directory"}.
std::expected<ExpandedCommands, std::string> PermissionManifests::expand(std::string_view holder,
                                                                         std::string_view reference) const {
  ExpandedCommands out;
  if (auto r = expand_all(holder, {std::string(reference)}, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> PermissionManifests::expand_all(std::string_view holder,
                                                                 const std::vector<std::string>& references,
                                                                 ExpandedCommands& into) const {
  for (const std::string& reference : references) {
    const auto [key, identifier] = split_reference(holder, reference);
    const PermissionManifest* manifest = find(key);
    if (!manifest) return std::unexpected("unknown permission manifest: " + std::string(key));
    // The identifier "default" always goes to the set lookup. Commands are recorded under the
    // manifest key they were reached through, with the command name as stored, underscores
    // included.
    if (const CommandPermission* p = identifier == "default" ? nullptr : manifest->permission(identifier)) {
      for (const std::string& c : p->allowed_commands) add_unique(into.allowed, {std::string(key), c});
      for (const std::string& c : p->denied_commands) add_unique(into.denied, {std::string(key), c});
    } else if (const PermissionSet* set = manifest->permission_set(identifier)) {
      // A set's members are resolved against the set's own manifest key, so a bare "allow-emit" in
      // the "core:event" default set stays in "core:event". An error from any depth ends the
      // expansion, and whatever was already added to `into` stays there.
      if (auto r = expand_all(key, set->members, into); !r) return r;
    } else {
      // The error quotes the reference as written, not the split key.
      return std::unexpected("unknown permission: " + reference);
    }
  }
  return {};
}

std::string command_key(const QualifiedCommand& command) {
  if (command.manifest == kAppManifestKey) return command.command;
  std::string_view group = command.manifest;
  // "core:window" with "close" gives "plugin:window|close", and "dialog" with "message" gives
  // "plugin:dialog|message".
  if (group.starts_with("core:")) group.remove_prefix(5);
  return "plugin:" + std::string(group) + "|" + command.command;
}

PermissionManifests build_permission_manifests() {
  PermissionManifests out;

  PermissionManifest app;
  CommandPermission bridge{.identifier = std::string(kDesktopBridgePermission)};
  // The application manifest gets only this one permission, covering all 38 command names, with no
  // deny list and no default set.
  bridge.allowed_commands = app_command_names();
  app.permissions.emplace(bridge.identifier, std::move(bridge));
  out.manifests.emplace(kAppManifestKey, std::move(app));

  PermissionSet core_default{.identifier = "default", .description = ""};
  for (const GroupData& group : group_data()) {
    PermissionManifest manifest;
    // Every command gets an allow/deny pair named after itself. Aliases add pairs under their own
    // names that point at an existing command, so "allow-ask" allows "message".
    for (std::string_view command : group.commands) add_pair(manifest, command, command);
    for (const auto& [alias, command] : group.aliases) add_pair(manifest, alias, command);
    PermissionSet set{.identifier = "default", .description = ""};
    // Only dialog has a default order, giving allow-message, allow-save, allow-open; its
    // default_count is then not read.
    if (!group.default_order.empty()) {
      for (std::string_view c : group.default_order) set.members.push_back("allow-" + hyphenated(c));
    } else {
      for (std::size_t i = 0; i < group.default_count; ++i) {
        // For example, core:webview with a count of 4 gets allow-get-all-webviews through
        // allow-internal-toggle-devtools. Its other commands are reachable only by naming their
        // permissions.
        set.members.push_back("allow-" + hyphenated(group.commands[i]));
      }
    }
    manifest.default_set = std::move(set);
    out.manifests.emplace(group.key, std::move(manifest));
  }

  PermissionManifest core;
  core.default_set = PermissionSet{.identifier = "default", .description = ""};
  // The core manifest has no permissions of its own; its default set points at nine group default
  // sets, each of which expands further.
  for (std::string_view g : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    core.default_set->members.push_back("core:" + std::string(g) + ":default");
  }
  out.manifests.emplace("core", std::move(core));
  // The result holds the application manifest, the twelve group manifests and core: fourteen in
  // all.
  return out;
}

}  // namespace keltrove::config
