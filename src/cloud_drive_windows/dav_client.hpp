#pragma once
// The cloud drive's client of the local drive server. Every URL is
// "http://127.0.0.1:" port "/" secret "/" and the percent-encoded path; the
// secret is the only credential, so URLs never leave the loopback address and
// never appear in a failure text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_drive_windows/http_agent.hpp"
#include "cloud_drive_windows/listing.hpp"

namespace keltrove::cloud_drive {

inline constexpr char kListingMediaType[] = "application/vnd.keltrove.listing+json";

// Metadata requests (PROPFIND, MKCOL, DELETE, MOVE) are bounded as a whole;
// transfers (GET, PUT) only by the wait for each read, since they can be large.
inline constexpr HttpTimeouts kMetadataTimeouts{std::chrono::seconds(10), std::chrono::seconds(300), std::nullopt};
inline constexpr HttpTimeouts kTransferTimeouts{std::chrono::seconds(10), std::nullopt, std::chrono::seconds(86'400)};

struct DavClient {
  // "http://127.0.0.1:" port "/" secret, without a trailing "/".
  std::string base_url;
  std::shared_ptr<HttpAgent> metadata_agent;
  std::shared_ptr<HttpAgent> transfer_agent;
  std::uint16_t port = 0;
};

DavClient make_dav_client(std::uint16_t port, const std::string& session_secret,
                          const HttpTimeouts& metadata = kMetadataTimeouts,
                          const HttpTimeouts& transfer = kTransferTimeouts);

// The local path's components below the drive root; empty for the root.
using RemoteComponents = std::vector<std::string>;

// Letters, digits and - _ . ! ~ * ' ( ) stay; every other byte is "%XX".
std::string percent_encode_component(std::string_view text);
// base_url, "/" and each encoded component; a trailing "/" for a folder or the root.
std::string dav_url(const DavClient& client, const RemoteComponents& components, bool folder);

// PROPFIND Depth 0: the item's own entry.
std::expected<Entry, DavError> dav_propfind_entry(const DavClient& client, const RemoteComponents& components);
// PROPFIND Depth 1 of a folder; `refresh` asks the server for a fresh listing.
std::expected<Listing, DavError> dav_propfind_listing(const DavClient& client, const RemoteComponents& components,
                                                      bool refresh);

// What must still hold of the server's item for a change to be made. The
// server checks it in the same step as the change, and answers 412 when it
// no longer holds: a save elsewhere after the drive's look is never lost.
struct Precondition {
  enum class Kind { None, Version, Absent };
  Kind kind = Kind::None;
  // Version: the etag the drive looked at.
  std::string etag;

  static Precondition version(std::string etag) { return {Kind::Version, std::move(etag)}; }
  static Precondition absent() { return {Kind::Absent, {}}; }
};

// The etag as an entity tag a header can carry, quoted; none for an empty or
// weak one (which no strong comparison matches, so it would refuse every
// change) or one with bytes a header cannot hold. Without it the change
// goes on the look alone.
std::optional<std::string> header_entity_tag(std::string_view etag);
// "If-Match" with the etag, or "If-None-Match: *", for the request's own item.
HttpHeaders precondition_headers(const Precondition& precondition);

std::expected<void, DavError> dav_delete(const DavClient& client, const RemoteComponents& components, bool folder,
                                         const Precondition& precondition = {});
// MOVE without overwriting: 412 means the target exists. With `overwrite`
// (a rename that replaces the target locally too) the server replaces it,
// only while it is the version `replaced` names (412 otherwise). A `moved`
// version moves the item only while it is that version.
std::expected<void, DavError> dav_move(const DavClient& client, const RemoteComponents& from,
                                       const RemoteComponents& to, bool folder, bool overwrite = false,
                                       const Precondition& replaced = {}, const Precondition& moved = {});

}  // namespace keltrove::cloud_drive
