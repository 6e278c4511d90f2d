#pragma once
// Text helpers shared by every subsystem. All texts are UTF-8.
#include <string>
#include <string_view>
#include <vector>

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

// The pieces of a valid UTF-8 text between runs of White_Space, none empty.
std::vector<std::string_view> split_white_space(std::string_view text);
// The first `count` scalar values of a valid UTF-8 text (all of a shorter one).
std::string_view first_scalars(std::string_view text, std::size_t count);

}  // namespace keltrove::base
