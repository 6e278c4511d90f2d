#include "framework/invoke_envelope.hpp"

#include "base/base64.hpp"

namespace keltrove::framework {

std::optional<InvokeEnvelope> read_invoke_envelope(std::string_view text, std::string_view key) {
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto sent_key = message.find("key");
  const auto command = message.find("cmd");
  if (sent_key == message.end() || !sent_key->is_string() || sent_key->get_ref<const std::string&>() != key ||
      command == message.end() || !command->is_string()) {
    return std::nullopt;
  }
  InvokeEnvelope envelope{command->get<std::string>(), Json::object()};
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    // The relay encodes with btoa: canonical Base64, nothing else.
    auto decoded = base::decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    envelope.body = Bytes(decoded->begin(), decoded->end());
  } else if (auto args = message.find("args"); args != message.end()) {
    envelope.body = std::move(*args);
  }
  return envelope;
}

}  // namespace keltrove::framework
