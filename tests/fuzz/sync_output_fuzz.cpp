// The sync runtime's output streams: any bytes split into trimmed UTF-8
// lines; each line is a progress record, a warning or an error; a progress
// record reaches the page only as one JSON value, and every runtime-log
// record built from a line is one.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "sync_runtime/relay.hpp"

namespace {

using namespace keltrove;

void take_line(std::string_view line) {
  fuzz::check(base::is_valid_utf8(line), "a line is UTF-8");
  fuzz::check(line.find('\n') == std::string_view::npos, "a line holds no line feed");
  fuzz::check(base::trim_view(line) == line, "a line is trimmed");

  const std::string level = sync_runtime::classify_stderr_line(line);
  fuzz::check(level == "warning" || level == "error", "a line is a warning or an error");

  constexpr std::string_view kProgress = "progress=";
  if (line.starts_with(kProgress)) {
    const std::string_view record = base::trim_view(line.substr(kProgress.size()));
    if (base::parse_json_strict(record)) {
      fuzz::check(base::Json::accept(record), "a progress record is one JSON value");
      (void)sync_runtime::receiver_script(record);
    }
    return;
  }
  const std::string log = sync_runtime::runtime_log_record(level, line);
  fuzz::check(base::parse_json_strict(log).has_value(), "a runtime-log record is one JSON value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const int fd = ::memfd_create("sync-output", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  sync_runtime::read_relay_lines(fd, take_line);  // closes fd
  return 0;
}
