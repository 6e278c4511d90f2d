// The provider's operations on its requests: data and placeholders
// transferred, and changes acknowledged.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/cloud_files/path_rules.hpp"
#include "platform/cloud_files/requests_internal.hpp"


namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

// Gives the parameter size each operation must declare; a zero tells execute the operation is
// unsupported, which is what every type not listed here gets.
std::uint32_t operation_param_size(OperationType type) {
  using namespace requests;
  switch (type) {
    case OperationType::TransferData:
    case OperationType::TransferPlaceholders: return 40;
    case OperationType::AckDehydrate: return 32;
    case OperationType::AckDelete:
    case OperationType::AckRename: return 16;
    default: return 0;
  }
}

Status execute(const OperationInfo& info, OperationParameters& params) {
  using namespace requests;
  // Indexed by the numeric operation type, so the order must follow the enum; a value of 8 or more
  // is logged as "EXECUTE".
  static const char* names[] = {"TRANSFER_DATA", "RETRIEVE_DATA", "ACK_DATA",   "RESTART_HYDRATION",
                                "TRANSFER_PLACEHOLDERS", "ACK_DEHYDRATE", "ACK_DELETE", "ACK_RENAME"};
  const auto t = static_cast<std::uint32_t>(info.type);
  const std::string kind = t < 8 ? names[t] : "EXECUTE";
  NtStatus status = kStatusSuccess;
  // The detail is built from the caller's parameters before any check, so a call that is rejected
  // below is still logged with the status it carried.
  std::string detail = "request=" + std::to_string(info.request_key);
  switch (info.type) {
    case OperationType::TransferData:
      status = params.transfer_data.completion_status;
      detail += " offset=" + std::to_string(params.transfer_data.offset) +
                " length=" + std::to_string(params.transfer_data.length);
      break;
    case OperationType::TransferPlaceholders:
      status = params.transfer_placeholders.completion_status;
      detail += " count=" + std::to_string(params.transfer_placeholders.placeholder_count);
      break;
    case OperationType::AckDehydrate: status = params.ack_dehydrate.completion_status; break;
    case OperationType::AckDelete: status = params.ack_delete.completion_status; break;
    case OperationType::AckRename: status = params.ack_rename.completion_status; break;
    default: break;
  }
  detail += " status=" + detail::hex32(static_cast<std::uint32_t>(status));

  State& s = state();
  fs::path path;
  {
    // The path is looked up only for the log line; an unknown key leaves it empty, and the lock is
    // dropped again before validation.
    std::lock_guard<std::mutex> guard(s.mu);
    auto it = s.reqs.find(info.request_key);
    if (it != s.reqs.end()) path = it->second.path;
  }
  detail::log_call(kind, path_rules::path_text(path), detail);

  // The checks run in this order: record size, then whether the operation is supported, then the
  // parameter size for that operation.
  if (info.struct_size != kOperationInfoSize)
    return std::unexpected(fail(kInvalidArgument, "The operation record has the wrong size"));
  const std::uint32_t expected = operation_param_size(info.type);
  if (expected == 0) return std::unexpected(fail(kNotSupported, "This operation is not supported"));
  if (params.param_size != expected)
    return std::unexpected(fail(kInvalidArgument, "The operation parameters have the wrong size"));

  std::int64_t file_size = 0;
  std::string raised_for;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    // A dead connection is tested first, so a connection that has gone dead reports that the
    // provider is not running rather than that it is not a connection.
    if (s.dead.contains(info.connection_key))
      return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    auto cit = s.conns.find(info.connection_key);
    if (cit == s.conns.end()) return std::unexpected(fail(kInvalidRequest, "Not a connection"));
    auto it = s.reqs.find(info.request_key);
    if (it == s.reqs.end()) {
      // A missing key below next_key was once issued and has since been removed, so it reads as
      // cancelled. With next_key 5, key 3 gives kRequestCanceled, while key 0 or key 7 gives
      // kInvalidRequest.
      if (info.request_key > 0 && info.request_key < s.next_key)
        return std::unexpected(fail(kRequestCanceled, "The cloud operation was cancelled"));
      return std::unexpected(fail(kInvalidRequest, "No such request"));
    }
    Req& r = it->second;
    if (r.conn != info.connection_key || r.transfer != info.transfer_key)
      return std::unexpected(fail(kInvalidRequest, "The keys do not belong to one request"));
    const bool wants_data = info.type == OperationType::TransferData;
    // Each operation may answer only one callback type; AckDehydrate and any other type fall
    // through to NotifyDehydrate.
    const CallbackType answers = wants_data                                           ? CallbackType::FetchData
                                 : info.type == OperationType::TransferPlaceholders ? CallbackType::FetchPlaceholders
                                 : info.type == OperationType::AckDelete            ? CallbackType::NotifyDelete
                                 : info.type == OperationType::AckRename            ? CallbackType::NotifyRename
                                                                                    : CallbackType::NotifyDehydrate;
    if (r.type != answers) return std::unexpected(fail(kInvalidRequest, "The operation does not answer this request"));
    if (r.state == ReqState::Cancelled)
      return std::unexpected(fail(kRequestCanceled, "The cloud operation was cancelled"));
    if (r.state == ReqState::Disconnected)
      return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    // Only TransferData may act on a request that is no longer Waiting, since one fetch can take
    // several transfers. Every other answer is accepted once.
    if (!wants_data && r.state != ReqState::Waiting)
      return std::unexpected(fail(kInvalidRequest, "The request was answered already"));
    r.activity = std::chrono::steady_clock::now();
    // A failure status ends a Waiting request: it becomes Failed for data and Done for the others,
    // keeping the status. A request in any other state is left as it is, but waiters are still
    // woken and the call succeeds.
    if (status != kStatusSuccess) {
      if (r.state == ReqState::Waiting) {
        r.state = wants_data ? ReqState::Failed : ReqState::Done;
        r.status = status;
      }
      s.cv.notify_all();
      return {};
    }
    // Acknowledgements finish here, under the lock; only the two transfers go on past it.
    if (!wants_data && info.type != OperationType::TransferPlaceholders) {
      r.state = ReqState::Done;
      r.status = kStatusSuccess;
      s.cv.notify_all();
      return {};
    }
    (void)file_size;
    // The identity is copied while the lock is held, because the entry may be erased once the lock
    // is released.
    raised_for = r.identity;
  }

  if (info.type == OperationType::TransferData) {
    const auto& td = params.transfer_data;
    auto st = lstat_of(path);
    if (!st) return std::unexpected(st.error());
    file_size = st->st_size;
    if (td.buffer == nullptr || td.offset < 0 || td.length <= 0)
      return std::unexpected(fail(kInvalidArgument, "A transfer needs a buffer, an offset and a length"));
    if (td.offset % kAlignment != 0)
      return std::unexpected(fail(kInvalidArgument, "The transfer offset is not a multiple of 4096"));
    // The end of the transfer must stay within the file's size as lstat gives it for the path.
    if (td.offset + td.length > file_size)
      return std::unexpected(fail(kInvalidArgument, "The transfer reaches past the end of the file"));
    // The length may be unaligned only if the transfer ends exactly at the file's end. With an
    // alignment of 4096, as the messages give it, and a 10000-byte file, offset 8192 with length
    // 1808 passes, while length 1000 is refused.
    if (td.length % kAlignment != 0 && td.offset + td.length != file_size)
      return std::unexpected(fail(kInvalidArgument, "The transfer length is not a multiple of 4096"));
    bool superseded = false;
    auto written = detail::transfer_data(path, td.buffer, td.offset, td.length, &raised_for, &superseded);
    {
      std::lock_guard<std::mutex> guard(s.mu);
      // The generation rises after every write attempt, failed or not. The request is looked up
      // again because it may have gone while the lock was released.
      ++s.generation;
      if (auto it = s.reqs.find(info.request_key); it != s.reqs.end()) {
        it->second.activity = std::chrono::steady_clock::now();
        // Only a Waiting request moves to Superseded. sent_to only grows, keeping the furthest end
        // written so far.
        if (superseded && it->second.state == ReqState::Waiting) it->second.state = ReqState::Superseded;
        if (written) it->second.sent_to = std::max(it->second.sent_to, td.offset + td.length);
      }
    }
    s.cv.notify_all();
    return written;
  }

  // TransferPlaceholders with success.
  auto& tp = params.transfer_placeholders;
  // The count is reset first, so a call that announces no placeholders reports 0 processed.
  tp.entries_processed = 0;
  Status made;
  if (tp.placeholder_count > 0) {
    if (tp.placeholder_array == nullptr)
      return std::unexpected(fail(kInvalidArgument, "Placeholders were announced without an array"));
    made = detail::create_placeholders_in(path, tp.placeholder_array, tp.placeholder_count,
                                          (tp.flags & kTransferPlaceholdersFlagStopOnError) != 0,
                                          &tp.entries_processed);
    // A name that exists already was listed before; it is not a failure.
    if (!made && made.error().code == kAlreadyExists) {
      // After an AlreadyExists failure, the outcome is taken from each entry's own result instead:
      // only a code other than 0 or kAlreadyExists fails the call.
      made = {};
      for (std::uint32_t i = 0; i < tp.placeholder_count; ++i) {
        const HResult r = tp.placeholder_array[i].result;
        if (r != 0 && r != kAlreadyExists) made = std::unexpected(fail(r, "A placeholder could not be created"));
      }
    }
  }
  // The populated mark is set only after success, and this also holds when the call created no
  // placeholders.
  if (made && (tp.flags & kTransferPlaceholdersFlagDisableOnDemandPopulation)) made = detail::set_populated(path);
  {
    std::lock_guard<std::mutex> guard(s.mu);
    if (auto it = s.reqs.find(info.request_key); it != s.reqs.end() && it->second.state == ReqState::Waiting) {
      it->second.state = ReqState::Done;
      // Any failure is stored as the generic unsuccessful status, whatever its code; a request
      // that is no longer Waiting keeps its state.
      it->second.status = made ? kStatusSuccess : kStatusCloudFileUnsuccessful;
    }
  }
  s.cv.notify_all();
  return made;
}

}  // namespace keltrove::platform::cloud_files
