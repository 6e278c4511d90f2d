/*
 * Checks that the embedded page scripts equal their files under src/shell/scripts, with the
 * build's origin, host and client-shell constants filled in. It also checks that the platform
 * template keeps exactly two platform markers, that the platform script fills both, and that
 * init_scripts returns the platform, bridge and overlay scripts in that order. The expected texts
 * are rebuilt here from the source files by local helpers, so nothing under test produces its own
 * expectation.
 */
#include "shell/page_scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/identity.hpp"
#include "support/test_support.hpp"

namespace keltrove::shell {
namespace {

// Counts matches that do not overlap: each search resumes after the whole match, so "aaaa" holds
// "aa" twice, not three times.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again: replacing
  // "x" by "xx" in "x" gives "xx" and stops.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Reads the script straight from the source tree, independent of what the build embedded.
std::string source_script(const std::string& name) {
  return testing::read_file(std::filesystem::path(KT_SOURCE_DIR) / "src/shell/scripts" / name);
}

// The build's public origin is "https://" and a bare host.
std::string public_host() {
  std::string_view origin = identity::kPublicOrigin;
  origin.remove_prefix(origin.find("://") + 3);
  return std::string(origin);
}

std::string expected_from_source(const std::string& name) {
  std::string text = source_script(name);
  // Every occurrence of each of the three markers is replaced across the whole file.
  text = replace_all(std::move(text), "__KT_PUBLIC_ORIGIN__", identity::kPublicOrigin);
  text = replace_all(std::move(text), "__KT_PUBLIC_HOST__", public_host());
  return replace_all(std::move(text), "__KT_CLIENT_SHELL__", identity::kClientShell);
}

TEST(PageScripts, EmbeddedTextsAreTheSourcesWithTheBuildConstantsFilledIn) {
  // The template is compared with the unmodified source, so its platform markers must still be in
  // place.
  EXPECT_EQ(platform_script_template(), source_script("platform.js"));
  EXPECT_EQ(bridge_script(), expected_from_source("bridge.js"));
  EXPECT_EQ(offline_overlay_script(), expected_from_source("offline_overlay.js"));

  // The constants actually occur where the scripts need them.
  EXPECT_NE(bridge_script().find("\"" + std::string(identity::kClientShell) + "\""), std::string_view::npos);
  EXPECT_NE(offline_overlay_script().find("\"" + public_host() + "\""), std::string_view::npos);
}

TEST(PageScripts, NothingIsLeftUnsubstituted) {
  for (std::string_view script : init_scripts()) {
    // On failure, the first 120 characters identify which script still holds a marker.
    EXPECT_EQ(script.find("__KT_"), std::string_view::npos) << script.substr(0, 120);
    EXPECT_FALSE(script.empty());
  }
  // The template holds the platform marker exactly twice and no other marker, so filling that one
  // marker leaves nothing unsubstituted.
  EXPECT_EQ(count(platform_script_template(), kPlatformPlaceholder), 2u);
  EXPECT_EQ(count(platform_script_template(), "__KT_"), 2u);
}

TEST(PageScripts, PlatformScriptCarriesThePlatformInBothPlaces) {
  // In this build the platform value is "windows", and it lands quoted in both places the template
  // marks.
  EXPECT_EQ(count(platform_script(), "\"windows\""), 2u);
  EXPECT_EQ(platform_script(), make_platform_script("windows"));
  EXPECT_EQ(platform_script(), replace_all(source_script("platform.js"), kPlatformPlaceholder, "windows"));

  // A value that contains the marker itself is put in verbatim, not re-expanded.
  std::string odd = make_platform_script("x__KT_PLATFORM__y");
  // Had the inserted value been scanned again, its own marker would have been replaced, and this
  // quoted form would not appear twice.
  EXPECT_EQ(count(odd, "\"x__KT_PLATFORM__y\""), 2u);
}

TEST(PageScripts, RegistrationOrderIsPlatformBridgeOverlay) {
  auto scripts = init_scripts();
  // Index 0 is the platform script, so it comes before the bridge and overlay scripts.
  EXPECT_EQ(scripts[0], platform_script());
  EXPECT_EQ(scripts[1], bridge_script());
  EXPECT_EQ(scripts[2], offline_overlay_script());
}

}  // namespace
}  // namespace keltrove::shell
