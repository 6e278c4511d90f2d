/*
 * Exercises the registry of prepared targets and the file-system helpers around it: path
 * validation and normalisation, and registering, checking and forgetting entries under a lock that
 * can be marked failed. It also covers file-name sanitising and shortening, the choice of a free
 * numbered path in a folder, the default download folder, and reservation that joins search and
 * registration. Most tests are tables of input and expected output, with errors compared as their
 * exact texts. Validation runs before the lock is taken, so a failed lock shows only for
 * well-formed paths. Threaded tests check that concurrent reservations stay distinct and that the
 * registry answers while a search is running.
 */
#include "shell/prepared_targets.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <future>
#include <chrono>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "support/test_support.hpp"

namespace keltrove::shell {
namespace {

namespace fs = std::filesystem;
using keltrove::testing::EnvGuard;
using keltrove::testing::TempDir;
using keltrove::testing::write_file;

// Folds success and failure into one string, so one table column can hold either a validated path
// or an error message.
std::string text_of(const std::expected<std::string, std::string>& result) {
  return result ? *result : result.error();
}

TEST(PreparedTargetPaths, ValidationTable) {
  struct Case {
    std::string in;
    std::string out;  // validated path or error text
  };
  // Normalisation drops "." parts, repeated separators and a trailing separator, but keeps the
  // root "/". Only a whole ".." part is rejected: names like "..b" or "c..." pass.
  const std::vector<Case> cases = {
      {"/home/a/./Downloads//file.bin", "/home/a/Downloads/file.bin"},
      {"/home/a/Downloads/", "/home/a/Downloads"},
      {"//srv///share/x", "/srv/share/x"},
      {"/", "/"},
      {"/a/..b/c...", "/a/..b/c..."},
      // A backslash is an ordinary byte in a file name here.
      {"/a\\..\\b", "/a\\..\\b"},
      {"/home/a/../b/file.bin", std::string(kParentTraversal)},
      {"/home/a/file.bin/..", std::string(kParentTraversal)},
      // Traversal is reported before the absolute test.
      {"../file.bin", std::string(kParentTraversal)},
      {"Downloads/../file.bin", std::string(kParentTraversal)},
      {"Downloads/file.bin", std::string(kNotAbsolute)},
      {"./file.bin", std::string(kNotAbsolute)},
      {"file.bin", std::string(kNotAbsolute)},
      {"", std::string(kNotAbsolute)},
      // No trimming.
      {" /home/a/file.bin", std::string(kNotAbsolute)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(validate_prepared_path(c.in)), c.out) << "input: " << c.in;
  }
}

// Both paths normalise to the same key, so the second call overwrites the first entry rather than
// adding one.
TEST(PreparedTargetRegistry, RegisterReturnsTheValidatedPathAndReplacesTheKind) {
  PreparedTargets targets;
  EXPECT_EQ(text_of(register_prepared_target(targets, "/home/a/./Downloads//file.bin", PreparedTargetKind::Download)),
            "/home/a/Downloads/file.bin");
  EXPECT_EQ(text_of(register_prepared_target(targets, "/home/a/Downloads/file.bin", PreparedTargetKind::Update)),
            "/home/a/Downloads/file.bin");
  // The access from lock() dereferences to a container of entries; a size of 1 and the Update kind
  // show that the last registration wins.
  auto access = targets.lock();
  ASSERT_TRUE(access);
  ASSERT_EQ((*access)->size(), 1u);
  EXPECT_EQ((*access)->begin()->second.kind, PreparedTargetKind::Update);
}

TEST(PreparedTargetRegistry, RegisterReportsValidationBeforeTheLock) {
  PreparedTargets targets;
  // Validation errors come first: a relative path is rejected before the lock is marked failed,
  // and afterwards a traversal is still reported as such. Only a well-formed path reaches the
  // failed lock.
  EXPECT_EQ(text_of(register_prepared_target(targets, "rel/x", PreparedTargetKind::Download)), kNotAbsolute);
  targets.mark_failed();
  EXPECT_EQ(text_of(register_prepared_target(targets, "/a/../x", PreparedTargetKind::Download)), kParentTraversal);
  EXPECT_EQ(text_of(register_prepared_target(targets, "/a/x", PreparedTargetKind::Download)),
            kPreparedTargetLockFailed);
}

// kDownloadFileKinds admits both kinds, while kInstallKinds admits only Update. So an update
// target may be opened as a download, but a download target cannot be installed.
TEST(PreparedTargetRegistry, KindsPerAction) {
  PreparedTargets targets;
  ASSERT_TRUE(register_prepared_target(targets, "/d/report.pdf", PreparedTargetKind::Download));
  ASSERT_TRUE(register_prepared_target(targets, "/u/setup.exe", PreparedTargetKind::Update));

  struct Case {
    const char* path;
    std::span<const PreparedTargetKind> allowed;
    std::string expected;
  };
  // Unlike register and validate, check trims surrounding white space before normalising. The
  // look-up is case-sensitive, so "/D/report.pdf" is not prepared.
  const std::vector<Case> cases = {
      {"/d/report.pdf", kDownloadFileKinds, "/d/report.pdf"},
      {"/u/setup.exe", kDownloadFileKinds, "/u/setup.exe"},
      {"/u/setup.exe", kInstallKinds, "/u/setup.exe"},
      {"/d/report.pdf", kInstallKinds, std::string(kKindNotAllowed)},
      {"/d/other.pdf", kDownloadFileKinds, std::string(kNotPrepared)},
      {"/D/report.pdf", kDownloadFileKinds, std::string(kNotPrepared)},
      // Trimmed and normalised before the look-up.
      {"  /d//./report.pdf \t", kDownloadFileKinds, "/d/report.pdf"},
      {" d/report.pdf", kDownloadFileKinds, std::string(kNotAbsolute)},
      {"/d/../d/report.pdf", kDownloadFileKinds, std::string(kParentTraversal)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(check_prepared_target(targets, c.path, c.allowed)), c.expected) << c.path;
  }
  // Checking leaves the entries in place.
  auto access = targets.lock();
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)->size(), 2u);
}

TEST(PreparedTargetRegistry, CheckWithUnusableLock) {
  PreparedTargets targets;
  ASSERT_TRUE(register_prepared_target(targets, "/d/a.bin", PreparedTargetKind::Download));
  targets.mark_failed();
  // With the lock failed, a well-formed path reports the lock, while a relative one still gets its
  // validation error.
  EXPECT_EQ(text_of(check_prepared_target(targets, "/d/a.bin", kDownloadFileKinds)), kPreparedTargetLockFailed);
  EXPECT_EQ(text_of(check_prepared_target(targets, "d/a.bin", kDownloadFileKinds)), kNotAbsolute);
  forget_prepared_target(targets, "/d/a.bin");  // silent
}

TEST(PreparedTargetRegistry, ForgetDoesNotTrim) {
  PreparedTargets targets;
  ASSERT_TRUE(register_prepared_target(targets, "/d/a.bin", PreparedTargetKind::Download));
  // Forget neither trims nor accepts traversal, so these three calls find no key, and the entry
  // survives, as the next check shows.
  forget_prepared_target(targets, " /d/a.bin");
  forget_prepared_target(targets, "/d/a.bin ");
  forget_prepared_target(targets, "/d/../a.bin");
  EXPECT_TRUE(check_prepared_target(targets, "/d/a.bin", kDownloadFileKinds));
  // Normalised like every key.
  forget_prepared_target(targets, "/d//./a.bin/");
  EXPECT_EQ(text_of(check_prepared_target(targets, "/d/a.bin", kDownloadFileKinds)), kNotPrepared);
  forget_prepared_target(targets, "/d/a.bin");  // absent: nothing happens
}

TEST(PreparedTargetFileNames, SanitizeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // White space, ASCII or Unicode, is trimmed from the ends first, then spaces and dots. Reserved
  // characters, controls (C0, DEL and C1) and slash look-alikes inside the name become "_". A name
  // left empty becomes "download". For "..\t..", no white space sits at the ends, the tab becomes
  // "_", and the outer dots are then trimmed, leaving "_".
  const std::vector<Case> cases = {
      {"  Q3: plan?.pdf  ", "Q3_ plan_.pdf"},
      {"...", "download"},
      {"   ", "download"},
      {"", "download"},
      {"name. .", "name"},
      {"a\tb", "a_b"},
      {".hidden", "hidden"},
      {". name .", "name"},
      {"a/b\\c", "a_b_c"},
      {"\"*:<>?|", "_______"},
      {std::string("a\0b", 3), "a_b"},
      {"x\x1Fy\x7Fz", "x_y_z"},
      // C1 controls are replaced; other non-ASCII stays.
      {"x\xC2\x80y\xC2\x9Fz", "x_y_z"},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"Gr\xC3\xBC\xC3\x9F" "e.txt", "Gr\xC3\xBC\xC3\x9F" "e.txt"},
      // Unicode white space goes from the ends, then spaces and dots.
      {"\xE3\x80\x80 report.pdf. \xE2\x80\x83", "report.pdf"},
      {"\nname\r\n", "name"},
      {"..\t..", "_"},
      {"..", "download"},
      // Bidirectional controls go: "invoice" + RLO + "fdp.exe" shows as
      // invoiceexe.pdf; the others of their kind go too.
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},
      {"\xE2\x80\x8E" "a\xE2\x80\x8F" "b\xE2\x81\xA6" "c\xE2\x81\xA9" "d\xD8\x9C" "e\xE2\x80\xAA.txt", "abcde.txt"},
      // Look-alikes of "/" and "\" are replaced as those are.
      {"etc\xE2\x88\x95passwd", "etc_passwd"},
      {"1\xE2\x81\x84" "2.txt", "1_2.txt"},
      {"a\xEF\xBC\x8F" "b\xE2\xA7\xB8" "c\xE2\x88\x96" "d\xEF\xBC\xBC" "e", "a_b_c_d_e"},
      // Letters that share the look-alikes' first bytes stay.
      {"\xE2\x88\x9A" "2 \xE2\x82\xAC", "\xE2\x88\x9A" "2 \xE2\x82\xAC"},
  };
  // The failure message shows the raw input, which helps with the control-byte cases.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << "input: " << c.in;
  }
}

// A name longer than the file system holds is shortened to 255 bytes at a
// character boundary, keeping its extension; so are its numbered variants.
TEST(PreparedTargetFileNames, LongNamesAreShortenedKeepingTheExtension) {
  const std::string ae = "\xC3\xA4";  // two bytes
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The limit is 255 bytes. 296 a's plus ".pdf" is 300 bytes, so the stem is cut to 251 bytes to
  // leave room for the 4-byte extension.
  const std::vector<Case> cases = {
      {"255 bytes stay", std::string(251, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {"300 bytes with an extension", std::string(296, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {"no extension", std::string(300, 'b'), std::string(255, 'b')},
      {"a cut inside a character", "xy" + [&] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += ae;
         return s;
       }() + ".txt",
       "xy" + [&] {
         std::string s;
         for (int i = 0; i < 124; ++i) s += ae;
         return s;
       }() + ".txt"},
      {"a space left at the cut", std::string(254, 'c') + "  " + std::string(60, 'd'), std::string(254, 'c')},
      {"an extension with no room for a stem", "a." + std::string(300, 'e'), "a." + std::string(253, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = sanitize_file_name(c.in);
    EXPECT_EQ(got, c.out);
    // Every case, including the ones cut at a character boundary, stays within the limit.
    EXPECT_LE(got.size(), kMaxFileNameBytes);
  }

  TempDir tmp;
  const fs::path folder = tmp.path() / "Downloads";
  const std::string name = std::string(296, 'a') + ".pdf";
  // With nullptr the search asks the disk, which is why the file written between the two calls
  // pushes the second call to a number.
  const auto first = unique_download_path(folder, name, nullptr);
  ASSERT_TRUE(first) << first.error();
  write_file(*first, "x");
  const auto second = unique_download_path(folder, name, nullptr);
  ASSERT_TRUE(second) << second.error();
  // " (1)" adds 4 bytes, so the stem shrinks to 247 bytes to keep 247 + 4 + 4 = 255.
  EXPECT_EQ(second->filename().string(), std::string(247, 'a') + " (1).pdf");
  write_file(*second, "x");
  EXPECT_TRUE(fs::exists(*second));
}

// Each test gets its own temporary directory. The Downloads folder inside it exists only once a
// test or a search creates it.
class PreparedTargetUniquePath : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path folder = tmp.path() / "Downloads";
  void touch(const std::string& name) { write_file(folder / name, "x"); }
};

TEST_F(PreparedTargetUniquePath, NumbersFromTheStem) {
  ASSERT_TRUE(unique_download_path(folder, "x", nullptr));  // creates the folder
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string expected;
  };
  // The number goes before the last extension only ("archive.tar (1).gz"), and the lowest free
  // number is taken, so a gap at (1) is filled before (3). The input is sanitised first, so "
  // a?b.txt. " searches as "a_b.txt".
  const std::vector<Case> cases = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (1).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README", "README (1)", "README (2)"}, "README", "README (3)"},
      {{"a_b.txt"}, "  a?b.txt. ", "a_b (1).txt"},
  };
  for (const auto& c : cases) {
    // The folder is emptied and recreated per case, so entries from one case do not make names
    // taken in the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& name : c.present) touch(name);
    const auto got = unique_download_path(folder, c.name, nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, folder / c.expected) << c.name;
    EXPECT_FALSE(fs::exists(*got)) << "the file is not created";
  }
}

TEST_F(PreparedTargetUniquePath, FolderAndAnySortOfEntryCountAsTaken) {
  fs::create_directories(folder / "report.pdf");
  // The link's target does not exist, yet the name still counts as taken. The presence test
  // therefore looks at the entry itself, not at what it points to.
  fs::create_symlink(tmp.path() / "nowhere", folder / "report (1).pdf");
  const auto got = unique_download_path(folder, "report.pdf", nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, folder / "report (2).pdf");
}

TEST_F(PreparedTargetUniquePath, CreatesMissingFolders) {
  const fs::path nested = folder / "a" / "b";
  // Two missing levels below the folder are created before the search.
  const auto got = unique_download_path(nested, "file.bin", nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, nested / "file.bin");
  EXPECT_TRUE(fs::is_directory(nested));
}

TEST_F(PreparedTargetUniquePath, FolderBelowAFileGivesTheOsText) {
  write_file(tmp.path() / "plain", "x");
  // Creating "sub" below a regular file fails, and the OS text for ENOTDIR is returned unchanged.
  const auto got = unique_download_path(tmp.path() / "plain" / "sub", "file.bin", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::os_error_text(ENOTDIR));
}

TEST_F(PreparedTargetUniquePath, ExhaustionAfterTheLastNumber) {
  std::vector<fs::path> asked;
  // The predicate reports every candidate as taken and records the order in which candidates are
  // asked about.
  const auto every = [&](const fs::path& p) {
    asked.push_back(p);
    return true;
  };
  const auto got = unique_download_path(folder, "report.pdf", every);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kNoUniquePath);
  // 10000 candidates are tried: the plain name, then (1) through (9999), with no number beyond
  // that.
  ASSERT_EQ(asked.size(), 10000u);
  EXPECT_EQ(asked.front(), folder / "report.pdf");
  EXPECT_EQ(asked.back(), folder / "report (9999).pdf");

  // The last number is still used when it is free.
  const auto last = unique_download_path(folder, "report.pdf",
                                         [&](const fs::path& p) { return p != folder / "report (9999).pdf"; });
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, folder / "report (9999).pdf");
}

TEST_F(PreparedTargetUniquePath, SkipsPathsAlreadyPrepared) {
  // Two preparations of one name before either file exists.
  PreparedTargets targets;
  // This overload takes the registry and treats its registered paths as taken, as well as what is
  // on disk.
  const auto first = unique_download_path(targets, folder, "report.pdf");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(register_prepared_target(targets, first->string(), PreparedTargetKind::Download));
  const auto second = unique_download_path(targets, folder, "report.pdf");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, folder / "report.pdf");
  EXPECT_EQ(*second, folder / "report (1).pdf");

  // Keys are normalised, so a folder written with extra separators matches.
  const auto third = unique_download_path(targets, folder.string() + "//./", "report.pdf");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->filename(), "report (1).pdf");

  // An unusable registry does not hide free names; registering then reports it.
  targets.mark_failed();
  // With the lock failed, the search ignores the registry and returns the plain name, even though
  // it was registered.
  const auto fourth = unique_download_path(targets, folder, "report.pdf");
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(*fourth, folder / "report.pdf");
}

// The desktop's download folder from user-dirs.dirs, else the profile's
// Downloads, else the current folder.
TEST(PreparedTargetDownloadDir, FromTheDesktopsFolderSettings) {
  TempDir config;
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // the file's text; nullopt: no file
    std::optional<std::string> profile;    // USERPROFILE
    std::optional<std::string> home;       // HOME
    fs::path want;                         // empty: the current folder
  };
  // The order of choices is: a non-empty USERPROFILE gives its Downloads folder. Otherwise
  // XDG_DOWNLOAD_DIR is used when it is non-empty and absolute, with $HOME expanded when HOME is
  // set. Otherwise HOME's Downloads, and finally the current folder. An empty USERPROFILE counts
  // as unset.
  const std::vector<Case> cases = {
      {"home-relative", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", std::nullopt,
       "/home/ann", "/home/ann/Descargas"},
      {"absolute, untidy", "# written by hand\nXDG_DOWNLOAD_DIR=\"/data//ann/./dl/\"\n", std::nullopt, "/home/ann",
       "/data/ann/dl"},
      {"empty value", "XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt, "/home/ann", "/home/ann/Downloads"},
      {"relative value", "XDG_DOWNLOAD_DIR=\"dl\"\n", std::nullopt, "/home/ann", "/home/ann/Downloads"},
      {"other keys only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt, "/home/ann", "/home/ann/Downloads"},
      {"no file", std::nullopt, std::nullopt, "/home/ann", "/home/ann/Downloads"},
      {"$HOME without HOME", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", std::nullopt, std::nullopt, ""},
      {"profile set", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", "/profiles/ann", "/home/ann",
       "/profiles/ann/Downloads"},
      {"empty profile is unset", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", "", "/home/ann", "/home/ann/Descargas"},
      {"none at all", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  // Points the lookup at the temporary folder, so user-dirs.dirs is read from there.
  EnvGuard xdg("XDG_CONFIG_HOME", config.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code absorbs the case where the previous case wrote no file.
    fs::remove(config / "user-dirs.dirs", ec);
    if (c.user_dirs) write_file(config / "user-dirs.dirs", *c.user_dirs);
    // These guards are declared inside the loop, so each case sets its own values for the two
    // variables.
    EnvGuard profile("USERPROFILE", c.profile);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(default_download_dir(), c.want.empty() ? fs::current_path() : c.want);
  }
}

}  // namespace
}  // namespace keltrove::shell

namespace keltrove::shell {
namespace {

// Four threads each reserve the same name 25 times. All 100 paths must differ, and they run from
// the plain name to "report (99).pdf". No files are written, so only the registry keeps these
// reservations apart.
TEST(PreparedTargetReservation, ConcurrentPreparationsNeverShareAPath) {
  testing::TempDir dir;
  PreparedTargets targets;
  std::vector<std::string> paths[4];
  std::vector<std::thread> threads;
  for (auto& out : paths) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto path = prepare_unique_target(targets, dir.path(), "report.pdf", PreparedTargetKind::Download);
        ASSERT_TRUE(path);
        out.push_back(*path);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& out : paths) distinct.insert(out.begin(), out.end());
  EXPECT_EQ(distinct.size(), 100u);
  EXPECT_TRUE(distinct.contains((dir.path() / "report.pdf").string()));
  EXPECT_TRUE(distinct.contains((dir.path() / "report (99).pdf").string()));

  targets.mark_failed();
  // The failed lock's message is pinned here as its literal text.
  EXPECT_EQ(prepare_unique_target(targets, dir.path(), "x", PreparedTargetKind::Update).error(),
            "Prepared target lock failed.");
}

TEST(PreparedTargetReservation, RegistryStaysUsableWhileTheFolderIsSearched) {
  // While the search asks the disk about a candidate, another thread checks a
  // prepared path, as a chunk write on the UI thread would. A search that
  // held the registry lock meanwhile would leave that check waiting.
  testing::TempDir dir;
  PreparedTargets targets;
  // The registered path is the check target used by the other thread during each disk query.
  const std::string other = *register_prepared_target(targets, (dir.path() / "other.bin").string(),
                                                      PreparedTargetKind::Download);
  std::vector<std::future<std::string>> checks;
  std::vector<bool> answered_while_asking;
  // For each candidate, this starts a check on another thread and waits up to 20 seconds for its
  // answer before reporting whether the name is taken.
  const auto exists = [&](const fs::path& candidate) {
    checks.push_back(std::async(std::launch::async, [&] { return text_of(
        check_prepared_target(targets, other, kDownloadFileKinds)); }));
    answered_while_asking.push_back(checks.back().wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    return candidate.filename() == "report.pdf";  // the plain name is taken on disk
  };
  auto path = prepare_unique_target(targets, dir.path(), "report.pdf", PreparedTargetKind::Download, exists);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (dir.path() / "report (1).pdf").string());
  // The predicate runs twice, for the taken plain name and then for the free "(1)". Each time the
  // other thread's check returned while the search was waiting.
  ASSERT_EQ(answered_while_asking, std::vector<bool>({true, true}));
  for (auto& check : checks) EXPECT_EQ(check.get(), other);
}

TEST(PreparedTargetReservation, TextsComeInTheOrderOfTheSteps) {
  testing::TempDir dir;
  // Folder creation comes first, then the search, then the registry.
  PreparedTargets failed;
  failed.mark_failed();
  write_file(dir.path() / "plain", "x");
  // With the registry also failed, the folder error still wins, so folder creation is the first
  // step.
  EXPECT_EQ(prepare_unique_target(failed, dir.path() / "plain" / "sub", "a", PreparedTargetKind::Download).error(),
            base::os_error_text(ENOTDIR));
  const auto every = [](const fs::path&) { return true; };
  // An exhausted search reports kNoUniquePath before the registry is touched.
  EXPECT_EQ(prepare_unique_target(failed, dir.path(), "a", PreparedTargetKind::Download, every).error(),
            std::string(kNoUniquePath));
  // Only when a free name exists is the registry reached, and its failed lock is reported.
  EXPECT_EQ(prepare_unique_target(failed, dir.path(), "a", PreparedTargetKind::Download).error(),
            std::string(kPreparedTargetLockFailed));
}

}  // namespace
}  // namespace keltrove::shell
