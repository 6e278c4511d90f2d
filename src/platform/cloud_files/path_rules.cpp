/*
 * Implements the path rules the header lays out: byte paths turned into UTF-8 text, case folding,
 * root keys, the components of a path below a root, and checks on names. path_text feeds root_key,
 * so roots and paths are compared as text in which invalid UTF-8 has become U+FFFD. fold_case
 * lower-cases ASCII directly and other scalar values through the C.UTF-8 locale. components_below
 * refuses any path holding "..", so a result can never leave the root.
 */
#include "platform/cloud_files/path_rules.hpp"

#include <locale.h>
#include <algorithm>
#include <wctype.h>

#include "base/text.hpp"

namespace keltrove::platform::cloud_files::path_rules {

namespace {

// Case mapping comes from the C.UTF-8 locale's tables, whatever locale the
// process runs in. Made once; glibc locale objects are safe to share.
locale_t utf8_locale() {
  // newlocale gives null when C.UTF-8 cannot be loaded; fold_case then leaves non-ASCII values
  // unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one scalar value of valid UTF-8 at `pos`; returns its length.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // Input is valid UTF-8, so the lead byte gives the length: 0xC3 0xA9 has length 2, and (0xC3 &
  // 0x1F) << 6 | (0xA9 & 0x3F) is 0xE9.
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return len;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::optional<std::string> path_text_strict(const std::filesystem::path& path) {
  if (!base::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::string fold_case(std::string_view text) {
  // Most names are ASCII: lower-cased as they are, without decoding.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    }
    return out;
  }
  // Invalid sequences become U+FFFD first, so decode only ever sees valid UTF-8.
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  const locale_t loc = utf8_locale();
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t cp = 0;
    pos += decode(valid, pos, cp);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    base::append_utf8(out, cp);
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return fold_case(a) == fold_case(b); }

std::string root_key(const std::filesystem::path& root) {
  std::string text = path_text(root);
  while (text.size() > 1 && text.back() == kSeparator) text.pop_back();
  return text;
}

std::optional<std::vector<std::string>> components_below(std::string_view key, std::string_view path) {
  std::string_view rest;
  // An exact match gives no components, which also covers key "/" with path "/".
  if (path == key) return std::vector<std::string>{};
  if (key == "/") {
    if (path.empty() || path.front() != kSeparator) return std::nullopt;
    rest = path.substr(1);
  } else {
    // A separator must follow the key, so the key "/a" does not claim "/ab".
    if (path.size() <= key.size() || path.substr(0, key.size()) != key || path[key.size()] != kSeparator)
      return std::nullopt;
    rest = path.substr(key.size() + 1);
  }
  std::vector<std::string> parts;
  while (!rest.empty()) {
    const std::size_t cut = rest.find(kSeparator);
    const std::string_view piece = rest.substr(0, cut);
    // One ".." anywhere refuses the whole path.
    if (piece == "..") return std::nullopt;
    // Key "/r", path "/r/x//./y" gives {"x", "y"}.
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return parts;
}

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) { return path; }

std::string join_volume_path(std::string_view volume, std::string_view normalized_path) {
  if (!normalized_path.empty() && normalized_path.front() == kSeparator) return std::string(normalized_path);
  std::string out(volume);
  out.append(normalized_path);
  return out;
}

bool is_valid_local_name(std::string_view name) {
  // The 255 limit counts bytes, not characters.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find(kSeparator) == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_windows_reserved_name(std::string_view name) {
  // The stem runs to the first period: "con.txt" gives "CON", true; "COM10" has five letters,
  // false; "lpt1.log" gives "LPT1", true.
  const std::string stem = base::ascii_upper(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

}  // namespace keltrove::platform::cloud_files::path_rules
