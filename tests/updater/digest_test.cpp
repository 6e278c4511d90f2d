/*
 * Checks sha256_file against fixed digests and sizes of files written to a temporary folder. Also
 * checks that its errors are bare system messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"
#include "updater/digest.hpp"

namespace keltrove::updater {
namespace {

// Deterministic non-repeating bytes, (i * 7 + 3) mod 256, so large inputs can be checked against
// fixed digests.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

// The last two inputs differ by one byte around 262144, so a file of exactly that size and one
// just past it both go through the chunked read.
TEST(InstallerDigest, MatchesKnownVectorsAroundTheReadSize) {
  testing::TempDir dir;
  struct Case {
    std::string bytes;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {pattern(262144), "fc605e60859112505546770ab850bfbf0243484140b42d1f6ae9556bbaa7784e"},
      {pattern(262145), "5b8a7d719cf0fa86eb080e6cc70ec2794b281f868e728f9c18773ee5d4c1dbd5"},
  };
  for (const auto& c : cases) {
    // One file name is rewritten per case, and the size reported must match the bytes written.
    const auto file = dir / "installer.exe";
    testing::write_file(file, c.bytes);
    auto digest = sha256_file(file);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->sha256, c.sha256) << c.bytes.size();
    EXPECT_EQ(digest->size, c.bytes.size());
  }
}

// The error carries only the OS message and code, with no path or prefix, for both a missing file
// and a folder.
TEST(InstallerDigest, ReportsTheSystemErrorAlone) {
  testing::TempDir dir;
  auto missing = sha256_file(dir / "gone.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace keltrove::updater
