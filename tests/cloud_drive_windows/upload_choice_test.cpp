// The choice an upload makes for a changed file, case by case: what it
// chooses, and whether it had to ask the server.
#include "cloud_drive_windows/upload_choice.hpp"

#include <gtest/gtest.h>

namespace keltrove::cloud_drive {
namespace {

using Item = ServerUploadFacts::Item;

// Each local fact set is a copy of another with one field flipped. For example, put_back is
// untouched with unwritten_since_in_sync cleared. The server lookup is a callback that counts its
// calls. Cases without server facts must decide without calling it, and the others must call it
// exactly once. For example, edited (based on "v1") gives Upload against "v1" and ConflictCopy
// against "v2". It gives InSync against a "v2" that already holds its bytes.
TEST(UploadChoice, EachCaseGetsItsChoiceAndAsksTheServerOnlyWhenNeeded) {
  // A placeholder of the server version "v1", edited here.
  LocalUploadFacts edited;
  edited.placeholder = true;
  edited.based_on = "v1";
  LocalUploadFacts untouched = edited;
  untouched.fits_based_on = true;
  untouched.unwritten_since_in_sync = true;
  // Its size and time put back after an edit: they fit, but it was written.
  LocalUploadFacts put_back = untouched;
  put_back.unwritten_since_in_sync = false;
  LocalUploadFacts plain;
  LocalUploadFacts busy = edited;
  busy.writer_open = true;
  LocalUploadFacts cut = edited;
  cut.save_cut_off = true;
  LocalUploadFacts link = plain;
  link.never_uploaded = true;

  // Builds the facts for a server file with the given etag. fits_local marks a server file holding
  // the local bytes. replaces_left_version marks the case the editor's-save row uses.
  auto file = [](std::string etag, bool fits_local = false, bool replaces_left_version = false) {
    return ServerUploadFacts{Item::File, std::move(etag), fits_local, replaces_left_version};
  };
  const ServerUploadFacts absent{Item::Absent};
  const ServerUploadFacts folder{Item::Folder};
  const ServerUploadFacts unknown{Item::Unknown};

  struct Case {
    const char* what;
    LocalUploadFacts local;
    // What the server holds; none when it must not be asked.
    std::optional<ServerUploadFacts> server;
    UploadChoice choice;
  };
  const Case cases[] = {
      {"a program still writes it", busy, std::nullopt, UploadChoice::TryLater},
      {"its save was cut off", cut, std::nullopt, UploadChoice::KeepLocal},
      {"a link", link, std::nullopt, UploadChoice::KeepLocal},
      {"nothing wrote to it and it fits its version", untouched, std::nullopt, UploadChoice::InSync},
      {"edited, the server still holds its version", edited, file("v1"), UploadChoice::Upload},
      {"edited, the server holds another version", edited, file("v2"), UploadChoice::ConflictCopy},
      {"its time put back after an edit", put_back, file("v1", true), UploadChoice::Upload},
      {"its time put back, another version there", put_back, file("v2"), UploadChoice::ConflictCopy},
      {"edited, deleted on the server meanwhile", edited, absent, UploadChoice::Upload},
      {"edited, a folder of its name on the server", edited, folder, UploadChoice::ConflictCopy},
      {"edited, the server cannot be asked", edited, unknown, UploadChoice::KeepLocal},
      {"another version holding this file's own bytes", edited, file("v2", true), UploadChoice::InSync},
      {"a new file", plain, absent, UploadChoice::Upload},
      {"a new file meeting another server file", plain, file("v9"), UploadChoice::ConflictCopy},
      {"a new file meeting a server folder", plain, folder, UploadChoice::ConflictCopy},
      {"a copy of the server's version", plain, file("v9", true), UploadChoice::InSync},
      {"an editor's save over the version it replaced", plain, file("v1", false, true), UploadChoice::Upload},
      {"a new file, the server cannot be asked", plain, unknown, UploadChoice::KeepLocal},
  };
  for (const Case& c : cases) {
    int asked = 0;
    const UploadChoice choice = choose_upload(c.local, [&] {
      ++asked;
      // If a no-ask case calls the callback anyway, it gets Unknown, and the count check below
      // reports the extra call.
      return c.server.value_or(unknown);
    });
    EXPECT_EQ(choice, c.choice) << c.what;
    EXPECT_EQ(asked, c.server ? 1 : 0) << c.what;
  }
}

}  // namespace
}  // namespace keltrove::cloud_drive
