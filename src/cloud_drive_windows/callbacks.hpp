#pragma once
// The callback table the drive connects with, and the copies of the
// platform's request records that the workers own.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace keltrove::cloud_drive {

// Fetch data and its cancellation, fetch placeholders and its cancellation,
// delete, rename and dehydrate notifications, ended by the None entry. It
// lives as long as the program.
std::span<const platform::cloud_files::CallbackRegistration> callback_table();

// The platform's text, or the empty text when it is not valid.
std::string wide_c_string_text(std::string_view text);
// The full local path of a request's item.
std::filesystem::path callback_request_path(std::string_view volume_dos_name, std::string_view normalized_path);
// An owned copy of what the request carries; none without a record.
std::optional<CallbackRequest> copy_callback_request(const platform::cloud_files::CallbackInfo* info);

}  // namespace keltrove::cloud_drive
