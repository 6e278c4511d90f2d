#include "cloud_drive_windows/hydration_plan.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.hpp"

namespace keltrove::cloud_drive {
namespace {

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

constexpr char kOtherRangeText[] = "the server sent a different range";

// Whole-piece buffers are kept for the next transfers, as many as usually run
// at once (a reader's request and the read-ahead behind it): a new one is
// memory the kernel faults in page by page as the body first fills it, a
// quarter of what a 16 MiB request brings.
constexpr std::size_t kKeptPieceBuffers = 2;

std::mutex g_kept_mu;
std::vector<std::unique_ptr<char[]>>& kept_buffers() {
  // Left to the process's end: hydration threads are never joined.
  static auto* kept = new std::vector<std::unique_ptr<char[]>>;
  return *kept;
}

// A buffer of `size` bytes with whatever they held, from the kept ones when
// it is a whole piece; one of those goes back to them when dropped.
class PieceBuffer {
 public:
  PieceBuffer() = default;
  explicit PieceBuffer(std::size_t size) : size_(size) {
    if (size_ == kTransferPiece) {
      std::lock_guard<std::mutex> lock(g_kept_mu);
      if (!kept_buffers().empty()) {
        bytes_ = std::move(kept_buffers().back());
        kept_buffers().pop_back();
        return;
      }
    }
    bytes_ = std::make_unique_for_overwrite<char[]>(size_);
  }
  PieceBuffer(PieceBuffer&& other) noexcept = default;
  PieceBuffer& operator=(PieceBuffer&& other) noexcept {
    give_back();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    return *this;
  }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer() { give_back(); }

  explicit operator bool() const { return bytes_ != nullptr; }
  char* get() const { return bytes_.get(); }

 private:
  void give_back() {
    if (!bytes_ || size_ != kTransferPiece) return;
    std::lock_guard<std::mutex> lock(g_kept_mu);
    if (kept_buffers().size() < kKeptPieceBuffers) kept_buffers().push_back(std::move(bytes_));
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace

FetchRange hydration_range(std::int64_t file_size, std::int64_t required_offset, std::int64_t required_length,
                           std::int64_t optional_offset, std::int64_t optional_length) {
  const std::uint64_t size = non_negative(file_size);
  const std::uint64_t offset = non_negative(required_offset);
  FetchRange range;
  range.start = offset / kHydrationBlock * kHydrationBlock;
  // Saturate instead of wrapping: the platform's values are not trusted to be small.
  auto sum = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  const std::uint64_t required_end = std::min(size, sum(offset, non_negative(required_length)));
  std::uint64_t wanted_end = required_end;
  if (optional_length > 0) {
    wanted_end = std::max(required_end,
                          std::min(size, sum(non_negative(optional_offset), static_cast<std::uint64_t>(optional_length))));
  }
  range.end = std::max(required_end, std::min(wanted_end, sum(range.start, kReadAheadLimit)));
  if (range.end < size && range.end % kHydrationBlock != 0) {
    range.end = std::min(size, range.end / kHydrationBlock * kHydrationBlock + kHydrationBlock);
  }
  return range;
}

std::string range_header(const FetchRange& range) {
  return "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1);
}

std::string_view trim_etag_quotes(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return etag;
}

std::optional<std::string> check_range_response(long status, std::string_view content_range,
                                                const FetchRange& range) {
  if (status == 200 && range.start == 0) return std::nullopt;
  if (status != 206) return "HTTP " + std::to_string(status);
  // "bytes first-last/total": only the first byte matters here; a shorter
  // body is caught when it ends early.
  std::string_view text = base::trim_view(content_range);
  constexpr std::string_view unit = "bytes ";
  if (text.size() < unit.size() || base::ascii_lower(text.substr(0, unit.size())) != unit) return kOtherRangeText;
  text.remove_prefix(unit.size());
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '-' || first != range.start) {
    return kOtherRangeText;
  }
  return std::nullopt;
}

bool is_silent_hydration_failure(std::string_view text) {
  return text == kCancelledText || text.find("0x8007018E") != std::string_view::npos;
}

CancelWindow cancel_window(std::int64_t offset, std::int64_t length) {
  CancelWindow window;
  window.from = non_negative(offset);
  const std::uint64_t span = non_negative(length);
  window.to = span > UINT64_MAX - window.from ? UINT64_MAX : window.from + span;
  return window;
}

bool overlaps(std::uint64_t start, std::uint64_t end, const CancelWindow& window) {
  return start < window.to && window.from < end;
}

std::optional<std::string> transfer_pieces(const FetchRange& range, const PieceLoop& loop) {
  // Filled by the body before each use, so never cleared first.
  PieceBuffer buffer;
  std::uint64_t position = range.start;
  while (position < range.end) {
    if (loop.stopped()) return kCancelledText;
    const std::size_t piece = static_cast<std::size_t>(std::min(range.end - position, loop.piece_size));
    if (!buffer) buffer = PieceBuffer(static_cast<std::size_t>(std::min(range.end - range.start, loop.piece_size)));
    std::size_t filled = 0;
    while (filled < piece) {
      auto got = loop.read(buffer.get() + filled, piece - filled);
      if (!got) return std::move(got.error());
      if (*got == 0) return kShortBodyText;
      filled += *got;
    }
    if (auto error = loop.transfer(position, std::span<const char>(buffer.get(), piece))) return error;
    position += piece;
    loop.progress(position);
  }
  return std::nullopt;
}

}  // namespace keltrove::cloud_drive
