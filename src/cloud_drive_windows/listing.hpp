#pragma once
// The drive server's listing records and the identity a placeholder keeps of
// the remote item it stands for.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltrove::cloud_drive {

// One remote item.
struct Entry {
  std::string name;
  // "dir" is a folder; every other value a file.
  std::string kind;
  std::optional<std::string> id;
  std::uint64_t size = 0;
  // Milliseconds since 1970.
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::string etag;

  bool is_dir() const { return kind == "dir"; }
  bool operator==(const Entry&) const = default;
};

// The answer to a PROPFIND: the item itself and the items directly inside it.
struct Listing {
  Entry self;
  std::vector<Entry> entries;
};

// Reads one listing: exactly one JSON object, white space around it allowed.
// The error is the reader's description with its position, for example
// "missing field `kind` at line 1 column 40".
std::expected<Listing, std::string> parse_listing(std::string_view body);

// Gives the next piece of a body, valid until the next call: empty at its
// end, none when reading failed (the caller keeps why).
using ListingPieces = std::function<std::optional<std::string_view>()>;
// Reads a listing piece by piece as it arrives, with the result and the error
// texts the whole body would give. A failed read ends it with
// kListingReadFailed.
std::expected<Listing, std::string> parse_listing_pieces(const ListingPieces& next);
inline constexpr char kListingReadFailed[] = "the listing could not be read";

// The separator of the identity's pieces (the unit separator, one byte).
inline constexpr char kIdentitySeparator = '\x1F';

// "d" US id for a folder (kind exactly "dir"), else "f" US id US etag; the id
// is empty when the entry has none.
std::string placeholder_identity(const Entry& entry);

}  // namespace keltrove::cloud_drive
