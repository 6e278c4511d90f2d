/*
 * Tests the text helpers: Unicode-aware trimming, UTF-8 checking, lossy repair, lead-byte lengths,
 * scalar decoding and encoding, and splitting. It also tests the strict JSON reader with its
 * duplicate report, BOM refusal and depth bound. The remaining tests cover pretty printing, the
 * wording for unexpected values, Guarded's failed state and os_error_text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace keltrove::base {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},             // no-break space, ideographic space
      {"\xE2\x80\x83" "x" "\xE2\x80\xA8", "x"},   // em space, line separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},   // zero-width space is not white space
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},   // nor is the byte-order mark
      {"\xFF x", "\xFF x"},                        // invalid bytes at an end stay
      {"", ""},
      {" \x0B\x0C\r", ""},
  };
  // Only the ends are trimmed, so the space inside "a b" stays.
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank("\xC2\x85 "));
}

TEST(Text, Utf8ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x94\x91"));
  // Invalid sequences of several kinds, from a lone byte to four bytes, must all be refused.
  for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  // One U+FFFD per maximal subpart: a cut-off sequence is one, a byte that
  // can start nothing is one each.
  const std::pair<std::string_view, std::string_view> repairs[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xF0\x9F\x94", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC\xEF\xBF\xBD", "\xE2\x82\xAC\xEF\xBF\xBD"},
  };
  // The last case shows that text which is already valid comes back byte for byte.
  for (const auto& [in, out] : repairs) EXPECT_EQ(utf8_lossy(in), out);
}

// Lengths by the lead byte alone, as the name sanitisers count characters,
// and scalar values through decoding and encoding.
TEST(Text, Utf8LeadLengthAndScalarRoundTrip) {
  struct Case {
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {"a", 1}, {"\xC3\xBC", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x94\x91", 4},
      {"\xBC" "a", 1},          // a stray continuation byte
      {"\xE2\x82", 1},         // cut off by the end
      {"\xE2" "ab", 3},         // continuation bytes are not checked
      {"\xFF" "abc", 1},
  };
  // Only the lead byte decides the length. A sequence cut off by the end counts 1, not the bytes
  // that remain. A lead followed by plain ASCII still counts its full length.
  for (const auto& c : cases) EXPECT_EQ(utf8_lead_length(c.text, 0), c.length) << c.text;

  for (char32_t cp : {U'a', U'\u00FC', U'\u20AC', U'\U0001F511', U'\U0010FFFF'}) {
    std::string encoded;
    append_utf8(encoded, cp);
    char32_t decoded = 0;
    // utf8_scalar_at returns the number of bytes consumed, so a round trip must consume the whole
    // encoding. The highest scalar value is included.
    EXPECT_EQ(utf8_scalar_at(encoded, 0, decoded), encoded.size());
    EXPECT_EQ(decoded, cp);
  }
  char32_t ignored = 0;
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2" "ab", "\xF4\x90\x80\x80"}) {
    // A return of 0 means nothing was decoded. Unlike utf8_lead_length, decoding checks the
    // continuation bytes, so "\xE2ab" is refused here.
    EXPECT_EQ(utf8_scalar_at(bad, 0, ignored), 0u) << bad;
  }
}

TEST(Text, SplitNonEmptyDropsEmptyPiecesOnly) {
  using Pieces = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, Pieces>> cases = {
      {"", {}},
      {"/", {}},
      {"a", {"a"}},
      {"/a//b/", {"a", "b"}},
      {"a/./..", {"a", ".", ".."}},
      {"//x", {"x"}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(split_non_empty(text, '/'), pieces) << text;
  // Only empty pieces are dropped, so "." and ".." survive as ordinary pieces and runs of
  // separators leave no empty entry.
  EXPECT_EQ(split_non_empty("a=1&&b", '&'), (Pieces{"a=1", "b"}));
}

TEST(Json, StrictReaderReportsTopLevelDuplicatesAndRefusesABom) {
  auto parsed = parse_json_strict(R"({"a": 1, "b": {"a": 2, "a": 3}, "a": 4})");
  ASSERT_TRUE(parsed);
  // Only top-level duplicates are reported, so the repeated "a" inside "b" is not listed. For the
  // top-level "a", the last value, 4, is kept.
  EXPECT_EQ(parsed->duplicate_top_level_keys, (std::set<std::string>{"a"}));
  EXPECT_EQ(parsed->value["a"], 4);
  // A leading byte-order mark, trailing non-space text and empty input are each refused. White
  // space around a value is allowed.
  EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_json_strict("{} x"));
  EXPECT_FALSE(parse_json_strict(""));
  EXPECT_TRUE(parse_json_strict(" \n[1]\t"));
}

TEST(Json, StrictReaderBoundsTheNesting) {
  const auto nested = [](std::size_t depth, char open, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : "[";
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly kMaxJsonDepth levels of arrays or objects still parse. One level more fails with the
  // fixed message, and so does a run of 8u << 20 '[' characters.
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, '{', '}')));
  for (const auto& text : {nested(kMaxJsonDepth + 1, '[', ']'), nested(kMaxJsonDepth + 1, '{', '}'),
                           std::string(8u << 20, '[')}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "parse error: nesting deeper than 512 levels");
  }
}

TEST(Json, PrettyFormAndUnexpectedValueWords) {
  // Indentation is two spaces per level, and each element or member sits on its own line. Empty
  // containers stay [] and {}. "a" comes before "b" even though the input listed "b" first.
  EXPECT_EQ(to_pretty(Json::parse(R"({"b": [], "a": {"c": [1, {}]}})")),
            "{\n  \"a\": {\n    \"c\": [\n      1,\n      {}\n    ]\n  },\n  \"b\": []\n}");
  // The wording names the JSON type and then the value: numbers in backticks, and strings as JSON
  // with their escapes.
  EXPECT_EQ(describe_unexpected(Json::parse("-3")), "integer `-3`");
  EXPECT_EQ(describe_unexpected(Json::parse("2.0")), "floating point `2.0`");
  EXPECT_EQ(describe_unexpected(Json("a\"b")), "string \"a\\\"b\"");
}

TEST(Guarded, AHolderThatFailsLeavesTheLockUnusable) {
  Guarded<int> value(1);
  **value.lock() = 2;
  EXPECT_EQ(**value.lock(), 2);
  // An exception thrown while an access is held marks the Guarded as failed, so every later lock()
  // returns an empty result. mark_failed sets the same state directly.
  try {
    auto access = value.lock();
    **access = 3;
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock());
  Guarded<int> other;
  other.mark_failed();
  EXPECT_FALSE(other.lock());
}

// The system's description of the error number comes first, followed by "(os error N)".
TEST(OsError, DescriptionThenCode) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace keltrove::base
