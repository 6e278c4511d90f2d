// The drive's checks of what the drive server says: a ranged answer is used
// only when its Content-Range starts where the range does, and the size and
// time fields of an etag read back as the decimal texts they were written
// as. Any header and any etag are read or refused without a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <string>

#include "base/text.hpp"
#include "cloud_drive_windows/hydration_plan.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace keltrove;
using cloud_drive::FetchRange;

// The first byte a "bytes first-last/total" header names, read on its own.
std::optional<std::uint64_t> first_byte(std::string_view header) {
  header = base::trim_view(header);
  if (header.size() < 6 || base::ascii_lower(header.substr(0, 6)) != "bytes ") return std::nullopt;
  header.remove_prefix(6);
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), first);
  if (ec != std::errc() || end == header.data() + header.size() || *end != '-') return std::nullopt;
  return first;
}

void check_range(FuzzedDataProvider& in) {
  static constexpr long kStatuses[] = {200, 206, 204, 416, 500, 301};
  const long status = in.ConsumeBool() ? in.PickValueInArray(kStatuses) : in.ConsumeIntegral<long>();
  FetchRange range;
  range.start = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint64_t>();
  range.end = in.ConsumeIntegral<std::uint64_t>();
  const std::string header = in.ConsumeRemainingBytesAsString();

  const auto refused = cloud_drive::check_range_response(status, header, range);
  if (!refused) {
    fuzz::check((status == 200 && range.start == 0) || (status == 206 && first_byte(header) == range.start),
                "an answer is used only whole from the start or from where the range starts");
  } else {
    fuzz::check(!refused->empty(), "a refusal carries a text");
    fuzz::check(!(status == 200 && range.start == 0), "a whole answer from the start is used");
  }

  // A header written for the range is used; one naming another first byte is not.
  const std::string written = "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/*";
  fuzz::check(!cloud_drive::check_range_response(206, written, range), "a header for the range is used");
  const std::string other = "bytes " + std::to_string(range.start + 1) + "-" + std::to_string(range.end) + "/*";
  if (range.start + 1 != 0) {
    fuzz::check(cloud_drive::check_range_response(206, other, range).has_value(),
                "a header for another first byte is refused");
  }
}

void check_etag(FuzzedDataProvider& in) {
  const std::uint64_t size = in.ConsumeIntegral<std::uint64_t>();
  const std::int64_t time = in.ConsumeIntegral<std::int64_t>();
  const std::string rest = in.ConsumeRandomLengthString(64);
  const std::string etag = in.ConsumeRemainingBytesAsString();

  // Any etag: a field read is the decimal text it stands as.
  if (const auto read = cloud_drive::etag_size_field(etag)) {
    std::string_view field = std::string_view(etag).substr(0, etag.find('-'));
    if (field.starts_with('+')) field.remove_prefix(1);
    fuzz::check(base::trim_view(field) == field && !field.empty(), "a size field is digits only");
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    fuzz::check(ec == std::errc() && end == field.data() + field.size() && value == *read,
                "the size read is the field's number");
  }
  // Any etag: a time read is the field's decimal text, its sign included.
  if (const auto read = cloud_drive::etag_time_field(etag)) {
    const std::string_view after = std::string_view(etag).substr(etag.find('-') + 1);
    std::string_view field = after.substr(0, after.find('-', after.starts_with('-') ? 1 : 0));
    if (field.starts_with('+')) field.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    fuzz::check(ec == std::errc() && end == field.data() + field.size() && value == *read,
                "the time read is the field's number, its sign included");
  }
  if (cloud_drive::etag_matches_local_file(etag, size, time)) {
    fuzz::check(cloud_drive::etag_size_field(etag) == size, "a matching etag carries the file's size");
  }

  // An etag as the drive server writes it reads back.
  const std::string written = std::to_string(size) + "-" + std::to_string(time) + "-" + rest;
  fuzz::check(cloud_drive::etag_size_field(written) == size, "the size field reads back");
  fuzz::check(cloud_drive::etag_time_field(written) == time, "the time field reads back");
  fuzz::check(cloud_drive::etag_matches_local_file(written, size, time), "the etag matches its own file");
  if (size != UINT64_MAX) {
    fuzz::check(!cloud_drive::etag_matches_local_file(written, size + 1, time), "another size does not match");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    check_range(in);
  } else {
    check_etag(in);
  }
  return 0;
}
