// A placeholder's record in a user extended attribute: its text form, how
// it is read and stored, whether the item is in sync, and which of a file's
// data is on disk. Also the layer's errors from the system's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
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
using namespace detail::placeholders;

// ---------------------------------------------------------------- errors

std::string Error::text() const {
  // Formats the code as "0x" plus eight upper-case hex digits; the 16-byte buffer holds those ten
  // characters and the terminator. For example, code 0x80070002 with message "m" gives "m
  // (0x80070002)", and with no message just "0x80070002".
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (message.empty()) return hex;
  return message + " (" + hex + ")";
}

namespace {

// Maps errno values onto the small codes that os_error folds into an HResult. Several errno values
// share a code, as EACCES and EPERM do. Any errno not listed gives 0, which os_error turns into
// kFail.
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

// Nanoseconds in one 100 ns file-time unit. Used both to convert into file time and out of it.
constexpr std::int64_t kNsPer100 = 100;

// Succeeds only when std::from_chars takes every character without error. So "", "12x", " 12",
// "+5" and values past the int64 range all fail, while "-5" parses.
bool parse_i64(std::string_view s, std::int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The identity's copy in the record is percent-escaped so it stays one
// ";"-separated piece; longer ones are left to their own attribute, which
// keeps the record small.
constexpr std::size_t kInlineIdentityLimit = 256;

// Leaves printable ASCII other than space, ';' and '%' as it is and hands every other byte to
// percent_encode. The result therefore never contains the record's ';' separator.
std::string escape_identity(std::string_view identity) {
  return base::percent_encode(identity, [](unsigned char c) { return c > 0x20 && c < 0x7F && c != ';' && c != '%'; });
}

// Reverses escape_identity, accepting only upper-case hex digits after '%'. A lower-case digit, a
// non-hex character or a '%' with fewer than two characters after it makes the whole copy
// unreadable. For example "a%3Bb" gives "a;b".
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
    // Two characters must follow the '%'. For "%4" at the end, i + 2 equals the size, so the copy
    // is rejected.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = digit(text[i + 1]);
    const int lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%3B", hi is 3 and lo is 11, which pushes byte 59.
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits just consumed; the loop's ++i then moves past them.
    i += 2;
  }
  return out;
}

}  // namespace

namespace detail {

// Writes the keys in a fixed order, v, k, s, p, pin, ct, st and r, followed by the optional ex, sc
// and i. For a file 'f' in sync, not populated, pin 0, ct 5, stamp (10, 20, 30) and ranges [0,4)
// and [8,10), it gives "v=1;k=f;s=1;p=0;pin=0;ct=5;st=10,20,30;r=0-4,8-10".
std::string encode_record(const Record& r) {
  std::string out = "v=1;k=";
  out.push_back(r.kind);
  out += ";s=" + std::string(r.marked_in_sync ? "1" : "0");
  out += ";p=" + std::string(r.populated ? "1" : "0");
  out += ";pin=" + std::to_string(static_cast<unsigned>(r.pin));
  out += ";ct=" + std::to_string(r.creation_time);
  out += ";st=" + std::to_string(r.stamp.size) + "," + std::to_string(r.stamp.mtime_ns) + "," +
         std::to_string(r.stamp.ctime_limit_ns);
  // "r=" is always written, even with no ranges. decode_record reads an empty list as no data on
  // disk.
  out += ";r=";
  for (std::size_t i = 0; i < r.ranges.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(r.ranges[i].first) + "-" + std::to_string(r.ranges[i].second);
  }
  // Only write_record_before_change leaves expected set. write_record resets it, so a finished
  // change drops this key.
  if (r.expected) out += ";ex=" + std::to_string(r.expected->first) + "," + std::to_string(r.expected->second);
  if (r.synced_ctime_limit_ns > 0) out += ";sc=" + std::to_string(r.synced_ctime_limit_ns);
  // The identity copy goes last. drop_identity_copy_for_room depends on that order when it cuts
  // the text at the last ";i=".
  if (std::string escaped = escape_identity(r.identity); escaped.size() <= kInlineIdentityLimit) {
    out += ";i=" + escaped;
  }
  return out;
}

// Splits the text on ';' and each item on its first '='. Unknown keys are skipped, and a repeated
// key overwrites the earlier one, except "r", whose ranges accumulate. A trailing ';' is accepted,
// but an empty item such as the one in "a;;b" has no '=' and rejects the record. The result is
// valid only with v=1 and a k key.
std::optional<Record> decode_record(std::string_view text) {
  Record r;
  bool versioned = false;
  while (!text.empty()) {
    const std::size_t cut = text.find(';');
    const std::string_view item = text.substr(0, cut);
    // The last item has no ';' after it, so the remaining text becomes empty and the loop ends.
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    std::int64_t n = 0;
    if (key == "v") {
      // Only the exact value "1" counts; any other version makes the record unreadable at the end.
      versioned = value == "1";
    } else if (key == "k") {
      // The kind must be one of the single characters 'f', 'd' or 'r'.
      if (value.size() != 1 || std::string_view("fdr").find(value[0]) == std::string_view::npos) return std::nullopt;
      r.kind = value[0];
    } else if (key == "s") {
      r.marked_in_sync = value == "1";
    } else if (key == "p") {
      r.populated = value == "1";
    } else if (key == "pin") {
      // Range-checked to 0..4 before the cast, so no other value reaches PinState.
      if (!parse_i64(value, n) || n < 0 || n > 4) return std::nullopt;
      r.pin = static_cast<PinState>(n);
    } else if (key == "ct") {
      if (!parse_i64(value, r.creation_time)) return std::nullopt;
    } else if (key == "st") {
      // a is the first comma and b the last. One comma makes them equal, so the value is rejected.
      // With more than two commas the middle piece, such as "2,3", fails to parse. In practice
      // exactly "size,mtime,limit" is accepted, for example "10,20,30".
      const std::size_t a = value.find(',');
      const std::size_t b = value.rfind(',');
      if (a == std::string_view::npos || a == b) return std::nullopt;
      if (!parse_i64(value.substr(0, a), r.stamp.size) || !parse_i64(value.substr(a + 1, b - a - 1), r.stamp.mtime_ns) ||
          !parse_i64(value.substr(b + 1), r.stamp.ctime_limit_ns))
        return std::nullopt;
    } else if (key == "sc") {
      if (!parse_i64(value, r.synced_ctime_limit_ns)) return std::nullopt;
    } else if (key == "ex") {
      // The size before the comma must be non-negative; the mtime after it may take any sign.
      const std::size_t a = value.find(',');
      std::int64_t mtime = 0;
      if (a == std::string_view::npos || !parse_i64(value.substr(0, a), n) || n < 0 ||
          !parse_i64(value.substr(a + 1), mtime))
        return std::nullopt;
      r.expected.emplace(n, mtime);
    } else if (key == "r") {
      // Each piece must be "first-end" with 0 <= first <= end. A leading '-' leaves an empty first
      // field, which fails to parse. Pieces go through add_range, so "8-10,0-4" comes out sorted
      // as [0,4),[8,10), and empty pieces such as "5-5" are dropped.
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
      // Keeps identity_inline only for identities that identity_fits_record would also accept. For
      // example, a raw byte that escapes to three characters could push the copy past the limit. A
      // record read as carrying its copy then never belongs to an identity the write path keeps in
      // its own attribute.
      if (identity && escape_identity(*identity).size() > kInlineIdentityLimit) identity.reset();
      r.identity = identity.value_or("");
      r.identity_inline = identity.has_value();
    }
  }
  // A kind of 0 means no k key was seen.
  if (!versioned || r.kind == 0) return std::nullopt;
  return r;
}

}  // namespace detail

namespace {

// Starts with a 512-byte buffer. On ERANGE it asks for the current size and retries with one spare
// byte. If the attribute grows again in between, the next ERANGE repeats the step. present tells
// an absent attribute, returned as an empty string, from one that is present but empty.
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
    // ENODATA means there is no such attribute. present stays false, and this is not an error.
    if (errno == ENODATA) return std::string();
    // A file system without user attributes gets its own error rather than a plain OS error.
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
    return std::unexpected(os_error(errno, path_rules::path_text(path)));
  }
}

// Flags 0 create the attribute or replace it. lsetxattr acts on a symbolic link itself rather than
// on its target.
Status set_attr(const fs::path& path, const char* name, std::string_view value) {
  if (::lsetxattr(detail::SysPath(path).c_str(), name, value.data(), value.size(), 0) != 0) {
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
    return std::unexpected(os_error(errno, path_rules::path_text(path)));
  }
  return {};
}

}  // namespace

namespace detail::placeholders {

// Converts 100 ns units counted from the file-time epoch into a timespec. The division is floored,
// so tv_nsec always lies in [0, 1e9). For example, since_unix = -1 gives sec -1 and rem 9,999,999,
// so tv_nsec is 999,999,900.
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

// Uses lstat, so a symbolic link is described itself, not its target.
Result<struct stat> lstat_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(detail::SysPath(path).c_str(), &st) != 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  return st;
}

Error xattr_unsupported(const fs::path& path) {
  return fail(kUserXattrsUnsupported, "The folder " + path_rules::path_text(path) +
                                          " lies on a file system without user extended attributes "
                                          "(such as tmpfs); cloud files cannot be kept there");
}

// The record of an existing placeholder, or kNotACloudFile.
Result<Record> placeholder_record(const fs::path& path) {
  // read_record resolves the backing path itself. A missing record and a root's 'r' record are
  // both reported as kNotACloudFile.
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->kind == 'r')
    return std::unexpected(fail(kNotACloudFile, "The item is not a cloud file: " + path_rules::path_text(path)));
  return std::move(**rec);
}

// Stats the item now, so the stamp written describes the file as the caller's change left it.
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
  // For example, expected_size 100 and an actual size of 150 clears the in-sync mark and adds
  // [100,150) as on disk. If the file is smaller than expected, add_range gets an empty span and
  // adds nothing.
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (st->st_size != expected_size || timespec_ns(st->st_mtim) != expected_mtime_ns) {
    rec.marked_in_sync = false;
    detail::add_range(rec.ranges, expected_size, st->st_size);
  }
  return detail::write_record(path, std::move(rec), *st, write_identity);
}

}  // namespace detail::placeholders

// A mapped code becomes 0x80070000 | code; for example ENOENT maps to 2 and gives 0x80070002. An
// unmapped errno gives kFail. The message is "what: text", or just the system text when what is
// empty.
Error os_error(int errno_value, std::string_view what) {
  const std::uint32_t code = win32_code(errno_value);
  const HResult hr = code == 0 ? kFail : static_cast<HResult>(0x80070000u | code);
  std::string message = base::os_error_text(errno_value);
  if (!what.empty()) message = std::string(what) + ": " + message;
  return Error{hr, std::move(message)};
}

// Integer division truncates the time to whole 100 ns units before the epoch offset is added.
std::int64_t current_file_time() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / kNsPer100;
}

// ---------------------------------------------------------------- records

namespace detail {

// Uses the same "0x%08X" form as Error::text.
std::string hex32(std::uint32_t value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", value);
  return hex;
}

// Returns an empty optional when there is no record, and an error when the record attribute cannot
// be read or decoded. The identity attribute is read only when the record carries no copy. If that
// attribute is absent, get_attr returns an empty string, so the identity is empty.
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

namespace placeholders {

// After a failed write of a record: when it failed for want of room and the
// text carries the identity's copy, drops the copy (readers then take the
// identity from its own attribute) and says so.
bool drop_identity_copy_for_room(std::string& text) {
  // Must be called straight after the failed write, because errno is read first, before anything
  // else can change it. Cutting at the last ";i=" works because encode_record writes i last and
  // the escaped identity can hold no raw ';'.
  const int e = errno;
  const auto copy = text.rfind(";i=");
  if ((e != ENOSPC && e != E2BIG) || copy == std::string::npos) return false;
  text.resize(copy);
  return true;
}

// Whether the record's text carries the identity's copy; the identity's own
// attribute is then not needed and not written.
bool identity_fits_record(const std::string& identity) {
  // This is the same test encode_record applies before writing the copy, so both agree on when the
  // identity's own attribute is needed.
  return escape_identity(identity).size() <= kInlineIdentityLimit;
}

// The record as stored: stamped with the item's size and times now.
std::string stamped_record(Record& record, const struct stat& st) {
  // A folder's stamp size is 0. The change-time limit is max(ctime, now) plus the slack, because
  // storing the record moves ctime to about now. For example, ctime 1000 and now 1500 give 1500 +
  // kCtimeSlackNs. synced_ctime_limit_ns is refreshed only while marked in sync and otherwise kept
  // from the record.
  record.stamp.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  record.stamp.mtime_ns = timespec_ns(st.st_mtim);
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  record.stamp.ctime_limit_ns = std::max(timespec_ns(st.st_ctim), timespec_ns(now)) + kCtimeSlackNs;
  if (record.marked_in_sync) record.synced_ctime_limit_ns = record.stamp.ctime_limit_ns;
  return encode_record(record);
}

}  // namespace placeholders

namespace {

// Writes the separate identity attribute only when the record cannot carry the identity and it is
// non-empty. Otherwise it removes any old attribute, and an attribute that is already absent is
// fine.
Status store_identity_attr(const fs::path& path, const std::string& identity, bool needed) {
  if (needed && !identity.empty()) return set_attr(path, kIdentityAttr, identity);
  if (::lremovexattr(detail::SysPath(path).c_str(), kIdentityAttr) != 0 && errno != ENODATA) {
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
    return std::unexpected(os_error(errno, path_rules::path_text(path)));
  }
  return {};
}

// Stores the identity attribute before the record. A record stored without its copy therefore
// never comes before the attribute it refers readers to.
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
    // If lsetxattr fails, set_attr writes again, either with the shortened text or with the same
    // text, and maps any second failure to this layer's error.
    if (::lsetxattr(detail::SysPath(path).c_str(), kRecordAttr, text.data(), text.size(), 0) != 0) {
      // Without its copy the record leaves the identity to its own attribute.
      if (drop_identity_copy_for_room(text))
        if (auto r = store_identity_attr(path, record.identity, true); !r) return r;
      if (auto r = set_attr(path, kRecordAttr, text); !r) return r;
    }
    // Only a file marked in sync needs its stamp checked. At most four stores are made: the first
    // and up to three re-stamps.
    if (!record.marked_in_sync || S_ISDIR(st.st_mode) || attempt == 4) return {};
    struct stat now{};
    // Stops when lstat fails or ctime is still within the limit. It also stops when size or mtime
    // differ from the stamp: a program wrote meanwhile, and stamping again would mark its write as
    // in sync.
    if (::lstat(detail::SysPath(path).c_str(), &now) != 0 || timespec_ns(now.st_ctim) <= record.stamp.ctime_limit_ns ||
        now.st_size != record.stamp.size || timespec_ns(now.st_mtim) != record.stamp.mtime_ns)
      return {};
    // Stamps again from the fresh stat, which gives a new slack counted from now.
    text = stamped_record(record, now);
  }
}

}  // namespace

// Clears expected, so the record stored no longer excuses an unfinished change.
Status write_record(const fs::path& path, Record record, const struct stat& st, bool write_identity) {
  record.expected.reset();
  return store_record(path, std::move(record), st, write_identity);
}

// Stores the state the change is to leave, with the identity untouched. effective_in_sync then
// accepts a file that a killed client left at that size.
Status write_record_before_change(const fs::path& path, Record record, const struct stat& st,
                                  std::int64_t expected_size, std::int64_t expected_mtime_ns) {
  record.expected.emplace(expected_size, expected_mtime_ns);
  return store_record(path, std::move(record), st, false);
}

// Removes the identity attribute first, then the record. An attribute that is already absent is
// not an error, and the first other failure ends the call.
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

// Returns true for a marked folder whatever its times. For example, a file stamped at size 100
// with expected (200, m) reads as in sync at size 200 and mtime m. It also does at size 200 with
// another mtime, as long as its ctime is within the stamp's limit.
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

// Also true for an unmarked record while the ctime has not passed the limit stored when the item
// was last marked in sync. Zero means no such limit.
bool unwritten_since_in_sync(const Record& r, const struct stat& st) {
  if (effective_in_sync(r, st)) return true;
  return r.synced_ctime_limit_ns > 0 && timespec_ns(st.st_ctim) <= r.synced_ctime_limit_ns;
}

// Any failure, any item other than a regular file, and any record that is not 'f' all read as not
// in sync.
bool file_in_sync(const fs::path& path) {
  struct stat st{};
  if (::lstat(detail::SysPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto rec = read_record(path);
  return rec && *rec && (*rec)->kind == 'f' && effective_in_sync(**rec, st);
}

// A rename moves ctime past the stamp's limit, so a marked file whose size and mtime still match
// its stamp is stamped again under the item's guard. A failed write is ignored.
void keep_in_sync_after_rename(const fs::path& path) {
  ItemGuard guard(path);
  struct stat st{};
  if (::lstat(detail::SysPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto rec = read_record(path);
  if (!rec || !*rec || (*rec)->kind != 'f' || !(*rec)->marked_in_sync) return;
  if ((*rec)->stamp.size != st.st_size || (*rec)->stamp.mtime_ns != timespec_ns(st.st_mtim)) return;
  (void)write_record(path, std::move(**rec), st, false);
}

// Example: ranges [0,10) with stamp size 10 and a file now 25 gives [0,25). With expected (20, …),
// kept is 20, so only [20,25) is added and the unfinished change's zeros [10,20) stay missing.
// Data past the current size is then cut, so a file shrunk to 5 gives [0,5).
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

// An empty span is always covered.
bool covers(const std::vector<Range>& ranges, std::int64_t first, std::int64_t end) {
  return missing(ranges, first, end).empty();
}

// Reads the record through the descriptor rather than a path, with the same buffer growth as
// get_attr. Non-regular files, files with no record and records other than 'f' count as wholly on
// disk. A failed read or an unreadable record gives none.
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

// Merges every range that overlaps or touches [first, end), because the test is strict, then
// sorts. For example, [0,4),[8,10) plus [4,8) gives [0,10). An empty span changes nothing.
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

// Cuts [first, end) out of each range, splitting a range that spans it. For example, [0,10) minus
// [3,5) gives [0,3),[5,10). Order is kept.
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

// Expects sorted, disjoint ranges and walks them with pos as the first byte not yet accounted for.
// For example, ranges [0,4),[8,10) over [0,12) give [4,8),[10,12).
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

// Probes the record attribute's size. Success or ENODATA both show that the file system supports
// user attributes.
Status check_user_xattrs(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  if (::lgetxattr(detail::SysPath(path).c_str(), kRecordAttr, nullptr, 0) >= 0 || errno == ENODATA) return {};
  if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(path));
  return std::unexpected(os_error(errno, path_rules::path_text(path)));
}

// A missing item or one that is not a regular file returns success without change. Ranges are
// folded in before the rewrite, because write_record stamps the current size: appended data would
// otherwise fall outside both the ranges and the stamp.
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

}  // namespace detail

}  // namespace keltrove::platform::cloud_files
