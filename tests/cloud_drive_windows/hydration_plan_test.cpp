#include "cloud_drive_windows/hydration_plan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

namespace keltrove::cloud_drive {
namespace {

constexpr std::int64_t MiB = 1 << 20;

struct RangeCase {
  std::int64_t size, required_offset, required_length, optional_offset, optional_length;
  std::uint64_t start, end;
};

TEST(HydrationRange, WidensToBlocksAndBoundsTheReadAhead) {
  const RangeCase cases[] = {
      // A small read inside a large file: one aligned block.
      {1'000'000, 5000, 100, 0, 0, 4096, 8192},
      // A large optional range is cut 16 MiB from the start.
      {200 * MiB, 0, 4096, 4096, 100 * MiB, 0, 16 * MiB},
      // The required range itself is never cut.
      {50 * MiB, 0, 40 * MiB, 0, 0, 0, 40 * MiB},
      // The last block ends at the end of the file.
      {10'000, 8192, 1808, 0, 0, 8192, 10'000},
      // An unaligned end is widened to the next block.
      {100'000, 0, 5000, 0, 0, 0, 8192},
      // An optional range inside the required one changes nothing.
      {100'000, 0, 8192, 100, 50, 0, 8192},
      // Read-ahead from an unaligned start counts from the aligned start.
      {100 * MiB, 4097, 1, 4097, 50 * MiB, 4096, 4096 + 16 * MiB},
      // Negative values count as 0.
      {10'000, -5, 100, -1, 0, 0, 4096},
  };
  for (const auto& c : cases) {
    const auto range = hydration_range(c.size, c.required_offset, c.required_length, c.optional_offset,
                                       c.optional_length);
    EXPECT_EQ(range.start, c.start) << c.size << " " << c.required_offset << " " << c.required_length;
    EXPECT_EQ(range.end, c.end) << c.size << " " << c.required_offset << " " << c.required_length;
  }
}

TEST(HydrationRange, NothingToFetchIsEmpty) {
  EXPECT_TRUE(hydration_range(10'000, 20'000, 100, 0, 0).empty());  // beyond the end
  EXPECT_TRUE(hydration_range(0, 0, 4096, 0, 0).empty());            // empty file
  EXPECT_TRUE(hydration_range(-1, 0, 4096, 0, 0).empty());           // negative size
  EXPECT_TRUE(hydration_range(10'000, 0, 0, 0, 0).empty());          // nothing required
  // Sums that would pass 2^64 saturate instead of wrapping to a small end.
  EXPECT_EQ(hydration_range(INT64_MAX, INT64_MAX - 1, INT64_MAX, 0, 0).end, static_cast<std::uint64_t>(INT64_MAX));
}

TEST(HydrationRange, RangeHeaderIsInclusive) {
  EXPECT_EQ(range_header({4096, 8192}), "bytes=4096-8191");
  EXPECT_EQ(range_header({8192, 10'000}), "bytes=8192-9999");
}

TEST(HydrationResponse, StatusAndContentRange) {
  struct Case {
    long status;
    const char* content_range;
    std::uint64_t start;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {206, "bytes 4096-8191/10000", 4096, std::nullopt},
      {206, "BYTES 4096-8191/10000", 4096, std::nullopt},
      {206, " bytes 0-4095/*", 0, std::nullopt},
      {200, "", 0, std::nullopt},  // the whole file, for a range from 0
      {200, "", 4096, "HTTP 200"},
      {204, "", 0, "HTTP 204"},
      {304, "", 4096, "HTTP 304"},
      // A 206 for other bytes than asked would land at the wrong offset.
      {206, "", 4096, "the server sent a different range"},
      {206, "bytes 0-8191/10000", 4096, "the server sent a different range"},
      {206, "bytes 4096", 4096, "the server sent a different range"},
      {206, "items 4096-8191/10000", 4096, "the server sent a different range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_range_response(c.status, c.content_range, {c.start, c.start + 4096}), c.failure)
        << c.status << " " << c.content_range;
  }
}

TEST(HydrationResponse, EtagQuotes) {
  EXPECT_EQ(trim_etag_quotes("\"abc\""), "abc");
  EXPECT_EQ(trim_etag_quotes("abc"), "abc");
  EXPECT_EQ(trim_etag_quotes("W/\"abc\""), "W/\"abc");
  EXPECT_EQ(trim_etag_quotes("\"\"\"a\"\""), "a");
  EXPECT_EQ(trim_etag_quotes("\"\""), "");
}

TEST(HydrationFailure, OnlyAGoneReaderIsSilent) {
  EXPECT_TRUE(is_silent_hydration_failure("cancelled"));
  EXPECT_TRUE(is_silent_hydration_failure("The cloud operation was canceled. (0x8007018E)"));
  EXPECT_FALSE(is_silent_hydration_failure("Cancelled"));
  EXPECT_FALSE(is_silent_hydration_failure("cancelled."));
  EXPECT_FALSE(is_silent_hydration_failure("HTTP 404"));
  EXPECT_FALSE(is_silent_hydration_failure(kShortBodyText));
}

TEST(CancelWindow, OverlapTable) {
  const auto window = cancel_window(8192, 4096);
  EXPECT_TRUE(overlaps(0, 16384, window));
  EXPECT_TRUE(overlaps(12000, 20000, window));
  EXPECT_FALSE(overlaps(0, 8192, window));
  EXPECT_FALSE(overlaps(12288, 16384, window));
  // Negative values count as 0.
  EXPECT_EQ(cancel_window(-4, -4).from, 0u);
  EXPECT_EQ(cancel_window(-4, -4).to, 0u);
  // With length 0 only ranges strictly around the offset are hit.
  const auto point = cancel_window(8192, 0);
  EXPECT_TRUE(overlaps(4096, 12288, point));
  EXPECT_FALSE(overlaps(8192, 12288, point));
  EXPECT_FALSE(overlaps(0, 8192, point));
}

// A body of `size` bytes whose byte i is (i * 7) mod 251, so offsets show.
std::string body_bytes(std::uint64_t start, std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(((start + i) * 7) % 251);
  return out;
}

// A body served in reads of at most `chunk` bytes, and what reached the platform.
struct Recorder {
  std::string body;
  std::size_t chunk = 65536;
  std::size_t served = 0;
  std::optional<std::string> read_error;
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
  std::vector<std::uint64_t> progress;
  std::string received;
  std::atomic<bool> stop{false};
  std::optional<std::string> transfer_error;
  std::function<void()> after_piece;

  std::optional<std::string> run(FetchRange range, std::uint64_t piece = kTransferPiece) {
    PieceLoop loop;
    loop.read = [this](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
      if (read_error && served * 2 >= body.size()) return std::unexpected(*read_error);
      const std::size_t n = std::min({size, chunk, body.size() - served});
      std::copy_n(body.data() + served, n, buffer);
      served += n;
      return n;
    };
    loop.stopped = [this] { return stop.load(); };
    loop.transfer = [this](std::uint64_t offset, std::span<const char> bytes) -> std::optional<std::string> {
      if (transfer_error) return transfer_error;
      pieces.emplace_back(offset, bytes.size());
      received.append(bytes.data(), bytes.size());
      if (after_piece) after_piece();
      return std::nullopt;
    };
    loop.progress = [this](std::uint64_t completed) { progress.push_back(completed); };
    loop.piece_size = piece;
    return transfer_pieces(range, loop);
  }
};

using Pieces = std::vector<std::pair<std::uint64_t, std::size_t>>;

TEST(PieceLoop, HandsOverWholePiecesWhateverTheReads) {
  Recorder r;
  r.body = body_bytes(0, 16 * MiB);
  r.chunk = MiB + 3;
  EXPECT_EQ(r.run({0, 16 * MiB}), std::nullopt);
  EXPECT_EQ(r.pieces, (Pieces{{0, 4 * MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 4 * MiB}, {12 * MiB, 4 * MiB}}));
  EXPECT_EQ(r.progress, (std::vector<std::uint64_t>{4 * MiB, 8 * MiB, 12 * MiB, 16 * MiB}));
  EXPECT_TRUE(r.received == r.body);
}

TEST(PieceLoop, LastPieceIsShortAndTheRestOfTheBodyIsNotRead) {
  Recorder r;
  // A 200 answer carries more than the range.
  r.body = body_bytes(8192, 5000);
  EXPECT_EQ(r.run({8192, 10'000}), std::nullopt);
  EXPECT_EQ(r.pieces, (Pieces{{8192, 1808}}));
  EXPECT_EQ(r.served, 1808u);
}

TEST(PieceLoop, ShortBodyAndReadErrorFail) {
  Recorder r;
  r.body = body_bytes(0, 5 * MiB);
  EXPECT_EQ(r.run({0, 10 * MiB}), std::string(kShortBodyText));
  // The first full piece went over; the half piece did not.
  EXPECT_EQ(r.pieces, (Pieces{{0, 4 * MiB}}));

  Recorder broken;
  broken.body = body_bytes(0, 64 * 1024);
  broken.read_error = "Connection reset by peer";
  EXPECT_EQ(broken.run({0, 64 * 1024}, 4096), "Connection reset by peer");
  EXPECT_FALSE(broken.pieces.empty());
}

TEST(PieceLoop, StopDuringTheSecondPieceEndsBeforeTheThird) {
  Recorder r;
  r.body = body_bytes(0, 16 * MiB);
  r.after_piece = [&r] {
    if (r.pieces.size() == 2) r.stop = true;
  };
  EXPECT_EQ(r.run({0, 16 * MiB}), std::string(kCancelledText));
  EXPECT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.served, 8 * MiB);
}

TEST(PieceLoop, StopBeforeTheFirstPiece) {
  Recorder r;
  r.body = body_bytes(0, 4096);
  r.stop = true;
  EXPECT_EQ(r.run({0, 4096}), std::string(kCancelledText));
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(r.served, 0u);
}

TEST(PieceLoop, RefusedPieceFailsWithThePlatformText) {
  Recorder r;
  r.body = body_bytes(0, 8192);
  r.transfer_error = "The cloud operation was canceled. (0x8007018E)";
  EXPECT_EQ(r.run({0, 8192}, 4096), r.transfer_error);
  EXPECT_TRUE(r.progress.empty());
}

}  // namespace
}  // namespace keltrove::cloud_drive
