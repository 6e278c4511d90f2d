#pragma once
// The work the change loop hands to short-lived threads: storing one changed
// file on the server (kt-upload) and keeping a pinned file on the device
// (kt-pin). The server reads an upload's content from the local file itself,
// which stays open without write sharing while it does.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

inline constexpr char kNoStorageWarning[] = "warning: not enough storage for this upload.";
inline constexpr char kLockedWarning[] =
    "warning: this file cannot get a new version right now (open report or moderation).";

// A file whose save through the folder was cut off (the client stopped or
// died, or the folder's connection was lost, before the program closed it,
// or one of its writes failed) may hold part of that save: it stays on this device, and the server keeps
// its version, until a program saves it again and closes it. `shown` is its
// path below the folder.
std::string cut_save_warning(const std::string& shown);

// The server answered a request for the item at `path` with the news that
// its folder is gone (another device moved or deleted it). The item follows
// the folder to its new name when the server's listing shows one, or the
// folder is made again under its old name; a warning says which, and the
// item is recorded as changed, so it reaches the server.
void recover_missing_folder(CloudDrive& drive, const std::filesystem::path& path,
                            const std::vector<std::string>& components, const DavError& answer);

// The caller has put the path into `uploads_in_flight` and counted it in
// `uploading`; the worker takes both back when it ends.
void upload_worker(std::shared_ptr<CloudDrive> drive, std::filesystem::path path, std::vector<std::string> components);
void pin_worker(std::filesystem::path path, DriveLogSink log_sink);

}  // namespace keltrove::cloud_drive
