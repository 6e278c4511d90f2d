#pragma once
// The worker behind a data request ("kt-hydrate").
#include <atomic>
#include <cstdint>
#include <memory>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

// Fetches the widened range with one ranged GET and hands it to the platform
// piece by piece; a failure is reported and answered unless the reader has
// gone. The four values are the platform's, as it sent them.
// `cancel` is the flag take_fetch registered when the request came in.
void fetch_data_worker(CallbackRequest request, std::shared_ptr<CloudDrive> drive, std::int64_t required_offset,
                       std::int64_t required_length, std::int64_t optional_offset, std::int64_t optional_length,
                       std::shared_ptr<std::atomic<bool>> cancel);

// Registers a data request for cancellation as it comes in, before it waits
// for a worker: a reader that goes meanwhile cancels it there, and the worker
// then starts no download. The four values are the platform's.
std::shared_ptr<std::atomic<bool>> take_fetch(CloudDrive& drive, const CallbackRequest& request,
                                              std::int64_t required_offset, std::int64_t required_length,
                                              std::int64_t optional_offset, std::int64_t optional_length);
// Undoes take_fetch for a request no worker will serve.
void drop_fetch(CloudDrive& drive, const CallbackRequest& request, const std::shared_ptr<std::atomic<bool>>& cancel);

// Fails a data request for the bytes the platform asked for (not a widened
// range); an error of this answer is dropped.
void answer_fetch_failure(const CallbackRequest& request, std::int64_t offset, std::int64_t length);

}  // namespace keltrove::cloud_drive
