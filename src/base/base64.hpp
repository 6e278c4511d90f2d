#pragma once
// Strict standard Base64 (RFC 4648 alphabet, canonical "=" padding, no white
// space). The error texts reach the page unchanged, so they are fixed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace keltrove::base {

// Errors, first found wins:
//   "Invalid symbol {byte}, offset {index}."       a byte outside the alphabet or misplaced "="
//   "Invalid input length: {n}"                     a final group of one symbol
//   "Invalid padding"                               padding missing or not canonical
//   "Invalid last symbol {byte}, offset {index}."   the last symbol carries bits that decode to nothing
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view input);

}  // namespace keltrove::base
