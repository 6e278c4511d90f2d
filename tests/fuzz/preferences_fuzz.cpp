// The preferences reader: any file text reads or is refused; a record that
// reads normalises to one that is stable and whose file reads back to itself.
#include <string>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "lib/preferences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  const std::string_view text = fuzz::as_text(data, size);
  // The loader hands over only UTF-8 text.
  if (!base::is_valid_utf8(text)) return 0;
  auto parsed = lib::parse_preferences_text(text);
  if (!parsed) {
    fuzz::check(!parsed.error().empty(), "a refusal carries a text");
    return 0;
  }
  const lib::ClientPreferences normalized = lib::normalize_preferences(*parsed);
  fuzz::check(lib::normalize_preferences(normalized) == normalized, "normalising is idempotent");
  const std::string file = lib::render_preferences_file(normalized);
  fuzz::check(base::is_valid_utf8(file), "the written file is UTF-8");
  auto reread = lib::parse_preferences_text(file);
  fuzz::check(reread.has_value(), "the written file reads again");
  fuzz::check(*reread == normalized, "the written file reads back to the same record");
  return 0;
}
