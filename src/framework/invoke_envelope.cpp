#include "framework/invoke_envelope.hpp"

#include "base/base64.hpp"

namespace keltrove::framework {
namespace {

// The relay writes every message with JSON.stringify in one order: key, cmd,
// then args or bytes. Such a text is read here without the JSON reader for
// the key, the name and the Base64, which are most of its characters; only
// the arguments go through the reader. Any other text (escapes, other
// members or another order, white space between them) is left to the full
// reading below, so the result is the same either way. None: not such a text.
std::optional<std::optional<InvokeEnvelope>> read_relay_text(std::string_view text, std::string_view key) {
  constexpr std::string_view kOpen = "{\"key\":\"";
  constexpr std::string_view kCommand = "\",\"cmd\":\"";
  constexpr std::string_view kArgs = ",\"args\":";
  constexpr std::string_view kBytes = ",\"bytes\":\"";
  const auto plain = [](unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; };
  for (const char c : key) {
    if (!plain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (!text.starts_with(kOpen)) return std::nullopt;
  text.remove_prefix(kOpen.size());
  if (!text.starts_with(key)) return std::nullopt;
  text.remove_prefix(key.size());
  if (!text.starts_with(kCommand)) return std::nullopt;
  text.remove_prefix(kCommand.size());
  // The name as written, printable ASCII with nothing escaped.
  std::size_t end = 0;
  while (end < text.size() && text[end] != '"') {
    if (!plain(static_cast<unsigned char>(text[end]))) return std::nullopt;
    ++end;
  }
  if (end == text.size()) return std::nullopt;
  InvokeEnvelope envelope{std::string(text.substr(0, end)), Json::object()};
  text.remove_prefix(end + 1);
  if (text == "}") return envelope;
  if (!text.ends_with('}')) return std::nullopt;
  text.remove_suffix(1);
  if (text.starts_with(kBytes)) {
    text.remove_prefix(kBytes.size());
    if (!text.ends_with('"')) return std::nullopt;
    text.remove_suffix(1);
    if (text.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    // The relay encodes with btoa: canonical Base64, nothing else.
    auto decoded = base::decode_base64(text);
    if (!decoded) return std::optional<InvokeEnvelope>();
    envelope.body = std::move(*decoded);
    return envelope;
  }
  if (!text.starts_with(kArgs)) return std::nullopt;
  text.remove_prefix(kArgs.size());
  // What a call without arguments sends, and most calls are such.
  if (text == "{}") return envelope;
  // One JSON value and nothing after it; a text with more members after the
  // arguments is not one of the relay's. The reader skips a byte-order mark
  // at the start of what it reads and ends at a NUL, which inside a message
  // are errors.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  Json args = Json::parse(text, nullptr, false);
  if (args.is_discarded()) return std::nullopt;
  envelope.body = std::move(args);
  return envelope;
}

}  // namespace

std::optional<InvokeEnvelope> read_invoke_envelope(std::string_view text, std::string_view key) {
  if (auto relayed = read_relay_text(text, key)) return std::move(*relayed);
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
    envelope.body = std::move(*decoded);
  } else if (auto args = message.find("args"); args != message.end()) {
    envelope.body = std::move(*args);
  }
  return envelope;
}

}  // namespace keltrove::framework
