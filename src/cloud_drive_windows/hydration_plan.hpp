#pragma once
// The arithmetic and the rules of one hydration, kept apart from the network
// and the platform so each can be checked on its own: which bytes to fetch,
// whether the server's answer can be used, and how the body is handed over in
// pieces.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keltrove::cloud_drive {

inline constexpr std::uint64_t kHydrationBlock = 4096;
// How far one request may read ahead of what the reader needs, from the aligned start.
inline constexpr std::uint64_t kReadAheadLimit = 16ull << 20;
inline constexpr std::uint64_t kTransferPiece = 4ull << 20;

inline constexpr char kCancelledText[] = "cancelled";
inline constexpr char kShortBodyText[] = "the server sent less data than expected";
inline constexpr char kEtagChangedText[] = "the file changed on the server, refreshing";
inline constexpr char kEmptyRangeText[] = "empty range";
inline constexpr char kOutsideFolderText[] = "outside of the drive folder";
inline constexpr char kNoIdentityText[] = "placeholder without identity";
inline constexpr char kDownloadFailedPrefix[] = "warning: download into the Keltrove folder failed: ";

// [start, end) of the file, widened to whole blocks and a bounded read-ahead.
struct FetchRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool empty() const { return end <= start; }
};

// The platform's four values as it sends them (signed; negatives count as 0).
FetchRange hydration_range(std::int64_t file_size, std::int64_t required_offset, std::int64_t required_length,
                           std::int64_t optional_offset, std::int64_t optional_length);

// "Range" header value for the range: "bytes=first-last", inclusive.
std::string range_header(const FetchRange& range);

// The ETag without any leading or trailing double quotes.
std::string_view trim_etag_quotes(std::string_view etag);

// None when a response with `status` and `content_range` (empty when absent)
// may be used for `range`; otherwise the failure text. A 206 must say that it
// starts where asked, or its bytes would land at the wrong offset.
std::optional<std::string> check_range_response(long status, std::string_view content_range,
                                                const FetchRange& range);

// Failures that mean the reader went away: neither reported nor answered.
bool is_silent_hydration_failure(std::string_view text);

// Whether [start, end) overlaps the window a cancellation names.
struct CancelWindow {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};
CancelWindow cancel_window(std::int64_t offset, std::int64_t length);
bool overlaps(std::uint64_t start, std::uint64_t end, const CancelWindow& window);

// Hands the body of an accepted answer to the platform in pieces of at most
// `piece_size` bytes, through one buffer of that size. Before each piece it
// asks whether the transfer is still wanted; after each one it reports the
// bytes done so far. Bytes past the range are not read.
struct PieceLoop {
  // Up to `size` bytes of the body into `buffer`; 0 at its end.
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)> read;
  // True once a cancellation or the drive's stop asks the transfer to end.
  std::function<bool()> stopped;
  // Transfers one piece at its offset; an error text fails the hydration.
  std::function<std::optional<std::string>(std::uint64_t offset, std::span<const char> bytes)> transfer;
  std::function<void(std::uint64_t completed)> progress;
  std::uint64_t piece_size = kTransferPiece;
};

// None when the whole range went over; otherwise the failure text.
std::optional<std::string> transfer_pieces(const FetchRange& range, const PieceLoop& loop);

}  // namespace keltrove::cloud_drive
