// The drive server's listing records: any answer body reads as a listing or
// is refused with a text that says where; every entry read gives a
// placeholder identity of its kind.
#include <string>

#include "cloud_drive_windows/listing.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  auto listing = cloud_drive::parse_listing(fuzz::as_text(data, size));
  if (!listing) {
    fuzz::check(!listing.error().empty(), "a refusal carries a text");
    return 0;
  }
  auto check_entry = [](const cloud_drive::Entry& entry) {
    const std::string identity = cloud_drive::placeholder_identity(entry);
    const std::string id = entry.id.value_or("");
    const std::string want = entry.is_dir() ? std::string("d") + cloud_drive::kIdentitySeparator + id
                                            : std::string("f") + cloud_drive::kIdentitySeparator + id +
                                                  cloud_drive::kIdentitySeparator + entry.etag;
    fuzz::check(identity == want, "the identity is kind, id and (for a file) etag");
  };
  check_entry(listing->self);
  for (const auto& entry : listing->entries) check_entry(entry);
  return 0;
}
