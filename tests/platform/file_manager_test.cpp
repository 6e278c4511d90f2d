#include "platform/file_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace keltrove::platform {
namespace {

namespace fs = std::filesystem;

// Without the file manager's service, the desktop's folder handler is started
// for the folder without the folder being looked at first: the folder may be
// a mount that answers nothing (the client's own, while it ends), and a look
// at it would wait for good. A folder that is not there stands in for one
// that does not answer.
TEST(FileManagerFallback, TheFolderHandlerStartsWithoutLookingAtTheFolder) {
  const testing::TempDir dir;
  const fs::path out = dir / "shown";
  const fs::path script = dir / "handler.sh";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".part' && mv '" << out.string() << ".part' '"
      << out.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir / "data" / "applications");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "none");
  {
    std::ofstream d(dir / "data" / "applications" / "kt-test-folders.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" << script.string()
      << " %U\nMimeType=inode/directory;\n";
  }
  {
    std::ofstream m(dir / "config" / "mimeapps.list");
    m << "[Default Applications]\ninode/directory=kt-test-folders.desktop\n";
  }
  const testing::EnvGuard log(kFileManagerLogVariable, std::nullopt);
  const testing::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  const testing::EnvGuard data_home("XDG_DATA_HOME", (dir / "data").string());
  const testing::EnvGuard data_dirs("XDG_DATA_DIRS", (dir / "none").string());
  const testing::EnvGuard config_home("XDG_CONFIG_HOME", (dir / "config").string());
  const testing::EnvGuard config_dirs("XDG_CONFIG_DIRS", (dir / "none").string());

  const fs::path folder = dir / "not answering";
  auto shown = make_file_manager()->show_folder(folder);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(out)) << "the folder handler was not started";
  // GIO hands a local folder to the handler as its path or as its URI.
  const std::string got = testing::read_file(out);
  EXPECT_TRUE(got == folder.string() || got == file_uri(folder)) << got;
}

}  // namespace
}  // namespace keltrove::platform
