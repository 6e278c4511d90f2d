/*
 * Checks the embedded page table against dist/ on disk. Each entry must Brotli-decode to the dist
 * file with the build placeholders filled in, and the script digests must be CSP sha256 sources
 * over the served bytes in a fixed order. Keys must match exactly, and damaged streams must read
 * as absent. serve_embedded_path must map request paths to entries and fall back to /index.html.
 * expected_pages builds the reference bytes, and csp_digest recomputes each hash with OpenSSL.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/build_config.hpp"
#include "base/url.hpp"
#include "config/page_table.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using keltrove::config::brotli_decode;
using keltrove::config::embedded_page_table;
using keltrove::config::EmbeddedPageTable;
using keltrove::config::PageEntry;
using keltrove::config::serve_embedded_path;

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // rescanned. `from` must be non-empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// dist/ as the pages must read: the build constants put in place of the placeholders.
std::map<std::string, std::string> expected_pages() {
  // If the origin does not parse, the expectation fails and the host placeholder is replaced with
  // an empty string.
  const auto origin = keltrove::base::Url::parse(keltrove::build::kPublicOrigin);
  EXPECT_TRUE(origin.has_value());
  const fs::path dist = fs::path(KT_SOURCE_DIR) / "dist";
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    // Directories and dot-files are skipped.
    if (!item.is_regular_file() || item.path().filename().string().starts_with(".")) continue;
    std::string bytes = keltrove::testing::read_file(item.path());
    replace_all(bytes, "__KT_PUBLIC_ORIGIN__", keltrove::build::kPublicOrigin);
    replace_all(bytes, "__KT_PUBLIC_HOST__", origin ? origin->host() : "");
    replace_all(bytes, "__KT_CLIENT_SHELL__", keltrove::build::kClientShell);
    // The key is "/" plus the path relative to dist with forward slashes, so dist/assets/x.js
    // becomes "/assets/x.js". Because std::map keeps keys sorted, they come out in lexicographic
    // order.
    out["/" + fs::relative(item.path(), dist).generic_string()] = bytes;
  }
  return out;
}

std::string csp_digest(const std::string& bytes) {
  // 128 bytes fits the base64 text of the largest digest, EVP_MAX_MD_SIZE = 64 bytes, which
  // encodes to 88 characters plus a terminating NUL.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  // A 32-byte SHA-256 digest encodes to 44 base64 characters ending in one '=', so the result is 8
  // + 44 + 1 = 53 characters, and characters 51–52 are "='".
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Listed in sorted order because the test compares this list with std::map key order.
const std::vector<std::string> kSevenKeys = {
    "/assets/core-CpHDeAaJ.js",  "/assets/main-CRCGmm0Q.js",   "/assets/main-D4XmckDZ.css",
    "/assets/splash-CB6hn6u4.css", "/assets/splash-CkoOupPB.js", "/index.html",
    "/splash.html"};

}  // namespace

TEST(ConfigPageTable, EveryEntryRoundTripsToItsDistBytes) {
  const EmbeddedPageTable table = embedded_page_table();
  const auto expected = expected_pages();

  std::vector<std::string> keys;
  for (const auto& [key, bytes] : expected) keys.push_back(key);
  EXPECT_EQ(keys, kSevenKeys);

  const auto listed = table.list();
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [key, bytes] : listed) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(expected.contains(key));
    EXPECT_EQ(bytes, expected.at(key));
    // A leftover "__KT_" would mean a placeholder was not replaced.
    EXPECT_EQ(bytes.find("__KT_"), std::string::npos) << "placeholder left in the page";
    // Each read decodes afresh and gives the same bytes.
    EXPECT_EQ(table.get(key), bytes);
  }
}

TEST(ConfigPageTable, ScriptDigestsAreOverTheServedBytesInPageOrder) {
  const EmbeddedPageTable table = embedded_page_table();
  // This is the order script_digests() must follow, which differs from the alphabetical key order.
  const std::vector<std::string> scripts = {"/assets/splash-CkoOupPB.js", "/assets/core-CpHDeAaJ.js",
                                            "/assets/main-CRCGmm0Q.js"};
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(scripts[i]);
    const auto bytes = table.get(scripts[i]);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(table.script_digests()[i], csp_digest(*bytes));
    EXPECT_EQ(table.script_digests()[i].size(), 53u);
    EXPECT_EQ(table.script_digests()[i].substr(51), "='");
    EXPECT_TRUE(table.script_digests()[i].starts_with("'sha256-"));
  }
  // There are no page-specific digests, so both HTML pages get the full script list.
  EXPECT_TRUE(table.page_digests().empty());
  const std::vector<std::string> all(table.script_digests().begin(), table.script_digests().end());
  EXPECT_EQ(table.digests_for("/splash.html"), all);
  EXPECT_EQ(table.digests_for("/index.html"), all);
}

TEST(ConfigPageTable, KeysMatchExactly) {
  const EmbeddedPageTable table = embedded_page_table();
  EXPECT_TRUE(table.get("/splash.html").has_value());
  // This rejects case changes, a missing leading slash, a trailing or doubled slash, a missing
  // extension and the empty key.
  for (const char* key : {"/Splash.html", "splash.html", "/splash.HTML", "/splash.html/", "//splash.html", "/splash",
                          ""}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
}

TEST(ConfigPageTable, StreamThatDoesNotDecodeWholeReadsAsAbsent) {
  const EmbeddedPageTable real = embedded_page_table();
  const PageEntry* splash = nullptr;
  for (const PageEntry& e : real.entries()) {
    if (e.key == "/splash.html") splash = &e;
  }
  ASSERT_NE(splash, nullptr);
  const std::vector<std::uint8_t> good(splash->stream.begin(), splash->stream.end());
  // More than 16 bytes ensures the flipped middle byte and the 3-byte cut still leave real stream
  // content.
  ASSERT_GT(good.size(), 16u);

  std::vector<std::uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  EXPECT_TRUE(brotli_decode(good).has_value());
  EXPECT_FALSE(brotli_decode(truncated).has_value());
  // One extra byte after the end of the stream is enough to reject it, so decoding must consume
  // the whole input.
  EXPECT_FALSE(brotli_decode(trailing).has_value());
  EXPECT_FALSE(brotli_decode(garbage).has_value());
  // Empty input does not decode.
  EXPECT_FALSE(brotli_decode({}).has_value());
  // A flipped byte must not come back as the page; brotli may reject it or (rarely)
  // decode to other bytes, never to the original.
  const auto flipped_read = brotli_decode(flipped);
  EXPECT_TRUE(!flipped_read || *flipped_read != *brotli_decode(good));

  const auto index = real.get("/index.html");
  ASSERT_TRUE(index.has_value());
  const PageEntry* index_entry = nullptr;
  for (const PageEntry& e : real.entries()) {
    if (e.key == "/index.html") index_entry = &e;
  }
  // This table keeps /index.html intact but holds a truncated /splash.html, and reuses the real
  // script digests.
  const std::vector<PageEntry> entries = {{"/index.html", index_entry->stream}, {"/splash.html", truncated}};
  const EmbeddedPageTable table(entries, real.script_digests());
  EXPECT_FALSE(table.get("/splash.html").has_value());
  // list() leaves out entries that fail to decode instead of reporting them.
  ASSERT_EQ(table.list().size(), 1u);
  EXPECT_EQ(table.list()[0].first, "/index.html");
  // The serving rule goes on to its next candidate: the settings page.
  const auto served = serve_embedded_path(table, "/splash");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->bytes, *index);
}

TEST(ConfigPageTable, ServingRule) {
  const EmbeddedPageTable table = embedded_page_table();
  struct Case {
    const char* path;
    const char* key;
  };
  // The cases cover: an extensionless path tried with ".html"; query strings and fragments
  // stripped; "" treated as "/"; and unknown paths falling back to /index.html, including unknown
  // assets and the wrong case.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/splash", "/splash.html"},
      {"/splash.html", "/splash.html"},
      {"/Splash.html", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/core-CpHDeAaJ.js", "/assets/core-CpHDeAaJ.js"},
      {"/assets/main-D4XmckDZ.css", "/assets/main-D4XmckDZ.css"},
      {"/assets/missing-0000.js", "/index.html"},
      {"/assets", "/index.html"},
      {"/splash.html?lang=en", "/splash.html"},
      {"/splash?x=1#top", "/splash.html"},
      {"/?route=settings", "/index.html"},
      {"/settings/sync", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve_embedded_path(table, c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    // The served bytes are the same as a direct get() of the chosen key.
    EXPECT_EQ(served->bytes, table.get(c.key));
  }
}
