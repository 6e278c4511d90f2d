// Every framework command that the access table grants to pages has a
// handler: none of them is answered "not found".
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "lib/startup.hpp"
#include "support/app_fixture.hpp"

namespace keltrove::lib {
namespace {

TEST(FrameworkCommands, EveryGrantedFrameworkKeyReachesAHandler) {
  // This context is built only to read its access table; the fixture runs on a second context from
  // default_context.
  auto built = config::app_context_thread_body(config::embedded_page_table());
  ASSERT_TRUE(built) << built.error();
  auto context = default_context();
  ASSERT_TRUE(context) << context.error();
  testing::AppFixture fixture(default_preferences(), std::nullopt, std::move(*context));
  framework::WindowConfig config;
  config.label = "main";
  config.url = "splash.html";
  ASSERT_TRUE(fixture.app().create_window(config));

  std::size_t framework_keys = 0;
  // Only keys starting with "plugin:" count as framework keys. Each is called with an empty object
  // from the main window's splash page. Failing on arguments is acceptable, but a reply of "not
  // found" or an ACL refusal is not.
  for (const auto& [key, entries] : built->access_control().allowed) {
    if (!key.starts_with("plugin:")) continue;
    ++framework_keys;
    SCOPED_TRACE(key);
    auto answer = fixture.call(key, framework::Json::object(), "trellis://localhost/splash.html");
    ASSERT_TRUE(answer.settled);
    if (!answer.ok) {
      const std::string text = answer.value.get<std::string>();
      EXPECT_FALSE(text.ends_with(" not found")) << text;
      EXPECT_FALSE(text.ends_with("not allowed by ACL")) << text;
    }
  }
  // Pins 93 granted framework keys, so a grant that is added or removed is noticed here.
  EXPECT_EQ(framework_keys, 93u);
}

}  // namespace
}  // namespace keltrove::lib
