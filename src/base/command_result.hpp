#pragma once
// What a command body gives back: the JSON reply, or the one error text that
// rejects the page's call. Replies keep their member order as built (a
// `Json` value converts with its members in ascending key order).
#include <expected>
#include <string>

#include "base/json.hpp"

namespace keltrove::base {

using CommandResult = std::expected<OrderedJson, std::string>;

inline std::unexpected<std::string> command_error(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace keltrove::base
