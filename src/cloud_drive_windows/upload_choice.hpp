#pragma once
// What becomes of one changed local file: the whole choice, made in one
// place from what is known of the file here and, only when that is not
// enough, of the server's item of its name. The upload worker gathers the
// facts and carries the choice out.
#include <functional>
#include <optional>
#include <string>

namespace keltrove::cloud_drive {

enum class UploadChoice {
  // The file is the server's version already: marked in sync, nothing sent.
  InSync,
  // The file replaces the server's item of its name, or is new there.
  Upload,
  // The server holds another version (or another item) under the name: the
  // file is kept beside it under a conflict name and goes up as a new file,
  // and the server's version comes down under the name.
  ConflictCopy,
  // Nothing goes up, and the server keeps its version.
  KeepLocal,
  // A program still writes the file: looked at again after a quiet period.
  TryLater,
};

// What is known of the file here, without a request.
struct LocalUploadFacts {
  // A program holds it open for writing.
  bool writer_open = false;
  // Its last save was cut off before it ended and may be incomplete.
  bool save_cut_off = false;
  // A link, a file with data missing, or one reached through a link out of
  // the folder: never uploaded.
  bool never_uploaded = false;
  // A placeholder: this device had it in sync with a server version.
  bool placeholder = false;
  // The etag of the server version the local copy was based on (a
  // placeholder's identity); none for a plain file.
  std::optional<std::string> based_on;
  // The local size and time are those the based-on etag records.
  bool fits_based_on = false;
  // Nothing has written to the file since it was last in sync.
  bool unwritten_since_in_sync = false;
};

// What the server holds under the file's name now (a Depth-0 listing).
struct ServerUploadFacts {
  enum class Item { Absent, File, Folder, Unknown };
  Item item = Item::Unknown;
  std::string etag;
  // The local size and time are those the server's etag records.
  bool fits_local = false;
  // A plain file that took the place of a placeholder of this name whose
  // version the server still holds (an editor's save by rename).
  bool replaces_left_version = false;
};

// Asks for the server's facts only when the local ones leave the choice
// open, so a file that is the server's version by its own record costs no
// request.
UploadChoice choose_upload(const LocalUploadFacts& local, const std::function<ServerUploadFacts()>& server);

}  // namespace keltrove::cloud_drive
