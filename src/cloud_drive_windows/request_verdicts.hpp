#pragma once
// What the server's answer to a delete or a move means for the platform: the
// completion status that lets the local change go ahead or undoes it, and the
// warning the user sees.
#include <expected>
#include <string>

#include "cloud_drive_windows/http_agent.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace keltrove::cloud_drive {

// The outcome of one DELETE or MOVE.
using ServerAnswer = std::expected<void, DavError>;

struct Verdict {
  platform::cloud_files::NtStatus status = platform::cloud_files::kStatusSuccess;
  // Empty when nothing is reported.
  std::string warning;
  bool refresh = false;
};

inline constexpr char kDeleteLimitWarning[] =
    "warning: delete refused by the drive safety limit (too many deletions). Delete larger amounts in the web app.";
inline constexpr char kDeleteFailedPrefix[] = "warning: delete failed on the server: ";
inline constexpr char kNameTakenWarning[] = "warning: an item with this name already exists in Keltrove.";
inline constexpr char kMoveFailedPrefix[] = "warning: rename/move failed on the server: ";
inline constexpr char kFolderNotEmptyWarning[] =
    "warning: a folder that still holds items in Keltrove was not deleted or replaced.";

Verdict delete_verdict(const ServerAnswer& answer);
Verdict move_verdict(const ServerAnswer& answer);

}  // namespace keltrove::cloud_drive
