#pragma once
// The embedded pages: the files of dist/, each stored in the executable as one
// Brotli stream under its absolute path ("/splash.html"), with the script-hash
// digests of the three scripts. The table only refers to the stored data.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keltrove::config {

struct PageEntry {
  std::string_view key;
  std::span<const std::uint8_t> stream;  // one Brotli stream
};

// Uncompressed page bytes, decoded into a fresh buffer on every read.
using PageBytes = std::string;

class EmbeddedPageTable {
 public:
  // `entries` must be sorted by key in ascending byte order (the generator emits
  // them so); lookups are binary searches over it.
  EmbeddedPageTable(std::span<const PageEntry> entries, std::array<std::string_view, 3> script_digests)
      : entries_(entries), script_digests_(script_digests) {}

  // The key must match exactly, letter case included. A key that is not stored,
  // or whose stream does not decode whole, reads as absent.
  std::optional<PageBytes> get(std::string_view key) const;
  // Every entry, in key order; an entry that does not decode is left out.
  std::vector<std::pair<std::string, PageBytes>> list() const;
  std::span<const PageEntry> entries() const { return entries_; }
  // Start page script, shared script, settings page script: "'sha256-...='".
  const std::array<std::string_view, 3>& script_digests() const { return script_digests_; }
  // Further digests per markup page; none in this program.
  const std::map<std::string, std::vector<std::string>>& page_digests() const { return page_digests_; }
  // The digests that apply to a markup page: the script digests, then its own.
  std::vector<std::string> digests_for(std::string_view key) const;

 private:
  std::span<const PageEntry> entries_;
  std::array<std::string_view, 3> script_digests_;
  std::map<std::string, std::vector<std::string>> page_digests_;
};

struct ServedPage {
  std::string key;
  PageBytes bytes;
};

// What the embedded origin answers for a request path: the first stored file among
// the path itself, the path + ".html", the path + "/index.html", and "/index.html"
// (the settings page). A query or fragment on the path is ignored. Absent only when
// not even the settings page decodes.
std::optional<ServedPage> serve_embedded_path(const EmbeddedPageTable& table, std::string_view path);

// Decodes one complete Brotli stream; nullopt when the data is not exactly one
// valid stream (truncated, corrupt, or followed by further bytes).
std::optional<PageBytes> brotli_decode(std::span<const std::uint8_t> stream);

// The table built into this executable (generated from dist/ at build time).
EmbeddedPageTable embedded_page_table();

// The default window icon's pixels: 32 x 32 RGBA, rows top to bottom, decoded at
// build time from config/icons/32x32.png (the first image of icon.ico).
std::span<const std::uint8_t, 4096> default_window_icon_pixels();

}  // namespace keltrove::config
