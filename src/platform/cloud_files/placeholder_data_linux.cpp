// A file placeholder's data on disk: missing data written into its holes,
// data dropped as holes again, a file cut to nothing, a file in sync removed.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;
using detail::Range;
using detail::Record;
using namespace detail::placeholders;

namespace {

// Keeps a file's times across the layer's own writes: hydration and
// dehydration must not look like a change by the user.
Status restore_times(int fd, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(fd, times) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::string range_detail(std::int64_t offset, std::int64_t length) {
  return "offset=" + std::to_string(offset) + " length=" + std::to_string(length);
}

}  // namespace

namespace detail::placeholders {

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

}  // namespace detail::placeholders

namespace detail {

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

Status dehydrate_all(const fs::path& path) { return dehydrate_placeholder(path, 0, -1, kDehydrateFlagNone); }

}  // namespace detail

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

}  // namespace keltrove::platform::cloud_files
