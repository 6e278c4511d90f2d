// The drive server's ready line, its error-stream rules and the letter that
// "net" prints.
#include "drive/server_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/network_drive.hpp"

namespace keltrove::drive {
namespace {

// Exactly 32 bytes, the shortest secret the table accepts; 31 bytes is rejected.
const std::string kReadySecret(32, 's');

// Port, secret and username are compared only when error is empty.
struct ReadyCase {
  const char* name;
  std::string line;
  // Empty: accepted.
  std::string error;
  int port = 0;
  std::string secret;
  std::string username;
};

TEST(DavReady, TableOfReadyMessages) {
  // 16 two-byte UTF-8 characters make 32 bytes, and the secret is accepted. Together with the
  // rejected 31-byte ASCII secret, this shows the minimum counts bytes, not characters.
  const std::string two_byte_16 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "\xC3\xA4";
    return s;
  }();
  // A missing or non-string username falls back to "keltrove", while an empty string is kept. The
  // port must be an integer from 1 to 65535 written without a fraction or exponent. The port is
  // checked before the secret, so {"secret":1} fails on the port.
  const std::vector<ReadyCase> cases = {
      {"plain", R"(dav-ready={"port":8080,"secret":")" + kReadySecret + R"("})", "", 8080, kReadySecret, "keltrove"},
      {"user name kept", R"(dav-ready={"port":1,"secret":")" + kReadySecret + R"(","username":"ann"})", "", 1,
       kReadySecret, "ann"},
      {"empty user name stays empty", R"(dav-ready={"port":65535,"secret":")" + kReadySecret + R"(","username":""})",
       "", 65535, kReadySecret, ""},
      {"number as user name", R"(dav-ready={"port":9,"secret":")" + kReadySecret + R"(","username":5})", "", 9,
       kReadySecret, "keltrove"},
      {"secret of 16 two-byte characters", R"(dav-ready={"port":9,"secret":")" + two_byte_16 + R"("})", "", 9,
       two_byte_16, "keltrove"},
      {"secret not trimmed", R"(dav-ready={"port":9,"secret":" )" + kReadySecret + R"( "})", "", 9,
       " " + kReadySecret + " ", "keltrove"},
      {"other members ignored", R"(dav-ready={"x":[1],"port":9,"secret":")" + kReadySecret + R"("})", "", 9, kReadySecret,
       "keltrove"},
      {"port 0", R"(dav-ready={"port":0,"secret":")" + kReadySecret + R"("})", kNoPortText},
      {"port 65536", R"(dav-ready={"port":65536,"secret":")" + kReadySecret + R"("})", kNoPortText},
      {"negative port", R"(dav-ready={"port":-80,"secret":")" + kReadySecret + R"("})", kNoPortText},
      {"port with fraction", R"(dav-ready={"port":8080.0,"secret":")" + kReadySecret + R"("})", kNoPortText},
      {"port with exponent", R"(dav-ready={"port":8e3,"secret":")" + kReadySecret + R"("})", kNoPortText},
      {"port as string", R"(dav-ready={"port":"8080","secret":")" + kReadySecret + R"("})", kNoPortText},
      {"no port, checked before the secret", R"(dav-ready={"secret":1})", kNoPortText},
      {"not an object", R"(dav-ready=[8080])", kNoPortText},
      {"31-byte secret", R"(dav-ready={"port":9,"secret":")" + std::string(31, 's') + R"("})", kNoSecretText},
      {"secret as number", R"(dav-ready={"port":9,"secret":12345678901234567890123456789012})", kNoSecretText},
      {"no secret", R"(dav-ready={"port":9})", kNoSecretText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has two layers: an empty outer optional means the line is not a ready line, and
    // an inner error means its JSON is invalid. Each table line must pass both layers before
    // read_dav_ready judges its content.
    auto line = read_ready_line(c.line);
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->has_value()) << line->error();
    auto ready = read_dav_ready(**line);
    if (c.error.empty()) {
      ASSERT_TRUE(ready.has_value()) << ready.error();
      EXPECT_EQ(ready->port, c.port);
      EXPECT_EQ(ready->secret, c.secret);
      EXPECT_EQ(ready->username, c.username);
    } else {
      ASSERT_FALSE(ready.has_value());
      EXPECT_EQ(ready.error(), c.error);
    }
  }
}

TEST(DavReady, WhichLinesAreTheReadyLine) {
  EXPECT_FALSE(read_ready_line("listening on 127.0.0.1").has_value());
  // The prefix is case-sensitive and must start at the first column.
  EXPECT_FALSE(read_ready_line("DAV-READY={}").has_value());
  EXPECT_FALSE(read_ready_line(" dav-ready={}").has_value()) << "the reader trims before asking";
  // The bare prefix still counts as a ready line, but one whose value is an error.
  const auto empty = read_ready_line("dav-ready=");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  const auto bad = read_ready_line("dav-ready={\"port\": ");
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_TRUE(bad->error().starts_with("Drive start-up message invalid: ")) << bad->error();
  // The message must carry the parser's detail after the fixed prefix, not the prefix alone.
  EXPECT_GT(bad->error().size(), std::string("Drive start-up message invalid: ").size());

  const auto trailing = read_ready_line("dav-ready={} {}");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_FALSE(trailing->has_value()) << "only white space may follow the value";
  // White space around the value is allowed; a second value after it is not.
  const auto spaced = read_ready_line("dav-ready= {\"a\":1}  ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_TRUE(spaced->has_value());
}

TEST(ServerErrorStream, ContinuationLines) {
  // Stack frames start with "at ", followed by caret markers, node: internals and the Node.js
  // version banner.
  for (const char* line : {"at Server.listen (node:net:1:1)", "^", "^^^^", "node:internal/x", "Node.js v20.1.0"}) {
    EXPECT_TRUE(is_continuation_line(line)) << line;
  }
  // The match is case-sensitive, and "attach" fails because "at" is not followed by a space.
  for (const char* line : {"At the start", "Error: x", "node.js v20", "attach"}) {
    EXPECT_FALSE(is_continuation_line(line)) << line;
  }
}

TEST(ServerErrorStream, LastErrorKeepsTheLineThatNamesTheCause) {
  std::string last;
  for (const char* line : {"loading configuration", "^", "Error: listen EADDRINUSE: address already in use",
                           "at Server.setupListenHandle (node:net:1817:16)", "Node.js v20.20.2",
                           "later unrelated line"}) {
    // The Error line replaces "loading configuration". Neither the continuation lines after it nor
    // the unrelated line after the banner displace it.
    remember_error_line(last, line);
  }
  EXPECT_EQ(last, "Error: listen EADDRINUSE: address already in use");

  std::string first;
  remember_error_line(first, "at first");
  EXPECT_EQ(first, "at first") << "the first line always lands, continuation or not";
  remember_error_line(first, "plain");
  EXPECT_EQ(first, "plain");
}

TEST(ServerErrorStream, LastErrorIsCutAt400Characters) {
  std::string last;
  std::string long_line;
  // Each pass adds "ä" (two bytes) and "b", so 250 passes give 500 characters. The expected 200
  // pairs are 400 characters but 600 bytes, so the cut counts UTF-8 characters.
  for (int i = 0; i < 250; ++i) long_line += "\xC3\xA4" "b";  // 500 characters, 750 bytes
  remember_error_line(last, long_line);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\xC3\xA4" "b";
  EXPECT_EQ(last, expected);
}

struct LetterCase {
  std::string output;
  // nullopt means no drive letter should be found.
  std::optional<std::string> letter;
};

TEST(NetOutput, DriveLetterTable) {
  const std::vector<LetterCase> cases = {
      {"Drive Z: is now connected to http://127.0.0.1:8080/abc/.\r\n\r\nThe command completed successfully.\r\n",
       "Z:"},
      {"http://127.0.0.1:8080/s/ Y: connected", "Y:"},
      {"1: 2: q: done", "q:"},
      {"Laufwerk \xFC" "berall \x84x X: verbunden", "X:"},
      {"\xFF: K:", "K:"},
      {"Z:\\ is not two bytes", std::nullopt},
      {"\xC2\xA0" "M:" "\xE2\x80\x83" "ok", "M:"},
      {"The command completed successfully.", std::nullopt},
      {"", std::nullopt},
      {"::  Z:Z A:", "A:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_drive_letter(c.output), c.letter);
  }
}

}  // namespace
}  // namespace keltrove::drive
