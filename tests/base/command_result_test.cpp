/*
 * Checks the reply forms of results. A present string, even an empty one, becomes that JSON
 * string. A missing string or a unit success becomes JSON null. An error's text passes through
 * unchanged.
 */
#include "base/command_result.hpp"

#include <gtest/gtest.h>

namespace keltrove::base {
namespace {

TEST(ReplyForms, OptionalTextAndUnitResultsBecomeTheirReplies) {
  using Text = std::expected<std::optional<std::string>, std::string>;
  EXPECT_EQ(*reply_optional_string(Text(std::string("secret"))), OrderedJson("secret"));
  // An empty string stays a string reply and does not become null.
  EXPECT_EQ(*reply_optional_string(Text(std::string())), OrderedJson(""));
  EXPECT_TRUE(reply_optional_string(Text(std::nullopt))->is_null());
  EXPECT_EQ(reply_optional_string(Text(std::unexpected("Sync daemon lock failed."))).error(),
            "Sync daemon lock failed.");

  using Unit = std::expected<void, std::string>;
  EXPECT_TRUE(unit_result_reply(Unit())->is_null());
  EXPECT_EQ(unit_result_reply(Unit(std::unexpect, "failed to write whole buffer")).error(),
            "failed to write whole buffer");
}

}  // namespace
}  // namespace keltrove::base
