#include "base/base64.hpp"

#include <array>
#include <string>

namespace keltrove::base {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::unexpected<std::string> invalid_symbol(std::size_t offset, unsigned char byte) {
  return std::unexpected("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view input) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
  const std::size_t len = input.size();
  const std::size_t rem = len % 4;

  // A stray final byte (a newline, say) is named before anything else.
  if (rem == 1) {
    const unsigned char last = at(len - 1);
    if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(len - 1, last);
  }

  // Every complete group but the last is decoded here; the last one, which
  // may carry padding, is handled below.
  std::size_t body = len - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve((len + 3) / 4 * 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char b = at(i + k);
      const std::uint8_t v = kTable[b];
      if (v == kInvalid) return invalid_symbol(i + k, b);
      group = (group << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const unsigned char b = at(body + k);
    if (b == kPad) {
      // Padding may only follow two or three symbols of the group.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding: the padding was misplaced.
    if (padding > 0) return invalid_symbol(body + first_padding, kPad);
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[symbols++] = v;
  }

  if (len != 0 && symbols < 2) return std::unexpected("Invalid input length: " + std::to_string(body + symbols));
  if ((padding + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t tail = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits below the last whole byte must be zero, or two texts would decode alike.
  const std::uint32_t unused = tail_bytes == 0 ? ~std::uint32_t{0} : (~std::uint32_t{0} >> (tail_bytes * 8));
  if ((tail & unused) != 0) {
    return std::unexpected(
        "Invalid last symbol " + std::to_string(last_symbol) + ", offset " + std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(tail >> (24 - 8 * k)));
  return out;
}

}  // namespace keltrove::base
