// Placeholders on real files: state in a user extended attribute, missing
// data as holes of a sparse file.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "platform/cloud_files/record_codec.hpp"

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;
using detail::Range;
using detail::Record;

// ---------------------------------------------------------------- errors

std::string Error::text() const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (message.empty()) return hex;
  return message + " (" + hex + ")";
}

namespace {

std::uint32_t win32_code(int e) {
  switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE: return 4;
    case EACCES:
    case EPERM: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EROFS: return 19;
    case EXDEV: return 17;
    case EBUSY: return 170;
    case EEXIST: return 183;
    case ENOSPC: return 112;
    case EINVAL: return 87;
    case ENOTEMPTY: return 145;
    case ENAMETOOLONG: return 206;
    case EOPNOTSUPP: return 50;
    case E2BIG:
    case ERANGE: return 122;  // the data area passed is too small
    case EIO: return 1117;
    default: return 0;
  }
}

Error fail(HResult code, std::string message) { return Error{code, std::move(message)}; }

constexpr std::int64_t kNsPer100 = 100;

// Times outside 1677..2262 (a file set to the FILETIME epoch, say) do not
// fit in 64 bits of nanoseconds: they are held at the nearest end.
std::int64_t timespec_ns(const struct timespec& ts) { return detail::clamped_ns(ts); }

struct timespec file_time_to_timespec(std::int64_t ft) {
  const std::int64_t since_unix = ft - kUnixEpochFileTime;  // 100 ns units
  std::int64_t sec = since_unix / 10'000'000;
  std::int64_t rem = since_unix % 10'000'000;
  if (rem < 0) {
    rem += 10'000'000;
    --sec;
  }
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * kNsPer100);
  return ts;
}

Result<struct stat> lstat_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(detail::SysPath(path).c_str(), &st) != 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  return st;
}

bool is_unsupported(int e) { return e == EOPNOTSUPP || e == ENOTSUP; }

Error xattr_unsupported(const fs::path& path) {
  return fail(kUserXattrsUnsupported, "The folder " + path_rules::path_text(path) +
                                          " lies on a file system without user extended attributes "
                                          "(such as tmpfs); cloud files cannot be kept there");
}

// Keeps a file's times across the layer's own writes: hydration and
// dehydration must not look like a change by the user.
Status restore_times(int fd, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(fd, times) != 0) return std::unexpected(os_error(errno));
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool parse_i64(std::string_view s, std::int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The identity's copy in the record is percent-escaped so it stays one
// ";"-separated piece; longer ones are left to their own attribute, which
// keeps the record small.
constexpr std::size_t kInlineIdentityLimit = 256;

std::string escape_identity(std::string_view identity) {
  return base::percent_encode(identity, [](unsigned char c) { return c > 0x20 && c < 0x7F && c != ';' && c != '%'; });
}

std::optional<std::string> unescape_identity(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = digit(text[i + 1]);
    const int lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

namespace detail {

std::string encode_record(const Record& r) {
  std::string out = "v=1;k=";
  out.push_back(r.kind);
  out += ";s=" + std::string(r.marked_in_sync ? "1" : "0");
  out += ";p=" + std::string(r.populated ? "1" : "0");
  out += ";pin=" + std::to_string(static_cast<unsigned>(r.pin));
  out += ";ct=" + std::to_string(r.creation_time);
  out += ";st=" + std::to_string(r.stamp.size) + "," + std::to_string(r.stamp.mtime_ns) + "," +
         std::to_string(r.stamp.ctime_limit_ns);
  out += ";r=";
  for (std::size_t i = 0; i < r.ranges.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(r.ranges[i].first) + "-" + std::to_string(r.ranges[i].second);
  }
  if (r.expected) out += ";ex=" + std::to_string(r.expected->first) + "," + std::to_string(r.expected->second);
  if (r.synced_ctime_limit_ns > 0) out += ";sc=" + std::to_string(r.synced_ctime_limit_ns);
  if (std::string escaped = escape_identity(r.identity); escaped.size() <= kInlineIdentityLimit) {
    out += ";i=" + escaped;
  }
  return out;
}

std::optional<Record> decode_record(std::string_view text) {
  Record r;
  bool versioned = false;
  while (!text.empty()) {
    const std::size_t cut = text.find(';');
    const std::string_view item = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    std::int64_t n = 0;
    if (key == "v") {
      versioned = value == "1";
    } else if (key == "k") {
      if (value.size() != 1 || std::string_view("fdr").find(value[0]) == std::string_view::npos) return std::nullopt;
      r.kind = value[0];
    } else if (key == "s") {
      r.marked_in_sync = value == "1";
    } else if (key == "p") {
      r.populated = value == "1";
    } else if (key == "pin") {
      if (!parse_i64(value, n) || n < 0 || n > 4) return std::nullopt;
      r.pin = static_cast<PinState>(n);
    } else if (key == "ct") {
      if (!parse_i64(value, r.creation_time)) return std::nullopt;
    } else if (key == "st") {
      const std::size_t a = value.find(',');
      const std::size_t b = value.rfind(',');
      if (a == std::string_view::npos || a == b) return std::nullopt;
      if (!parse_i64(value.substr(0, a), r.stamp.size) || !parse_i64(value.substr(a + 1, b - a - 1), r.stamp.mtime_ns) ||
          !parse_i64(value.substr(b + 1), r.stamp.ctime_limit_ns))
        return std::nullopt;
    } else if (key == "sc") {
      if (!parse_i64(value, r.synced_ctime_limit_ns)) return std::nullopt;
    } else if (key == "ex") {
      const std::size_t a = value.find(',');
      std::int64_t mtime = 0;
      if (a == std::string_view::npos || !parse_i64(value.substr(0, a), n) || n < 0 ||
          !parse_i64(value.substr(a + 1), mtime))
        return std::nullopt;
      r.expected.emplace(n, mtime);
    } else if (key == "r") {
      std::string_view list = value;
      while (!list.empty()) {
        const std::size_t c = list.find(',');
        const std::string_view piece = list.substr(0, c);
        list = c == std::string_view::npos ? std::string_view{} : list.substr(c + 1);
        const std::size_t dash = piece.find('-');
        std::int64_t first = 0;
        std::int64_t end = 0;
        if (dash == std::string_view::npos || !parse_i64(piece.substr(0, dash), first) ||
            !parse_i64(piece.substr(dash + 1), end) || first < 0 || end < first)
          return std::nullopt;
        detail::add_range(r.ranges, first, end);
      }
    } else if (key == "i") {
      // A copy that does not read leaves the identity to its own attribute.
      auto identity = value.size() <= kInlineIdentityLimit ? unescape_identity(value) : std::nullopt;
      if (identity && escape_identity(*identity).size() > kInlineIdentityLimit) identity.reset();
      r.identity = identity.value_or("");
      r.identity_inline = identity.has_value();
    }
  }
  if (!versioned || r.kind == 0) return std::nullopt;
  return r;
}

}  // namespace detail

namespace {

Result<std::string> get_attr(const fs::path& path, const char* name, bool& present) {
  present = false;
  std::string buf(512, '\0');
  for (;;) {
    const ssize_t n = ::lgetxattr(detail::SysPath(path).c_str(), name, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      present = true;
      return buf;
    }
    if (errno == ERANGE) {
      const ssize_t need = ::lgetxattr(detail::SysPath(path).c_str(), name, nullptr, 0);
      if (need < 0) continue;
      buf.assign(static_cast<std::size_t>(need) + 1, '\0');
      continue;
    }
    if (errno == ENODATA) return std::string();
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
    return std::unexpected(os_error(errno, path_rules::path_text(path)));
  }
}

Status set_attr(const fs::path& path, const char* name, std::string_view value) {
  if (::lsetxattr(detail::SysPath(path).c_str(), name, value.data(), value.size(), 0) != 0) {
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
    return std::unexpected(os_error(errno, path_rules::path_text(path)));
  }
  return {};
}

// The record of an existing placeholder, or kNotACloudFile.
Result<Record> placeholder_record(const fs::path& path) {
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->kind == 'r')
    return std::unexpected(fail(kNotACloudFile, "The item is not a cloud file: " + path_rules::path_text(path)));
  return std::move(**rec);
}

// Under the item's lock: a program's write takes it too, so one that landed
// after the caller looked shows here, and none lands before the change.
Status check_unchanged(const struct stat& st, const SeenVersion* seen) {
  if (!seen || S_ISDIR(st.st_mode)) return {};
  if (st.st_size == seen->size && timespec_ns(st.st_mtim) == seen->last_write_ns &&
      (seen->change_ns == 0 || timespec_ns(st.st_ctim) == seen->change_ns))
    return {};
  return std::unexpected(fail(kNotInSync, "The file changed since it was looked at"));
}

Status check_identity(std::string_view identity) {
  if (identity.size() > kMaxFileIdentityLength)
    return std::unexpected(fail(kInvalidArgument, "The file identity is longer than 4096 bytes"));
  return {};
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Drops data of a file in [first, end) and keeps its times.
Status punch(const fs::path& path, Record& rec, std::int64_t first, std::int64_t end) {
  if (end <= first) return {};
  Fd fd(::open(detail::SysPath(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  struct stat before{};
  if (::fstat(fd.get(), &before) != 0) return std::unexpected(os_error(errno));
  detail::step(driver::Step::DropData, path);
  detail::note_data_drop(path);
  if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first, end - first) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(path)));
  if (auto r = restore_times(fd.get(), before); !r) return r;
  detail::remove_range(rec.ranges, first, end);
  return {};
}

Status finish(const fs::path& path, Record rec, bool write_identity) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  return detail::write_record(path, std::move(rec), *st, write_identity);
}

// The end of a change of the layer's own that left the file at
// `expected_size` and `expected_mtime_ns`. Where the file differs from that,
// a program wrote to it meanwhile (outside the mount nothing holds writers
// back): it is not in sync, and what it wrote past that size is on disk.
Status finish_change(const fs::path& path, Record rec, bool write_identity, std::int64_t expected_size,
                     std::int64_t expected_mtime_ns) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (st->st_size != expected_size || timespec_ns(st->st_mtim) != expected_mtime_ns) {
    rec.marked_in_sync = false;
    detail::add_range(rec.ranges, expected_size, st->st_size);
  }
  return detail::write_record(path, std::move(rec), *st, write_identity);
}

std::string range_detail(std::int64_t offset, std::int64_t length) {
  return "offset=" + std::to_string(offset) + " length=" + std::to_string(length);
}

}  // namespace

Error os_error(int errno_value, std::string_view what) {
  const std::uint32_t code = win32_code(errno_value);
  const HResult hr = code == 0 ? kFail : static_cast<HResult>(0x80070000u | code);
  std::string message = base::os_error_text(errno_value);
  if (!what.empty()) message = std::string(what) + ": " + message;
  return Error{hr, std::move(message)};
}

std::int64_t current_file_time() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / kNsPer100;
}

// ---------------------------------------------------------------- records

namespace detail {

std::string hex32(std::uint32_t value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", value);
  return hex;
}

Result<std::optional<Record>> read_record(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  bool present = false;
  auto text = get_attr(path, kRecordAttr, present);
  if (!text) return std::unexpected(text.error());
  if (!present) return std::optional<Record>{};
  auto rec = decode_record(*text);
  if (!rec) return std::unexpected(fail(kInvalidRequest, "The cloud file state of " + path_rules::path_text(path) +
                                                             " cannot be read"));
  // One attribute read per item where the record carries the identity.
  if (rec->identity_inline) return rec;
  auto identity = get_attr(path, kIdentityAttr, present);
  if (!identity) return std::unexpected(identity.error());
  rec->identity = std::move(*identity);
  return rec;
}

namespace {

// After a failed write of a record: when it failed for want of room and the
// text carries the identity's copy, drops the copy (readers then take the
// identity from its own attribute) and says so.
bool drop_identity_copy_for_room(std::string& text) {
  const int e = errno;
  const auto copy = text.rfind(";i=");
  if ((e != ENOSPC && e != E2BIG) || copy == std::string::npos) return false;
  text.resize(copy);
  return true;
}

// Whether the record's text carries the identity's copy; the identity's own
// attribute is then not needed and not written.
bool identity_fits_record(const std::string& identity) {
  return escape_identity(identity).size() <= kInlineIdentityLimit;
}

Status store_identity_attr(const fs::path& path, const std::string& identity, bool needed) {
  if (needed && !identity.empty()) return set_attr(path, kIdentityAttr, identity);
  if (::lremovexattr(detail::SysPath(path).c_str(), kIdentityAttr) != 0 && errno != ENODATA) {
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
    return std::unexpected(os_error(errno, path_rules::path_text(path)));
  }
  return {};
}

// The record as stored: stamped with the item's size and times now.
std::string stamped_record(Record& record, const struct stat& st) {
  record.stamp.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  record.stamp.mtime_ns = timespec_ns(st.st_mtim);
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  record.stamp.ctime_limit_ns = std::max(timespec_ns(st.st_ctim), timespec_ns(now)) + kCtimeSlackNs;
  if (record.marked_in_sync) record.synced_ctime_limit_ns = record.stamp.ctime_limit_ns;
  return encode_record(record);
}

Status store_record(const fs::path& given_path, Record record, const struct stat& st, bool write_identity) {
  const fs::path path = detail::backing(given_path);
  if (write_identity)
    if (auto r = store_identity_attr(path, record.identity, !identity_fits_record(record.identity)); !r) return r;
  std::string text = stamped_record(record, st);
  // Storing the record moves the change time itself. A thread held up past
  // the stamp's slack between stamping and storing (a loaded machine) would
  // leave an item it marked in sync reading as changed; while its size and
  // mtime are still those stamped, it is stamped again.
  for (int attempt = 1;; ++attempt) {
    step(driver::Step::RecordStamped, path);
    if (::lsetxattr(detail::SysPath(path).c_str(), kRecordAttr, text.data(), text.size(), 0) != 0) {
      // Without its copy the record leaves the identity to its own attribute.
      if (drop_identity_copy_for_room(text))
        if (auto r = store_identity_attr(path, record.identity, true); !r) return r;
      if (auto r = set_attr(path, kRecordAttr, text); !r) return r;
    }
    if (!record.marked_in_sync || S_ISDIR(st.st_mode) || attempt == 4) return {};
    struct stat now{};
    if (::lstat(detail::SysPath(path).c_str(), &now) != 0 || timespec_ns(now.st_ctim) <= record.stamp.ctime_limit_ns ||
        now.st_size != record.stamp.size || timespec_ns(now.st_mtim) != record.stamp.mtime_ns)
      return {};
    text = stamped_record(record, now);
  }
}

}  // namespace

Status write_record(const fs::path& path, Record record, const struct stat& st, bool write_identity) {
  record.expected.reset();
  return store_record(path, std::move(record), st, write_identity);
}

Status write_record_before_change(const fs::path& path, Record record, const struct stat& st,
                                  std::int64_t expected_size, std::int64_t expected_mtime_ns) {
  record.expected.emplace(expected_size, expected_mtime_ns);
  return store_record(path, std::move(record), st, false);
}

Status remove_record(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  for (const char* name : {kIdentityAttr, kRecordAttr}) {
    if (::lremovexattr(detail::SysPath(path).c_str(), name) != 0 && errno != ENODATA) {
      if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
      return std::unexpected(os_error(errno, path_rules::path_text(path)));
    }
  }
  return {};
}

bool effective_in_sync(const Record& r, const struct stat& st) {
  if (!r.marked_in_sync) return false;
  if (S_ISDIR(st.st_mode)) return true;  // a folder's own changes are its children's
  if (r.stamp.size == st.st_size && r.stamp.mtime_ns == timespec_ns(st.st_mtim) &&
      timespec_ns(st.st_ctim) <= r.stamp.ctime_limit_ns)
    return true;
  // A change of the layer's own that did not finish: the size it was to
  // leave, and the mtime too, unless the change stopped between the size
  // and the times (the truncation set the mtime to its own time), within the
  // stamp's slack.
  return r.expected && r.expected->first == st.st_size &&
         (r.expected->second == timespec_ns(st.st_mtim) || timespec_ns(st.st_ctim) <= r.stamp.ctime_limit_ns);
}

bool unwritten_since_in_sync(const Record& r, const struct stat& st) {
  if (effective_in_sync(r, st)) return true;
  return r.synced_ctime_limit_ns > 0 && timespec_ns(st.st_ctim) <= r.synced_ctime_limit_ns;
}

bool file_in_sync(const fs::path& path) {
  struct stat st{};
  if (::lstat(detail::SysPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto rec = read_record(path);
  return rec && *rec && (*rec)->kind == 'f' && effective_in_sync(**rec, st);
}

void keep_in_sync_after_rename(const fs::path& path) {
  ItemGuard guard(path);
  struct stat st{};
  if (::lstat(detail::SysPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto rec = read_record(path);
  if (!rec || !*rec || (*rec)->kind != 'f' || !(*rec)->marked_in_sync) return;
  if ((*rec)->stamp.size != st.st_size || (*rec)->stamp.mtime_ns != timespec_ns(st.st_mtim)) return;
  (void)write_record(path, std::move(**rec), st, false);
}

std::vector<Range> current_ranges(const Record& r, const struct stat& st) {
  std::vector<Range> ranges = r.ranges;
  const std::int64_t size = st.st_size;
  // Growth past the stamp is a program's appended data, but not the zeros of
  // a change of the layer's own that did not finish.
  std::int64_t kept = r.stamp.size;
  if (r.expected) kept = std::max(kept, r.expected->first);
  if (kept >= 0 && size > kept) add_range(ranges, kept, size);
  remove_range(ranges, size, INT64_MAX);
  return ranges;
}

bool covers(const std::vector<Range>& ranges, std::int64_t first, std::int64_t end) {
  return missing(ranges, first, end).empty();
}

std::optional<bool> data_all_on_disk(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return true;
  std::string text(512, '\0');
  for (;;) {
    const ssize_t n = ::fgetxattr(fd, kRecordAttr, text.data(), text.size());
    if (n >= 0) {
      text.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno == ENODATA) return true;  // a plain file
    if (errno != ERANGE) return std::nullopt;
    const ssize_t need = ::fgetxattr(fd, kRecordAttr, nullptr, 0);
    if (need < 0) return std::nullopt;
    text.assign(static_cast<std::size_t>(need) + 1, '\0');
  }
  const auto rec = decode_record(text);
  if (!rec) return std::nullopt;
  if (rec->kind != 'f') return true;
  return covers(current_ranges(*rec, st), 0, st.st_size);
}

void add_range(std::vector<Range>& ranges, std::int64_t first, std::int64_t end) {
  if (end <= first) return;
  std::vector<Range> out;
  out.reserve(ranges.size() + 1);
  for (const Range& r : ranges) {
    if (r.second < first || r.first > end) {
      out.push_back(r);
    } else {
      first = std::min(first, r.first);
      end = std::max(end, r.second);
    }
  }
  out.emplace_back(first, end);
  std::sort(out.begin(), out.end());
  ranges = std::move(out);
}

void remove_range(std::vector<Range>& ranges, std::int64_t first, std::int64_t end) {
  if (end <= first) return;
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (r.second <= first || r.first >= end) {
      out.push_back(r);
      continue;
    }
    if (r.first < first) out.emplace_back(r.first, first);
    if (r.second > end) out.emplace_back(end, r.second);
  }
  ranges = std::move(out);
}

std::vector<Range> missing(const std::vector<Range>& ranges, std::int64_t first, std::int64_t end) {
  std::vector<Range> out;
  std::int64_t pos = first;
  for (const Range& r : ranges) {
    if (pos >= end) break;
    if (r.second <= pos) continue;
    if (r.first >= end) break;
    if (r.first > pos) out.emplace_back(pos, r.first);
    pos = std::max(pos, r.second);
  }
  if (pos < end) out.emplace_back(pos, end);
  return out;
}

Status check_user_xattrs(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  if (::lgetxattr(detail::SysPath(path).c_str(), kRecordAttr, nullptr, 0) >= 0 || errno == ENODATA) return {};
  if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
  return std::unexpected(os_error(errno, path_rules::path_text(path)));
}

// A write of more than this makes the page cache take the data in 2 MiB
// folios, whose allocation (compacting memory first) can cost ten times the
// copy itself; in steps of 1 MiB a piece lands at memory speed.
constexpr std::int64_t kWriteStep = 1 << 20;

Status transfer_data(const fs::path& given_path, const void* buffer, std::int64_t offset, std::int64_t length,
                     const std::string* raised_for, bool* superseded) {
  const fs::path path = detail::backing(given_path);
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  // Checked under the item's lock, which an update holds while it gives the
  // file its new identity: a piece is of the version in the file or refused.
  if (raised_for && rec->identity != *raised_for) {
    if (superseded) *superseded = true;
    return std::unexpected(fail(kRequestCanceled, "The file changed since its data was asked for"));
  }
  Fd fd(::open(detail::SysPath(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  struct stat before{};
  if (::fstat(fd.get(), &before) != 0) return std::unexpected(os_error(errno));
  if (offset + length > before.st_size)
    return std::unexpected(fail(kInvalidArgument, "The data reaches past the end of the file"));
  const bool in_sync = effective_in_sync(*rec, before);
  rec->ranges = current_ranges(*rec, before);
  // Only holes are filled: bytes already on disk may hold the user's writes.
  const auto* bytes = static_cast<const char*>(buffer);
  for (const Range& gap : missing(rec->ranges, offset, offset + length)) {
    std::int64_t pos = gap.first;
    while (pos < gap.second) {
      const std::int64_t step = std::min(gap.second - pos, kWriteStep);
      const ssize_t n = ::pwrite(fd.get(), bytes + (pos - offset), static_cast<std::size_t>(step), pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno, path_rules::path_text(path)));
      }
      pos += n;
    }
    add_range(rec->ranges, gap.first, gap.second);
  }
  if (auto r = restore_times(fd.get(), before); !r) return r;
  rec->marked_in_sync = in_sync;
  struct stat after{};
  if (::fstat(fd.get(), &after) != 0) return std::unexpected(os_error(errno));
  return write_record(path, std::move(*rec), after, false);
}

Status truncate_to_zero(const fs::path& path) {
  detail::ItemGuard guard(path);
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  detail::note_data_drop(path);
  if (::truncate(detail::SysPath(path).c_str(), 0) != 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  if (!*rec || (*rec)->kind != 'f') return {};
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  Record cut = std::move(**rec);
  cut.ranges.clear();
  cut.marked_in_sync = false;
  cut.synced_ctime_limit_ns = 0;
  return write_record(path, std::move(cut), *st, false);
}

Status clear_in_sync_record(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st || !S_ISREG(st->st_mode)) return {};
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->kind != 'f' || (!(*rec)->marked_in_sync && (*rec)->synced_ctime_limit_ns == 0)) return {};
  Record changing = std::move(**rec);
  changing.ranges = detail::current_ranges(changing, *st);
  changing.marked_in_sync = false;
  changing.synced_ctime_limit_ns = 0;
  return write_record(path, std::move(changing), *st, false);
}

namespace {

// Makes a file placeholder under no name and links it in whole, so that a
// client killed half-way never leaves a plain file of zeros where the
// placeholder belongs: the work loop would take that for the user's file
// and upload it over the server's. Like O_EXCL, an item already at `target`
// is not replaced. None when the file system cannot make unnamed files; the
// caller then makes it in place. `dir_fd`, when open, is `dir` itself: the
// file is made and linked relative to it, which spares the kernel a walk of
// the whole path twice per placeholder.
std::optional<Status> create_file_whole(const fs::path& dir, int dir_fd, const fs::path& target, const Record& rec,
                                        std::int64_t size, const struct timespec (&times)[2]) {
  const bool relative = dir_fd >= 0;
  Fd fd(::openat(relative ? dir_fd : AT_FDCWD, relative ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  }
  if (::ftruncate(fd.get(), size) != 0 || ::futimens(fd.get(), times) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  Record stored = rec;
  std::string encoded = stamped_record(stored, st);
  // One attribute where the record carries the identity; a new file has no
  // other to clear.
  const auto failed = [&]() -> Status {
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(target));
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  };
  const auto set = [&](const char* name, const std::string& value) {
    return ::fsetxattr(fd.get(), name, value.data(), value.size(), 0) == 0;
  };
  const bool carried = identity_fits_record(stored.identity);
  if (!carried && !set(kIdentityAttr, stored.identity)) return failed();
  if (!set(kRecordAttr, encoded)) {
    if (!drop_identity_copy_for_room(encoded)) return failed();
    if (!stored.identity.empty() && !set(kIdentityAttr, stored.identity)) return failed();
    if (!set(kRecordAttr, encoded)) return failed();
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), relative ? dir_fd : AT_FDCWD,
               relative ? target.filename().c_str() : target.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  // The link moved the change time. Within the stamp's slack the record
  // holds as it stands; past it (a thread held up on a loaded machine) the
  // stamp follows, or the new placeholder would not count as in sync.
  struct stat linked{};
  if (::fstat(fd.get(), &linked) == 0 && timespec_ns(linked.st_ctim) <= stored.stamp.ctime_limit_ns &&
      linked.st_size == st.st_size && timespec_ns(linked.st_mtim) == timespec_ns(st.st_mtim))
    return Status{};
  return finish(target, rec, false);
}

}  // namespace

Status create_placeholders_in(const fs::path& given_dir, PlaceholderCreateInfo* infos, std::size_t count,
                              bool stop_on_error, std::uint32_t* entries_processed) {
  const fs::path base_dir = backing(given_dir);
  if (entries_processed) *entries_processed = 0;
  if (auto r = check_user_xattrs(base_dir); !r) return r;
  // Without it each file is made by its whole path, as before.
  const Fd dir_fd(::open(base_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < count; ++i) {
    PlaceholderCreateInfo& info = infos[i];
    auto one = [&]() -> Status {
      if (!is_valid_name(info.relative_file_name))
        return std::unexpected(fail(kInvalidArgument, "Not a file name: " + info.relative_file_name));
      if (auto r = check_identity(info.file_identity); !r) return r;
      const fs::path target = base_dir / info.relative_file_name;
      const bool folder = (info.fs_metadata.file_attributes & kFileAttributeDirectory) != 0;
      Record rec;
      rec.kind = folder ? 'd' : 'f';
      rec.marked_in_sync = (info.flags & kPlaceholderCreateFlagMarkInSync) != 0;
      rec.populated = folder && (info.flags & kPlaceholderCreateFlagDisableOnDemandPopulation) != 0;
      rec.creation_time = info.fs_metadata.creation_time;
      rec.identity = info.file_identity;
      const struct timespec times[2] = {file_time_to_timespec(info.fs_metadata.last_access_time),
                                        file_time_to_timespec(info.fs_metadata.last_write_time)};
      detail::ItemGuard guard(target);
      if (folder) {
        if (::mkdir(target.c_str(), 0700) != 0) return std::unexpected(os_error(errno, path_rules::path_text(target)));
        // The record goes on before the times: writing it would not move them,
        // but a failure must not leave a folder that looks populated.
        if (auto r = finish(target, rec, true); !r) {
          ::rmdir(target.c_str());
          return r;
        }
        Fd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() >= 0) ::futimens(fd.get(), times);
        return finish(target, rec, false);
      }
      if (info.fs_metadata.file_size < 0)
        return std::unexpected(fail(kInvalidArgument, "A negative file size"));
      if (auto made = create_file_whole(base_dir, dir_fd.get(), target, rec, info.fs_metadata.file_size, times))
        return *made;
      Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) return std::unexpected(os_error(errno, path_rules::path_text(target)));
      auto undo = [&](Error e) -> Status {
        ::unlink(target.c_str());
        return std::unexpected(std::move(e));
      };
      if (::ftruncate(fd.get(), info.fs_metadata.file_size) != 0) return undo(os_error(errno));
      if (::futimens(fd.get(), times) != 0) return undo(os_error(errno));
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return undo(os_error(errno));
      if (auto r = write_record(target, rec, st, true); !r) return undo(r.error());
      return {};
    };
    auto r = one();
    info.result = r ? 0 : r.error().code;
    if (!r && !first_error) first_error = r.error();
    if (!r && stop_on_error) break;
    if (entries_processed) ++*entries_processed;
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

Result<bool> needs_population(const fs::path& given_folder) {
  const fs::path folder = detail::backing(given_folder);
  auto rec = read_record(folder);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) return false;
  return ((*rec)->kind == 'd' || (*rec)->kind == 'r') && !(*rec)->populated;
}

Status set_populated(const fs::path& given_folder) {
  const fs::path folder = detail::backing(given_folder);
  detail::ItemGuard guard(folder);
  auto rec = read_record(folder);
  if (!rec) return std::unexpected(rec.error());
  Record r = *rec ? std::move(**rec) : Record{};
  if (r.kind == 0) r.kind = 'r';  // a root's own folder, which carries no identity
  if (r.kind == 'f') return std::unexpected(fail(kInvalidArgument, "Not a folder"));
  r.populated = true;
  auto st = lstat_of(folder);
  if (!st) return std::unexpected(st.error());
  r.marked_in_sync = r.kind == 'r' ? true : effective_in_sync(r, *st) || r.marked_in_sync;
  return write_record(folder, std::move(r), *st, false);
}

Status dehydrate_all(const fs::path& path) { return dehydrate_placeholder(path, 0, -1, kDehydrateFlagNone); }

}  // namespace detail

// ---------------------------------------------------------------- placeholder operations

Status create_placeholders(const fs::path& base_dir, std::span<PlaceholderCreateInfo> infos, std::uint32_t flags,
                           std::uint32_t* entries_processed) {
  detail::log_call("CREATE_PLACEHOLDERS", path_rules::path_text(base_dir), "count=" + std::to_string(infos.size()));
  return detail::create_placeholders_in(base_dir, infos.data(), infos.size(), (flags & kCreateFlagStopOnError) != 0,
                                        entries_processed);
}

Status convert_to_placeholder(const fs::path& given_path, std::string_view file_identity, std::uint32_t flags,
                              const SeenVersion* unchanged_since) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("CONVERT", path_rules::path_text(given_path), "flags=" + detail::hex32(flags));
  if (auto r = check_identity(file_identity); !r) return r;
  detail::ContentChange change(given_path);
  detail::ItemGuard guard(path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (auto r = check_unchanged(*st, unchanged_since); !r) return r;
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode))
    return std::unexpected(fail(kInvalidArgument, "Only files and folders can be cloud files"));
  auto existing = detail::read_record(path);
  if (!existing) return std::unexpected(existing.error());
  Record rec;
  const bool folder = S_ISDIR(st->st_mode);
  if (*existing && (*existing)->kind != 'r') {
    rec = std::move(**existing);
    rec.ranges = detail::current_ranges(rec, *st);
  } else {
    rec.kind = folder ? 'd' : 'f';
    rec.populated = folder && (flags & kConvertFlagEnableOnDemandPopulation) == 0;
    rec.creation_time = current_file_time();
    if (!folder) rec.ranges = {{0, st->st_size}};
    if (*existing) rec.populated = (*existing)->populated || rec.populated;
  }
  rec.identity = std::string(file_identity);
  rec.marked_in_sync = (flags & kConvertFlagMarkInSync) != 0;
  if (!folder && (flags & kConvertFlagDehydrate) != 0) {
    if (!rec.marked_in_sync && !detail::effective_in_sync(rec, *st))
      return std::unexpected(fail(kNotInSync, "The file is not in sync; its data would be lost"));
    change.happened();
    if (auto r = punch(path, rec, 0, st->st_size); !r) return r;
  }
  return finish(path, std::move(rec), true);
}

Status update_placeholder(const fs::path& given_path, const FsMetadata* metadata, const std::string* file_identity,
                          std::span<const FileRange> dehydrate_ranges, std::uint32_t flags,
                          const SeenVersion* unchanged_since) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("UPDATE", path_rules::path_text(given_path), "flags=" + detail::hex32(flags));
  if (file_identity)
    if (auto r = check_identity(*file_identity); !r) return r;
  detail::ContentChange change(given_path);
  detail::ItemGuard guard(path);
  if (flags == kUpdateFlagDisableOnDemandPopulation && !metadata && !file_identity && dehydrate_ranges.empty()) {
    auto own = detail::read_record(path);
    if (!own) return std::unexpected(own.error());
    if (*own && (*own)->kind == 'r') {
      if ((*own)->populated) return {};
      auto st = lstat_of(path);
      if (!st) return std::unexpected(st.error());
      (*own)->populated = true;
      return detail::write_record(path, std::move(**own), *st, false);
    }
  }
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (auto r = check_unchanged(*st, unchanged_since); !r) return r;
  const bool folder = S_ISDIR(st->st_mode);
  if (folder && (flags & kUpdateFlagDisableOnDemandPopulation)) rec->populated = true;
  const bool in_sync = detail::effective_in_sync(*rec, *st);
  if ((flags & kUpdateFlagVerifyInSync) && !in_sync)
    return std::unexpected(fail(kNotInSync, "The file is not in sync"));
  const bool drops_data = !folder && ((flags & kUpdateFlagDehydrate) || !dehydrate_ranges.empty());
  if ((flags & kUpdateFlagFailWhenOpen) && !folder && (metadata || drops_data) &&
      detail::held_open_by_program(given_path))
    return std::unexpected(fail(kCloudFileInUse, "The file is open in another program"));
  if (drops_data && !in_sync)
    return std::unexpected(fail(kNotInSync, "The file is not in sync; its local changes would be lost"));
  rec->ranges = detail::current_ranges(*rec, *st);
  rec->marked_in_sync = in_sync;
  if (metadata && !folder && metadata->file_size < 0)
    return std::unexpected(fail(kInvalidArgument, "A negative file size"));
  const bool changes_file = !folder && (metadata || drops_data);
  const std::int64_t size_after = metadata && !folder ? metadata->file_size : st->st_size;
  std::int64_t mtime_after =
      metadata ? timespec_ns(file_time_to_timespec(metadata->last_write_time)) : timespec_ns(st->st_mtim);
  if (changes_file) {
    // Written first, as it will be after the change, so that a client
    // killed half-way leaves a placeholder that reads its data from the
    // provider: never the old bytes cut or grown to the new size, nor holes,
    // taken for a local change and uploaded.
    Record before = *rec;
    detail::remove_range(before.ranges, size_after, INT64_MAX);
    if (flags & kUpdateFlagDehydrate) before.ranges.clear();
    for (const FileRange& range : dehydrate_ranges) {
      const std::int64_t end = range.length < 0 ? size_after : std::min(size_after, range.offset + range.length);
      detail::remove_range(before.ranges, std::max<std::int64_t>(range.offset, 0), end);
    }
    if (auto r = detail::write_record_before_change(path, std::move(before), *st, size_after, mtime_after); !r)
      return r;
    change.happened();
  }
  if (metadata && !folder) {
    detail::note_data_drop(path);
    if (::truncate(detail::SysPath(path).c_str(), metadata->file_size) != 0)
      return std::unexpected(os_error(errno, path_rules::path_text(path)));
    detail::remove_range(rec->ranges, metadata->file_size, INT64_MAX);
    detail::step(driver::Step::SizeChanged, path);
  }
  if (metadata) {
    rec->creation_time = metadata->creation_time;
    const struct timespec times[2] = {file_time_to_timespec(metadata->last_access_time),
                                      file_time_to_timespec(metadata->last_write_time)};
    if (::utimensat(AT_FDCWD, detail::SysPath(path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(os_error(errno, path_rules::path_text(path)));
    // As the file system keeps it: some keep times coarser than asked.
    if (changes_file) {
      auto set = lstat_of(path);
      if (!set) return std::unexpected(set.error());
      mtime_after = timespec_ns(set->st_mtim);
    }
  }
  if (drops_data) {
    auto now = lstat_of(path);
    if (!now) return std::unexpected(now.error());
    if (flags & kUpdateFlagDehydrate) {
      if (auto r = punch(path, *rec, 0, now->st_size); !r) return r;
    }
    for (const FileRange& range : dehydrate_ranges) {
      const std::int64_t end = range.length < 0 ? now->st_size : std::min(now->st_size, range.offset + range.length);
      if (auto r = punch(path, *rec, std::max<std::int64_t>(range.offset, 0), end); !r) return r;
    }
  }
  if (file_identity) rec->identity = *file_identity;
  if (flags & kUpdateFlagMarkInSync) rec->marked_in_sync = true;
  if (flags & kUpdateFlagClearInSync) rec->marked_in_sync = false;
  if (changes_file) return finish_change(path, std::move(*rec), file_identity != nullptr, size_after, mtime_after);
  return finish(path, std::move(*rec), file_identity != nullptr);
}

Status revert_placeholder(const fs::path& given_path, std::uint32_t) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("REVERT", path_rules::path_text(given_path), "");
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode) && !detail::covers(detail::current_ranges(*rec, *st), 0, st->st_size))
    return std::unexpected(fail(kInvalidRequest, "The file's data is not all on this device"));
  return detail::remove_record(path);
}

Status dehydrate_placeholder(const fs::path& given_path, std::int64_t offset, std::int64_t length, std::uint32_t) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("DEHYDRATE", path_rules::path_text(given_path), range_detail(offset, length));
  detail::ContentChange change(given_path);
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return std::unexpected(fail(kInvalidArgument, "A folder has no data"));
  if (offset < 0 || length < -1) return std::unexpected(fail(kInvalidArgument, "A negative offset or length"));
  if (!detail::effective_in_sync(*rec, *st))
    return std::unexpected(fail(kNotInSync, "The file is not in sync; its local changes would be lost"));
  rec->ranges = detail::current_ranges(*rec, *st);
  const std::int64_t end = length < 0 ? st->st_size : std::min(st->st_size, offset + length);
  if (end <= offset) return finish(path, std::move(*rec), false);
  // As it will be, first: a client killed while the data goes leaves a
  // placeholder that fetches it again, never one that reads holes as data.
  Record before = *rec;
  detail::remove_range(before.ranges, offset, end);
  if (auto r = detail::write_record_before_change(path, std::move(before), *st, st->st_size, timespec_ns(st->st_mtim));
      !r)
    return r;
  change.happened();
  if (auto r = punch(path, *rec, offset, end); !r) return r;
  return finish_change(path, std::move(*rec), false, st->st_size, timespec_ns(st->st_mtim));
}

Status set_in_sync_state(const fs::path& given_path, InSyncState state, std::uint32_t, std::int64_t*) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("SET_IN_SYNC", path_rules::path_text(given_path),
                   std::string("state=") + (state == InSyncState::InSync ? "1" : "0"));
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  rec->ranges = detail::current_ranges(*rec, *st);
  rec->marked_in_sync = state == InSyncState::InSync;
  return detail::write_record(path, std::move(*rec), *st, false);
}

Status set_pin_state(const fs::path& given_path, PinState state, std::uint32_t) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("SET_PIN", path_rules::path_text(given_path), "state=" + std::to_string(static_cast<unsigned>(state)));
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  rec->marked_in_sync = detail::effective_in_sync(*rec, *st);
  rec->ranges = detail::current_ranges(*rec, *st);
  rec->pin = state;
  return detail::write_record(path, std::move(*rec), *st, false);
}

namespace {

// The attributes and tag of an item from its lstat and, unless it is a link,
// its record.
AttributeTagInfo attribute_tag_of(const struct stat& st, const std::optional<Record>& record) {
  AttributeTagInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.file_attributes = kFileAttributeReparsePoint;
    info.reparse_tag = kReparseTagSymlink;
    return info;
  }
  const bool folder = S_ISDIR(st.st_mode);
  info.file_attributes = folder ? kFileAttributeDirectory : kFileAttributeNormal;
  if ((st.st_mode & S_IWUSR) == 0) info.file_attributes |= kFileAttributeReadonly;
  if (!record) return info;
  const Record& r = *record;
  if (folder || r.kind != 'f') info.file_attributes &= ~kFileAttributeNormal;
  info.file_attributes &= ~kFileAttributeNormal;
  info.file_attributes |= kFileAttributeReparsePoint;
  std::uint32_t state = 0;
  if (r.kind == 'r') {
    state = 0x1000;  // a root's own folder is always in sync
    if (!r.populated) state |= 0x2000;
  } else {
    if (detail::effective_in_sync(r, st)) state |= 0x1000;
    if (folder) {
      if (!r.populated) state |= 0x2000;
    } else {
      const auto ranges = detail::current_ranges(r, st);
      if (!detail::covers(ranges, 0, st.st_size)) {
        state |= 0x2000;
        info.file_attributes |= kFileAttributeOffline | kFileAttributeRecallOnDataAccess;
        if (!ranges.empty()) state |= 0x4000;
      }
    }
  }
  if (r.pin == PinState::Pinned) info.file_attributes |= kFileAttributePinned;
  if (r.pin == PinState::Unpinned) info.file_attributes |= kFileAttributeUnpinned;
  info.reparse_tag = kReparseTagCloud | state;
  if (r.kind == 'r') info.reparse_tag |= 0x8000;  // the root variant
  return info;
}

}  // namespace

Result<AttributeTagInfo> get_attribute_tag_info(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISLNK(st->st_mode)) return attribute_tag_of(*st, std::nullopt);
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  return attribute_tag_of(*st, *rec);
}

Result<bool> remove_if_in_sync(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  detail::ItemGuard guard(path);
  struct stat st{};
  if (::lstat(detail::SysPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->kind != 'f' || !detail::effective_in_sync(**rec, st)) return false;
  // A program that holds it would take what it saves next along with it.
  if (detail::held_open_by_program(given_path)) return false;
  detail::step(driver::Step::RemoveChecked, path);
  if (::unlink(detail::SysPath(path).c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error(errno, path_rules::path_text(given_path)));
  }
  return true;
}

Result<ItemState> get_item_state(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  std::optional<Record> record;
  if (!S_ISLNK(st->st_mode)) {
    auto rec = detail::read_record(path);
    if (!rec) return std::unexpected(rec.error());
    record = std::move(*rec);
  }
  ItemState state;
  state.size = S_ISREG(st->st_mode) ? static_cast<std::int64_t>(st->st_size) : 0;
  // Held as the in-sync checks hold it, or a time past 2262 would never
  // match and the file would go up again and again.
  state.last_write_ns = timespec_ns(st->st_mtim);
  state.last_write_ms = detail::clamped_ms(st->st_mtim);
  state.change_ns = timespec_ns(st->st_ctim);
  state.tag = attribute_tag_of(*st, record);
  if (record) {
    state.in_sync_state = (record->kind == 'r' || detail::effective_in_sync(*record, *st)) ? InSyncState::InSync
                                                                                          : InSyncState::NotInSync;
    state.unwritten_since_in_sync = record->kind == 'r' || detail::unwritten_since_in_sync(*record, *st);
    state.file_identity = std::move(record->identity);
  }
  return state;
}

std::uint32_t placeholder_state_from_attribute_tag(std::uint32_t attributes, std::uint32_t tag) {
  if ((attributes & kFileAttributeReparsePoint) == 0 || (tag & kReparseTagCloudMask) != kReparseTagCloud)
    return kPlaceholderStateNoStates;
  std::uint32_t state = kPlaceholderStatePlaceholder;
  if (tag & 0x1000) state |= kPlaceholderStateInSync;
  if (tag & 0x2000) state |= kPlaceholderStatePartial;
  if (tag & 0x4000) state |= kPlaceholderStatePartiallyOnDisk;
  if (tag & 0x8000) state |= kPlaceholderStateSyncRoot;
  return state;
}

Result<PlaceholderBasicInfo> get_placeholder_info(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (!*rec) return std::unexpected(fail(kNotACloudFile, "The item is not a cloud file: " + path_rules::path_text(path)));
  PlaceholderBasicInfo info;
  info.pin_state = (*rec)->pin;
  info.in_sync_state = ((*rec)->kind == 'r' || detail::effective_in_sync(**rec, *st)) ? InSyncState::InSync
                                                                                     : InSyncState::NotInSync;
  info.file_id = static_cast<std::int64_t>(st->st_ino);
  for (const fs::path& root : detail::registered_root_paths()) {
    if (path_rules::components_below(path_rules::root_key(root), path_rules::path_text(given_path))) {
      struct stat rs{};
      if (::stat(root.c_str(), &rs) == 0) info.sync_root_file_id = static_cast<std::int64_t>(rs.st_ino);
      break;
    }
  }
  info.file_identity = std::move((*rec)->identity);
  return info;
}

Result<std::vector<FileRange>> ranges_on_disk(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  std::vector<FileRange> out;
  if (!*rec || (*rec)->kind != 'f') {
    if (!S_ISDIR(st->st_mode) && st->st_size > 0) out.push_back({0, st->st_size});
    return out;
  }
  for (const Range& r : detail::current_ranges(**rec, *st)) out.push_back({r.first, r.second - r.first});
  return out;
}

}  // namespace keltrove::platform::cloud_files
