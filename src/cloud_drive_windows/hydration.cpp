// Hydration: one ranged GET per data request, checked against the identity
// the placeholder was made with, handed to the platform piece by piece.
#include "cloud_drive_windows/hydration.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "cloud_drive_windows/hydration_plan.hpp"
#include "cloud_drive_windows/moved_while_uploading.hpp"
#include "cloud_drive_windows/named_workers.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace cf = platform::cloud_files;

// A server silent this long holds its transfer up: the worker stops counting
// against the cap on hydration threads, so other files' reads go on.
constexpr std::chrono::milliseconds kStalledAfter{2000};
// While a piece comes in, the platform hears of the transfer at least this
// often: it takes a quiet transfer for one that stopped.
constexpr std::chrono::milliseconds kStillComingEvery{250};

// Adds the transfer to the drive's registry so a cancellation can find it.
void register_transfer(CloudDrive& drive, TransferKey key, const TransferEntry& entry) {
  if (auto transfers = drive.transfers.lock()) (**transfers)[key].push_back(entry);
}

// Removes this worker's own entry, matched by its flag, not by its range.
void unregister_transfer(CloudDrive& drive, TransferKey key, const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto transfers = drive.transfers.lock();
  if (!transfers) return;
  auto found = (*transfers)->find(key);
  if (found == (*transfers)->end()) return;
  auto& entries = found->second;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const TransferEntry& e) { return e.cancel == cancel; }),
                entries.end());
  if (entries.empty()) (*transfers)->erase(found);
}

// The GET and the hand-over; none on success, else the failure text.
std::optional<std::string> fetch_and_transfer(const CallbackRequest& request, CloudDrive& drive,
                                              const RemoteComponents& components, const std::string& recorded_etag,
                                              const FetchRange& range, std::uint64_t size,
                                              const std::atomic<bool>& cancel) {
  const auto stopped = [&] { return cancel.load() || drive.stop.load(); };
  std::optional<BoundedWorkers::StepAside> aside;
  // A reader that went away or a stopping drive ends the wait for the server
  // at once, not after the read time-out.
  auto watch = [&](std::chrono::milliseconds quiet_for) {
    if (quiet_for >= kStalledAfter && !aside) aside.emplace();
    return stopped();
  };
  auto response = drive.dav.transfer_agent->send("GET", dav_url(drive.dav, components, false),
                                                 {{"Range", range_header(range)}}, watch);
  aside.reset();
  if (!response) return stopped() ? kCancelledText : response.error().text();
  if (auto refused = check_range_response(response->status(), response->header("Content-Range").value_or(""), range)) {
    return refused;
  }
  const std::string etag = response->header("ETag").value_or("");
  if (!recorded_etag.empty() && trim_etag_quotes(etag) != recorded_etag) {
    drive.refresh_requested = true;
    return kEtagChangedText;
  }
  // Where the transfer stands, and when the platform last heard of it.
  std::uint64_t completed = range.start;
  auto reported_at = std::chrono::steady_clock::now();
  const auto report = [&] {
    reported_at = std::chrono::steady_clock::now();
    (void)cf::report_provider_progress(request.connection_key, request.transfer_key, static_cast<std::int64_t>(size),
                                       static_cast<std::int64_t>(completed));
  };
  PieceLoop loop;
  loop.read = [&](char* buffer, std::size_t n) -> std::expected<std::size_t, std::string> {
    auto got = response->read(buffer, n);
    aside.reset();
    if (!got) return std::unexpected(stopped() ? kCancelledText : got.error().text());
    // A piece can take seconds on a slow link: reads that wait on this
    // transfer hear that it is still coming, and do not fetch it again.
    if (std::chrono::steady_clock::now() - reported_at >= kStillComingEvery) report();
    return *got;
  };
  loop.stopped = stopped;
  loop.transfer = [&request](std::uint64_t offset, std::span<const char> bytes) -> std::optional<std::string> {
    cf::OperationParameters params;
    params.transfer_data.completion_status = cf::kStatusSuccess;
    params.transfer_data.buffer = bytes.data();
    params.transfer_data.offset = static_cast<std::int64_t>(offset);
    params.transfer_data.length = static_cast<std::int64_t>(bytes.size());
    auto done = execute_cloud_files_operation(request, cf::OperationType::TransferData, params);
    if (!done) return done.error().text();
    return std::nullopt;
  };
  loop.progress = [&](std::uint64_t position) {
    completed = position;
    report();
  };
  return transfer_pieces(range, loop);
}

}  // namespace

void answer_fetch_failure(const CallbackRequest& request, std::int64_t offset, std::int64_t length) {
  cf::OperationParameters params;
  params.transfer_data.completion_status = cf::kStatusCloudFileUnsuccessful;
  params.transfer_data.offset = offset;
  params.transfer_data.length = length;
  (void)execute_cloud_files_operation(request, cf::OperationType::TransferData, params);
}

std::shared_ptr<std::atomic<bool>> take_fetch(CloudDrive& drive, const CallbackRequest& request,
                                              std::int64_t required_offset, std::int64_t required_length,
                                              std::int64_t optional_offset, std::int64_t optional_length) {
  const FetchRange range =
      hydration_range(request.file_size, required_offset, required_length, optional_offset, optional_length);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  register_transfer(drive, request.transfer_key, TransferEntry{cancel, range.start, range.end});
  return cancel;
}

void drop_fetch(CloudDrive& drive, const CallbackRequest& request, const std::shared_ptr<std::atomic<bool>>& cancel) {
  unregister_transfer(drive, request.transfer_key, cancel);
}

void fetch_data_worker(CallbackRequest request, std::shared_ptr<CloudDrive> drive, std::int64_t required_offset,
                       std::int64_t required_length, std::int64_t optional_offset, std::int64_t optional_length,
                       std::shared_ptr<std::atomic<bool>> cancel) {
  struct Taken {
    CloudDrive& drive;
    const CallbackRequest& request;
    const std::shared_ptr<std::atomic<bool>>& cancel;
    ~Taken() { drop_fetch(drive, request, cancel); }
  } taken{*drive, request, cancel};
  // Its reader went while it waited for this thread.
  if (cancel->load()) return;
  auto fail = [&](const std::string& text) {
    report_drive_warning(*drive, kDownloadFailedPrefix + text);
    answer_fetch_failure(request, required_offset, required_length);
  };
  const auto components = remote_path_components(*drive, request.path);
  if (!components) return fail(kOutsideFolderText);
  // Renamed here while the server still holds it under its old name.
  const std::filesystem::path server_at = server_place_of(*drive, request.path);
  auto old_components = server_at == request.path ? std::nullopt : remote_path_components(*drive, server_at);
  const auto identity = parse_placeholder_identity(request.identity);
  if (!identity) return fail(kNoIdentityText);
  const FetchRange range =
      hydration_range(request.file_size, required_offset, required_length, optional_offset, optional_length);
  const auto* file = std::get_if<PlaceholderIdentity::File>(&identity->value);
  if (file == nullptr || range.empty()) return fail(kEmptyRangeText);

  const std::uint64_t size = request.file_size < 0 ? 0 : static_cast<std::uint64_t>(request.file_size);
  std::optional<std::string> failure;
  {
    // Counted back however the transfer ends, a throw included.
    struct Counted {
      std::atomic<std::uint64_t>& n;
      ~Counted() { --n; }
    } counted{drive->hydrating};
    ++drive->hydrating;
    failure = fetch_and_transfer(request, *drive, old_components ? *old_components : *components, file->etag, range,
                                 size, *cancel);
    // The rename was carried out on the server just then.
    if (failure && old_components && *failure == DavError::status(404).text())
      failure = fetch_and_transfer(request, *drive, *components, file->etag, range, size, *cancel);
  }

  // A reader that went away wants neither a warning nor an answer.
  if (failure && !is_silent_hydration_failure(*failure)) fail(*failure);
}

}  // namespace keltrove::cloud_drive
