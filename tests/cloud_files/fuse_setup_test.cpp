/*
 * Builds a scratch tree under /tmp and passes five pairs of device path and search path to
 * fuse_setup_problem. The tree holds a regular file standing in for the device, a directory at a
 * second device path, a helper directory with an executable fusermount3 script, and an empty
 * directory. A case with no expected words must return no problem. Every other case must return a
 * message that starts with the shared prefix and contains each listed word.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::platform::cloud_files {
namespace {

namespace fs = std::filesystem;

// What keeps the cloud folder from connecting, named with its fix: the
// device missing or unusable, or the mount helper not installed.
TEST(FuseSetup, NamesWhatIsMissingWithTheFix) {
  // mkdtemp replaces the trailing XXXXXX in place, so pattern itself becomes the new directory's
  // path, which the next line reads.
  char pattern[] = "/tmp/kt-fuse-setup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  const fs::path device = base / "fuse";
  std::ofstream(device).put('\n');
  const fs::path folder_device = base / "fuse-folder";
  // A directory at the device path exists but is the case that expects "cannot be opened".
  fs::create_directory(folder_device);
  const fs::path with_helper = base / "bin";
  fs::create_directory(with_helper);
  std::ofstream(with_helper / "fusermount3") << "#!/bin/sh\n";
  // owner_all gives the owner read, write and execute, so the one-line script is an executable
  // file.
  fs::permissions(with_helper / "fusermount3", fs::perms::owner_all);
  const std::string empty_bin = (base / "empty").string();
  fs::create_directory(empty_bin);

  struct Case {
    const char* what;
    fs::path device;
    std::string search_path;
    std::vector<std::string> words;  // empty: usable
  };
  // The doubled colon puts an empty entry between the empty directory and the helper directory.
  // The "all there" case therefore expects the helper to be found past both a directory without it
  // and an empty entry.
  const std::string helper_path = empty_bin + "::" + with_helper.string();
  const Case cases[] = {
      {"all there", device, helper_path, {}},
      {"no device", base / "missing", helper_path, {"missing", "fuse3", "--device /dev/fuse"}},
      {"a device that cannot be opened", folder_device, helper_path, {"cannot be opened", "fuse3"}},
      {"no mount helper", device, empty_bin, {"fusermount3 is not installed", "sudo apt install fuse3"}},
      {"no PATH at all", device, "", {"fusermount3 is not installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto problem = fuse_setup_problem(c.device, c.search_path);
    if (c.words.empty()) {
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("the cloud folder cannot be connected: ")) << *problem;
    for (const auto& word : c.words) EXPECT_NE(problem->find(word), std::string::npos) << *problem;
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace keltrove::platform::cloud_files
