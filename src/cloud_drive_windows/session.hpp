#pragma once
// A cloud-drive session: the folder registered, connected with the callback
// table, and watched; and the page commands that start and remove it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/command_result.hpp"
#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"

namespace keltrove::cloud_drive {

struct CloudDriveConfig {
  std::filesystem::path folder;
  std::string session_secret;
  std::string account;
  std::string display_name;
  std::string icon_resource;
  std::string version;
  DriveLogSink log_sink;
  std::uint16_t port = 0;
  bool read_only = false;
  // Tests pass their own clocks and a shorter wait for a silent server.
  DriveClock clock;
  HttpTimeouts transfer_timeouts = kTransferTimeouts;
  // An upload the server has not answered for this long lets the next
  // waiting file's upload start; tests shorten it.
  std::chrono::milliseconds upload_stalled_after = kUploadStalledAfter;
};

// Stops a running session first. The root path, or the error text.
std::expected<std::filesystem::path, std::string> start_cloud_drive(CloudDriveConfig config);

// Turns the placeholders below `folder` back into plain items, children
// before their folder: content that is all on disk stays, the rest goes.
// Every failure inside is ignored.
void remove_drive_placeholders(const std::filesystem::path& folder);

// The body of the log sink that mount_webdav_drive builds.
void forward_drive_log(framework::App& app, const std::string& level, const std::string& message);

}  // namespace keltrove::cloud_drive
