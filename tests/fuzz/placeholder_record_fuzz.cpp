// The placeholder record attribute, which any program that may write the file
// can set: any bytes decode or are refused, and what decodes encodes to a
// text that decodes to the same record (and encodes to itself again).
#include <string>

#include "fuzz_support.hpp"
#include "platform/cloud_files/record_codec.hpp"

namespace {

using keltrove::platform::cloud_files::detail::Record;

bool same(const Record& a, const Record& b) {
  return a.kind == b.kind && a.marked_in_sync == b.marked_in_sync && a.populated == b.populated && a.pin == b.pin &&
         a.creation_time == b.creation_time && a.ranges == b.ranges && a.stamp.size == b.stamp.size &&
         a.stamp.mtime_ns == b.stamp.mtime_ns && a.stamp.ctime_limit_ns == b.stamp.ctime_limit_ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  namespace detail = platform::cloud_files::detail;
  auto record = detail::decode_record(fuzz::as_text(data, size));
  if (!record) return 0;
  fuzz::check(record->kind == 'f' || record->kind == 'd' || record->kind == 'r', "a decoded record has a known kind");
  for (std::size_t i = 0; i < record->ranges.size(); ++i) {
    const auto& [first, end] = record->ranges[i];
    fuzz::check(0 <= first && first < end, "a range on disk is not empty and not negative");
    if (i > 0) fuzz::check(record->ranges[i - 1].second < first, "ranges are sorted and merged");
  }
  const std::string text = detail::encode_record(*record);
  auto again = detail::decode_record(text);
  fuzz::check(again.has_value(), "an encoded record decodes");
  fuzz::check(same(*record, *again), "an encoded record decodes to itself");
  fuzz::check(detail::encode_record(*again) == text, "encoding is stable");
  return 0;
}
