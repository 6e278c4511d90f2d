// The drive server's output: any output line is the ready line or not, a
// ready line gives a port, a secret and a user or a start failure text, and
// the remembered last error stays within its bound.
#include <string>

#include "base/text.hpp"
#include "drive/server_output.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  const std::string_view output = fuzz::as_text(data, size);
  if (!base::is_valid_utf8(output)) return 0;  // the line reader refuses other text

  std::string last_error;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t lf = std::min(output.find('\n', start), output.size());
    const std::string_view line = base::trim_view(output.substr(start, lf - start));
    start = lf + 1;
    if (auto ready = drive::read_ready_line(line)) {
      if (*ready) {
        if (auto dav = drive::read_dav_ready(**ready)) {
          fuzz::check(dav->port != 0, "a ready line names a port");
          fuzz::check(dav->secret.size() >= drive::kMinSecretBytes, "a ready line names a long enough secret");
        } else {
          fuzz::check(dav.error() == drive::kNoPortText || dav.error() == drive::kNoSecretText,
                      "a ready message without port or secret is refused with its text");
        }
      } else {
        fuzz::check(ready->error().starts_with("Drive start-up message invalid: "), "an invalid ready line says so");
      }
      continue;
    }
    (void)drive::is_continuation_line(line);
    drive::remember_error_line(last_error, line);
    fuzz::check(base::is_valid_utf8(last_error), "the last error is UTF-8");
    fuzz::check(base::first_scalars(last_error, drive::kLastErrorScalars).size() == last_error.size(),
                "the last error keeps at most its bound of characters");
  }
  return 0;
}
