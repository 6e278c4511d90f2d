// application/x-www-form-urlencoded: any input parses into name-value pairs
// of UTF-8 text; serialising them gives a text that parses to the same pairs;
// and pairs of UTF-8 text built from the input survive serialising and
// parsing unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace keltrove;
using Pairs = std::vector<std::pair<std::string, std::string>>;

void check_pairs(const Pairs& pairs) {
  for (const auto& [name, value] : pairs) {
    fuzz::check(base::is_valid_utf8(name) && base::is_valid_utf8(value), "parsed names and values are UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const std::string input = in.ConsumeRemainingBytesAsString();
    const Pairs parsed = base::form_urlencoded_parse(input);
    check_pairs(parsed);
    const std::string serialized = base::form_urlencoded_serialize(parsed);
    fuzz::check(serialized.size() <= 9 * input.size() + 1, "the serialised form stays within a bound of the input");
    fuzz::check(base::form_urlencoded_parse(serialized) == parsed, "serialised pairs parse to the same pairs");
    fuzz::check(base::form_urlencoded_serialize(base::form_urlencoded_parse(serialized)) == serialized,
                "serialising is stable");
    return 0;
  }
  Pairs pairs;
  while (in.remaining_bytes() > 0 && pairs.size() < 32) {
    std::string name = in.ConsumeRandomLengthString(32);
    std::string value = in.ConsumeRandomLengthString(64);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    pairs.emplace_back(std::move(name), std::move(value));
  }
  const std::string serialized = base::form_urlencoded_serialize(pairs);
  fuzz::check(base::form_urlencoded_parse(serialized) == pairs, "pairs survive a round trip");
  return 0;
}
