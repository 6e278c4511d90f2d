#pragma once
// The text form of a placeholder's record attribute. Internal to the layer;
// declared here so the fuzz target can reach the decoder, which reads bytes
// any program with write access to the file may have set.
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud_files/internal.hpp"

namespace keltrove::platform::cloud_files::detail {

// Every member. The identity also has an attribute of its own, which readers
// before the inline copy use and which holds identities too long to copy.
std::string encode_record(const Record& record);
// None unless the text is a versioned record of a known kind.
std::optional<Record> decode_record(std::string_view text);

}  // namespace keltrove::platform::cloud_files::detail
