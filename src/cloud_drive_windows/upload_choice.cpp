#include "cloud_drive_windows/upload_choice.hpp"

namespace keltrove::cloud_drive {

UploadChoice choose_upload(const LocalUploadFacts& local, const std::function<ServerUploadFacts()>& server) {
  if (local.writer_open) return UploadChoice::TryLater;
  if (local.save_cut_off || local.never_uploaded) return UploadChoice::KeepLocal;
  // Only marked otherwise (nothing wrote to it): still the version it was.
  if (local.placeholder && local.based_on && local.fits_based_on && local.unwritten_since_in_sync)
    return UploadChoice::InSync;
  const ServerUploadFacts now = server();
  switch (now.item) {
    case ServerUploadFacts::Item::Unknown:
      // Nothing goes up that might replace a version not looked at.
      return UploadChoice::KeepLocal;
    case ServerUploadFacts::Item::Absent:
      // New, or deleted elsewhere while edited here: the edit survives.
      return UploadChoice::Upload;
    case ServerUploadFacts::Item::Folder:
      return UploadChoice::ConflictCopy;
    case ServerUploadFacts::Item::File:
      break;
  }
  if (local.placeholder) {
    // Still the version this copy was based on: the edit is its next one.
    if (local.based_on && now.etag == *local.based_on) return UploadChoice::Upload;
    // Another version, which holds this file's own bytes by size and exact
    // time: an upload whose marking was lost.
    if (now.fits_local) return UploadChoice::InSync;
    return UploadChoice::ConflictCopy;
  }
  if (now.replaces_left_version) return UploadChoice::Upload;
  // A copy of the server's version left in the folder.
  if (now.fits_local) return UploadChoice::InSync;
  return UploadChoice::ConflictCopy;
}

}  // namespace keltrove::cloud_drive
