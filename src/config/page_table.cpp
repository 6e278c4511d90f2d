/*
 * Reads pages out of the compressed table. get finds an entry by binary search and decodes its
 * Brotli stream into a new string. list decodes every entry, digests_for merges the shared and
 * per-page script digests, and serve_embedded_path maps a request path onto keys through get.
 * Nothing is cached, so every read decodes the stream again.
 */
#include "config/page_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace keltrove::config {

std::optional<PageBytes> brotli_decode(std::span<const std::uint8_t> stream) {
  // The unique_ptr destroys the decoder state on every return path, including the failure returns.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  PageBytes out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Each call may fill only part of the 16 KiB buffer. Only the written bytes (buffer size minus
    // what is left) are appended, and this happens before the result is checked.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was stored.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The buffer ran full, so the loop drains more output from the same input position.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<PageBytes> EmbeddedPageTable::get(std::string_view key) const {
  // lower_bound finds the key only if entries_ is sorted in byte order. The comparison that
  // follows then confirms an exact match.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const PageEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decode(it->stream);
}

std::vector<std::pair<std::string, PageBytes>> EmbeddedPageTable::list() const {
  std::vector<std::pair<std::string, PageBytes>> out;
  for (const PageEntry& e : entries_) {
    if (auto bytes = brotli_decode(e.stream)) out.emplace_back(std::string(e.key), std::move(*bytes));
  }
  return out;
}

std::vector<std::string> EmbeddedPageTable::digests_for(std::string_view key) const {
  // The three shared script digests always come first, followed by any page-specific ones.
  std::vector<std::string> out(script_digests_.begin(), script_digests_.end());
  if (const auto it = page_digests_.find(std::string(key)); it != page_digests_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<ServedPage> serve_embedded_path(const EmbeddedPageTable& table, std::string_view path) {
  // The path is cut at the first '?' or '#': "/about?x=1" is looked up as "/about".
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  const std::string base(path);
  // The last fallback is the absolute key of the settings page: a bare
  // "index.html" is no key, yet the root and unknown paths must get that page.
  for (std::string candidate : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    // For example, "/splash" tries "/splash" and then "/splash.html"; "/" tries "/", "/.html",
    // "//index.html" and then "/index.html". A candidate whose stream does not decode is passed
    // over like a missing one.
    if (auto bytes = table.get(candidate)) return ServedPage{std::move(candidate), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace keltrove::config
