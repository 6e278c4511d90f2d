/*
 * Tests decode_base64, which accepts only canonical standard-alphabet text with padding and
 * refuses everything else with one fixed message. The tests cover canonical inputs with their
 * bytes, refusals with their exact texts, and one long input spread across many four-symbol
 * groups.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keltrove::base {
namespace {

// Copies the characters of a readable string into a byte vector, so each expected value can be
// written as text.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, DecodesCanonicalStandardText) {
  const std::pair<std::string_view, std::vector<std::uint8_t>> cases[] = {
      {"", {}},
      {"Zg==", bytes("f")},
      {"Zm8=", bytes("fo")},
      {"Zm9v", bytes("foo")},
      {"Zm9vYg==", bytes("foob")},
      {"Zm9vYmE=", bytes("fooba")},
      {"Zm9vYmFy", bytes("foobar")},
      {"AP8=", {0x00, 0xFF}},
      {"AAE=", {0x00, 0x01}},
      {"AQ==", {0x01}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
      {"aGVsbG8gd29ybGQ=", bytes("hello world")},
  };
  // ASSERT stops the test at the first failed decode, so error() is only read on a result that
  // holds an error, and the streamed text names the failing case.
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, expected) << text;
  }
}

TEST(Base64, RefusesEverythingElseWithItsFixedText) {
  // In each refusal, the number is the byte value of the offending symbol and the offset is its
  // zero-based position: in "AB!D" the '!' is byte 33 at offset 2. A misplaced '=' is reported as
  // a symbol ahead of any length fault, so "AA===" names offset 2, not length 5.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Bytes outside the alphabet, including the URL-safe ones and white space.
      {"AB!D", "Invalid symbol 33, offset 2."},
      {"ab-_", "Invalid symbol 45, offset 2."},
      {"AAAA AAA", "Invalid symbol 32, offset 4."},
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
      {"\xC3\xA4" "AA", "Invalid symbol 195, offset 0."},
      // A stray final byte is named first, ahead of earlier faults.
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"!AAA\n", "Invalid symbol 10, offset 4."},
      // Misplaced padding.
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"A=AA", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"AA==AA==", "Invalid symbol 61, offset 2."},
      {"AA===", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      // A final group of one symbol.
      {"A", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // Padding missing or not canonical.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // Bits that decode to nothing.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

// Each "AAEC" decodes to 00 01 02, and the closing "/w==" adds one 0xFF. The input of 1004 symbols
// must therefore yield exactly 3001 bytes.
TEST(Base64, DecodesLongInputAcrossManyGroups) {
  std::string text;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 1000; ++i) {
    text += "AAEC";  // 00 01 02
    expected.insert(expected.end(), {0x00, 0x01, 0x02});
  }
  text += "/w==";
  expected.push_back(0xFF);
  EXPECT_EQ(decode_base64(text), expected);
}

}  // namespace
}  // namespace keltrove::base
