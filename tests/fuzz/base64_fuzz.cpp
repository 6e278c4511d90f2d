// Strict Base64: any input decodes or is refused with a text, and what
// decodes is canonical (encoding the bytes again gives the input back).
#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "fuzz_support.hpp"

namespace {

std::string encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(g >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t g = bytes[i] << 16;
    if (rest == 2) g |= bytes[i + 1] << 8;
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  const std::string_view input = fuzz::as_text(data, size);
  auto decoded = base::decode_base64(input);
  if (!decoded) {
    fuzz::check(!decoded.error().empty(), "a refusal carries a text");
    return 0;
  }
  fuzz::check(decoded->size() <= size / 4 * 3 + 3, "decoded output is no longer than the input allows");
  // Unpadded input is accepted too; compare against the padded form.
  std::string padded(input);
  while (padded.size() % 4 != 0) padded += '=';
  fuzz::check(encode(*decoded) == padded, "decoded bytes encode back to the input");
  return 0;
}
