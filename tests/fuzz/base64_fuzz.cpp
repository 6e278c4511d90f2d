// Strict Base64: any input decodes or is refused with a text, and what
// decodes is canonical (encoding the bytes again gives the input back).
#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "fuzz_support.hpp"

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
  fuzz::check(fuzz::base64_encode(*decoded) == padded, "decoded bytes encode back to the input");
  return 0;
}
