#pragma once
// The tray icon, its menu and the tooltip that follows the network drive.
#include <string>

#include "framework/app.hpp"

namespace keltrove::shell {

inline constexpr char kMainTrayId[] = "keltrove-main-tray";
inline constexpr char kTrayRestoreItem[] = "tray_restore_main";
inline constexpr char kTrayQuitItem[] = "tray_quit_app";

framework::Result<> create_main_tray(framework::App& app);
// The network-drive text while a drive server runs, else the product name.
void update_tray_tooltip(framework::App& app, bool drive_running);

// The tray's handlers (UI thread).
void on_tray_menu_event(framework::App& app, const std::string& item_id);
void on_tray_icon_event(framework::App& app, const framework::TrayEvent& event);
// The icon stopped (or started) being shown: a window hidden to the tray is
// shown again, since nothing else could bring it back.
void on_tray_shown_changed(framework::App& app, bool shown);

}  // namespace keltrove::shell
