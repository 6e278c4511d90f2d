/*
 * Each answer takes the delivery callback out of the responder before calling it, so a responder
 * answers at most once. Values go out as compact JSON with invalid UTF-8 replaced, and a
 * rejection's text is sent as a JSON string.
 */
#include "framework/responder.hpp"

#include <cassert>

namespace keltrove::framework {

Responder::Responder(Deliver deliver) : deliver_(std::make_unique<Deliver>(std::move(deliver))) {}

void Responder::resolve(const Json& value) {
  assert(deliver_ && "responder used twice");
  // Without asserts, a second answer is silently dropped.
  if (!deliver_) return;
  // The callback is moved out before it runs, so valid() is already false while it runs.
  auto deliver = std::move(deliver_);
  (*deliver)(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve_json_text(std::string json_text) {
  assert(deliver_ && "responder used twice");
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  (*deliver)(true, std::move(json_text));
}

void Responder::reject(const std::string& text) {
  assert(deliver_ && "responder used twice");
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  (*deliver)(false, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace keltrove::framework
