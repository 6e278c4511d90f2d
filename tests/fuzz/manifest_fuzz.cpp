// The release-manifest matcher: any manifest and any digest and size give a
// trimmed artifact name or one of the page's texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  FuzzedDataProvider in(data, size);
  const std::uint64_t installer_size = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : in.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
  std::string digest = in.ConsumeBool() ? std::string(64, 'a') : in.ConsumeBytesAsString(64);
  // The reader the client parses the manifest with.
  const std::string body = in.ConsumeRemainingBytesAsString();
  const auto parsed = base::parse_json_strict(body);
  if (!parsed) {
    fuzz::check(!parsed.error().empty(), "a refused manifest carries the reader's text");
    return 0;
  }
  const base::Json& manifest = parsed->value;
  fuzz::check(base::parse_json_strict(base::to_compact(manifest)).has_value(), "what was read reads again when written");

  auto match = updater::match_release_artifact(manifest, digest, installer_size);
  if (match) {
    fuzz::check(!match->empty() && base::trim(*match) == *match, "a match is a trimmed, non-empty name");
  } else {
    const std::string& e = match.error();
    fuzz::check(e == updater::kNoArtifacts || e == updater::kNoChecksum || e == updater::kChecksumMismatch,
                "a refusal is one of the page's texts");
  }
  return 0;
}
