#pragma once
// The structured arguments of the sync and drive commands, read from the
// argument `payload` as an object (by key) or an array (by position).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace keltrove::lib {

struct SyncStartPayload {
  std::string account_key;
  std::optional<std::string> api_token;
  std::string local_folder;
  std::string direction;
  std::optional<std::string> cloud_folder_id;
  std::optional<std::string> umk_base64;
  std::optional<std::uint64_t> interval_seconds;
  std::optional<std::uint64_t> upload_concurrency;
  std::optional<std::uint64_t> download_concurrency;
};

struct SyncNowPayload {
  std::optional<std::string> account_key;
  std::optional<std::string> api_token;
  std::optional<std::string> direction;
  std::optional<std::string> umk_base64;
};

struct DriveStartPayload {
  std::string account_key;
  std::optional<std::string> api_token;
  std::string umk_base64;
  std::optional<bool> read_only;
  std::optional<bool> allow_delete;
};

// The error is the reader's message, e.g. "missing field `accountKey`".
// Members are read in the object's own order; the first refused value ends
// the read.
std::expected<SyncStartPayload, std::string> read_sync_start_payload(const base::OrderedJson& value);
std::expected<SyncNowPayload, std::string> read_sync_now_payload(const base::OrderedJson& value);
std::expected<DriveStartPayload, std::string> read_drive_start_payload(const base::OrderedJson& value);

// Member readers shared with the dispatcher's page arguments.
std::expected<std::string, std::string> read_text(const base::OrderedJson& value);
std::expected<bool, std::string> read_switch(const base::OrderedJson& value);
// A non-negative integer; negative is a value error, anything else a type error.
std::expected<std::uint64_t, std::string> read_count(const base::OrderedJson& value);

}  // namespace keltrove::lib
