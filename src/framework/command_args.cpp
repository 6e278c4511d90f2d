/*
 * Reader pulls typed values out of one command's JSON arguments and builds the error texts the
 * page sees. Every typed getter goes through required, which uses optional. So a non-object
 * argument, a missing key and a null value all read as absent, and required turns that into a
 * missing-key error. invalid_type reports a mismatch, naming the key, the command and the expected
 * kind.
 */
#include "framework/command_args.hpp"

#include "base/json.hpp"

namespace keltrove::framework::args {

std::string Reader::invalid(const char* key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(detail);
}

std::string Reader::invalid_type(const char* key, const Json& value, std::string_view expected) const {
  return invalid(key, "invalid type: " + base::describe_unexpected(value) + ", expected " + std::string(expected));
}

const Json* Reader::optional(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // A null value is treated exactly like a missing key.
  return it == args_.end() || it->is_null() ? nullptr : &*it;
}

Result<const Json*> Reader::required(const char* key) const {
  const Json* value = optional(key);
  if (value == nullptr) {
    return fail(invalid(key, "command " + std::string(command_) + " missing required key " + key));
  }
  return value;
}

Result<std::string> Reader::text(const char* key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return fail(invalid_type(key, **value, "a string"));
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> Reader::optional_text(const char* key) const {
  const Json* value = optional(key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_type(key, *value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::vector<std::string>> Reader::texts(const char* key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return fail(invalid_type(key, **value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **value) {
    // The first non-string element fails the whole read; no partial list is returned.
    if (!item.is_string()) return fail(invalid_type(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::uint64_t> Reader::count(const char* key, std::uint64_t max) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  // Negatives and floats are rejected, so 3.0 fails here even though integer accepts it. The max
  // check runs only once whole is true, so get<uint64_t> never sees a negative.
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (!whole || v.get<std::uint64_t>() > max) {
    return fail(invalid_type(key, **value, "an integer from 0 to " + std::to_string(max)));
  }
  return (*value)->get<std::uint64_t>();
}

Result<std::int64_t> Reader::integer(const char* key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if ((*value)->is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 2^63, would wrap when read as int64, so it fails
    // here.
    if ((*value)->is_number_unsigned() && (*value)->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(invalid_type(key, **value, "a 64-bit integer"));
    }
    return (*value)->get<std::int64_t>();
  }
  // Pages send coordinates as plain numbers; a whole float is a whole number.
  if ((*value)->is_number_float()) {
    const double d = (*value)->get<double>();
    // Range first: converting an out-of-range double is undefined.
    if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return fail(invalid_type(key, **value, "a 64-bit integer"));
}

}  // namespace keltrove::framework::args
