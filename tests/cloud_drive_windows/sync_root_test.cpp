// Sync-root registration through the cloud-files layer's registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "cloud_drive_windows/sync_root.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;

// The expected ids embed this value built from the POSIX uid, so sync_root_id has to derive the
// same text for the current user.
const std::string kSid = "S-1-22-1-" + std::to_string(::getuid());

// Each case is traced through sync_root_id. A space, a slash and a non-ASCII letter each become
// one underscore. 70 'x' are cut to 64. An empty account becomes "default". Letters, digits and
// '-' pass through unchanged.
TEST(SyncRootId, SanitisesTheAccount) {
  struct Case {
    std::string account;
    std::string suffix;
  };
  const Case cases[] = {
      {"default", "default"},
      {"Ann Lee/ä", "Ann_Lee__"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {"", "default"},
      {"a-B9", "a-B9"},
  };
  for (const Case& c : cases) {
    auto id = sync_root_id(c.account);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "Keltrove!" + kSid + "!" + c.suffix) << c.account;
  }
}

// The registry file sits under "reg", which no test creates, so registering must create that
// folder itself. The profile folder is created in SetUp.
class SyncRoots : public ::testing::Test {
 protected:
  fs::path profile() const { return tmp_.path() / "profile"; }
  void SetUp() override { fs::create_directories(profile()); }

  testing::TempDir tmp_;
  testing::EnvGuard registry_{"KELTROVE_CLOUD_FILES_REGISTRY", (tmp_ / "reg" / "sync-roots.json").string()};
  testing::EnvGuard profile_{"USERPROFILE", (tmp_ / "profile").string()};
};

// Trace of the choice. An absent folder is taken, and so is an empty existing one ("Keltrove
// Drive"). A non-empty folder or a plain file ("Keltrove Drive 2") is skipped. Once "Keltrove
// Drive 3" is filled, the choice falls to a name holding the process id.
TEST_F(SyncRoots, ChoosesTheFirstFreeCandidate) {
  EXPECT_EQ(choose_drive_folder(), profile() / "Keltrove");
  testing::write_file(profile() / "Keltrove" / "file.txt", "x");
  fs::create_directories(profile() / "Keltrove Drive");
  EXPECT_EQ(choose_drive_folder(), profile() / "Keltrove Drive");
  testing::write_file(profile() / "Keltrove Drive" / "y", "y");
  testing::write_file(profile() / "Keltrove Drive 2", "a plain file");
  EXPECT_EQ(choose_drive_folder(), profile() / "Keltrove Drive 3");
  testing::write_file(profile() / "Keltrove Drive 3" / "z", "z");
  EXPECT_EQ(choose_drive_folder(), profile() / ("Keltrove " + std::to_string(::getpid())));
}

// After registering, the stored info is read back: its context is the id, hydration allows
// auto-dehydration, population is Full, protection is Personal, and pinning is allowed.
TEST_F(SyncRoots, TheRegisteredFolderWinsEvenWhenItIsGone) {
  const fs::path folder = tmp_ / "elsewhere";
  fs::create_directories(folder);
  const std::string id = *sync_root_id("default");
  ASSERT_TRUE(register_sync_root({id, folder, "Keltrove", "/x/keltrove-desktop,0", "1.1.3"}));
  auto info = cf::sync_root_info_for_id(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->context, id);
  EXPECT_EQ(info->hydration_policy_modifier, cf::kHydrationModifierAutoDehydrationAllowed);
  EXPECT_EQ(info->population_policy, cf::PopulationPolicy::Full);
  EXPECT_EQ(info->protection_mode, cf::ProtectionMode::Personal);
  EXPECT_TRUE(info->allow_pinning);
  EXPECT_EQ(info->display_name, "Keltrove");
  EXPECT_EQ(info->icon_resource, "/x/keltrove-desktop,0");
  fs::remove_all(folder);
  // weakly_canonical is used because the folder was just deleted, so canonical would throw. Both
  // lookups still return the registered path.
  EXPECT_EQ(registered_drive_path(), fs::weakly_canonical(tmp_.path()) / "elsewhere");
  EXPECT_EQ(choose_drive_folder(), fs::weakly_canonical(tmp_.path()) / "elsewhere");
  EXPECT_EQ(sync_root_path_for_id("Keltrove!nobody!default"), std::nullopt);
  // A folder that does not exist cannot be registered; the text is the platform's.
  auto refused = register_sync_root({"Keltrove!x!y", tmp_ / "missing", "Keltrove", "", "1.1.3"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("(0x80070002)"), std::string::npos) << refused.error();
  EXPECT_FALSE(unregister_sync_root("Keltrove!x!y"));
}

// The command-line mode runs in a process of its own beside a running
// client: it removes every registration of the program and nothing else,
// and the client's connection keeps working.
TEST_F(SyncRoots, CommandLineModeRemovesOnlyTheProgramsRegistrations) {
  for (const char* name : {"mine", "other-account", "foreign", "lower"}) fs::create_directories(tmp_ / name);
  ASSERT_TRUE(register_sync_root({*sync_root_id("default"), tmp_ / "mine", "Keltrove", "", "1.1.3"}));
  ASSERT_TRUE(register_sync_root({"Keltrove!S-1-5-21-1!ann", tmp_ / "other-account", "Keltrove", "", "1.1.3"}));
  ASSERT_TRUE(register_sync_root({"Other!x", tmp_ / "foreign", "Other", "", "2"}));
  ASSERT_TRUE(register_sync_root({"keltrove!x", tmp_ / "lower", "Other", "", "2"}));
  constexpr cf::CallbackRegistration table[] = {{cf::CallbackType::None, nullptr}};
  auto key = cf::connect_sync_root(tmp_ / "mine", table, 0);
  ASSERT_TRUE(key) << key.error().text();

  // KT_STARTUP_PROBE is the path of a separate executable. std::system returns 0 here only when
  // that child exits with status 0.
  const std::string command = std::string(KT_STARTUP_PROBE) + " --unregister-cloud-drive";
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto roots = cf::current_sync_roots();
  ASSERT_TRUE(roots);
  std::vector<std::string> ids;
  for (const auto& r : *roots) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Other!x", "keltrove!x"}));
  EXPECT_TRUE(fs::is_directory(tmp_ / "mine"));
  // The running connection is the client's own; it still answers.
  testing::write_file(tmp_ / "mine" / "a.txt", "abc");
  // value_or("?") turns a failed read into a mismatch instead of a throw.
  EXPECT_EQ(cf::driver::read_file(tmp_ / "mine" / "a.txt", 0, 3).value_or("?"), "abc");
  EXPECT_TRUE(cf::disconnect_sync_root(*key));
  // Without a registry file there is nothing to do, quietly.
  fs::remove(cf::registry_file_path());
  // With the registry file deleted, this call must return without error or throwing.
  unregister_product_sync_roots();
}

}  // namespace
}  // namespace keltrove::cloud_drive
