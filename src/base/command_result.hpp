#pragma once
// What a command body gives back: the JSON reply, or the one error text that
// rejects the page's call. Replies keep their member order as built (a
// `Json` value converts with its members in ascending key order).
#include <expected>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace keltrove::base {

using CommandResult = std::expected<OrderedJson, std::string>;

inline std::unexpected<std::string> command_error(std::string text) { return std::unexpected(std::move(text)); }

// A body's result that holds an optional text: the text, null when there is
// none, or the error text.
inline CommandResult reply_optional_string(std::expected<std::optional<std::string>, std::string> result) {
  if (!result) return command_error(std::move(result.error()));
  if (!*result) return OrderedJson(nullptr);
  return OrderedJson(std::move(**result));
}

// A body that produces no value replies null, keeping its error text.
inline CommandResult unit_result_reply(const std::expected<void, std::string>& result) {
  if (!result) return command_error(result.error());
  return OrderedJson(nullptr);
}

}  // namespace keltrove::base
