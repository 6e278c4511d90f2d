#include "cloud_drive_windows/request_verdicts.hpp"

namespace keltrove::cloud_drive {
namespace {

std::string answer_text(const ServerAnswer& answer) {
  return answer.status ? "HTTP " + std::to_string(*answer.status) : answer.text;
}

}  // namespace

Verdict delete_verdict(const ServerAnswer& answer) {
  // Already gone on the server is as good as deleted.
  if (answer.ok || answer.status == 404) return {kStatusOk, {}, false};
  if (answer.status == 403) return {kStatusAccessDenied, kDeleteLimitWarning, false};
  return {kStatusUnsuccessful, kDeleteFailedPrefix + answer_text(answer), false};
}

Verdict move_verdict(const ServerAnswer& answer) {
  if (answer.ok || answer.status == 404) return {kStatusOk, {}, true};
  if (answer.status == 412) return {kStatusAccessDenied, kNameTakenWarning, false};
  return {kStatusUnsuccessful, kMoveFailedPrefix + answer_text(answer), false};
}

}  // namespace keltrove::cloud_drive
