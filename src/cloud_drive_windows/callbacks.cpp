// The platform's callbacks. Each copies what it needs out of the platform's
// records and either answers at once or hands the request to a named worker;
// none waits for the network.
#include "cloud_drive_windows/callbacks.hpp"

#include <chrono>
#include <limits>

#include "cloud_drive_windows/hydration.hpp"
#include "cloud_drive_windows/hydration_plan.hpp"
#include "cloud_drive_windows/named_workers.hpp"
#include "cloud_drive_windows/namespace_requests.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace cf = platform::cloud_files;

// Each hydration holds a piece buffer and a long transfer: pinning a large
// folder must not start a thread per file all at once.
constexpr std::size_t kHydrationWorkers = 16;

BoundedWorkers& hydration_workers() {
  static auto* workers = new BoundedWorkers("kt-hydrate", kHydrationWorkers);
  return *workers;
}

// Every listing gets its thread at once, however many run. A program that
// walks a tree opens one folder after another, so a listing thread waits a
// while for the next folder rather than ending: on a busy machine a new
// thread's first turn came about 2 ms after it was started, a waiting
// thread's turn a fifth of that after it was woken.
constexpr auto kListingLinger = std::chrono::seconds(2);

BoundedWorkers& listing_workers() {
  static auto* workers =
      new BoundedWorkers("kt-populate", std::numeric_limits<std::size_t>::max(), kListingLinger);
  return *workers;
}

void on_fetch_data(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  auto request = copy_callback_request(info);
  if (!request || params == nullptr) return;
  const auto& fetch = params->fetch_data;
  auto drive = current_drive();
  if (!drive) return answer_fetch_failure(*request, fetch.required_file_offset, fetch.required_length);
  auto cancel = take_fetch(*drive, *request, fetch.required_file_offset, fetch.required_length,
                           fetch.optional_file_offset, fetch.optional_length);
  const bool queued = hydration_workers().submit(
      [request = *request, drive, fetch, cancel]() mutable {
        fetch_data_worker(std::move(request), std::move(drive), fetch.required_file_offset, fetch.required_length,
                          fetch.optional_file_offset, fetch.optional_length, std::move(cancel));
      },
      [request = *request, drive, fetch](const std::string& cause) {
        report_worker_failure(*drive, "kt-hydrate", cause);
        answer_fetch_failure(request, fetch.required_file_offset, fetch.required_length);
      });
  // A request nobody will serve would leave its reader waiting.
  if (!queued) {
    drop_fetch(*drive, *request, cancel);
    answer_fetch_failure(*request, fetch.required_file_offset, fetch.required_length);
  }
}

void on_cancel_fetch_data(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  if (info == nullptr || params == nullptr) return;
  auto drive = current_drive();
  if (!drive) return;
  const auto window = cancel_window(params->cancel.fetch_data.file_offset, params->cancel.fetch_data.length);
  auto transfers = drive->transfers.lock();
  if (!transfers) return;
  auto found = (*transfers)->find(info->transfer_key);
  if (found == (*transfers)->end()) return;
  for (auto& entry : found->second) {
    if (overlaps(entry.start, entry.end, window)) *entry.cancel = true;
  }
}

void on_fetch_placeholders(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  auto request = copy_callback_request(info);
  if (!request) return;
  auto drive = current_drive();
  if (!drive) return answer_population_failure(*request);
  if (!listing_workers().submit(
          [request = *request, drive]() mutable { fetch_placeholders_worker(std::move(request), std::move(drive)); },
          [request = *request, drive](const std::string& cause) {
            report_worker_failure(*drive, "kt-populate", cause);
            answer_population_failure(request);
          })) {
    answer_population_failure(*request);
  }
}

void on_cancel_fetch_placeholders(const cf::CallbackInfo*, const cf::CallbackParameters*) {
  // A running population finishes and answers anyway.
}

void on_notify_delete(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  auto request = copy_callback_request(info);
  if (!request || params == nullptr) return;
  auto drive = current_drive();
  if (!drive) return acknowledge_delete(*request, cf::kStatusCloudFileUnsuccessful);
  const std::uint32_t flags = params->delete_.flags;
  // The client's own deletes (clearing the folder, a refresh) and undeletes
  // never reach the server.
  if ((flags & cf::kDeleteFlagIsUndelete) != 0 || request->process_id == drive->own_process_id) {
    return acknowledge_delete(*request, cf::kStatusSuccess);
  }
  const bool is_directory = (flags & cf::kDeleteFlagIsDirectory) != 0;
  if (!start_named_worker(
          "kt-delete",
          [request = *request, drive, is_directory]() mutable {
            delete_worker(std::move(request), std::move(drive), is_directory);
          },
          [request = *request, drive](const std::string& cause) {
            report_worker_failure(*drive, "kt-delete", cause);
            acknowledge_delete(request, cf::kStatusCloudFileUnsuccessful);
          })) {
    acknowledge_delete(*request, cf::kStatusCloudFileUnsuccessful);
  }
}

void on_notify_rename(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  auto request = copy_callback_request(info);
  if (!request || params == nullptr) return;
  std::filesystem::path target = callback_request_path(info->volume_dos_name, params->rename.target_path);
  auto drive = current_drive();
  if (!drive) return acknowledge_rename(*request, cf::kStatusCloudFileUnsuccessful);
  if (request->process_id == drive->own_process_id) return acknowledge_rename(*request, cf::kStatusSuccess);
  const std::uint32_t flags = params->rename.flags;
  const bool source_in_scope = (flags & cf::kRenameFlagSourceInScope) != 0;
  const bool target_in_scope = (flags & cf::kRenameFlagTargetInScope) != 0;
  const bool is_directory = (flags & cf::kRenameFlagIsDirectory) != 0;
  const bool replaces_target = (flags & cf::kRenameFlagReplacesTarget) != 0;
  if (!start_named_worker(
          "kt-rename",
          [request = *request, target = std::move(target), drive, source_in_scope, target_in_scope, is_directory,
           replaces_target]() mutable {
            rename_worker(std::move(request), std::move(target), std::move(drive), source_in_scope, target_in_scope,
                          is_directory, replaces_target);
          },
          [request = *request, drive](const std::string& cause) {
            report_worker_failure(*drive, "kt-rename", cause);
            acknowledge_rename(request, cf::kStatusCloudFileUnsuccessful);
          })) {
    acknowledge_rename(*request, cf::kStatusCloudFileUnsuccessful);
  }
}

void on_notify_dehydrate(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  auto request = copy_callback_request(info);
  if (!request) return;
  // Dehydration is always allowed, also with no drive connected.
  cf::OperationParameters params;
  params.ack_dehydrate.completion_status = cf::kStatusSuccess;
  params.ack_dehydrate.file_identity = request->identity.data();
  params.ack_dehydrate.file_identity_length = static_cast<std::uint32_t>(request->identity.size());
  (void)execute_cloud_files_operation(*request, cf::OperationType::AckDehydrate, params);
}

constexpr cf::CallbackRegistration kCallbackTable[] = {
    {cf::CallbackType::FetchData, on_fetch_data},
    {cf::CallbackType::CancelFetchData, on_cancel_fetch_data},
    {cf::CallbackType::FetchPlaceholders, on_fetch_placeholders},
    {cf::CallbackType::CancelFetchPlaceholders, on_cancel_fetch_placeholders},
    {cf::CallbackType::NotifyDelete, on_notify_delete},
    {cf::CallbackType::NotifyRename, on_notify_rename},
    {cf::CallbackType::NotifyDehydrate, on_notify_dehydrate},
    {cf::CallbackType::None, nullptr},
};

}  // namespace

std::span<const cf::CallbackRegistration> callback_table() { return kCallbackTable; }

std::string wide_c_string_text(std::string_view text) {
  // The platform's text must be valid; anything else counts as no path.
  return cf::path_rules::path_text_strict(std::filesystem::path(std::string(text))).value_or("");
}

std::filesystem::path callback_request_path(std::string_view volume_dos_name, std::string_view normalized_path) {
  return cf::path_rules::join_volume_path(wide_c_string_text(volume_dos_name), wide_c_string_text(normalized_path));
}

std::optional<CallbackRequest> copy_callback_request(const cf::CallbackInfo* info) {
  if (info == nullptr) return std::nullopt;
  CallbackRequest request;
  request.path = callback_request_path(info->volume_dos_name, info->normalized_path);
  request.identity = info->file_identity;
  request.connection_key = info->connection_key;
  request.transfer_key = info->transfer_key;
  request.request_key = info->request_key;
  request.file_size = info->file_size;
  request.process_id = info->process_id.value_or(0);
  return request;
}

}  // namespace keltrove::cloud_drive
