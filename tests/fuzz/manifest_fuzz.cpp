// The release-manifest matcher: any manifest and any digest and size give a
// trimmed artifact name or one of the page's texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  FuzzedDataProvider in(data, size);
  const std::uint64_t installer_size = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : in.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
  std::string digest = in.ConsumeBool() ? std::string(64, 'a') : in.ConsumeBytesAsString(64);
  const auto manifest = base::Json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);
  if (manifest.is_discarded()) return 0;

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
