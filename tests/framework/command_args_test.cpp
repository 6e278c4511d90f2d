/*
 * Checks Reader::integer, which takes a JSON number as a 64-bit integer only when it is whole and
 * in range. A float with a zero fraction, such as 12.0, is accepted. Fractions, floats beyond the
 * int64 range, integers past INT64_MAX and strings all fail with "expected a 64-bit integer".
 */
#include "framework/command_args.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace keltrove::framework::args {
namespace {

TEST(CommandArgs, IntegerTakesWholeNumbersInRangeOnly) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;  // none: refused as not a 64-bit integer
  };
  // 9223372036854775808 is INT64_MAX plus one, and 1e19 is about 10^19, above the limit of roughly
  // 9.22·10^18.
  const Case cases[] = {
      {"5", 5},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"12.0", 12},
      {"-3.0", -3},
      {"1.5", std::nullopt},
      // Floats far outside the 64-bit range are refused, not converted.
      {"1e19", std::nullopt},
      {"-1e19", std::nullopt},
      {"1e300", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\"5\"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json args = {{"x", Json::parse(c.json)}};
    const auto got = Reader("cmd", args).integer("x");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_NE(got.error().find("expected a 64-bit integer"), std::string::npos) << got.error();
    }
  }
}

}  // namespace
}  // namespace keltrove::framework::args
