#pragma once
// Text helpers shared by every subsystem. All texts are UTF-8.
#include <string>
#include <string_view>

namespace keltrove::base {

// Removes Unicode White_Space from both ends. Invalid UTF-8 at an end is kept.
std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);
bool is_blank(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace keltrove::base
