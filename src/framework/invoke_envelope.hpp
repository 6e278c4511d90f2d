#pragma once
// What the invoke relay posts for one page call: a JSON object with this
// run's key, the command name and either its JSON arguments ("args") or its
// raw bytes in Base64 ("bytes"). Any page can post to the channel, so this is
// read before anything checks who sent it.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace keltrove::framework {

struct InvokeEnvelope {
  std::string command;
  Body body;  // the arguments, the bytes, or an empty object
};

// None unless `text` is a JSON object whose "key" is `key` and whose "cmd" is
// a string, and whose "bytes", when it is a string, is Base64.
std::optional<InvokeEnvelope> read_invoke_envelope(std::string_view text, std::string_view key);

}  // namespace keltrove::framework
