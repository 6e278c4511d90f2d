#pragma once
// Shared by the fuzz targets: a property that fails stops the run with a
// message and a crash the fuzzer records as a finding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace keltrove::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace keltrove::fuzz
