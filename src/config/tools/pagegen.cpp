// Build-time generator of the embedded page table and the default window icon.
//
//   kt_pagegen --dist <dir> --icon <32x32.png> --origin <origin> --shell <word>
//              --script <key> (three times: start page, shared, settings page)
//              --out <file.cpp>
//
// Every file under the dist folder gets the build constants substituted, is
// compressed as one Brotli stream and becomes an entry keyed by "/" + its relative
// path. The three script digests are taken over the substituted bytes, since those
// are the bytes a page receives. The icon is decoded here so the program carries
// exactly the pixels of the shipped PNG.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "kt_pagegen: %s\n", message.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The origin ends up inside script string literals and markup, so only the plain
// "scheme://host[:port]" form is accepted.
std::string host_of(const std::string& origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string::npos) fail("origin has no scheme: " + origin);
  const std::string scheme = origin.substr(0, sep);
  if (scheme != "https" && scheme != "http") fail("origin must be http or https: " + origin);
  const std::string rest = origin.substr(sep + 3);
  if (rest.empty()) fail("origin has no host: " + origin);
  const std::size_t colon = rest.find(':');
  const std::string host = rest.substr(0, colon);
  const auto host_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  };
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) {
    fail("origin host must be lower-case letters, digits, '.' and '-': " + origin);
  }
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      fail("origin port must be decimal: " + origin);
    }
  }
  return host;
}

std::string brotli(const std::string& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the script-hash form of a content security policy.
std::string script_digest(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) fail("sha256 failed");
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The raw pixels of an 8-bit, non-interlaced RGBA PNG of exactly 32 x 32.
std::string decode_icon(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) fail("cannot read " + path.string());
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) fail("libpng initialisation failed");
  std::string pixels;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    fail("cannot decode " + path.string());
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (width != 32 || height != 32 || depth != 8 || colour != PNG_COLOR_TYPE_RGBA || interlace != PNG_INTERLACE_NONE) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    fail(path.string() + " must be a 32x32 8-bit RGBA PNG without interlacing");
  }
  pixels.assign(32 * 32 * 4, '\0');
  for (int y = 0; y < 32; ++y) rows.push_back(reinterpret_cast<png_bytep>(pixels.data()) + y * 32 * 4);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return pixels;
}

void emit_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(bytes[i]));
    out << buf;
  }
  out << "\n";
}

std::string cxx_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> single;
  std::vector<std::string> scripts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--script") {
      scripts.emplace_back(argv[i + 1]);
    } else {
      single[flag] = argv[i + 1];
    }
  }
  for (const char* need : {"--dist", "--icon", "--origin", "--shell", "--out"}) {
    if (!single.count(need)) fail(std::string("missing ") + need);
  }
  if (scripts.size() != 3) fail("expected three --script keys");
  const fs::path dist = single["--dist"];
  const std::string origin = single["--origin"];
  const std::string host = host_of(origin);
  const std::string shell = single["--shell"];

  // key -> substituted bytes, ordered by key so the generated table is sorted.
  std::map<std::string, std::string> files;
  if (fs::is_directory(dist)) {
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
      if (!item.is_regular_file()) continue;
      const fs::path rel = fs::relative(item.path(), dist);
      if (rel.filename().string().starts_with(".")) continue;
      std::string bytes = read_all(item.path());
      replace_all(bytes, "__KT_PUBLIC_ORIGIN__", origin);
      replace_all(bytes, "__KT_PUBLIC_HOST__", host);
      replace_all(bytes, "__KT_CLIENT_SHELL__", shell);
      files["/" + rel.generic_string()] = std::move(bytes);
    }
  }

  std::ostringstream out;
  out << "// Generated by kt_pagegen from dist/ and config/icons/32x32.png; do not edit.\n"
         "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
         "#include \"config/page_table.hpp\"\n\nnamespace keltrove::config {\nnamespace {\n\n";
  std::size_t index = 0;
  for (const auto& [key, bytes] : files) {
    out << "// " << key << ": " << bytes.size() << " bytes\n";
    out << "constexpr std::uint8_t kPage" << index++ << "[] = {";
    emit_bytes(out, brotli(bytes));
    out << "};\n\n";
  }
  out << "constexpr std::array<PageEntry, " << files.size() << "> kEntries{{\n";
  index = 0;
  for (const auto& [key, bytes] : files) {
    out << "    {" << cxx_string(key) << ", std::span<const std::uint8_t>(kPage" << index << ")},\n";
    ++index;
  }
  out << "}};\n\n";
  out << "constexpr std::array<std::string_view, 3> kScriptDigests{{\n";
  for (const std::string& key : scripts) {
    const auto it = files.find(key);
    if (it == files.end()) {
      std::fprintf(stderr, "kt_pagegen: warning: script %s is not in %s\n", key.c_str(), dist.c_str());
      out << "    \"\",\n";
    } else {
      out << "    " << cxx_string(script_digest(it->second)) << ",\n";
    }
  }
  out << "}};\n\n";
  out << "constexpr std::uint8_t kDefaultWindowIcon[4096] = {";
  emit_bytes(out, decode_icon(single["--icon"]));
  out << "};\n\n}  // namespace\n\n"
         "EmbeddedPageTable embedded_page_table() { return EmbeddedPageTable(kEntries, kScriptDigests); }\n\n"
         "std::span<const std::uint8_t, 4096> default_window_icon_pixels() { return kDefaultWindowIcon; }\n\n"
         "}  // namespace keltrove::config\n";

  const fs::path target = single["--out"];
  const std::string text = out.str();
  fs::create_directories(target.parent_path());
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) fail("cannot write " + temp.string());
  }
  fs::rename(temp, target);
  return 0;
}
