#include "cloud_drive_windows/request_verdicts.hpp"

namespace keltrove::cloud_drive {

Verdict delete_verdict(const ServerAnswer& answer) {
  // Already gone on the server is as good as deleted.
  if (answer || answer.error().is_status(404)) return {kStatusOk, {}, false};
  if (answer.error().is_status(403)) return {kStatusAccessDenied, kDeleteLimitWarning, false};
  return {kStatusUnsuccessful, kDeleteFailedPrefix + answer.error().text(), false};
}

Verdict move_verdict(const ServerAnswer& answer) {
  if (answer || answer.error().is_status(404)) return {kStatusOk, {}, true};
  if (answer.error().is_status(412)) return {kStatusAccessDenied, kNameTakenWarning, false};
  return {kStatusUnsuccessful, kMoveFailedPrefix + answer.error().text(), false};
}

}  // namespace keltrove::cloud_drive
