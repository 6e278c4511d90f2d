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
// Decodes the scalar value at `pos`; returns its length in bytes, or 0 when
// the bytes there are not valid UTF-8 (overlong, surrogate, cut off, ...).
std::size_t utf8_scalar_at(std::string_view bytes, std::size_t pos, char32_t& out);
// The bytes the character at `pos` takes as its lead byte announces them (1
// to 4), or 1 when the lead byte is not one or the text ends first. The
// continuation bytes are not looked at: for counting characters of a text
// that may be invalid, not for validating it.
std::size_t utf8_lead_length(std::string_view bytes, std::size_t pos);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);
// The one repair rule for invalid UTF-8 (WHATWG's decoder, Unicode's
// "maximal subpart" practice): the scalar value at `pos`, or U+FFFD for the
// longest start of a well-formed sequence there that is cut off or broken (a
// lone bad byte on its own). Returns the bytes taken, at least 1; `pos` must
// lie inside `bytes`.
std::size_t utf8_scalar_or_replacement(std::string_view bytes, std::size_t pos, char32_t& out);
// Replaces each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);

// The pieces of a valid UTF-8 text between runs of White_Space, none empty.
std::vector<std::string_view> split_white_space(std::string_view text);
// The pieces of `text` between the separators, empty ones left out
// ("/a//b/" gives "a", "b").
std::vector<std::string_view> split_non_empty(std::string_view text, char separator);
// The first `count` scalar values of a valid UTF-8 text (all of a shorter one).
std::string_view first_scalars(std::string_view text, std::size_t count);

// Each byte `keep` refuses becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char byte));

}  // namespace keltrove::base
