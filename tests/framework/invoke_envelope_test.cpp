/*
 * Checks read_invoke_envelope against a table of texts, each paired with the command and body it
 * should yield, or with nothing when the text must be refused. Every text is read with the one key
 * kKey. The result is compared on presence first, then on command and body. Accepted cases show
 * that member order, white space, escapes, trailing members and repeated members do not change the
 * result. Refused cases cover a wrong, longer, shorter or missing key, a bad name, bad Base64,
 * stray bytes and broken JSON.
 */
#include "framework/invoke_envelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keltrove::framework {
namespace {

using namespace std::string_view_literals;

// The refused key cases differ from this by one changed character, one extra or one missing.
constexpr std::string_view kKey = "0f3a9c";

// An empty expected means the text must be refused.
struct EnvelopeCase {
  const char* what;
  std::string text;
  std::optional<InvokeEnvelope> expected;
};

// Both Json and Bytes are passed as Body, so one helper builds the expected value for argument
// cases and byte cases alike.
InvokeEnvelope read_as(std::string command, Body body) { return InvokeEnvelope{std::move(command), std::move(body)}; }

// Texts as the relay writes them, and texts any page could post instead: the
// ones the relay writes and every other object with the key read alike; the
// rest is refused.
TEST(InvokeEnvelope, ReadsTheRelaysTextsAndAnyOtherObjectWithTheKeyAlike) {
  // A shared prefix with the key already matched, so each case writes only the command name and
  // what follows it.
  const std::string head = R"({"key":"0f3a9c","cmd":)";
  // The accepted rows pin the fallbacks. Missing args gives an empty object, and a non-object args
  // is kept as it is. A repeated args keeps the last value. Text bytes win over args, while bytes
  // that are not text fall back to an empty object.
  const EnvelopeCase cases[] = {
      {"relay, arguments", head + R"("get_runtime_info","args":{}})", read_as("get_runtime_info", Json::object())},
      {"relay, nested arguments", head + R"("save","args":{"a":[1,"}"],"b":null}})",
       read_as("save", Json::parse(R"({"a":[1,"}"],"b":null})"))},
      {"relay, arguments not an object", head + R"("save","args":null})", read_as("save", Json())},
      {"relay, no arguments", head + R"("ping"})", read_as("ping", Json::object())},
      {"relay, bytes", head + R"("upload","bytes":"AAEC"})", read_as("upload", Bytes{0, 1, 2})},
      {"relay, no bytes", head + R"("upload","bytes":""})", read_as("upload", Bytes{})},
      {"other order", R"({"cmd":"ping","args":{"x":1},"key":"0f3a9c"})", read_as("ping", Json::parse(R"({"x":1})"))},
      {"white space", R"( { "key" : "0f3a9c" , "cmd" : "ping" , "args" : {} } )", read_as("ping", Json::object())},
      {"escaped key", R"({"key":"0f3\u0061\u0039c","cmd":"ping"})", read_as("ping", Json::object())},
      {"escaped name", head + R"("a\"b\\c","args":{}})", read_as("a\"b\\c", Json::object())},
      {"name beyond ASCII", head + "\"d\xC3\xA9j\xC3\xA0\",\"args\":{}}", read_as("d\xC3\xA9j\xC3\xA0", Json::object())},
      {"member after the arguments", head + R"("ping","args":{"a":1},"extra":2})",
       read_as("ping", Json::parse(R"({"a":1})"))},
      {"arguments twice, the last kept", head + R"("ping","args":1,"args":2})", read_as("ping", Json(2))},
      {"bytes before arguments", head + R"("upload","args":{},"bytes":"AAEC"})", read_as("upload", Bytes{0, 1, 2})},
      {"bytes not text", head + R"("upload","bytes":7})", read_as("upload", Json::object())},

      {"another key", R"({"key":"0f3a9d","cmd":"ping","args":{}})", std::nullopt},
      {"the key and more", R"({"key":"0f3a9c0","cmd":"ping","args":{}})", std::nullopt},
      {"part of the key", R"({"key":"0f3a9","cmd":"ping","args":{}})", std::nullopt},
      {"no key", R"({"cmd":"ping","args":{}})", std::nullopt},
      {"name not text", head + R"(5,"args":{}})", std::nullopt},
      {"no name", R"({"key":"0f3a9c","args":{}})", std::nullopt},
      {"bytes not Base64", head + R"("upload","bytes":"AAE"})", std::nullopt},
      {"bytes with a control character", head + "\"upload\",\"bytes\":\"AA\tC\"}", std::nullopt},
      {"byte-order mark before the arguments", head + "\"ping\",\"args\":\xEF\xBB\xBF{}}", std::nullopt},
      {"NUL after the arguments", head + std::string("\"ping\",\"args\":2\0}"sv), std::nullopt},
      {"text after the object", head + R"("ping","args":{}} x)", std::nullopt},
      {"object closed twice", head + R"("ping"}})", std::nullopt},
      {"cut short", head + R"("ping","args":{)", std::nullopt},
      {"name cut short", head + R"("ping)", std::nullopt},
      {"arguments not JSON", head + R"("ping","args":{a}})", std::nullopt},
      {"not an object", R"(["0f3a9c","ping"])", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_invoke_envelope(c.text, kKey);
    // ASSERT ends the test at the first mismatch, so expected is never dereferenced while empty.
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    // A refused text has no command or body to compare.
    if (!read) continue;
    EXPECT_EQ(read->command, c.expected->command);
    EXPECT_EQ(read->body, c.expected->body);
  }
}

}  // namespace
}  // namespace keltrove::framework
