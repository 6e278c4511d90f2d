// The invoke relay's message, which any page can post before the access
// check: any text is read or refused, as its JSON says, whether written as
// the relay writes it or otherwise; what is read carries the message's own
// command and arguments, and bytes whose Base64 is the text sent; nothing is
// read without this run's key. A message built from the input reads back as
// it was built.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <variant>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "framework/invoke_envelope.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace keltrove;
using framework::Bytes;
using framework::Json;

constexpr std::string_view kKey = "3f6c0a9e2b7d41c8";

void check_read(std::string_view text) {
  auto read = framework::read_invoke_envelope(text, kKey);
  const Json message = Json::parse(text, nullptr, false);
  // Whether the text is read is the JSON's alone, however it is written.
  const bool readable = [&] {
    if (!message.is_object()) return false;
    const auto key = message.find("key");
    const auto command = message.find("cmd");
    if (key == message.end() || !key->is_string() || key->get<std::string>() != kKey || command == message.end() ||
        !command->is_string()) {
      return false;
    }
    const auto bytes = message.find("bytes");
    return bytes == message.end() || !bytes->is_string() || base::decode_base64(bytes->get<std::string>()).has_value();
  }();
  fuzz::check(read.has_value() == readable, "a text is read exactly when its JSON holds the key and a command");
  if (!read) return;
  fuzz::check(message.is_object(), "only an object is read");
  const auto key = message.find("key");
  fuzz::check(key != message.end() && key->is_string() && key->get<std::string>() == kKey,
              "only this run's key is read");
  const auto command = message.find("cmd");
  fuzz::check(command != message.end() && command->is_string() && command->get<std::string>() == read->command,
              "the command is the message's own");
  fuzz::check(!framework::read_invoke_envelope(text, "another key"), "another key reads nothing");
  if (const auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    const auto* body = std::get_if<Bytes>(&read->body);
    fuzz::check(body != nullptr, "a bytes message gives bytes");
    std::string padded = bytes->get<std::string>();
    while (padded.size() % 4 != 0) padded += '=';
    fuzz::check(fuzz::base64_encode(*body) == padded, "the bytes encode back to the text sent");
  } else {
    const auto* body = std::get_if<Json>(&read->body);
    fuzz::check(body != nullptr, "a message without bytes gives JSON");
    const auto args = message.find("args");
    fuzz::check(args != message.end() ? *body == *args : *body == Json::object(),
                "the arguments are the message's own, or an empty object");
  }
}

void check_round_trip(FuzzedDataProvider& in) {
  const std::string command = in.ConsumeRandomLengthString(64);
  if (!base::is_valid_utf8(command)) return;
  Json message = {{"key", kKey}, {"cmd", command}};
  const bool with_bytes = in.ConsumeBool();
  Json args;
  Bytes bytes;
  if (with_bytes) {
    bytes = in.ConsumeRemainingBytes<std::uint8_t>();
    message["bytes"] = fuzz::base64_encode(bytes);
  } else {
    args = Json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);
    if (args.is_discarded()) return;
    message["args"] = args;
  }
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto read = framework::read_invoke_envelope(text, kKey);
  fuzz::check(read.has_value(), "a message the relay could send is read");
  fuzz::check(read->command == command, "the command reads back");
  if (with_bytes) {
    fuzz::check(std::get<Bytes>(read->body) == bytes, "the bytes read back");
  } else {
    // Strings were written with invalid UTF-8 replaced; compare with what was sent.
    fuzz::check(std::get<Json>(read->body) == Json::parse(text)["args"], "the arguments read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    check_round_trip(in);
  } else {
    const std::string text = in.ConsumeRemainingBytesAsString();
    check_read(text);
  }
  return 0;
}
