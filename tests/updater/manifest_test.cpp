/*
 * Tests the release-manifest code in three parts: choosing the artifact whose digest and size fit
 * a download, building the manifest URL from an origin, and fetching the manifest over HTTP. The
 * matching table spells out the artifact rules case by case, using placeholders for two digests.
 * The fetch tests start one loopback node service with TLS for the suite, and check the request it
 * sends, how errors are worded, the redirect limit, the 1 MiB body bound, time-outs and
 * certificate checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "manifest_service.hpp"
#include "updater/manifest.hpp"

namespace keltrove::updater {
namespace {

using base::Json;

// Two distinct 64-digit hex digests: kDigest stands for the download's hash, and kOther for one
// published for something else. kSize is the download's byte count passed to the matcher.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kOther = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
constexpr std::uint64_t kSize = 4;

struct MatchCase {
  const char* what;
  const char* manifest;
  // When ok is true this holds the artifact name the matcher must return; otherwise it holds the
  // exact error text.
  std::string expected;  // the matched name, or the error text
  bool ok;
};

// Replaces every "$D" with kDigest and every "$O" with kOther, so the table's JSON stays short.
std::string subst(std::string text) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"$D", kDigest}, {"$O", kOther}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ReleaseManifestMatch, FollowsTheArtifactRules) {
  const std::string no_checksum(kNoChecksum);
  const std::string mismatch(kChecksumMismatch);
  const std::string no_artifacts(kNoArtifacts);
  // The rules the table fixes: artifacts must be an array inside an object. A name is trimmed and
  // needs an .exe or .msi ending in any case. A platform string must be "windows" after trimming,
  // and a blank or non-string platform is ignored. A hash is trimmed, may use either case, and
  // needs exactly 64 hex digits. Only a non-negative whole size counts. The first eligible entry
  // that fits wins. An eligible entry that does not fit gives a mismatch; no eligible entry at all
  // gives kNoChecksum.
  const MatchCase cases[] = {
      {"no artifacts key", R"({})", no_artifacts, false},
      {"artifacts not an array", R"({"artifacts": 5})", no_artifacts, false},
      {"not an object", R"([{"name": "a.exe", "sha256": "$D"}])", no_artifacts, false},
      {"empty list", R"({"artifacts": []})", no_checksum, false},
      {"plain match", R"({"artifacts": [{"name": "Keltrove-Setup.exe", "sha256": "$D"}]})", "Keltrove-Setup.exe", true},
      {"name trimmed, case kept", R"({"artifacts": [{"name": "  Keltrove-Setup.EXE ", "sha256": "$D"}]})",
       "Keltrove-Setup.EXE", true},
      {"msi", R"({"artifacts": [{"name": "Keltrove.msi", "sha256": "$D"}]})", "Keltrove.msi", true},
      {"other package type", R"({"artifacts": [{"name": "Keltrove.dmg", "sha256": "$D"}]})", no_checksum, false},
      {"name too short", R"({"artifacts": [{"name": "exe", "sha256": "$D"}]})", no_checksum, false},
      {"name not a string", R"({"artifacts": [{"name": 7, "sha256": "$D"}, "x", 3]})", no_checksum, false},
      {"platform Windows", R"({"artifacts": [{"name": "a.exe", "platform": "Windows", "sha256": "$D"}]})",
       no_checksum, false},
      {"platform linux", R"({"artifacts": [{"name": "a.exe", "platform": "linux", "sha256": "$D"}]})", no_checksum,
       false},
      {"platform padded", R"({"artifacts": [{"name": "a.exe", "platform": " windows ", "sha256": "$D"}]})", "a.exe",
       true},
      {"platform blank", R"({"artifacts": [{"name": "a.exe", "platform": "  ", "sha256": "$D"}]})", "a.exe", true},
      {"platform not a string", R"({"artifacts": [{"name": "a.exe", "platform": 1, "sha256": "$D"}]})", "a.exe",
       true},
      {"hash upper case with spaces",
       R"({"artifacts": [{"name": "a.exe", "sha256": "  9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 "}]})",
       "a.exe", true},
      {"hash of 63 digits",
       R"({"artifacts": [{"name": "a.exe", "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0"}]})",
       no_checksum, false},
      {"hash of 65 digits",
       R"({"artifacts": [{"name": "a.exe", "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a080"}]})",
       no_checksum, false},
      {"hash with a non-hex digit",
       R"({"artifacts": [{"name": "a.exe", "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0g"}]})",
       no_checksum, false},
      {"hash not a string", R"({"artifacts": [{"name": "a.exe", "sha256": 12}]})", no_checksum, false},
      {"size equal", R"({"artifacts": [{"name": "a.exe", "sha256": "$D", "size": 4}]})", "a.exe", true},
      {"size zero", R"({"artifacts": [{"name": "a.exe", "sha256": "$D", "size": 0}]})", mismatch, false},
      {"size as text ignored", R"({"artifacts": [{"name": "a.exe", "sha256": "$D", "size": "0"}]})", "a.exe", true},
      {"size with a fraction ignored", R"({"artifacts": [{"name": "a.exe", "sha256": "$D", "size": 4.5}]})", "a.exe",
       true},
      {"negative size ignored", R"({"artifacts": [{"name": "a.exe", "sha256": "$D", "size": -4}]})", "a.exe", true},
      {"first match wins",
       R"({"artifacts": [{"name": "b.exe", "sha256": "$O"}, {"name": "first.exe", "sha256": "$D"},
                         {"name": "second.exe", "sha256": "$D"}]})",
       "first.exe", true},
      {"size mismatch skipped for a later match",
       R"({"artifacts": [{"name": "big.exe", "sha256": "$D", "size": 99}, {"name": "fit.exe", "sha256": "$D"}]})",
       "fit.exe", true},
      {"published but mismatched", R"({"artifacts": [{"name": "a.exe", "sha256": "$O"}]})", mismatch, false},
      {"mismatch beside an unpublished one",
       R"({"artifacts": [{"name": "a.dmg", "sha256": "$D"}, {"name": "a.exe", "sha256": "$O"}]})", mismatch, false},
  };
  for (const auto& c : cases) {
    const auto matched = match_release_artifact(Json::parse(subst(c.manifest)), kDigest, kSize);
    // has_value is asserted first, so the next line reads the value or the error only on the
    // matching side.
    ASSERT_EQ(matched.has_value(), c.ok) << c.what << ": " << (matched ? *matched : matched.error());
    EXPECT_EQ(c.ok ? *matched : matched.error(), c.expected) << c.what;
  }
}

// Surrounding spaces and any trailing slashes are dropped from the origin before the fixed path
// and query are added, so all three spellings give the same URL.
TEST(ReleaseManifestUrl, HasOneSlashBeforeThePathAndTheFixedQuery) {
  const char* expected = "https://app.example/desktop-client/manifest?platform=windows&arch=x86_64&format=nsis";
  for (const char* origin : {"https://app.example", " https://app.example//  ", "https://app.example/"}) {
    EXPECT_EQ(manifest_url(origin), expected) << origin;
  }
}

class ManifestRequest : public ::testing::Test {
 protected:
  // The service is started with TLS, so a second, self-signed HTTPS port is available to the
  // certificate test.
  static void SetUpTestSuite() { service_ = new test::ManifestService(true); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static std::expected<Json, std::string> fetch(const std::string& route, ManifestTimeouts timeouts = {}) {
    return fetch_release_manifest(manifest_url(service_->origin(route)), timeouts);
  }
  static std::string url(const std::string& route) { return manifest_url(service_->origin(route)); }
  static test::ManifestService* service_;
};
test::ManifestService* ManifestRequest::service_ = nullptr;

TEST_F(ManifestRequest, SendsTheDesktopRequest) {
  // The "echo" route answers with the request it received, so the method, path and headers can be
  // compared.
  auto echoed = fetch("echo");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["method"], "GET");
  EXPECT_EQ((*echoed)["url"], "/echo/desktop-client/manifest?platform=windows&arch=x86_64&format=nsis");
  EXPECT_EQ((*echoed)["headers"]["accept"], "application/json");
  EXPECT_EQ((*echoed)["headers"]["user-agent"], "KeltroveDesktopWebview/1.1.3");
}

TEST_F(ManifestRequest, ReadsAPublishedManifest) {
  service_->publish("good", R"({"artifacts": [{"name": "a.exe", "sha256": "x"}], "extra": true})");
  auto manifest = fetch("m/good");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ((*manifest)["artifacts"][0]["name"], "a.exe");
}

TEST_F(ManifestRequest, ReportsErrorStatusesWithTheAddresses) {
  auto missing = fetch("status/404");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Release manifest could not be loaded: " + url("status/404") + ": status code 404");

  auto redirected = fetch("to404");
  ASSERT_FALSE(redirected);
  // After a redirect, the error names the address that finally answered and, in brackets, the one
  // first asked.
  EXPECT_EQ(redirected.error(), "Release manifest could not be loaded: " + service_->origin() +
                                    "/status/404/desktop-client/manifest: status code 404 (redirected from " +
                                    url("to404") + ")");

  auto server_error = fetch("status/503");
  ASSERT_FALSE(server_error);
  EXPECT_EQ(server_error.error(), "Release manifest could not be loaded: " + url("status/503") + ": status code 503");
}

// As the test reads it, route "hops/N" redirects N times before serving an empty artifact list, so
// five hops are followed and a sixth is refused.
TEST_F(ManifestRequest, FollowsFiveRedirectsButNotSix) {
  auto five = fetch("hops/5");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, Json::parse(R"({"artifacts": []})"));

  auto six = fetch("hops/6");
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().starts_with("Release manifest could not be loaded: " + url("hops/6") + ": ")) << six.error();
  EXPECT_NE(six.error().find("redirect"), std::string::npos) << six.error();
}

// A body that is empty, or JSON followed by extra text, fails to parse and is reported under the
// "not valid JSON" prefix.
TEST_F(ManifestRequest, RefusesBodiesThatAreNoJson) {
  for (const auto& [name, body] : {std::pair<std::string, std::string>{"empty", ""},
                                   {"trailing", R"({"artifacts": []} x)"}}) {
    service_->publish(name, body);
    auto read = fetch("m/" + name);
    ASSERT_FALSE(read) << name;
    EXPECT_TRUE(read.error().starts_with("Release manifest is not valid JSON: Failed to read JSON: ")) << read.error();
  }
  auto html = fetch("html");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("Release manifest is not valid JSON: Failed to read JSON: ")) << html.error();
  // The HTML answer must carry parser detail after the fixed prefix, not just the prefix.
  EXPECT_GT(html.error().size(), std::string("Release manifest is not valid JSON: Failed to read JSON: ").size());
}

// A body past 1 MiB is refused as soon as the bound is passed, whether its
// length is declared or it streams on without end (which, read on, would
// only end at the overall time-out, with all of it in memory).
TEST_F(ManifestRequest, RefusesABodyPastOneMiB) {
  struct Case {
    std::string route;
    bool accepted;
  };
  // 1048576 bytes is exactly 1 MiB and is accepted; one byte more is refused. The endless body
  // must hit the same bound.
  const Case cases[] = {
      {"big/1048576", true},
      {"big/1048577", false},
      {"endless", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // An overall time-out far beyond the test's own, so only the bound can end the endless body.
    auto read = fetch(c.route, {std::chrono::milliseconds(15000), std::chrono::milliseconds(600000)});
    if (c.accepted) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, Json::parse(R"({"artifacts": []})"));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "Release manifest could not be loaded: " + url(c.route) + ": the manifest is larger than 1 MiB.");
    }
  }
}

TEST_F(ManifestRequest, AStalledBodyRunsIntoTheOverallTimeout) {
  // The overall limit here, 400 ms, is far below the first one, so the overall time-out is what
  // ends the stalled body. The error is reported under the "not valid JSON" prefix with the URL.
  auto stalled = fetch("stall", {std::chrono::milliseconds(2000), std::chrono::milliseconds(400)});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Release manifest is not valid JSON: " + url("stall") + ": "))
      << stalled.error();
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();
}

TEST_F(ManifestRequest, RefusesASelfSignedCertificate) {
  const std::string secure = manifest_url(service_->secure_origin() + "/m/good");
  service_->publish("good", R"({"artifacts": []})");
  // The self-signed certificate is not trusted, so the fetch fails and the error mentions the
  // certificate.
  auto refused = fetch_release_manifest(secure);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Release manifest could not be loaded: " + secure + ": ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

TEST_F(ManifestRequest, ReportsARefusedConnection) {
  // A port nothing listens on: the service's own, after a bind elsewhere is
  // not guaranteed, so use the reserved port 1 on loopback.
  auto refused = fetch_release_manifest(manifest_url("http://127.0.0.1:1"));
  ASSERT_FALSE(refused);
  // Only the prefix up to the manifest path is compared.
  EXPECT_TRUE(refused.error().starts_with("Release manifest could not be loaded: http://127.0.0.1:1/desktop-client"))
      << refused.error();
}

}  // namespace
}  // namespace keltrove::updater
