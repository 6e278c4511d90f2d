/*
 * Reads the sync and drive command payloads from JSON into their records. Each reader lists one
 * Member per field, and each Member holds a closure bound to a field of the local record.
 * read_record passes an array's elements by position, or an object's values by key, to those
 * closures, then checks that every required member was seen. The text, switch and count readers
 * produce the value-level errors, and read_record passes them on unchanged.
 */
#include "lib/payloads.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace keltrove::lib {
namespace {

using Json = base::OrderedJson;

// Builds the common type message: a number given where a string is wanted gives "invalid type: ",
// then describe_unexpected's text, then ", expected a string".
std::string type_error(const Json& value, std::string_view expected) {
  return "invalid type: " + base::describe_unexpected(value) + ", expected " + std::string(expected);
}

// One member of a record: its key, whether it is required, and how to store it.
struct Member {
  const char* key;
  bool required;
  // Reads a present, non-null-or-null value into the record; the error is the reader's message.
  std::function<std::expected<void, std::string>(const Json&)> read;
};

// The closure binds the caller's field by reference, so the record it writes into must outlive
// every call. A null value reaches the reader like any other value, and each reader here refuses
// it with a type error.
template <class T, class R>
std::function<std::expected<void, std::string>(const Json&)> required_member(T& slot, R reader) {
  return [&slot, reader](const Json& v) -> std::expected<void, std::string> {
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
}

// Unlike required_member, a JSON null clears the field instead of reaching the reader, so null and
// an absent key both leave the optional empty.
template <class T, class R>
std::function<std::expected<void, std::string>(const Json&)> optional_member(std::optional<T>& slot, R reader) {
  return [&slot, reader](const Json& v) -> std::expected<void, std::string> {
    if (v.is_null()) {
      slot.reset();
      return {};
    }
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
}

std::expected<void, std::string> read_record(const Json& value, const char* name, std::vector<Member>& members) {
  const std::string expected_name = std::string("struct ") + name;
  // An array supplies members by position, with element 0 going to the first Member. Each element
  // is read before the length is checked, so a bad early element is reported ahead of a short
  // array. With nine members, a three-element array fails at i = 3 even though every later member
  // is optional.
  if (value.is_array()) {
    const std::size_t n = members.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= value.size()) {
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + expected_name +
                               " with " + std::to_string(n) + " elements");
      }
      if (auto ok = members[i].read(value[i]); !ok) return ok;
    }
    // Surplus elements are refused only after all members were read, e.g. ten elements for nine
    // members.
    if (value.size() > n) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(type_error(value, expected_name));
  std::vector<bool> seen(members.size(), false);
  // Keys that name no member are ignored without error.
  for (const auto& [key, member_value] : value.items()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (key != members[i].key) continue;
      if (auto ok = members[i].read(member_value); !ok) return ok;
      seen[i] = true;
    }
  }
  // Only required members are checked here; an optional member left unseen keeps its empty state.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && !seen[i]) return std::unexpected(std::string("missing field `") + members[i].key + "`");
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_switch(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
  return value.get<bool>();
}

// Unsigned integers pass as they are, and signed ones pass only when not negative. So -1 gives an
// "invalid value" error, while 1.5 or "3" gives a type error.
std::expected<std::uint64_t, std::string> read_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: " + base::describe_unexpected(value) + ", expected u64");
  }
  return std::unexpected(type_error(value, "u64"));
}

std::expected<SyncStartPayload, std::string> read_sync_start_payload(const Json& value) {
  SyncStartPayload p;
  std::vector<Member> members{
      {"accountKey", true, required_member(p.account_key, read_text)},
      {"apiToken", false, optional_member(p.api_token, read_text)},
      {"localFolder", true, required_member(p.local_folder, read_text)},
      {"direction", true, required_member(p.direction, read_text)},
      {"cloudFolderId", false, optional_member(p.cloud_folder_id, read_text)},
      {"umkBase64", false, optional_member(p.umk_base64, read_text)},
      {"intervalSeconds", false, optional_member(p.interval_seconds, read_count)},
      {"uploadConcurrency", false, optional_member(p.upload_concurrency, read_count)},
      {"downloadConcurrency", false, optional_member(p.download_concurrency, read_count)},
  };
  if (auto ok = read_record(value, "SyncStartPayload", members); !ok) return std::unexpected(ok.error());
  return p;
}

std::expected<SyncNowPayload, std::string> read_sync_now_payload(const Json& value) {
  SyncNowPayload p;
  std::vector<Member> members{
      {"accountKey", false, optional_member(p.account_key, read_text)},
      {"apiToken", false, optional_member(p.api_token, read_text)},
      {"direction", false, optional_member(p.direction, read_text)},
      {"umkBase64", false, optional_member(p.umk_base64, read_text)},
  };
  if (auto ok = read_record(value, "SyncNowPayload", members); !ok) return std::unexpected(ok.error());
  return p;
}

std::expected<DriveStartPayload, std::string> read_drive_start_payload(const Json& value) {
  DriveStartPayload p;
  std::vector<Member> members{
      {"accountKey", true, required_member(p.account_key, read_text)},
      {"apiToken", false, optional_member(p.api_token, read_text)},
      {"umkBase64", true, required_member(p.umk_base64, read_text)},
      {"readOnly", false, optional_member(p.read_only, read_switch)},
      {"allowDelete", false, optional_member(p.allow_delete, read_switch)},
  };
  if (auto ok = read_record(value, "DriveStartPayload", members); !ok) return std::unexpected(ok.error());
  return p;
}

}  // namespace keltrove::lib
