/*
 * Builds and sends the cloud drive's WebDAV requests to the local drive server. URLs are made from
 * the loopback base, the port, the session secret and the percent-encoded path components.
 * PROPFIND listings are read through the metadata agent and parsed piece by piece, while DELETE
 * and MOVE carry optional version preconditions as If-Match, If-None-Match or a tagged If header.
 * make_dav_client builds the DavClient that every other function takes, with a separate transfer
 * agent that gets a larger receive buffer.
 */
#include "cloud_drive_windows/dav_client.hpp"

#include "base/text.hpp"

namespace keltrove::cloud_drive {
namespace {

constexpr char kLoopback[] = "http://127.0.0.1:";
// File bodies are taken from the connection in steps this large rather than
// the HTTP library's 16 KiB: a download then costs a thirtieth of the
// receive calls and wake-ups.
constexpr std::size_t kTransferReceiveBuffer = 512 * 1024;

// Asks for the listing media type at the given depth, and adds the refresh header only when
// `refresh` is set.
std::expected<Listing, DavError> propfind(const DavClient& client, const std::string& url, const char* depth,
                                          bool refresh) {
  HttpHeaders headers{{"Depth", depth}, {"Accept", kListingMediaType}};
  if (refresh) headers.emplace_back("X-Keltrove-Refresh", "1");
  auto response = client.metadata_agent->send("PROPFIND", url, headers);
  if (!response) return std::unexpected(std::move(response.error()));
  // Parsed as it arrives: a folder of 100,000 items answers 16 MB, which is
  // never held whole.
  std::string chunk(64 * 1024, '\0');
  // On a failed read the lambda keeps the error and returns no piece, so the parser sees a cut-off
  // body.
  std::optional<DavError> read_error;
  const ListingPieces next = [&]() -> std::optional<std::string_view> {
    auto n = response->read(chunk.data(), chunk.size());
    if (!n) {
      read_error = std::move(n.error());
      return std::nullopt;
    }
    return std::string_view(chunk.data(), *n);
  };
  auto listing = parse_listing_pieces(next);
  // The read's error is checked before the parse result, so a broken connection is reported as
  // itself and not as a malformed listing.
  if (read_error) return std::unexpected(std::move(*read_error));
  if (!listing) return std::unexpected(DavError::transport(std::move(listing.error())));
  return std::move(*listing);
}

}  // namespace

DavClient make_dav_client(std::uint16_t port, const std::string& session_secret, const HttpTimeouts& metadata,
                          const HttpTimeouts& transfer) {
  return DavClient{std::string(kLoopback) + std::to_string(port) + "/" + session_secret,
                   std::make_shared<HttpAgent>(metadata),
                   std::make_shared<HttpAgent>(transfer, kTransferReceiveBuffer), port};
}

std::string percent_encode_component(std::string_view text) {
  return base::percent_encode(text, [](unsigned char c) {
    // Plain byte ranges rather than a locale-dependent check, so every non-ASCII byte of a name is
    // encoded; a space becomes "%20".
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string dav_url(const DavClient& client, const RemoteComponents& components, bool folder) {
  std::string url = client.base_url;
  for (const auto& component : components) {
    url.push_back('/');
    url += percent_encode_component(component);
  }
  // The root always ends in "/", even when `folder` is false; {"a","b c"} as a folder gives
  // base/a/b%20c/.
  if (folder || components.empty()) url.push_back('/');
  return url;
}

std::expected<Entry, DavError> dav_propfind_entry(const DavClient& client, const RemoteComponents& components) {
  // Depth 0 on the item's URL without a trailing slash, always sent as a refresh.
  auto listing = propfind(client, dav_url(client, components, false), "0", true);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::move(listing->self);
}

std::expected<Listing, DavError> dav_propfind_listing(const DavClient& client, const RemoteComponents& components,
                                                      bool refresh) {
  return propfind(client, dav_url(client, components, true), "1", refresh);
}

std::optional<std::string> header_entity_tag(std::string_view etag) {
  // One pair of surrounding quotes is stripped, so "\"abc\"" and "abc" both come back as
  // "\"abc\"". A weak W/"x" is not stripped and is refused on the next line.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (etag.empty() || etag.starts_with("W/")) return std::nullopt;
  for (const char c : etag) {
    const auto byte = static_cast<unsigned char>(c);
    // Visible ASCII without the quote: what an entity tag holds.
    if (byte < 0x21 || byte > 0x7E || c == '"') return std::nullopt;
  }
  return "\"" + std::string(etag) + "\"";
}

HttpHeaders precondition_headers(const Precondition& precondition) {
  switch (precondition.kind) {
    case Precondition::Kind::None:
      return {};
    case Precondition::Kind::Absent:
      return {{"If-None-Match", "*"}};
    case Precondition::Kind::Version:
      // A Version whose etag cannot become a header tag sends no precondition at all.
      if (auto tag = header_entity_tag(precondition.etag)) return {{"If-Match", *tag}};
      return {};
  }
  // Reached only for a value outside the three kinds.
  return {};
}

std::expected<void, DavError> dav_delete(const DavClient& client, const RemoteComponents& components, bool folder,
                                         const Precondition& precondition) {
  auto sent = client.metadata_agent->send_and_drain("DELETE", dav_url(client, components, folder),
                                                    precondition_headers(precondition));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<void, DavError> dav_move(const DavClient& client, const RemoteComponents& from,
                                       const RemoteComponents& to, bool folder, bool overwrite,
                                       const Precondition& replaced, const Precondition& moved) {
  // The destination is absolute, on the same loopback address and port.
  const std::string target = dav_url(client, to, folder);
  const std::string prefix = std::string(kLoopback) + std::to_string(client.port);
  // Cuts the loopback-and-port prefix off the target URL and puts it back in front of the rest.
  // std::min keeps substr in range when the target is shorter than that prefix.
  const std::string destination = prefix + target.substr(std::min(target.size(), prefix.size()));
  HttpHeaders headers{{"Destination", destination}, {"Overwrite", overwrite ? "T" : "F"}};
  // If-Match would speak of the moved item; the If header's tagged list
  // names the item that is replaced.
  if (overwrite && replaced.kind == Precondition::Kind::Version)
    if (auto tag = header_entity_tag(replaced.etag)) headers.emplace_back("If", "<" + destination + "> ([" + *tag + "])");
  // Only a Version on the moved item is sent, as If-Match; None or Absent adds nothing here.
  if (moved.kind == Precondition::Kind::Version)
    for (auto& header : precondition_headers(moved)) headers.push_back(std::move(header));
  // The MOVE goes to the source URL; a transport or status failure comes back unchanged as the
  // DavError.
  auto sent = client.metadata_agent->send_and_drain("MOVE", dav_url(client, from, folder), headers);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace keltrove::cloud_drive
