// The embedded origin's percent-decoding of a request path: never longer than
// its input, a path without "%" stays as it is, and a path written with every
// byte percent-encoded decodes back to that path.
#include <string>

#include "framework/embedded_path.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  const std::string_view input = fuzz::as_text(data, size);
  const std::string decoded = framework::decode_embedded_path(input);
  fuzz::check(decoded.size() <= input.size(), "decoding never adds bytes");
  if (input.find('%') == std::string_view::npos) fuzz::check(decoded == input, "a path without % is unchanged");

  static constexpr char kHex[] = "0123456789ABCDEFabcdef";
  std::string encoded;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // Both cases of hexadecimal digits, chosen by the input itself.
    const int offset = (i % 2 == 0 || (c >> 4) < 10) ? 0 : 6;
    const int low_offset = (i % 3 == 0 || (c & 15) < 10) ? 0 : 6;
    encoded += '%';
    encoded += kHex[(c >> 4) + offset];
    encoded += kHex[(c & 15) + low_offset];
  }
  fuzz::check(framework::decode_embedded_path(encoded) == input, "every byte percent-encoded decodes back");
  return 0;
}
