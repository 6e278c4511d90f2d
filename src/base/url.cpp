/*
 * Parses URLs with a state machine in the manner of the WHATWG URL standard. Raw UTF-8 is decoded
 * to code points, trimmed, cleaned of tab and newline, and walked by UrlParser::run, which writes
 * scheme, credentials, host, port, path segments or opaque path, query and fragment straight into
 * a Url. Host text goes through parse_host, which picks bracketed IPv6, opaque host or domain;
 * domains are percent-decoded, mapped to ASCII through ICU's UTS #46, and become IPv4 when their
 * last label is numeric. Most setters rerun the same machine from one state (the override) on an
 * existing Url, and every change ends with refresh(), which rebuilds href_ and path_text_ from the
 * components that origin() and the accessors read. Percent-encoding everywhere goes through the
 * EncodeSet table, which the form-urlencoded helpers share.
 */
#include "base/url.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"

namespace keltrove::base {
namespace {

// A value above every Unicode scalar value. at() returns it past either end of the input, so each
// state sees the end as one more code point. Decoding never yields it, because invalid bytes
// become U+FFFD.
constexpr char32_t kEof = 0xFFFFFFFF;

// Each set lists the ASCII code points it encodes besides C0 controls; every
// code point above U+007E is encoded by all of them.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

bool in_set(EncodeSet set, char32_t c) {
  // True means "percent-encode". Only 0x20 to 0x7E get past this line, so narrowing to char in the
  // lookup keeps each code point exact. For example, '#' is escaped as %23 in a query but kept as
  // it is in a fragment.
  if (c < 0x20 || c > 0x7E) return true;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any_of(" \"<>`");
    case EncodeSet::Query: return any_of(" \"#<>");
    case EncodeSet::SpecialQuery: return any_of(" \"#<>'");
    case EncodeSet::Path: return any_of(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any_of(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::Component: return any_of(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::Form: return any_of(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

// One byte as "%" plus two upper-case hex digits, high nibble first: 0xE9 gives "%E9".
void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  // A code point outside the set is ASCII (everything else is in every set), so it is appended as
  // a single byte.
  if (!in_set(set, c)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  // An encoded code point is escaped byte by byte in its UTF-8 form: U+00E9 becomes "%C3%A9".
  append_utf8(bytes, c);
  for (const char b : bytes) append_percent_byte(out, static_cast<unsigned char>(b));
}

// UTF-8 decode with replacement, the one repair rule of base/text.
std::u32string decode_utf8(std::string_view bytes) {
  // Every code point takes at least one byte, so the byte count is an upper bound for the reserve.
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t cp;
    // The repair step takes at least one byte, so the loop always moves forward and ends.
    pos += utf8_scalar_or_replacement(bytes, pos, cp);
    out += cp;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower_char(char32_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c); }
// Only valid after is_ascii_hex. OR-ing 0x20 folds 'A'..'F' onto 'a'..'f', so 'C' and 'c' both
// give 12.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>((c | 0x20) - 'a' + 10);
}

bool ieq(std::string_view a, std::string_view b) {
  // ASCII-only case folding: bytes at or above 0x80 must match exactly. The casts to unsigned char
  // keep such bytes from turning into huge code points before the comparison.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(static_cast<unsigned char>(a[i])) != ascii_lower_char(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' counts only with two hex digits after it. "%4", "%zz" and a '%' at the end stay
    // literal. The result may be invalid UTF-8, so callers decode it with replacement.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) && is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// The spellings the Path state treats as "." and "..", in any case. So "/a/%2E%2e/b" resolves to
// "/b".
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  // Two bytes: an ASCII letter, then ':' or '|'. The normalized form below accepts only ':'.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// Whether the code points from `pos` on begin with a drive letter ("C:",
// "c|") that ends there or is followed by / \ ? #.
bool starts_with_windows_drive_letter(const std::u32string& input, std::size_t pos) {
  // Needs two code points from `pos`. "C:" at the very end counts, but "C:x" does not, so "C:x"
  // stays an ordinary relative segment.
  if (pos + 2 > input.size()) return false;
  if (!is_ascii_alpha(input[pos]) || (input[pos + 1] != ':' && input[pos + 1] != '|')) return false;
  if (pos + 2 == input.size()) return true;
  const char32_t c = input[pos + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    // Any of these fails an opaque host. Domains add the C0 controls, '%' and DEL below.
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// A parsed host in serialized form, e.g. "[::1]" for IPv6 or dotted decimal for IPv4. The kind
// decides how refresh() and the setters treat it.
struct Host {
  HostKind kind = HostKind::None;
  std::string text;
};

using HostResult = std::expected<Host, std::string>;

// IPv4 number: decimal, 0x-prefixed hex or 0-prefixed octal. Values past
// 2^32 saturate; the caller only needs to know they are too big.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty label is not a number. "0x" alone is hex with no digits and gives 0. A single "0" is
  // decimal. "08" is read as octal and fails on '8'. Examples: "0x7f" gives 127, "010" gives 8.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && (s.starts_with("0x") || s.starts_with("0X"))) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The cap sits at 2^40, above any valid value, and it keeps value * radix from overflowing 64
    // bits on long digit strings.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  // Keeps empty pieces and never returns an empty vector, so callers may use back(): "a..b." gives
  // "a", "", "b", "".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A host whose last label is numeric is an IPv4 address or nothing: this is
// what keeps "0x7f.1" from being looked up as a name.
bool ends_in_a_number(std::string_view s) {
  // One trailing empty label is dropped, so "1.2.3.4." is judged by "4". An empty or all-dots name
  // is not numeric. "foo.09" counts as numeric, because the label is all digits, and parse_ipv4
  // then refuses it ("09" is bad octal).
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (i * 8)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

HostResult parse_ipv4(std::string_view s) {
  // After one trailing empty label is dropped, 1 to 4 numbers remain. Any empty piece in between
  // fails as a number.
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // The last number fills the bytes the others leave. With n numbers it must be below 2^(8*(5-n)):
  // 2^32 for one number, 2^24 for two, 2^8 for four. Saturated values (2^40) always fail here.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return std::unexpected("invalid IPv4 address");
  }
  std::uint64_t address = numbers.back();
  // Leading numbers take the high bytes: "127.1" gives (127 << 24) + 1, which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Host{HostKind::Ipv4, serialize_ipv4(static_cast<std::uint32_t>(address))};
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // A run must be longer than `best` to win, so a single zero piece is never compressed, and on a
  // tie the first run stays.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  // Pieces are lower-case hex without leading zeros. At the compressed run, "::" is written at the
  // start; elsewhere one ':' joins the ':' already written. [1,0,0,2,0,0,0,3] gives
  // "[1:0:0:2::3]", and [1,0,0,0,0,0,0,0] gives "[1::]".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = a[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

HostResult parse_ipv6(std::u32string_view input) {
  // `input` is the text inside the brackets. `compress` is the piece index where "::" stands.
  // Pieces parsed after it are moved to the end once the whole text is read.
  const auto fail = [] { return HostResult(std::unexpected("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  if (at(p) == ':') {
    // A leading ':' must be "::". It reserves piece 0 as zero, so "::1" ends with piece 1 holding
    // 1, which the swap below moves to piece 7.
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail();
    // The previous piece already used up its ':', so a ':' here is the second half of "::".
    // Bumping `piece` makes "::" stand for at least one zero piece. A second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits. A fifth is followed by neither '.', ':' nor the end, so it fails
    // below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_ascii_digit(at(p))) return fail();
        while (is_ascii_digit(at(p))) {
          const int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      // The IPv4 tail must end the address; nothing may follow it.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A ':' needs something after it, so "1:" fails. The end of the text ends the piece without
      // error.
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces parsed after "::" to the end. For "1::2", piece 2 (holding 2) swaps with
    // piece 7, which leaves [1,0,0,0,0,0,0,2]. Without "::" all eight pieces must be present.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return Host{HostKind::Ipv6, serialize_ipv6(address)};
}

HostResult parse_opaque_host(std::u32string_view input) {
  // Opaque hosts (non-special schemes) are not percent-decoded, so '%' passes. Controls and
  // non-ASCII are escaped with the C0 set. Empty text is a valid, empty host.
  std::string out;
  for (const char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::unexpected("invalid domain character");
    append_encoded(out, c, EncodeSet::C0);
  }
  return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, out};
}

bool is_ascii(std::u32string_view s) {
  for (const char32_t c : s) {
    if (c > 0x7F) return false;
  }
  return true;
}

// ICU's UTS #46 processing as the URL standard sets it: non-transitional,
// joiners checked, no STD3 rules. Opened once; ICU allows concurrent use.
const UIDNA* uts46() {
  // If opening fails, the handle stays null for the life of the process, and run_idna then returns
  // nothing for every name.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// CheckHyphens and VerifyDnsLength are off in the URL standard; ICU reports
// them anyway.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                            UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                            UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using IdnaCall = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// One of ICU's whole-name conversions; none where it reports an error that
// counts.
std::optional<std::string> run_idna(IdnaCall call, const std::string& name) {
  // The first buffer guesses four bytes per input byte plus 64. On overflow, ICU reports the
  // needed length and one retry uses exactly that much room plus one. Errors outside
  // kIgnoredIdnaErrors, or any failure status, give nothing.
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = call(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                           static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// The right-to-left label rules of RFC 5893 (2 to 4) for each label that
// starts with a right-to-left or Arabic digit code point, as browsers apply
// them: a mixed label such as "אa" is refused, "aא" and "١٢" are taken.
bool rtl_labels_valid(std::u32string_view domain) {
  // Works label by label on the Unicode form. A label is checked only if its first code point is
  // R, AL or AN. In a checked label every code point must be R, AL, AN, EN, ES, CS, ET, ON, BN or
  // NSM. EN and AN may not both occur, and the last code point that is not NSM must be R, AL, EN
  // or AN. A Latin letter is class L and fails the switch.
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find(U'.', start);
    const std::u32string_view label =
        domain.substr(start, dot == std::u32string_view::npos ? std::u32string_view::npos : dot - start);
    auto dir = [](char32_t c) { return u_charDirection(static_cast<UChar32>(c)); };
    if (!label.empty()) {
      const auto first = dir(label.front());
      if (first == U_RIGHT_TO_LEFT || first == U_RIGHT_TO_LEFT_ARABIC || first == U_ARABIC_NUMBER) {
        bool en = false;
        bool an = false;
        for (const char32_t c : label) {
          switch (dir(c)) {
            case U_RIGHT_TO_LEFT: case U_RIGHT_TO_LEFT_ARABIC: case U_COMMON_NUMBER_SEPARATOR:
            case U_EUROPEAN_NUMBER_SEPARATOR: case U_EUROPEAN_NUMBER_TERMINATOR: case U_OTHER_NEUTRAL:
            case U_BOUNDARY_NEUTRAL: case U_DIR_NON_SPACING_MARK:
              break;
            case U_EUROPEAN_NUMBER: en = true; break;
            case U_ARABIC_NUMBER: an = true; break;
            default: return false;
          }
        }
        if (en && an) return false;
        std::size_t end = label.size();
        while (end > 0 && dir(label[end - 1]) == U_DIR_NON_SPACING_MARK) --end;
        if (end == 0) return false;
        const auto last = dir(label[end - 1]);
        if (last != U_RIGHT_TO_LEFT && last != U_RIGHT_TO_LEFT_ARABIC && last != U_EUROPEAN_NUMBER &&
            last != U_ARABIC_NUMBER) {
          return false;
        }
      }
    }
    if (dot == std::u32string_view::npos) return true;
    start = dot + 1;
  }
}

// UTS #46 ToASCII as the URL standard asks for it, through ICU.
std::expected<std::string, std::string> domain_to_ascii(std::u32string_view domain) {
  // UTS #46 leaves ASCII as it is (bar case), so a forbidden ASCII code point
  // fails either way; checking first also keeps NUL away from ICU.
  for (const char32_t c : domain) {
    if (c < 0x80 && is_forbidden_domain_code_point(c)) return std::unexpected("invalid domain character");
  }
  // Forbidden ASCII fails before anything else. Non-ASCII is checked after ICU maps it, in the
  // loop at the end.
  std::string out;
  const bool ascii_only = is_ascii(domain);
  // An all-ASCII name is only lower-cased. ICU runs when the name has non-ASCII code points or an
  // "xn--" label, whose punycode must be validated.
  if (ascii_only) {
    for (const char32_t c : domain) out += ascii_lower_char(c);
  }
  // Plain ASCII only needs lower-casing; "xn--" labels are checked.
  if (!ascii_only || out.find("xn--") != std::string::npos) {
    auto ascii = run_idna(uidna_nameToASCII_UTF8, ascii_only ? out : encode_utf8(domain));
    if (!ascii) return std::unexpected("invalid international domain name");
    // When the ASCII result has punycode labels, they are converted back to Unicode, so the
    // right-to-left rules run on real code points.
    if (ascii->find("xn--") != std::string::npos) {
      auto unicode = run_idna(uidna_nameToUnicodeUTF8, *ascii);
      if (!unicode || !rtl_labels_valid(decode_utf8(*unicode))) {
        return std::unexpected("invalid international domain name");
      }
    }
    out = std::move(*ascii);
  }
  // A name can map to nothing. A lone soft hyphen is mapped away, and the empty-label error ICU
  // reports for it is ignored, so the empty result is caught here.
  if (out.empty()) return std::unexpected("empty host");
  // Catches forbidden ASCII that ICU produced by mapping non-ASCII code points onto it.
  for (const char c : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected("invalid domain character");
    }
  }
  return out;
}

// `input` is the raw host text from the URL, UTF-8.
HostResult parse_host(std::string_view input, bool is_opaque) {
  // Brackets are checked first, so opaque hosts may also be IPv6. Only domains are
  // percent-decoded, before IDNA: "%41" becomes "a". Percent-decoded bytes may be invalid UTF-8,
  // and decoding them again turns those bytes into U+FFFD.
  const std::u32string cps = decode_utf8(input);
  if (!cps.empty() && cps.front() == '[') {
    if (cps.size() < 2 || cps.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(std::u32string_view(cps).substr(1, cps.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(cps);
  if (cps.empty()) return std::unexpected("empty host");
  const std::u32string domain = decode_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // A numeric last label makes the host IPv4 or an error, never a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{HostKind::Domain, std::move(*ascii)};
}

std::size_t code_point_count(std::string_view utf8) {
  // Counts bytes that are not UTF-8 continuation bytes. The Authority state uses this on a buffer
  // built with append_utf8, so the count matches the code points it read.
  std::size_t n = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  // "file" is special but has no default port.
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class State {
  // None means a full parse, which starts like SchemeStart. The setters pass the other values as
  // override entry points.
  None,
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Hostname,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Lives for one run: it holds the Url being filled, the base (null for setters), the override
// state, an optional error sink and the cleaned input.
class UrlParser {
 public:
  enum class Outcome { Ok, Unchanged, Failed };

  // Runs the state machine over `raw` into `url`. With `override` set it
  // parses a single component into an existing URL (the setters).
  static Outcome run(Url& url, std::string_view raw, const Url* base, State override, std::string* error) {
    // Ok means the URL was filled. Unchanged means a setter refused the value and left things as
    // they were. Failed means the input was invalid.
    UrlParser p(url, raw, base, override, error);
    return p.run();
  }

  static void set_host(Url& url, Host host) {
    // Replaces kind and text together, so the two never disagree.
    url.host_kind_ = host.kind;
    url.host_ = std::move(host.text);
  }

 private:
  UrlParser(Url& url, std::string_view raw, const Url* base, State override, std::string* error)
      : url_(url), base_(base), override_(override), error_(error) {
    // Only a full parse trims: leading and trailing code points at or below U+0020. Setter input
    // keeps its spaces.
    std::u32string decoded = decode_utf8(raw);
    std::u32string_view view = decoded;
    if (override == State::None) {
      while (!view.empty() && view.front() <= 0x20) view.remove_prefix(1);
      while (!view.empty() && view.back() <= 0x20) view.remove_suffix(1);
    }
    for (const char32_t c : view) {
      if (c != '\t' && c != '\n' && c != '\r') input_ += c;
    }
  }

  Outcome fail(const char* text) {
    // Setters pass no sink, so for them only the Outcome reports the failure.
    if (error_ != nullptr) *error_ = text;
    return Outcome::Failed;
  }
  Outcome fail(const std::string& text) { return fail(text.c_str()); }

  // A negative index and any index past the end both read as kEof.
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  // Reads the current scheme_, which changes during a parse (Relative copies the base's), so this
  // is asked again each time.
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.segments_;
    // A lone normalized drive letter in a file path is never popped, so ".." cannot climb above
    // "C:".
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    // Needs a non-null base_. Only the Relative and RelativeSlash states call this, and both are
    // reached only when a base exists.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  Outcome run();

  Url& url_;
  const Url* base_;
  State override_;
  std::string* error_;
  // Decoded, cleaned code points. `pointer` in run() indexes into this.
  std::u32string input_;
};

UrlParser::Outcome UrlParser::run() {
  // Each pass reads one code point and then moves forward by one. A state that wants the next
  // state to reread the same code point steps back first. The end position is handled once as
  // kEof; a state that steps back at the end makes the next state see kEof too.
  const bool has_override = override_ != State::None;
  State state = has_override ? override_ : State::SchemeStart;
  std::string buffer;
  // Set once an '@' has closed the userinfo part.
  bool at_sign_seen = false;
  // Inside "[...]", a ':' belongs to an IPv6 address, not to the port.
  bool inside_brackets = false;
  // Set at the first ':' of the userinfo; later code points go to the password.
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input_.size());
  std::ptrdiff_t pointer = 0;

  for (;;) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::None:
      case State::SchemeStart:
        // Scheme letters are stored lower-cased.
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower_char(c);
          state = State::Scheme;
        } else if (!has_override) {
          // No scheme: the input is reread from its first code point as a relative reference.
          state = State::NoScheme;
          --pointer;
        } else {
          // Setters that get no leading letter fail, with no message.
          return Outcome::Failed;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower_char(c);
        } else if (c == ':') {
          if (has_override) {
            // A setter may not switch between special and non-special schemes. It may not switch
            // to "file" while credentials or a port are set, and it may not leave "file" while the
            // host is empty.
            if (is_special_scheme(url_.scheme_) != is_special_scheme(buffer)) return Outcome::Unchanged;
            if ((url_.includes_credentials() || url_.port_) && buffer == "file") return Outcome::Unchanged;
            if (url_.scheme_ == "file" && url_.host_kind_ == HostKind::Empty) return Outcome::Unchanged;
          }
          url_.scheme_ = buffer;
          if (has_override) {
            if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
            return Outcome::Ok;
          }
          buffer.clear();
          // "file" has its own states. A special scheme that matches the base may be relative
          // ("http:x" against an http base). Other special schemes look for an authority. A
          // non-special scheme takes "/" to a path or authority, and anything else to an opaque
          // path ("mailto:a").
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url_.opaque_path_ = true;
            url_.opaque_.clear();
            state = State::OpaquePath;
          }
        } else if (!has_override) {
          // No ':' was found ("a b"). The buffered text is discarded, and pointer -1 becomes 0
          // after the increment.
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;  // start over from the first code point
        } else {
          return Outcome::Failed;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return fail("relative URL without a base");
        // With an opaque-path base only a fragment-only reference works: "#x" against "mailto:a?q"
        // keeps the path and query and sets the fragment to "x".
        if (base_->opaque_path_ && c != '#') return fail("relative URL with a cannot-be-a-base base");
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        // "//" starts a new authority. A single slash keeps the base's authority and starts the
        // path from scratch.
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Special schemes tolerate missing slashes: "http:h" gets host "h". When there is no "//",
        // the code point is reread.
        if (c == '/' && at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any number of '/' and '\' before the authority is skipped.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char32_t cp : decode_utf8(buffer)) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            // Later ':' code points stay in the password, escaped as %3A by the Userinfo set.
            append_encoded(password_token_seen ? url_.password_ : url_.username_, cp, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          pointer -= static_cast<std::ptrdiff_t>(code_point_count(buffer)) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::Host:
      case State::Hostname:
        // A file-scheme setter parses the host with the file rules.
        if (has_override && url_.scheme_ == "file") {
          --pointer;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          // The Hostname setter refuses a value with a port.
          if (override_ == State::Hostname) return Outcome::Failed;
          auto host = parse_host(buffer, !special());
          if (!host) return fail(host.error());
          set_host(url_, std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer;
          if (special() && buffer.empty()) return fail("empty host");
          // A setter may not empty the host of a non-special URL that has credentials or a port.
          // (An empty host for a special scheme already failed above.)
          if (has_override && buffer.empty() && (url_.includes_credentials() || url_.port_)) {
            return Outcome::Unchanged;
          }
          auto host = parse_host(buffer, !special());
          if (!host) return fail(host.error());
          set_host(url_, std::move(*host));
          buffer.clear();
          state = State::PathStart;
          // A setter stops after the host; a full parse goes on to the path.
          if (has_override) return Outcome::Ok;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          append_utf8(buffer, c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || has_override) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail("invalid port number");
            }
            const auto p16 = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == p16) {
              url_.port_.reset();
            } else {
              url_.port_ = p16;
            }
            buffer.clear();
          }
          if (has_override) return Outcome::Ok;
          state = State::PathStart;
          --pointer;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::File:
        // A file URL starts with an empty host, replaced below by the base's host or by the host
        // parsed from "//".
        url_.scheme_ = "file";
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(input_, static_cast<std::size_t>(pointer))) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(input_, static_cast<std::size_t>(pointer)) &&
                !base_->segments_.empty() && is_normalized_windows_drive_letter(base_->segments_[0])) {
              url_.segments_.push_back(base_->segments_[0]);
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          // The terminator is reread by the next state.
          if (!has_override && is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, the
            // buffer carries it into the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
            if (has_override) return Outcome::Ok;
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            if (host->kind == HostKind::Domain && host->text == "localhost") host = Host{HostKind::Empty, ""};
            set_host(url_, std::move(*host));
            if (has_override) return Outcome::Ok;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (!has_override && c == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (!has_override && c == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        } else if (has_override && url_.host_kind_ == HostKind::None) {
          url_.segments_.emplace_back();
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || (!has_override && (c == '?' || c == '#'))) {
          // A ".." or "." segment at the end keeps an empty segment behind it, so the path still
          // ends in '/': "/a/b/.." gives "/a/". A ".." ending with a slash only pops.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.segments_.emplace_back();
          } else {
            // Only as the first segment of a file path, "C|" is rewritten to "C:". The '|' passes
            // the Path set unescaped, so the check sees it.
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.segments_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          // In setters, '?' and '#' reach this line and are escaped by the Path set: a pathname of
          // "a?b" becomes "/a%3Fb".
          append_encoded(buffer, c, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Only controls and non-ASCII are escaped, so spaces stay: "mailto:a b" keeps its space.
          append_encoded(url_.opaque_, c, EncodeSet::C0);
        }
        break;

      case State::Query:
        if (!has_override && c == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Each way into this state first sets query_ to "", so the dereference has a string.
          // Special schemes also escape '\''. In a setter, '#' is part of the value and becomes
          // %23.
          append_encoded(*url_.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        // '#' is not in the Fragment set, so later '#' code points stay: "a#b#c" gives fragment
        // "b#c".
        if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    if (pointer >= size) break;
    ++pointer;
  }
  return Outcome::Ok;
}

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  Url url;
  std::string error;
  // In a full parse, each non-Ok outcome comes through fail(), so `error` holds the message.
  // Unchanged occurs only for setters.
  if (UrlParser::run(url, input, base, State::None, &error) != UrlParser::Outcome::Ok) {
    return std::unexpected(std::move(error));
  }
  url.refresh();
  return url;
}

void Url::refresh() {
  // Both strings are derived, so each change to a component must be followed by this call.
  if (opaque_path_) {
    path_text_ = opaque_;
  } else {
    path_text_.clear();
    for (const auto& segment : segments_) {
      path_text_ += '/';
      path_text_ += segment;
    }
  }
  href_ = scheme_;
  href_ += ':';
  if (host_kind_ != HostKind::None) {
    href_ += "//";
    if (includes_credentials()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without it "web+demo:/.//p" would read back as host "p".
    href_ += "/.";
  }
  href_ += path_text_;
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL takes its origin from the URL in its path, and only if that URL is http or https.
    const auto inner = Url::parse(path_text_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    // The port is written only when set; the default port is never stored, so it never shows.
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

bool Url::cannot_have_credentials_or_port() const {
  // Hostless and empty-host URLs and "file" take no port; set_port reads this.
  return host_kind_ == HostKind::None || host_kind_ == HostKind::Empty || scheme_ == "file";
}

namespace {
// Once neither query nor fragment follows an opaque path, trailing spaces
// would be dropped on the next parse, so they go now.
void strip_trailing_spaces(bool opaque, std::string& path, bool has_query, bool has_fragment) {
  if (!opaque || has_query || has_fragment) return;
  while (!path.empty() && path.back() == ' ') path.pop_back();
}
}  // namespace

void Url::set_query(std::optional<std::string_view> query) {
  // Removing the query may leave an opaque path that nothing follows, so its trailing spaces are
  // trimmed.
  if (!query) {
    query_.reset();
    strip_trailing_spaces(opaque_path_, opaque_, query_.has_value(), fragment_.has_value());
  } else {
    // The value is taken as it is: a leading '?' is not stripped, and it becomes part of the
    // query.
    query_ = "";
    UrlParser::run(*this, *query, nullptr, State::Query, nullptr);
  }
  refresh();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    strip_trailing_spaces(opaque_path_, opaque_, query_.has_value(), fragment_.has_value());
  } else {
    // As with the query: the value replaces the old fragment and is escaped by the Fragment set. A
    // leading '#' is kept.
    fragment_ = "";
    UrlParser::run(*this, *fragment, nullptr, State::Fragment, nullptr);
  }
  refresh();
}

void Url::set_pathname(std::string_view path) {
  // URLs with an opaque path keep it. Clearing the segments first makes the value replace the
  // path, so a ".." in it cannot climb into the old segments.
  if (opaque_path_) return;
  segments_.clear();
  UrlParser::run(*this, path, nullptr, State::PathStart, nullptr);
  refresh();
}

bool Url::set_scheme(std::string_view scheme) {
  // The ':' makes the Scheme state take its terminator branch, where the setter checks run. Text
  // after the first ':' in the value is ignored. Returns false for both Unchanged and Failed.
  const std::string value = std::string(scheme) + ":";
  const bool ok = UrlParser::run(*this, value, nullptr, State::SchemeStart, nullptr) == UrlParser::Outcome::Ok;
  refresh();
  return ok;
}

bool Url::set_host(std::string_view host) {
  if (opaque_path_) return false;
  // Parsed into a copy: a refused value (bad port after a good host) leaves
  // the URL as it was rather than half-changed.
  Url copy = *this;
  // Starts in the Host state, so the value may carry a port ("h:81").
  if (UrlParser::run(copy, host, nullptr, State::Host, nullptr) != UrlParser::Outcome::Ok) return false;
  *this = std::move(copy);
  refresh();
  return true;
}

void Url::set_port(std::optional<std::uint16_t> port) {
  if (cannot_have_credentials_or_port()) return;
  // Nothing (nullopt) clears the port. The scheme's default is stored as none: 443 on an https URL
  // clears it.
  if (port && default_port(scheme_) == *port) port.reset();
  port_ = port;
  refresh();
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  // '+' becomes a space before percent-decoding, so "%2B" stays '+': "a+b=%2B" gives ("a b", "+").
  // Invalid UTF-8 after decoding becomes U+FFFD.
  const auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& ch : plus) {
      if (ch == '+') ch = ' ';
    }
    return encode_utf8(decode_utf8(percent_decode(plus)));
  };
  // Empty sequences ("a=1&&b") are skipped. The first '=' splits name from value, and a missing
  // '=' gives an empty value.
  for (const std::string_view sequence : split_non_empty(input, '&')) {
    const std::size_t eq = sequence.find('=');
    const std::string_view name = sequence.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  const auto encode = [&out](std::string_view s) {
    // Invalid UTF-8 in the input is first replaced with U+FFFD, which is then written as
    // "%EF%BF%BD". A space becomes '+'. Besides alphanumerics, only '*', '-', '.' and '_' stay
    // unescaped.
    for (const char32_t c : decode_utf8(s)) {
      if (c == ' ') {
        out += '+';
      } else {
        append_encoded(out, c, EncodeSet::Form);
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (i != 0) out += '&';
    encode(name);
    // Every pair is written as name=value, even with an empty value: ("a", "") gives "a=".
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace keltrove::base
