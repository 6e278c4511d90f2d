// A second device at work on the same files: the tests edit the stand-in
// server's folder directly while the drive folder is mounted and programs
// use it, and then compare the bytes on both sides. Neither device's version
// may be lost: the one that loses keeps a conflict copy, and a warning says
// so. Skipped where FUSE cannot mount.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_drive_windows/cloud_drive.hpp"
#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/session.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "cloud_drive_windows/mounted_drive.hpp"
#include "support/stand_in_drive.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
using nlohmann::json;
using namespace std::chrono_literals;

int second_device_sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string second_device_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Polls `done` for up to a minute; the result tells whether it came true.
bool second_device_eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Runs each case of a two-device table under its own name. A run that a
// refresh overtook (it brought the other device's save down before the
// action here, which makes the case another one) is run again under a new
// name, "name-2.ext", then "name-3.ext"; `why` says what overtook it.
template <typename Cases, typename Run>
void run_cases_not_overtaken(const Cases& cases, const Run& run_case, const char* why) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool overtaken = true;
    for (int attempt = 1; attempt <= 3 && overtaken; ++attempt) {
      const fs::path plain(c.name);
      const std::string name =
          attempt == 1 ? c.name : plain.stem().string() + "-" + std::to_string(attempt) + plain.extension().string();
      run_case(c, name, overtaken);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_FALSE(overtaken) << why << " three times";
  }
}

// A program (another process) that opens a file for reading and writing,
// and when told appends a line (or writes it at the start) and closes it.
class HeldForWriting : public testing_mount::OtherProgram {
 public:
  explicit HeldForWriting(const fs::path& file)
      : OtherProgram([&file](int told, int report) {
          const int fd = ::open(file.c_str(), O_RDWR);
          char opened = fd >= 0 ? 1 : 0;
          if (::write(report, &opened, 1) != 1 || !opened) ::_exit(1);
          std::string line;
          char c = 0;
          while (::read(told, &c, 1) == 1 && c != '\n') line.push_back(c);
          const bool at_start = !line.empty() && line[0] == kAtStart;
          if (at_start) line.erase(0, 1);
          const off_t end = at_start ? 0 : ::lseek(fd, 0, SEEK_END);
          char result = 0;
          if (end < 0 || ::pwrite(fd, line.data(), line.size(), end) != static_cast<ssize_t>(line.size())) result = 2;
          if (::close(fd) != 0) result = 3;
          if (::write(report, &result, 1) != 1) ::_exit(4);
        }) {}

  // Appends `line` (no newline in it), or writes it over the file's first
  // bytes, and closes; true when both worked.
  bool append_and_close(const std::string& line, bool at_start = false) {
    const std::string sent = (at_start ? std::string(1, kAtStart) : std::string()) + line + "\n";
    char result = 1;
    if (!tell(sent, &result, 1)) return false;
    (void)ended_well();
    return result == 0;
  }

 private:
  static constexpr char kAtStart = '\x01';
};

// A program (another process) that holds a file open for reading until told
// to close it.
class HeldForReading : public testing_mount::OtherProgram {
 public:
  explicit HeldForReading(const fs::path& file)
      : OtherProgram([&file](int told, int report) {
          const int fd = ::open(file.c_str(), O_RDONLY);
          char opened = fd >= 0 ? 1 : 0;
          if (::write(report, &opened, 1) != 1 || !opened) ::_exit(1);
          // Told to go on, or the test ended: the file is closed either way.
          char c = 0;
          if (::read(told, &c, 1) < 0) c = 0;
          const int err = ::close(fd) == 0 ? 0 : errno;
          if (::write(report, &err, sizeof err) != static_cast<ssize_t>(sizeof err)) ::_exit(2);
        }) {}

  // Closes the file; true when that worked.
  bool close() { return go_on_and_end() == 0; }
};

class SecondDeviceTest : public testing_mount::MountedDriveTest {
 protected:
  void SetUp() override {
    start_mounted_drive(dir / "Keltrove");
    if (IsSkipped() || HasFatalFailure()) return;
    // The first refresh lists the empty top folder.
    ASSERT_TRUE(second_device_eventually([&] { return listed_top(); }));
  }
  void TearDown() override {
    if (HasFailure() && server) {
      for (const std::string& w : warnings()) std::cerr << "drive warning: " << w << "\n";
      for (const auto& r : server->requests())
        std::cerr << "request: " << r.value("method", "") << " " << r.value("path", "") << " " << r.value("status", 0)
                  << "\n";
    }
    stop_cloud_drive();
    cf::use_fuse_front(false);
  }

  fs::path remote(const std::string& relative) const { return dir / "remote" / relative; }
  // The other device saves: whole files replace the server's, each with a
  // time of its own, so every version has an etag of its own.
  void other_device_saves(const std::string& relative, const std::string& bytes) {
    const fs::path temp = dir / ".other-device.writing";
    testing::write_file(temp, bytes);
    const auto at = fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++saves_by_other);
    fs::last_write_time(temp, at);
    fs::create_directories(remote(relative).parent_path());
    fs::rename(temp, remote(relative));
  }
  // A server file shown in the folder and read once by a program, so that
  // its bytes are on this device.
  fs::path synced_file(const std::string& name, const std::string& bytes) {
    other_device_saves(name, bytes);
    placeholder_for(name);
    EXPECT_EQ(read_as_program(root / name), bytes) << name;
    return root / name;
  }
  // What another program reads of a file in the folder; none when it fails.
  std::optional<std::string> read_as_program(const fs::path& file) {
    const fs::path out = dir / "read-out";
    if (second_device_sh("cat " + second_device_quoted(file) + " > " + second_device_quoted(out) + " 2>/dev/null") != 0)
      return std::nullopt;
    return testing::read_file(out);
  }
  // The conflict copy of `name` in `folder`: "stem (conflict ...).ext".
  std::optional<fs::path> conflict_copy(const fs::path& folder, const std::string& name) {
    const fs::path plain(name);
    const std::string start = plain.stem().string() + " (conflict ";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string found = it->path().filename().string();
      if (found.starts_with(start) && found.ends_with(plain.extension().string())) return it->path();
    }
    return std::nullopt;
  }
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    return drive_warnings;
  }
  std::vector<std::string> warnings_naming(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& w : warnings())
      if (w.find(name) != std::string::npos) out.push_back(w);
    return out;
  }
  void refresh_soon() { drive->refresh_requested = true; }
  // Two refreshes begin, so one has run to its end.
  void let_a_refresh_run() {
    for (int i = 0; i < 2; ++i) {
      refresh_soon();
      ASSERT_TRUE(second_device_eventually([&] { return !drive->refresh_requested.load(); }));
    }
  }
  // Whether another program reads `bytes` from `file` once a refresh has run
  // while nothing held the file open: a refresh leaves a file that a program
  // holds open at the version it opened, until the next one after its close,
  // so a reader polling it could keep the server's version out.
  bool reads_after_a_refresh(const fs::path& file, const std::string& bytes) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      let_a_refresh_run();
      if (HasFatalFailure()) return false;
      if (read_as_program(file) == bytes) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }
  // The server's docs/ with notes.txt and other.txt, shown here, and
  // notes.txt read once, so its bytes are on this device.
  void docs_on_this_device() {
    other_device_saves("docs/notes.txt", "notes, version one\n");
    other_device_saves("docs/other.txt", "another file\n");
    refresh_soon();
    ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / "docs"); }));
    ASSERT_EQ(read_as_program(root / "docs" / "notes.txt"), "notes, version one\n");
  }
  // The edit reached the server in docs2/, the folder's new place, and
  // nothing was made under the old name.
  void expect_edit_followed_to_docs2(const std::string& notes) {
    ASSERT_TRUE(second_device_eventually([&] {
      return fs::exists(remote("docs2/notes.txt")) && testing::read_file(remote("docs2/notes.txt")) == notes;
    })) << "the edit did not reach the folder's new place";
    EXPECT_FALSE(fs::exists(remote("docs"))) << "no second folder of the old name";
    EXPECT_EQ(testing::read_file(remote("docs2/other.txt")), "another file\n");
  }

  int saves_by_other = 0;
};

// Each row: a file in sync here, the other device's save of it (or none),
// then what a program does here. Then both sides' bytes: what the server
// and the folder hold under the name, and what a conflict copy holds on
// both sides (none when there is none), and whether one warning names it.
TEST_F(SecondDeviceTest, NoDevicesVersionIsLost) {
  struct Case {
    const char* what;
    std::string name;
    // The other device's version; empty when it saves nothing.
    std::string theirs;
    // What a program here does once the other device has saved. Run in
    // the folder, as another program, with the file held open for writing
    // since before that save when `append_through_open_handle` is set.
    std::string here;
    std::string append_through_open_handle;
    // Afterwards, under the name, on both sides (none: gone from both).
    std::optional<std::string> under_the_name;
    // The conflict copy on both sides; none when there is none.
    std::optional<std::string> conflict_copy;
    bool warned = true;
    // The held file is written at its start, after refreshes that met the
    // other device's version while the program held the file.
    bool at_start_after_refresh = false;
  };
  const std::string mine = "version one\n";
  const Case cases[] = {
      {"a line appended through a file opened before the other device saved", "appended.txt",
       "version two, from the other device\n", "", "my line", "version two, from the other device\n",
       mine + "my line"},
      {"a plain touch of the stale copy", "touched.txt", "version two, from the other device\n",
       "touch NAME", "", "version two, from the other device\n", mine},
      {"an edit saved here over a file the other device changed", "edited.txt", "version two, from the other device\n",
       "printf 'my edit\\n' >> NAME", "", "version two, from the other device\n", mine + "my edit\n"},
      {"a delete here of a file the other device changed", "deleted.txt", "version two, from the other device\n",
       "rm NAME", "", "version two, from the other device\n", std::nullopt},
      {"a delete here of a file nobody else changed", "gone.txt", "", "rm NAME", "", std::nullopt, std::nullopt,
       false},
      {"a move here of a file the other device changed", "moved.txt", "version two, from the other device\n",
       "mv NAME STEM-here.txt", "", std::nullopt, std::nullopt, false},
      {"4 bytes written at the start through a file held open across a refresh", "overwritten.txt",
       "version two, from the other device\n", "", "MINE", "version two, from the other device\n",
       "MINE" + mine.substr(4), true, true},
      {"a same-size edit whose old time was put back", "restored.txt", "",
       "printf 'VERSION' | dd of=NAME conv=notrunc status=none && touch -r STAMP NAME", "",
       "VERSION one\n", std::nullopt, false},
  };
  // One run of a case under `name`. A refresh that lists the top folder
  // between the other device's save and what the program here does brings
  // that save down first, which makes the case another one (the program
  // then works on the newest version); such a run is `overtaken` and its
  // outcome is not checked.
  const auto run_case = [&](const Case& c, const std::string& name, bool& overtaken) {
    overtaken = false;
    const std::string stem = fs::path(name).stem().string();
    const fs::path file = synced_file(name, mine);
    std::optional<HeldForWriting> held;
    if (!c.append_through_open_handle.empty()) {
      held.emplace(file);
      ASSERT_TRUE(held->opened());
    }
    // Past the slack the layer's stamp gives the change time, so a write
    // here is told from the read that brought the bytes.
    std::this_thread::sleep_for(100ms);
    // The file's times as they are now, for a program that puts them back.
    const fs::path stamp = dir / (name + ".stamp");
    ASSERT_EQ(second_device_sh("touch -r " + second_device_quoted(file) + " " + second_device_quoted(stamp)), 0);
    const std::size_t listed_before = top_listings();
    if (!c.theirs.empty()) other_device_saves(name, c.theirs);
    if (held && c.at_start_after_refresh) {
      let_a_refresh_run();
      if (HasFatalFailure()) return;
      EXPECT_EQ(read_as_program(file), mine) << "the file changed under the program";
    }
    if (held) {
      ASSERT_TRUE(held->append_and_close(c.append_through_open_handle, c.at_start_after_refresh));
    } else {
      std::string here = c.here;
      for (const auto& [token, value] : {std::pair<std::string, std::string>{"STAMP", second_device_quoted(stamp)},
                                         {"NAME", second_device_quoted(name)},
                                         {"STEM", stem}})
        for (auto at = here.find(token); at != std::string::npos; at = here.find(token, at + value.size()))
          here.replace(at, token.size(), value);
      ASSERT_EQ(second_device_sh("cd " + second_device_quoted(root) + " && " + here), 0) << here;
      // A program that holds the file open is never overtaken: a refresh
      // leaves the file alone for it.
      if (!c.theirs.empty() && top_listings() != listed_before) {
        overtaken = true;
        return;
      }
    }
    // The server's side first: the conflict copy or the edit goes up.
    if (c.conflict_copy) {
      ASSERT_TRUE(second_device_eventually([&] { return conflict_copy(dir / "remote", name).has_value(); }))
          << "no conflict copy on the server";
      const fs::path copy = *conflict_copy(dir / "remote", name);
      ASSERT_TRUE(second_device_eventually([&] { return testing::read_file(copy) == *c.conflict_copy; }));
    }
    if (c.under_the_name) {
      ASSERT_TRUE(second_device_eventually([&] {
        return fs::exists(remote(name)) && testing::read_file(remote(name)) == *c.under_the_name;
      })) << "the server holds: " << (fs::exists(remote(name)) ? testing::read_file(remote(name)) : "nothing");
    } else {
      ASSERT_TRUE(second_device_eventually([&] { return !fs::exists(remote(name)); }));
    }
    // Then this device's, once a refresh has shown the server's version.
    if (c.under_the_name) {
      ASSERT_TRUE(reads_after_a_refresh(file, *c.under_the_name))
          << "the folder holds: " << read_as_program(file).value_or("nothing");
    } else {
      refresh_soon();
      ASSERT_TRUE(second_device_eventually([&] { return !fs::exists(file); }));
    }
    if (c.conflict_copy) {
      const auto copy = conflict_copy(root, name);
      ASSERT_TRUE(copy.has_value()) << "no conflict copy here";
      EXPECT_EQ(read_as_program(*copy), c.conflict_copy);
      EXPECT_EQ(copy->filename(), conflict_copy(dir / "remote", name)->filename());
    } else {
      EXPECT_FALSE(conflict_copy(dir / "remote", name).has_value());
      EXPECT_FALSE(conflict_copy(root, name).has_value());
    }
    if (c.name == "moved.txt") {
      // The server's newer version moved with the name.
      const std::string moved = stem + "-here.txt";
      ASSERT_TRUE(second_device_eventually(
          [&] { return fs::exists(remote(moved)) && testing::read_file(remote(moved)) == c.theirs; }));
      EXPECT_TRUE(reads_after_a_refresh(root / moved, c.theirs));
    }
    const auto named = warnings_naming(name);
    if (c.warned) {
      ASSERT_EQ(named.size(), 1u) << "one warning names the file";
      if (c.conflict_copy) {
        EXPECT_NE(named[0].find(conflict_copy(root, name)->filename().string()), std::string::npos)
            << "the warning names both files: " << named[0];
      }
    } else {
      EXPECT_TRUE(named.empty()) << named[0];
    }
  };
  run_cases_not_overtaken(cases, run_case, "a refresh came between the other device's save and the program's action");
}

// An editor's save that moves the file aside first, as vi's does: the file is
// renamed to a backup name, the new version is written under the name, and
// the backup is deleted. Done over a file the other device changed (before
// any refresh here, or while a program held the file across a refresh that
// met that change), the editor's version takes the name on both sides and
// the other device's is kept as the name's conflict copy, with one warning;
// no backup name is left holding it. Without a change elsewhere it is a
// plain save: no copy, no warning, and no request more than before.
TEST_F(SecondDeviceTest, AnEditorsSaveThatMovesTheFileAsideKeepsTheOtherDevicesVersionAsAConflictCopy) {
  struct Case {
    const char* what;
    std::string name;
    // The other device's version; empty when it saves nothing.
    std::string theirs;
    std::string editor;
    // A program holds the file open from before the other device's save
    // until after the editor's, across a refresh.
    bool held_across_a_refresh = false;
  };
  const std::string mine = "version one\n";
  const std::string edited = "version one, edited here\n";
  const std::string theirs = "version two, from the other device\n";
  // The calls vi makes, one program each.
  const std::string vi_steps = "mv NAME NAME~ && printf 'version one, edited here\\n' > NAME && rm NAME~";
  // vim itself, told to save by renaming and to keep no backup.
  const std::string vim =
      "vim -N -u NONE -i NONE -n -es -c 'set backupcopy=no writebackup nobackup backupdir=. backupext=~' "
      "-c '%s/one/one, edited here/' -c wq NAME";
  std::vector<Case> cases = {
      {"vi's steps over a file the other device changed", "vi-steps.txt", theirs, vi_steps},
      {"vi's steps over a file the other device changed, held across a refresh that met that change",
       "vi-steps-held.txt", theirs, vi_steps, true},
      {"vi's steps over a file nobody else changed", "vi-steps-alone.txt", "", vi_steps},
  };
  if (second_device_sh("command -v vim >/dev/null 2>&1") == 0) {
    cases.push_back({"vim's save over a file the other device changed", "vim-saved.txt", theirs, vim});
    cases.push_back({"vim's save over a file nobody else changed", "vim-alone.txt", "", vim});
  } else {
    std::cerr << "vim is not installed: its rows are left out\n";
  }
  const auto run_case = [&](const Case& c, const std::string& name, bool& overtaken) {
    overtaken = false;
    const std::string backup = name + "~";
    const fs::path file = synced_file(name, mine);
    std::optional<HeldForReading> held;
    if (c.held_across_a_refresh) {
      held.emplace(file);
      ASSERT_TRUE(held->opened());
    }
    const std::size_t listed_before = top_listings();
    const std::size_t asked_before = server->requests().size();
    if (!c.theirs.empty()) other_device_saves(name, c.theirs);
    if (held) {
      ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
      EXPECT_EQ(read_as_program(file), mine) << "the file changed under the program";
    }
    std::string editor = c.editor;
    for (auto at = editor.find("NAME"); at != std::string::npos; at = editor.find("NAME", at + 1))
      editor.replace(at, 4, second_device_quoted(name));
    ASSERT_EQ(second_device_sh("cd " + second_device_quoted(root) + " && " + editor + " >/dev/null 2>&1"), 0)
        << editor;
    if (held) {
      ASSERT_TRUE(held->close());
    }
    if (!held && !c.theirs.empty() && top_listings() != listed_before) {
      overtaken = true;
      return;
    }

    ASSERT_TRUE(second_device_eventually([&] {
      return fs::exists(remote(name)) && testing::read_file(remote(name)) == edited;
    })) << "the server holds: " << (fs::exists(remote(name)) ? testing::read_file(remote(name)) : "nothing");
    if (!c.theirs.empty()) {
      ASSERT_TRUE(second_device_eventually([&] {
        const auto copy = conflict_copy(dir / "remote", name);
        return copy && testing::read_file(*copy) == c.theirs;
      })) << "the other device's version is not kept on the server as a conflict copy";
    }
    ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
    ASSERT_TRUE(second_device_eventually([&] { return read_as_program(file) == edited; }))
        << "the folder holds: " << read_as_program(file).value_or("nothing");
    if (!c.theirs.empty()) {
      ASSERT_TRUE(second_device_eventually([&] { return conflict_copy(root, name).has_value(); }))
          << "no conflict copy here";
      const fs::path copy = *conflict_copy(root, name);
      EXPECT_EQ(read_as_program(copy), c.theirs);
      EXPECT_EQ(copy.filename(), conflict_copy(dir / "remote", name)->filename());
    } else {
      EXPECT_FALSE(conflict_copy(dir / "remote", name).has_value());
      EXPECT_FALSE(conflict_copy(root, name).has_value());
    }
    // The editor deleted its backup: it stays deleted on both sides.
    EXPECT_FALSE(fs::exists(remote(backup))) << "the server holds " << backup;
    EXPECT_FALSE(fs::exists(root / backup)) << backup << " came back here";

    const auto named = warnings_naming(name);
    if (!c.theirs.empty()) {
      ASSERT_EQ(named.size(), 1u) << "one warning names the file";
      EXPECT_NE(named[0].find(conflict_copy(root, name)->filename().string()), std::string::npos)
          << "the warning names both files: " << named[0];
    } else {
      EXPECT_TRUE(named.empty()) << named[0];
      // The rename, and the backup's look and delete: as any rename and delete.
      std::size_t moves = 0;
      std::vector<std::string> of_backup;
      const auto asked = server->requests();
      for (std::size_t i = asked_before; i < asked.size(); ++i) {
        moves += asked[i].value("method", "") == "MOVE";
        if (asked[i].value("path", "") == "/" + backup) of_backup.push_back(asked[i].value("method", ""));
      }
      EXPECT_EQ(moves, 1u);
      EXPECT_EQ(of_backup, (std::vector<std::string>{"PROPFIND", "DELETE"}));
    }
  };
  run_cases_not_overtaken(cases, run_case, "a refresh came between the other device's save and the editor's");
}

// Another device renamed the folder while a file in it was edited here: the
// edit reaches the server in the folder's new place, and a warning says so.
TEST_F(SecondDeviceTest, AnEditInAFolderRenamedElsewhereFollowsTheFolder) {
  ASSERT_NO_FATAL_FAILURE(docs_on_this_device());
  // Renamed through the server, as the other device's client does: the
  // folder keeps its id.
  ASSERT_TRUE(dav_move(drive->dav, RemoteComponents{"docs"}, RemoteComponents{"docs2"}, true).has_value());
  ASSERT_EQ(second_device_sh("printf 'my line\\n' >> " + second_device_quoted(root / "docs" / "notes.txt")), 0);

  ASSERT_NO_FATAL_FAILURE(expect_edit_followed_to_docs2("notes, version one\nmy line\n"));
  refresh_soon();
  ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / "docs2" / "notes.txt"); }));
  EXPECT_EQ(read_as_program(root / "docs2" / "notes.txt"), "notes, version one\nmy line\n");
  EXPECT_EQ(read_as_program(root / "docs2" / "other.txt"), "another file\n") << "the folder's other files read";
  const auto named = warnings_naming("docs2");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].find("docs/notes.txt"), std::string::npos) << named[0];
}

// The same, with a refresh seeing the folder gone before the edit goes up:
// the program that saves it holds the file open across that refresh. The
// refresh takes the folder to its new name, the open file with it, and the
// edit follows the folder.
TEST_F(SecondDeviceTest, AnEditInAFolderRenamedElsewhereFollowsItAfterARefreshSawItGo) {
  ASSERT_NO_FATAL_FAILURE(docs_on_this_device());
  HeldForWriting held(root / "docs" / "notes.txt");
  ASSERT_TRUE(held.opened());
  ASSERT_TRUE(dav_move(drive->dav, RemoteComponents{"docs"}, RemoteComponents{"docs2"}, true).has_value());
  ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
  // The kernel may show the old name until its cache of it lapses.
  EXPECT_TRUE(second_device_eventually([&] { return !fs::exists(root / "docs"); })) << "shown under its old name too";
  EXPECT_TRUE(fs::exists(root / "docs2" / "notes.txt")) << "the file went from under the program";
  ASSERT_TRUE(held.append_and_close("my line"));

  ASSERT_NO_FATAL_FAILURE(expect_edit_followed_to_docs2("notes, version one\nmy line"));
  refresh_soon();
  ASSERT_TRUE(second_device_eventually([&] { return read_as_program(root / "docs2" / "other.txt").has_value(); }));
  EXPECT_EQ(read_as_program(root / "docs2" / "notes.txt"), "notes, version one\nmy line");
  EXPECT_EQ(read_as_program(root / "docs2" / "other.txt"), "another file\n");
}

// Another device moved a folder under another parent: deeper, into a sibling
// folder, or shallower. Whether nothing here touched it, a program saved a
// file in it before a refresh met it gone, or a program held a file in it
// open across that refresh and saved after, the folder shows at its new place
// only, with what it holds (the bytes read here are still on this device),
// the edit goes up into it there, and no folder of the old name is made on
// the server.
TEST_F(SecondDeviceTest, AFolderMovedUnderAnotherParentElsewhereIsFollowedThere) {
  struct Move {
    const char* what;
    // Below the row's own folder; the new parent is on the server and
    // listed here before the move.
    std::string from;
    std::string to;
  };
  const Move moves[] = {
      {"moved deeper", "docs", "archive/docs"},
      {"moved into a sibling folder", "a/docs", "b/docs"},
      {"moved shallower", "archive/docs", "docs"},
  };
  enum class Edit { None, BeforeTheRefresh, AfterTheRefresh };
  const std::pair<Edit, const char*> edits[] = {
      {Edit::None, "untouched here"},
      {Edit::BeforeTheRefresh, "a file in it saved here before a refresh met it gone"},
      {Edit::AfterTheRefresh, "a file in it held open across the refresh and saved after"},
  };
  const auto components = [](const std::string& relative) {
    RemoteComponents out;
    for (const auto& piece : fs::path(relative)) out.push_back(piece.string());
    return out;
  };
  // One row, in a folder of its own.
  const auto run_row = [&](const Move& m, Edit edit, const std::string& top) {
    const std::string from = top + "/" + m.from;
    const std::string to = top + "/" + m.to;
    other_device_saves(from + "/notes.txt", "notes, version one\n");
    other_device_saves(from + "/other.txt", "another file\n");
    fs::create_directories(remote(fs::path(to).parent_path().string()));
    refresh_soon();
    ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / top); }));
    // Every folder of the row opened here, so the refresh lists them, and
    // both files read once, so their bytes are on this device.
    ASSERT_EQ(second_device_sh("ls -R " + second_device_quoted(root / top) + " > /dev/null"), 0);
    ASSERT_EQ(read_as_program(root / from / "notes.txt"), "notes, version one\n");
    ASSERT_EQ(read_as_program(root / from / "other.txt"), "another file\n");
    std::optional<HeldForWriting> held;
    if (edit == Edit::AfterTheRefresh) {
      held.emplace(root / from / "notes.txt");
      ASSERT_TRUE(held->opened());
    }
    const std::size_t warned_before = warnings().size();
    const std::size_t requests_before = server->requests().size();

    // Moved through the server, as the other device's client does: the
    // folder keeps its id.
    // An edit before any refresh saw the move is made just before it: a
    // refresh that came between the two would take the folder away first.
    std::string notes = "notes, version one\n";
    if (edit == Edit::BeforeTheRefresh) {
      ASSERT_EQ(second_device_sh("printf 'my line\\n' >> " + second_device_quoted(root / from / "notes.txt")), 0);
      notes += "my line\n";
    }
    ASSERT_TRUE(dav_move(drive->dav, components(from), components(to), true).has_value());
    if (edit != Edit::BeforeTheRefresh) {
      ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
      EXPECT_TRUE(fs::exists(root / to / "notes.txt")) << "not shown at its new place";
    }
    if (held) {
      ASSERT_TRUE(held->append_and_close("my line")) << "the program lost its file";
      notes += "my line";
    }

    // The server's side: the edit went into the folder at its new place.
    ASSERT_TRUE(second_device_eventually([&] {
      return fs::exists(remote(to + "/notes.txt")) && testing::read_file(remote(to + "/notes.txt")) == notes;
    })) << "the server holds: "
        << (fs::exists(remote(to + "/notes.txt")) ? testing::read_file(remote(to + "/notes.txt")) : "nothing");
    EXPECT_EQ(testing::read_file(remote(to + "/other.txt")), "another file\n");
    // Then this device's, once a refresh has run.
    ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
    // The kernel may show the old name until its cache of it lapses.
    EXPECT_TRUE(second_device_eventually([&] { return !fs::exists(root / from); })) << "shown under its old name too";
    EXPECT_EQ(read_as_program(root / to / "notes.txt"), notes);
    EXPECT_EQ(read_as_program(root / to / "other.txt"), "another file\n");
    EXPECT_FALSE(fs::exists(remote(from))) << "a second folder of the old name on the server";

    const auto requests = server->requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      const std::string method = requests[i].value("method", "");
      const std::string path = requests[i].value("path", "");
      EXPECT_NE(method, "MKCOL") << path;
      // The folder came with its bytes: nothing in it is fetched again.
      if (method == "GET") {
        EXPECT_EQ(path.find("/" + to + "/"), std::string::npos) << path;
      }
    }
    const auto now = warnings();
    for (std::size_t i = warned_before; i < now.size(); ++i) ADD_FAILURE() << now[i];
  };
  int row = 0;
  for (const Move& m : moves) {
    for (const auto& [edit, how] : edits) {
      SCOPED_TRACE(std::string(m.what) + ", " + how);
      run_row(m, edit, "row" + std::to_string(++row));
    }
  }
}

// Another device moved a folder into a folder never opened here, two levels
// down, so no listing of the refresh holds it. A folder that holds an edit, a
// new file or a file a program holds open is looked for in the folders never
// opened here, and follows it there: the edit goes up into it at its new
// place, and no folder of the old name is made again on the server. An
// untouched one just goes, and shows at its new place once that is opened;
// looking for nothing, the refresh lists no folder it did not list before.
TEST_F(SecondDeviceTest, AFolderMovedIntoAFolderNeverOpenedHereIsFollowedThere) {
  enum class Held { None, EditBefore, NewFileBefore, HeldAcross };
  const std::pair<Held, const char*> rows[] = {
      {Held::None, "untouched here"},
      {Held::EditBefore, "a file in it saved here before a refresh met it gone"},
      {Held::NewFileBefore, "a file made in it here before a refresh met it gone"},
      {Held::HeldAcross, "a file in it held open across the refresh and saved after"},
  };
  const auto components = [](const std::string& relative) {
    RemoteComponents out;
    for (const auto& piece : fs::path(relative)) out.push_back(piece.string());
    return out;
  };
  // The requests since `from` that list a folder below `top`'s never opened one.
  const auto shelf_listings = [&](const std::string& top, std::size_t from) {
    std::vector<std::string> out;
    const auto requests = server->requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const std::string path = requests[i].value("path", "");
      if (requests[i].value("method", "") == "PROPFIND" && path.starts_with("/" + top + "/shelf")) out.push_back(path);
    }
    return out;
  };
  const auto run_row = [&](Held held_here, const std::string& top) {
    const std::string from = top + "/docs";
    const std::string to = top + "/shelf/box/docs";
    other_device_saves(from + "/notes.txt", "notes, version one\n");
    other_device_saves(from + "/other.txt", "another file\n");
    other_device_saves(top + "/shelf/spare/readme.txt", "spare\n");
    fs::create_directories(remote(top + "/shelf/box"));
    const std::size_t requests_at_start = server->requests().size();
    refresh_soon();
    ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / top); }));
    // The row's folder and the moved one opened here, and both files read
    // once; shelf/ is never opened.
    ASSERT_EQ(second_device_sh("ls " + second_device_quoted(root / top) + " > /dev/null"), 0);
    ASSERT_EQ(read_as_program(root / from / "notes.txt"), "notes, version one\n");
    ASSERT_EQ(read_as_program(root / from / "other.txt"), "another file\n");
    std::optional<HeldForWriting> held;
    if (held_here == Held::HeldAcross) {
      held.emplace(root / from / "notes.txt");
      ASSERT_TRUE(held->opened());
    }
    ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
    ASSERT_EQ(shelf_listings(top, requests_at_start), std::vector<std::string>{}) << "shelf/ was opened here";
    const std::size_t warned_before = warnings().size();
    const std::size_t requests_before = server->requests().size();

    // A change before any refresh saw the move is made just before it: a
    // refresh that came between the two would take the folder away first.
    std::string notes = "notes, version one\n";
    if (held_here == Held::EditBefore) {
      ASSERT_EQ(second_device_sh("printf 'my line\\n' >> " + second_device_quoted(root / from / "notes.txt")), 0);
      notes += "my line\n";
    } else if (held_here == Held::NewFileBefore) {
      ASSERT_EQ(second_device_sh("printf 'mine\\n' > " + second_device_quoted(root / from / "mine.txt")), 0);
    }
    ASSERT_TRUE(dav_move(drive->dav, components(from), components(to), true).has_value());
    if (held_here != Held::EditBefore && held_here != Held::NewFileBefore) {
      ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
    }
    if (held) {
      ASSERT_TRUE(held->append_and_close("my line")) << "the program lost its file";
      notes += "my line";
    }

    if (held_here == Held::None) {
      // Nothing sought: the refresh lists nothing it did not list before.
      EXPECT_TRUE(second_device_eventually([&] { return !fs::exists(root / from); })) << "shown under its old name";
      EXPECT_EQ(shelf_listings(top, requests_before), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(second_device_eventually([&] {
        return fs::exists(remote(to + "/notes.txt")) && testing::read_file(remote(to + "/notes.txt")) == notes &&
               (held_here != Held::NewFileBefore || fs::exists(remote(to + "/mine.txt")));
      })) << "the server holds: "
          << (fs::exists(remote(to + "/notes.txt")) ? testing::read_file(remote(to + "/notes.txt")) : "nothing");
      if (held_here == Held::NewFileBefore) {
        EXPECT_EQ(testing::read_file(remote(to + "/mine.txt")), "mine\n");
      }
      ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
      // The kernel may show the old name until its cache of it lapses.
      EXPECT_TRUE(second_device_eventually([&] { return !fs::exists(root / from); })) << "shown under its old name too";
    }
    EXPECT_EQ(testing::read_file(remote(to + "/other.txt")), "another file\n");
    // This device's side, at the new place, opened now.
    EXPECT_EQ(read_as_program(root / to / "notes.txt"), notes);
    EXPECT_EQ(read_as_program(root / to / "other.txt"), "another file\n");
    if (held_here == Held::NewFileBefore) {
      EXPECT_EQ(read_as_program(root / to / "mine.txt"), "mine\n");
    }
    EXPECT_EQ(read_as_program(root / top / "shelf" / "spare" / "readme.txt"), "spare\n");
    EXPECT_FALSE(fs::exists(remote(from))) << "a second folder of the old name on the server";

    const auto requests = server->requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      const std::string method = requests[i].value("method", "");
      const std::string path = requests[i].value("path", "");
      EXPECT_NE(method, "MKCOL") << path;
      // Whether the folder came with its bytes is not asked here: on a busy
      // machine the new place is now and then shown afresh before the folder
      // reaches it, and its files are fetched again there; nothing is lost.
    }
    const auto now = warnings();
    for (std::size_t i = warned_before; i < now.size(); ++i) ADD_FAILURE() << now[i];
  };
  int row = 0;
  for (const auto& [held_here, how] : rows) {
    SCOPED_TRACE(how);
    run_row(held_here, "far" + std::to_string(++row));
  }
}

// The folder is gone from the server altogether: it is made again under its
// old name, so the edit is not stranded.
TEST_F(SecondDeviceTest, AnEditInAFolderDeletedElsewhereIsUploadedIntoItMadeAgain) {
  other_device_saves("plans/todo.txt", "todo, version one\n");
  refresh_soon();
  ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / "plans"); }));
  ASSERT_EQ(read_as_program(root / "plans" / "todo.txt"), "todo, version one\n");
  fs::remove_all(remote("plans"));
  ASSERT_EQ(second_device_sh("printf 'my line\\n' >> " + second_device_quoted(root / "plans" / "todo.txt")), 0);
  ASSERT_TRUE(second_device_eventually([&] {
    return fs::exists(remote("plans/todo.txt")) &&
           testing::read_file(remote("plans/todo.txt")) == "todo, version one\nmy line\n";
  }));
  const auto named = warnings_naming("plans");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].find("made there again"), std::string::npos) << named[0];
}

// Files dated before 1970, at 1970 itself and after 2262 (past the end of
// nanoseconds in 64 bits), made here and made on the other device: each side
// ends with the other's time to the second, and each file made here goes up
// exactly once.
TEST_F(SecondDeviceTest, DatesBefore1970AndAfter2262KeepTheirValueBothWays) {
  struct Case {
    const char* name;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"a-day-before-1970", -86'400}, {"a-second-before-1970", -1}, {"at-1970", 0}, {"in-2300", 10'413'792'000}};
  const auto seconds_of = [](const fs::path& file) -> std::optional<std::int64_t> {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
  };
  const auto set_seconds = [](const fs::path& file, std::int64_t seconds) {
    const struct timespec at{static_cast<time_t>(seconds), 0};
    const struct timespec times[2] = {at, at};
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
  };
  // The other device's files, with their times, shown here by a refresh.
  for (const Case& c : cases) {
    const std::string name = std::string("there-") + c.name + ".txt";
    testing::write_file(remote(name), name);
    ASSERT_TRUE(set_seconds(remote(name), c.seconds));
    // A file system that cannot hold the time has nothing to show here.
    if (seconds_of(remote(name)) != c.seconds) GTEST_SKIP() << "the file system cannot hold " << c.seconds;
  }
  // This device's, dated by a program through the folder.
  for (const Case& c : cases) {
    const std::string name = std::string("here-") + c.name + ".txt";
    ASSERT_EQ(second_device_sh("cd " + second_device_quoted(root) + " && printf '%s' " + name + " > " + name +
                               " && touch -d @" + std::to_string(c.seconds) + " " + name),
              0);
  }
  refresh_soon();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string there = std::string("there-") + c.name + ".txt";
    const std::string here = std::string("here-") + c.name + ".txt";
    ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / there); }));
    EXPECT_EQ(seconds_of(root / there), c.seconds) << "the server's time shows here";
    EXPECT_EQ(read_as_program(root / there), there);
    ASSERT_TRUE(second_device_eventually([&] {
      const auto state = local_placeholder_state(root / here);
      return state && state->is_placeholder && state->in_sync;
    })) << "the file made here was never marked as the server's version";
    EXPECT_EQ(seconds_of(remote(here)), c.seconds) << "the time reached the server";
    EXPECT_EQ(testing::read_file(remote(here)), here);
    EXPECT_EQ(seconds_of(root / here), c.seconds) << "the time stays here";
  }
  // Over further refreshes and quiet periods, nothing goes up again and
  // nothing here changes.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string there = std::string("there-") + c.name + ".txt";
    const std::string here = std::string("here-") + c.name + ".txt";
    std::size_t puts_here = 0;
    std::size_t puts_there = 0;
    for (const auto& r : server->requests()) {
      if (r.value("method", "") != "PUT") continue;
      puts_here += r.value("path", "") == "/" + here;
      puts_there += r.value("path", "") == "/" + there;
    }
    EXPECT_EQ(puts_here, 1u);
    EXPECT_EQ(puts_there, 0u);
    EXPECT_EQ(seconds_of(root / there), c.seconds);
    EXPECT_EQ(seconds_of(root / here), c.seconds);
    EXPECT_EQ(seconds_of(remote(here)), c.seconds);
  }
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// The other device replaced items by ones of the other kind: a file by a
// folder and a folder by a file, each untouched here or edited here by a
// program that opened it before the other device's change and holds it
// through a refresh. Here each name takes the server's kind; what was edited here goes up beside it as a
// conflict copy, with one warning naming it; nothing is taken for what it
// is not. Then the folder settles: refreshes send only listings and
// downloads, and warn of nothing more.
TEST_F(SecondDeviceTest, AnItemReplacedElsewhereByOneOfTheOtherKindTakesThatKindHere) {
  const std::string theirs = "the other device's\n";
  // Files that become folders: "inside.txt" in them.
  synced_file("untouched-file.txt", "file, version one\n");
  synced_file("edited-file.txt", "file, version one\n");
  // Folders that become files.
  other_device_saves("untouched-folder/inside.txt", "inside\n");
  ASSERT_NO_FATAL_FAILURE(docs_on_this_device());
  ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / "untouched-folder"); }));
  ASSERT_EQ(read_as_program(root / "untouched-folder" / "inside.txt"), "inside\n");

  HeldForWriting edited_file(root / "edited-file.txt");
  HeldForWriting edited_in_folder(root / "docs" / "notes.txt");
  ASSERT_TRUE(edited_file.opened());
  ASSERT_TRUE(edited_in_folder.opened());
  // The editor's lock beside it, a name that never goes up.
  ASSERT_EQ(second_device_sh("echo editor > " + second_device_quoted(root / "docs" / ".~lock.notes.txt#")), 0);
  for (const char* name : {"untouched-file.txt", "edited-file.txt"}) {
    fs::remove(remote(name));
    other_device_saves(std::string(name) + "/inside.txt", theirs);
  }
  for (const char* name : {"untouched-folder", "docs"}) {
    fs::remove_all(remote(name));
    other_device_saves(name, theirs);
  }
  // A refresh while the programs hold them leaves both where the programs
  // have them, so their writes land.
  ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
  EXPECT_TRUE(fs::is_regular_file(root / "edited-file.txt"));
  EXPECT_TRUE(fs::is_regular_file(root / "docs" / "notes.txt"));
  ASSERT_TRUE(edited_file.append_and_close("my line"));
  ASSERT_TRUE(edited_in_folder.append_and_close("my line"));

  // The server's items show under their names.
  refresh_soon();
  for (const char* name : {"untouched-file.txt", "edited-file.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(second_device_eventually([&] { return fs::is_directory(root / name); })) << "still a file here";
    EXPECT_TRUE(second_device_eventually([&] { return read_as_program(root / name / "inside.txt") == theirs; }));
  }
  for (const char* name : {"untouched-folder", "docs"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(second_device_eventually([&] { return read_as_program(root / name) == theirs; }))
        << "still a folder here";
  }
  // What was edited here is on both sides beside them, and said so once.
  ASSERT_TRUE(second_device_eventually([&] { return conflict_copy(dir / "remote", "edited-file.txt").has_value(); }))
      << "the edited file did not go up";
  const fs::path file_copy = *conflict_copy(dir / "remote", "edited-file.txt");
  EXPECT_TRUE(second_device_eventually([&] { return testing::read_file(file_copy) == "file, version one\nmy line"; }));
  EXPECT_EQ(read_as_program(root / file_copy.filename()), "file, version one\nmy line");
  ASSERT_TRUE(second_device_eventually([&] {
    const auto copy = conflict_copy(dir / "remote", "docs");
    return copy && fs::exists(*copy / "notes.txt") &&
           testing::read_file(*copy / "notes.txt") == "notes, version one\nmy line";
  })) << "the edited folder did not go up";
  const fs::path folder_copy = *conflict_copy(dir / "remote", "docs");
  EXPECT_EQ(read_as_program(root / folder_copy.filename() / "notes.txt"), "notes, version one\nmy line");
  for (const char* name : {"edited-file", "docs"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(warnings_naming(name).size(), 1u);
  }
  for (const char* name : {"untouched-file", "untouched-folder"}) {
    EXPECT_TRUE(warnings_naming(name).empty()) << warnings_naming(name)[0];
    EXPECT_FALSE(conflict_copy(root, name).has_value()) << name;
  }
  EXPECT_TRUE(warnings_naming("made there again").empty()) << warnings_naming("made there again")[0];

  // Settled: whatever the loop and the refreshes still look at, they change
  // nothing anywhere.
  ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
  const std::size_t warned = warnings().size();
  const std::size_t seen = server->requests().size();
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
  const auto requests = server->requests();
  for (std::size_t i = seen; i < requests.size(); ++i) {
    const std::string method = requests[i].value("method", "");
    EXPECT_TRUE(method == "PROPFIND" || method == "GET") << method << " " << requests[i].value("path", "");
  }
  EXPECT_EQ(warnings().size(), warned) << warnings().back();
}

// A program that opens a file, appends a line when told, and keeps the file
// open until told to close it.
class AppendsAndHolds : public testing_mount::OtherProgram {
 public:
  explicit AppendsAndHolds(const fs::path& file)
      : OtherProgram([&file](int told, int report) {
          const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
          char opened = fd >= 0 ? 1 : 0;
          if (::write(report, &opened, 1) != 1 || !opened) ::_exit(1);
          std::string line;
          char c = 0;
          while (::read(told, &c, 1) == 1 && c != '\n') line.push_back(c);
          char result = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 2;
          if (::write(report, &result, 1) != 1) ::_exit(4);
          if (::read(told, &c, 1) != 1) ::_exit(5);
          result = ::close(fd) == 0 ? 0 : 3;
          if (::write(report, &result, 1) != 1) ::_exit(4);
        }) {}

  bool append(const std::string& line) {
    char result = 1;
    return tell(line + "\n", &result, 1) && result == 0;
  }
  bool close_file() {
    char result = 1;
    const bool told = tell(std::string_view("\x01", 1), &result, 1);
    return ended_well() && told && result == 0;
  }
};

// A folder deleted on the other device while a file in it is edited here,
// whose making again on the server fails: it must not stay on this device
// only.
class StrandedFolderTest : public SecondDeviceTest {
 protected:
  // plans/todo.txt, edited here by a program that still holds it while a
  // refresh sees plans/ gone from the server and keeps it for the edit. The
  // server then answers MKCOL of plans/ as `faults` say.
  void TearDown() override {
    held.reset();
    SecondDeviceTest::TearDown();
  }
  void edit_held_in_a_folder_gone_elsewhere(const json& faults) {
    other_device_saves("plans/todo.txt", "todo, version one\n");
    refresh_soon();
    ASSERT_TRUE(second_device_eventually([&] { return fs::exists(root / "plans"); }));
    ASSERT_EQ(read_as_program(root / "plans" / "todo.txt"), "todo, version one\n");
    held.emplace(root / "plans" / "todo.txt");
    ASSERT_TRUE(held->opened());
    ASSERT_TRUE(held->append("my line"));
    server->faults(faults);
    fs::remove_all(remote("plans"));
    ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
    const auto kept = local_placeholder_state(root / "plans");
    ASSERT_TRUE(kept && kept->is_placeholder && kept->is_dir && !kept->in_sync)
        << "the refresh did not keep the folder for the edit";
    ASSERT_EQ(read_as_program(root / "plans" / "todo.txt"), "todo, version one\nmy line");
  }
  std::size_t mkcols_answered(int status) {
    std::size_t n = 0;
    for (const auto& r : server->requests())
      n += r.value("method", "") == "MKCOL" && r.value("path", "") == "/plans" && r.value("status", 0) == status;
    return n;
  }
  void expect_edit_in_folder_made_again() {
    ASSERT_TRUE(second_device_eventually([&] {
      return fs::exists(remote("plans/todo.txt")) &&
             testing::read_file(remote("plans/todo.txt")) == "todo, version one\nmy line";
    })) << "the folder was never made again on the server";
    EXPECT_EQ(mkcols_answered(201), 1u);
    const auto named = warnings_naming("made there again");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0].find("plans"), std::string::npos) << named[0];
  }

  std::optional<AppendsAndHolds> held;
};

TEST_F(StrandedFolderTest, AFolderWhoseMakingFailedIsTriedAgainUntilItIsMade) {
  ASSERT_NO_FATAL_FAILURE(edit_held_in_a_folder_gone_elsewhere(json::array({{{"method", "MKCOL"}, {"path", "/plans"}, {"status", 503}, {"times", 1}}})));
  ASSERT_TRUE(held->close_file());
  ASSERT_TRUE(second_device_eventually([&] { return mkcols_answered(503) == 1; })) << "the folder was never tried";
  ASSERT_NO_FATAL_FAILURE(expect_edit_in_folder_made_again());
}

TEST_F(StrandedFolderTest, AFolderWhoseMakingFailedIsMadeAfterARestart) {
  // Refused for as long as this session runs.
  ASSERT_NO_FATAL_FAILURE(edit_held_in_a_folder_gone_elsewhere(json::array({{{"method", "MKCOL"}, {"path", "/plans"}, {"status", 503}}})));
  ASSERT_TRUE(held->close_file());
  ASSERT_TRUE(second_device_eventually([&] { return mkcols_answered(503) >= 1; })) << "the folder was never tried";
  stop_cloud_drive();
  server->faults(json::array());
  start_mounted_drive(dir / "Keltrove");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(expect_edit_in_folder_made_again());
}

// The other device saves right after the drive's look at the server's item
// and before the drive's change reaches it: the stand-in makes that save the
// moment it has answered the look, before it serves anything else. The
// change carries what it was checked against, so the server refuses it and
// the other device's version stays; this device's keeps a conflict copy
// where it has one, and one warning says what happened.
TEST_F(SecondDeviceTest, ASaveElsewhereBetweenTheCheckAndTheChangeIsKept) {
  enum class Start { SyncedFile, NoFile, EmptyFolder, TwoSyncedFiles, FolderAndEmptyFolder };
  struct Case {
    const char* what;
    std::string name;
    Start start;
    // Run in the folder; NAME is the item, SOURCE the one moved onto it.
    std::string here;
    bool refused_here;
    // The request the look comes before.
    std::string change;
    // Where the other device saves: the item itself, or a file in it.
    bool saves_inside;
    // This device's version, kept as a conflict copy; none when it has none.
    std::optional<std::string> conflict_copy;
    std::string warning;
  };
  const std::string mine = "version one\n";
  const std::string theirs = "version two, saved on the other device in between\n";
  const Case cases[] = {
      {"an edit's upload", "edit.txt", Start::SyncedFile, "printf 'my edit\\n' >> NAME", false, "PUT", false,
       mine + "my edit\n", "was changed on the server and on this device"},
      {"a new file's upload onto a name just taken", "fresh.txt", Start::NoFile, "printf 'my new file\\n' > NAME",
       false, "PUT", false, "my new file\n", "the server holds another item named"},
      {"rm of a file", "removed.txt", Start::SyncedFile, "rm NAME", false, "DELETE", false, std::nullopt,
       "the server holds a newer version of it from another device"},
      {"rmdir of an empty folder", "emptied", Start::EmptyFolder, "rmdir NAME", true, "DELETE", true, std::nullopt,
       "still holds items"},
      {"mv -f over a file", "replaced.txt", Start::TwoSyncedFiles, "mv -f SOURCE NAME", true, "MOVE", false,
       std::nullopt, "was not replaced"},
      {"mv -T of a folder over an empty one", "target", Start::FolderAndEmptyFolder, "mv -T SOURCE NAME", true, "MOVE",
       true, std::nullopt, "still holds items"},
  };
  // One run under `name`; `overtaken` when a refresh's listing met the
  // other device's save first (a folder's look is the listing a refresh
  // asks for too), so the change was never sent and the case is another.
  const auto run_case = [&](const Case& c, const std::string& name, bool& overtaken) {
    overtaken = false;
    const std::string source = "source-of-" + name;
    const bool folder = c.start == Start::EmptyFolder || c.start == Start::FolderAndEmptyFolder;
    switch (c.start) {
      case Start::SyncedFile:
        synced_file(name, mine);
        break;
      case Start::NoFile:
        break;
      case Start::TwoSyncedFiles:
        synced_file(name, mine);
        synced_file(source, "the moved file\n");
        break;
      case Start::FolderAndEmptyFolder:
        other_device_saves(source + "/kept.txt", "in the moved folder\n");
        [[fallthrough]];
      case Start::EmptyFolder:
        fs::create_directories(remote(name));
        refresh_soon();
        // Listed here, as a program opening them does: the folders' first
        // listing is then no part of the program's action.
        ASSERT_TRUE(second_device_eventually([&] {
          const std::string list = "ls -a " + second_device_quoted(root / name) + " > /dev/null 2>&1";
          if (c.start == Start::EmptyFolder) return second_device_sh(list) == 0;
          return second_device_sh(list) == 0 &&
                 second_device_sh("ls " + second_device_quoted(root / source) + " 2>/dev/null | grep -qx kept.txt") == 0;
        }));
        break;
    }
    // No refresh is asked for when the look comes: a refresh lists a folder
    // as the look at it does.
    ASSERT_NO_FATAL_FAILURE(let_a_refresh_run());
    const std::string saved = c.saves_inside ? name + "/theirs.txt" : name;
    const std::size_t warned_before = warnings().size();
    const std::size_t requests_before = server->requests().size();
    server->faults(json::array({{{"method", "PROPFIND"},
                                 {"path", "/" + name},
                                 {"depth", folder ? "1" : "0"},
                                 {"times", 1},
                                 {"then", {{"write", "/" + saved}, {"text", theirs}}}}}));
    std::string here = c.here;
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"SOURCE", second_device_quoted(source)},
                                       {"NAME", second_device_quoted(name)}})
      for (auto at = here.find(token); at != std::string::npos; at = here.find(token, at + value.size()))
        here.replace(at, token.size(), value);
    const int status = second_device_sh("cd " + second_device_quoted(root) + " && " + here + " 2>/dev/null");
    // Found by the log: the look that the other device's save followed, and
    // the change after it. A delete or a move has been sent once the
    // program's call returned; an upload goes after a quiet period.
    std::optional<std::size_t> look;
    bool changed_after_look = false;
    const auto read_log = [&] {
      const auto requests = server->requests();
      for (std::size_t i = requests_before; i < requests.size(); ++i) {
        const json& r = requests[i];
        if (!look && r.contains("fault") && r.value("path", "") == "/" + name) look = i;
        if (look && i > *look && r.value("method", "") == c.change) changed_after_look = true;
      }
      return look.has_value() && (changed_after_look || c.change != "PUT");
    };
    ASSERT_TRUE(second_device_eventually(read_log)) << "the other device never saved, or nothing went up";
    server->faults(json::array());
    if (!changed_after_look && folder) {
      overtaken = true;
      return;
    }
    EXPECT_TRUE(changed_after_look) << "no " << c.change << " after the look";
    EXPECT_EQ(status != 0, c.refused_here) << here;

    // The server's side: the other device's save stands, and this device's
    // version went up beside it.
    ASSERT_TRUE(second_device_eventually([&] {
      return fs::exists(remote(saved)) && testing::read_file(remote(saved)) == theirs;
    })) << "the other device's save is lost; the server holds: "
        << (fs::exists(remote(saved)) ? testing::read_file(remote(saved)) : "nothing");
    if (c.conflict_copy) {
      ASSERT_TRUE(second_device_eventually([&] {
        const auto copy = conflict_copy(dir / "remote", name);
        return copy && testing::read_file(*copy) == *c.conflict_copy;
      })) << "this device's version is not on the server";
    } else {
      EXPECT_FALSE(conflict_copy(dir / "remote", name).has_value());
    }
    if (c.start == Start::TwoSyncedFiles) {
      EXPECT_EQ(testing::read_file(remote(source)), "the moved file\n");
    }
    if (c.start == Start::FolderAndEmptyFolder) {
      EXPECT_EQ(testing::read_file(remote(source + "/kept.txt")), "in the moved folder\n");
    }

    // This device's side, once a refresh has shown the server's version.
    refresh_soon();
    ASSERT_TRUE(second_device_eventually([&] { return read_as_program(root / saved) == theirs; }))
        << "the folder holds: " << read_as_program(root / saved).value_or("nothing");
    if (c.conflict_copy) {
      const auto copy = conflict_copy(root, name);
      ASSERT_TRUE(copy.has_value()) << "no conflict copy here";
      EXPECT_EQ(read_as_program(*copy), c.conflict_copy);
    }
    if (c.start == Start::TwoSyncedFiles) {
      EXPECT_EQ(read_as_program(root / source), "the moved file\n");
    }
    if (c.start == Start::FolderAndEmptyFolder) {
      EXPECT_EQ(read_as_program(root / source / "kept.txt"), "in the moved folder\n");
    }
    ASSERT_TRUE(second_device_eventually([&] { return warnings().size() > warned_before; }));
    const auto all = warnings();
    const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(warned_before), all.end());
    ASSERT_EQ(added.size(), 1u) << "one warning; the first: " << added[0];
    EXPECT_NE(added[0].find(c.warning), std::string::npos) << added[0];
  };
  run_cases_not_overtaken(cases, run_case, "a refresh met the other device's save before the drive's look");
}

}  // namespace
}  // namespace keltrove::cloud_drive
