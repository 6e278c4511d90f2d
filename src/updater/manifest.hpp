#pragma once
// The release manifest: where it is asked for, how it is fetched, and which
// of its artifacts vouches for a downloaded installer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace keltrove::updater {

inline constexpr std::string_view kManifestNotLoaded = "Release manifest could not be loaded: ";
inline constexpr std::string_view kManifestNotJson = "Release manifest is not valid JSON: ";
inline constexpr std::string_view kJsonReadFailed = "Failed to read JSON: ";
// A manifest lists a few artifacts; a body past this is refused as soon as
// it is passed, never read on into memory.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::string_view kManifestTooLarge = "the manifest is larger than 1 MiB";
inline constexpr std::string_view kNoArtifacts = "Release manifest lists no artifacts.";
inline constexpr std::string_view kNoChecksum =
    "The release manifest publishes no SHA-256 checksum for this platform. The update was not installed.";
inline constexpr std::string_view kChecksumMismatch =
    "The downloaded update does not match the SHA-256 checksum published in the release manifest. "
    "The update was not installed.";

struct ManifestTimeouts {
  std::chrono::milliseconds connect{15000};
  // The whole exchange, from name resolution to the end of the body.
  std::chrono::milliseconds total{30000};
};

// "<origin>/desktop-client/manifest?platform=windows&arch=x86_64&format=nsis",
// the origin trimmed and stripped of trailing slashes. Nothing is encoded.
std::string manifest_url(std::string_view origin);

// GET with the desktop user agent and "Accept: application/json", at most 5
// redirects, certificates checked. The error is the page's text, prefixed.
std::expected<base::Json, std::string> fetch_release_manifest(const std::string& url,
                                                              const ManifestTimeouts& timeouts = {});

// The trimmed name of the first artifact that publishes `digest` (64
// lower-case hex digits) for this platform with a size that does not
// contradict `size`; else the page's text for why nothing matched.
std::expected<std::string, std::string> match_release_artifact(const base::Json& manifest, std::string_view digest,
                                                               std::uint64_t size);

}  // namespace keltrove::updater
