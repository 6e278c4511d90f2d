// The identity a placeholder carries, which comes back from the file system
// with every data request: any bytes parse or are refused; a parsed file
// identity, written out again with any id, gives back the same etag.
#include <string>
#include <variant>

#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  using cloud_drive::kIdentitySeparator;
  const std::string_view bytes = fuzz::as_text(data, size);
  auto identity = cloud_drive::parse_placeholder_identity(bytes);
  if (!identity) return 0;
  fuzz::check(bytes.size() >= 1 && (bytes.size() == 1 || bytes[1] == kIdentitySeparator),
              "the kind is one byte before the first separator");
  if (std::holds_alternative<cloud_drive::PlaceholderIdentity::Folder>(identity->value)) {
    fuzz::check(bytes[0] == 'd', "a folder identity starts with d");
    return 0;
  }
  fuzz::check(bytes[0] == 'f' && bytes.size() >= 2, "a file identity starts with f and has an id piece");
  const std::string etag = std::get<cloud_drive::PlaceholderIdentity::File>(identity->value).etag;
  fuzz::check(etag.find(kIdentitySeparator) == std::string::npos, "the etag is one piece");
  const std::string rebuilt = std::string("f") + kIdentitySeparator + "id" + kIdentitySeparator + etag;
  auto again = cloud_drive::parse_placeholder_identity(rebuilt);
  fuzz::check(again && std::holds_alternative<cloud_drive::PlaceholderIdentity::File>(again->value) &&
                  std::get<cloud_drive::PlaceholderIdentity::File>(again->value).etag == etag,
              "a file identity built from the etag gives the etag back");
  return 0;
}
