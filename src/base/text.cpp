/*
 * UTF-8 text helpers built on two strict decoders: decode_at reads one scalar forward and
 * decode_before finds the scalar ending at a position, both refusing overlong forms, surrogates
 * and values above U+10FFFF. Trimming and white-space splitting combine them with is_white_space,
 * and bytes that do not decode are never treated as white space. A second, lenient decoder,
 * utf8_scalar_or_replacement, consumes a broken sequence as one piece so utf8_lossy can emit one
 * U+FFFD per piece. The rest work byte by byte: ASCII case mapping, splitting on a separator and
 * percent-encoding.
 */
#include "base/text.hpp"

#include <cstdint>
#include <optional>

namespace keltrove::base {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one scalar at `pos`; returns its length or 0 when the bytes there are not valid UTF-8.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits give the length; min is the smallest scalar that length may encode,
  // so C0 80, an overlong form of 0, fails the cp < min test.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the view is invalid rather than read past its end.
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Length of the valid scalar that ends at `end` (exclusive), or 0.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& out) {
  // Steps back over at most three continuation bytes to a lead byte, then requires the forward
  // decode to end exactly at end; e.g. for C3 A9 with end 2, len 1 meets A9, len 2 finds C3 and
  // decode_at returns 2.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;
    char32_t cp;
    return decode_at(s, start, cp) == len ? (out = cp, len) : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0;
  // Stops at the first byte that does not decode, so invalid bytes are never trimmed.
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = decode_at(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // end never passes begin, so an all-blank text yields an empty view.
  while (end > begin) {
    char32_t cp;
    const std::size_t len = decode_before(text, end, cp);
    if (len == 0 || !is_white_space(cp)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

bool is_blank(std::string_view text) { return trim_view(text).empty(); }

std::size_t utf8_scalar_at(std::string_view bytes, std::size_t pos, char32_t& out) {
  return decode_at(bytes, pos, out);
}

// Reads only the lead byte: a continuation byte, an invalid lead or a length that would run past
// the end counts as 1.
std::size_t utf8_lead_length(std::string_view bytes, std::size_t pos) {
  const auto c = static_cast<unsigned char>(bytes[pos]);
  const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return pos + len > bytes.size() ? 1 : len;
}

// Picks the 1 to 4 byte form by the scalar's size; e.g. U+00E9 takes the two-byte branch and gives
// C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An empty view is valid; the first byte decode_at refuses makes the answer false.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t cp;
    const std::size_t len = decode_at(bytes, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// pos must lie inside bytes; out starts as U+FFFD so every early return reports a replacement.
std::size_t utf8_scalar_or_replacement(std::string_view bytes, std::size_t pos, char32_t& out) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  out = U'\uFFFD';
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t needed = 0;
  char32_t cp = 0;
  // The range of the first continuation byte rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  // C0, C1, F5 to FF and lone continuation bytes never start a sequence; each is one replacement
  // for one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k <= needed; ++k) {
    // On a missing or out-of-range byte the k bytes read so far are consumed as one replacement;
    // e.g. E2 82 41 gives U+FFFD for E2 82, then 41 on the next call.
    if (pos + k >= bytes.size()) return k;
    const auto b = static_cast<unsigned char>(bytes[pos + k]);
    if (b < lower || b > upper) return k;
    // Only the first continuation byte has a narrowed range; later ones take the ordinary 80 to
    // BF.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return needed + 1;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t cp;
    // A well-formed sequence encodes back to its own bytes.
    pos += utf8_scalar_or_replacement(bytes, pos, cp);
    append_utf8(out, cp);
  }
  return out;
}

// Only ASCII letters change; every byte of a multi-byte UTF-8 sequence is 0x80 or above and stays
// as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(text, pos, cp);
    if (len == 0) {
      // Not expected for valid input; such a byte stays inside its piece.
      len = 1;
      cp = 0xFFFD;
    }
    if (is_white_space(cp)) {
      if (pos > start) out.push_back(text.substr(start, pos - start));
      // A piece is pushed only when pos has moved past start, so runs of white space give no empty
      // pieces.
      start = pos + len;
    }
    pos += len;
  }
  if (pos > start) out.push_back(text.substr(start, pos - start));
  return out;
}

std::vector<std::string_view> split_non_empty(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The <= lets the last piece be taken; e.g. "a,,b" with ',' gives "a" and "b", and an empty text
  // gives nothing.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Counts scalars, treating each undecodable byte as one, so the cut never splits a valid
  // sequence; a count of 0 gives an empty view.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, pos, cp);
    pos += len == 0 ? 1 : len;
  }
  return text.substr(0, pos);
}

// keep decides each byte; any other byte becomes % and two uppercase hex digits, e.g. a space 0x20
// becomes "%20".
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace keltrove::base
