/*
 * Turns the server's answer to a delete or a move into a Verdict: success, 404 included, a
 * specific refusal (403 for a delete, 412 for a move), or a general failure whose warning carries
 * the error text.
 */
#include "cloud_drive_windows/request_verdicts.hpp"

namespace keltrove::cloud_drive {

namespace cf = platform::cloud_files;

Verdict delete_verdict(const ServerAnswer& answer) {
  // Already gone on the server is as good as deleted.
  if (answer || answer.error().is_status(404)) return {cf::kStatusSuccess, {}, false};
  if (answer.error().is_status(403)) return {cf::kStatusCloudFileAccessDenied, kDeleteLimitWarning, false};
  return {cf::kStatusCloudFileUnsuccessful, kDeleteFailedPrefix + answer.error().text(), false};
}

Verdict move_verdict(const ServerAnswer& answer) {
  // Only a move that succeeded or found nothing sets refresh; a delete never does.
  if (answer || answer.error().is_status(404)) return {cf::kStatusSuccess, {}, true};
  if (answer.error().is_status(412)) return {cf::kStatusCloudFileAccessDenied, kNameTakenWarning, false};
  return {cf::kStatusCloudFileUnsuccessful, kMoveFailedPrefix + answer.error().text(), false};
}

}  // namespace keltrove::cloud_drive
