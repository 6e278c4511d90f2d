/*
 * Checks the autostart desktop entry that is kept at XDG_CONFIG_HOME/autostart/<name>.desktop. The
 * fixture points XDG_CONFIG_HOME at a temporary folder, and entry is the file each test expects.
 * Tests write the entry with enable and read it back with is_enabled, which reports disabled for
 * entries that switch themselves off or cannot be read. They also cover how Exec is quoted, what
 * disable returns when it has nothing to remove, and where the entry goes when no config folder is
 * known.
 */
#include "framework/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/os_error.hpp"
#include "framework/desktop_entry.hpp"
#include "support/test_support.hpp"

namespace keltrove::framework::autostart {
namespace {

namespace fs = std::filesystem;
using keltrove::testing::EnvGuard;
using keltrove::testing::read_file;
using keltrove::testing::TempDir;
using keltrove::testing::write_file;

class Autostart : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are built in declaration order, so dir exists before its path is put in the variable.
  // EnvGuard restores the variable when the test ends.
  EnvGuard config_home{"XDG_CONFIG_HOME", dir.path().string()};
  fs::path entry = dir.path() / "autostart" / "Keltrove.desktop";
};

TEST_F(Autostart, EnableWritesAnEntryThatStartsTheExecutableWithoutArguments) {
  ASSERT_FALSE(*is_enabled("Keltrove"));
  ASSERT_TRUE(enable("Keltrove", "/opt/keltrove/bin/keltrove-desktop", {}, "com.keltrove.desktop"));
  // The fourth argument becomes the Icon line, and the entry always turns GNOME autostart on.
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Keltrove\nExec=/opt/keltrove/bin/keltrove-desktop\n"
            "Icon=com.keltrove.desktop\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(*is_enabled("Keltrove"));
  // Enabling again rewrites the same entry.
  ASSERT_TRUE(enable("Keltrove", "/opt/keltrove/bin/keltrove-desktop", {}));
  EXPECT_TRUE(*is_enabled("Keltrove"));
}

TEST_F(Autostart, ExecQuotesOnlyWhereTheDesktopEntryRulesNeedIt) {
  struct Case {
    std::string executable;
    std::vector<std::string> args;
    std::string exec;   // the Exec value as a desktop reader unescapes it
    std::string line;   // the line as written in the file
  };
  const std::vector<Case> cases = {
      {"/usr/bin/keltrove-desktop", {}, "/usr/bin/keltrove-desktop", "Exec=/usr/bin/keltrove-desktop"},
      {"/home/ann/My Apps/keltrove", {}, R"("/home/ann/My Apps/keltrove")", R"(Exec="/home/ann/My Apps/keltrove")"},
      // Each quoting backslash is doubled again for the string value.
      {"/opt/a\"b$c`d", {}, R"("/opt/a\"b\$c\`d")", R"(Exec="/opt/a\\"b\\$c\\`d")"},
      {"/opt/back\\slash", {}, R"("/opt/back\\slash")", R"(Exec="/opt/back\\\\slash")"},
      {"/opt/100%/run", {}, "/opt/100%%/run", "Exec=/opt/100%%/run"},
      {"/usr/bin/k", {"--flag", "two words", ""}, R"(/usr/bin/k --flag "two words" "")",
       R"(Exec=/usr/bin/k --flag "two words" "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(desktop_entry::exec_line(c.executable, c.args), c.exec);
    const std::string text = entry_text("Keltrove", c.executable, c.args);
    EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << text;
  }
}

TEST_F(Autostart, EntriesThatSwitchThemselvesOffReadAsDisabledUntilEnabledAgain) {
  struct Case {
    std::string body;
    bool enabled;
  };
  // Keys match exactly after spaces around "=" are trimmed, and "0" counts as false. A
  // locale-suffixed key or a key in another group leaves the entry enabled. The header written
  // above ends in \r\n, so a CRLF group line must still be recognised.
  const std::vector<Case> cases = {
      {"Hidden=true\n", false},
      {"Hidden = true\n", false},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=0\n", false},
      {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"\n", true},
      // Only the main group counts.
      {"[Desktop Action other]\nHidden=true\n", true},
      {"Hidden[de]=true\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    write_file(entry, "[Desktop Entry]\r\nType=Application\nExec=/usr/bin/k\n" + c.body);
    EXPECT_EQ(*is_enabled("Keltrove"), c.enabled);
    if (c.enabled) continue;
    // Enabling rewrites the entry over one that had switched itself off.
    ASSERT_TRUE(enable("Keltrove", "/usr/bin/k", {}));
    EXPECT_TRUE(*is_enabled("Keltrove"));
  }
}

TEST_F(Autostart, AnEntryThatCannotBeReadIsDisabled) {
  // A folder, a dangling symlink and an unreadable file all read as disabled rather than as an
  // error.
  fs::create_directories(entry);  // a folder where the file belongs
  EXPECT_FALSE(*is_enabled("Keltrove"));
  fs::remove(entry);
  fs::create_symlink(dir.path() / "nowhere", entry);
  EXPECT_FALSE(*is_enabled("Keltrove"));
  // Root can read a file with mode 0, so that case only runs for other users.
  if (::geteuid() != 0) {
    fs::remove(entry);
    write_file(entry, "[Desktop Entry]\nExec=/usr/bin/k\n");
    ::chmod(entry.c_str(), 0);
    EXPECT_FALSE(*is_enabled("Keltrove"));
  }
}

TEST_F(Autostart, DisablingWhenOffFailsWithTheNotFoundText) {
  ASSERT_TRUE(enable("Keltrove", "/usr/bin/k", {}));
  ASSERT_TRUE(disable("Keltrove"));
  EXPECT_FALSE(fs::exists(entry));
  auto again = disable("Keltrove");
  ASSERT_FALSE(again);
  // Removing an entry that is gone fails with the operating system's text for ENOENT.
  EXPECT_EQ(again.error(), base::os_error_text(ENOENT));
}

TEST(AutostartHome, WithoutHomeNothingIsWrittenBelowTheWorkingFolder) {
  TempDir cwd;
  const fs::path before = fs::current_path();
  // Working from an empty temporary folder lets the check below catch anything written through a
  // relative path.
  fs::current_path(cwd.path());
  {
    EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard home("HOME", std::nullopt);
    // With neither variable set, entry_path and is_enabled both fail instead of guessing a folder.
    EXPECT_FALSE(entry_path("Keltrove"));
    EXPECT_FALSE(is_enabled("Keltrove"));
    auto enabled = enable("Keltrove", "/usr/bin/k", {});
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(),
              "The autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME names an absolute folder.");
    EXPECT_FALSE(disable("Keltrove"));
    // A relative value is no better than none.
    EnvGuard relative("XDG_CONFIG_HOME", "config");
    EXPECT_FALSE(enable("Keltrove", "/usr/bin/k", {}));
  }
  {
    EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard home("HOME", cwd.path().string());
    // Without XDG_CONFIG_HOME the entry falls back to $HOME/.config/autostart.
    EXPECT_EQ(*entry_path("Keltrove"), (cwd.path() / ".config" / "autostart" / "Keltrove.desktop").string());
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  fs::current_path(before);
}

}  // namespace
}  // namespace keltrove::framework::autostart
