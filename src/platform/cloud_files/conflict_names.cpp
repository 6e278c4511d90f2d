/*
 * Builds conflict names of the form "name (conflict stamp[ n]).ext" that fit in 255 bytes, and
 * turns them back into the name they came from. It also keeps a replaceable wall clock, which
 * set_wall_clock writes and detail::wall_clock_now reads under the same mutex. rename_no_replace
 * moves an item without replacing one already there.
 */
#include "platform/cloud_files/conflict_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/internal.hpp"

namespace keltrove::platform::cloud_files {

namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::string_view kMarker = " (conflict ";
// "YYYY-MM-DD HHMMSS"
constexpr std::size_t kStampLength = 17;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` begins with a time stamp of the conflict form.
bool is_stamp(std::string_view text) {
  if (text.size() < kStampLength) return false;
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const char c = text[i];
    // Bytes 4 and 7 must be '-', byte 10 a space, and the other fourteen digits.
    const bool ok = (i == 4 || i == 7) ? c == '-' : i == 10 ? c == ' ' : is_digit(c);
    if (!ok) return false;
  }
  return true;
}

// The first `limit` bytes of `text`, without a split character at the end.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::mutex g_clock_mu;
driver::WallClock& wall_clock() {
  // Allocated and never freed, so it stays usable during static destruction.
  static auto* clock = new driver::WallClock;
  return *clock;
}

}  // namespace

std::string conflict_name(std::string_view name, bool folder, const std::tm& at, unsigned attempt) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d%02d%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                at.tm_hour, at.tm_min, at.tm_sec);
  std::string suffix = std::string(kMarker) + stamp;
  // With the 29-byte plain suffix (11 for the marker, 17 for the stamp, 1 for ')'), a ten-digit
  // attempt makes it at most 40 bytes.
  if (attempt > 1) suffix += " " + std::to_string(attempt);
  suffix += ")";
  std::string_view stem = name;
  std::string_view extension;
  if (!folder) {
    const std::size_t dot = name.rfind('.');
    // An extension that long is no extension: the stem must keep some room.
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() &&
        name.size() - dot + suffix.size() <= kNameMax / 2) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
  }
  // This cannot underflow: a kept extension leaves at least 128 bytes, and otherwise the suffix is
  // at most 40.
  const std::size_t room = kNameMax - suffix.size() - extension.size();
  std::string out(cut_utf8(stem, room));
  out += suffix;
  out += extension;
  return out;
}

std::optional<std::string> name_before_conflict(std::string_view name) {
  const std::size_t at = name.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + kMarker.size());
  if (!is_stamp(rest)) return std::nullopt;
  rest.remove_prefix(kStampLength);
  if (rest.starts_with(' ')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
  }
  if (!rest.starts_with(')')) return std::nullopt;
  rest.remove_prefix(1);
  // Whatever follows ')' is the extension and is put back after the stem.
  return std::string(name.substr(0, at)) + std::string(rest);
}

namespace driver {

void set_wall_clock(WallClock clock) {
  std::lock_guard<std::mutex> guard(g_clock_mu);
  wall_clock() = std::move(clock);
}

}  // namespace driver

namespace detail {

std::chrono::system_clock::time_point wall_clock_now() {
  driver::WallClock clock;
  {
    std::lock_guard<std::mutex> guard(g_clock_mu);
    // Copied under the lock so the clock runs without holding the mutex; an empty clock falls back
    // to system_clock.
    clock = wall_clock();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace detail

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL is taken to mean the flag is unsupported; any other error is returned as is.
  if (errno != EINVAL) return errno;
  // A file system without the flag: a check, then a plain rename.
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace keltrove::platform::cloud_files
