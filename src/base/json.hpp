#pragma once
// JSON helpers. nlohmann's DOM keeps the last of two equal keys and accepts a
// leading byte-order mark; where that matters the strict reader here says so.
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keltrove::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct StrictParse {
  Json value;
  // Keys that occur more than once in the top-level object.
  std::set<std::string> duplicate_top_level_keys;
};

// How deep arrays and objects may nest in a text the strict reader takes.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON text: optional white space, one value, optional white space.
// A leading byte-order mark is refused, and so is nesting deeper than
// kMaxJsonDepth. The error is the reader's message.
std::expected<StrictParse, std::string> parse_json_strict(std::string_view text);

// Pretty form: two spaces per level, "key": value, no final line break.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// How the reader describes a value it did not expect, in argument errors:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a",
// sequence, map.
std::string describe_unexpected(const Json& value);
std::string describe_unexpected(const OrderedJson& value);

}  // namespace keltrove::base
