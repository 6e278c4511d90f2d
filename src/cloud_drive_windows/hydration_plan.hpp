#pragma once
// The arithmetic and the rules of one hydration, kept apart from the network
// and the platform so each can be checked on its own: which bytes to fetch,
// whether the server's answer can be used, and how the body is handed over in
// pieces.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Hands a body that arrives in arbitrary chunks to the platform in pieces of
// at most `piece_size` bytes, with one buffer of that size. Before each piece
// it asks whether to go on; after each one it reports progress.
class PieceWriter {
 public:
  // Transfers one piece at an offset; an error text fails the hydration.
  using Transfer = std::function<std::optional<std::string>(std::uint64_t offset, std::span<const char> bytes)>;
  using Progress = std::function<void(std::uint64_t completed)>;
  using Stopped = std::function<bool()>;

  PieceWriter(FetchRange range, Stopped stopped, Transfer transfer, Progress progress,
              std::uint64_t piece_size = kTransferPiece);

  enum class Fed { More, Done, Failed };
  // Takes the next bytes of the body. After Done the rest of the body is not
  // needed; after Failed `failure()` says why.
  Fed feed(std::span<const char> bytes);
  // Asks the stop question between chunks (while the body stalls); false
  // fails with "cancelled".
  bool still_wanted();
  // The body has ended: the range must be complete by now.
  std::optional<std::string> finish();

  bool done() const { return position_ >= range_.end; }
  const std::string& failure() const { return failure_; }
  std::uint64_t position() const { return position_; }

 private:
  Fed fail(std::string text);

  FetchRange range_;
  Stopped stopped_;
  Transfer transfer_;
  Progress progress_;
  std::uint64_t piece_size_;
  std::uint64_t position_;
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
  std::string failure_;
};

}  // namespace keltrove::cloud_drive
