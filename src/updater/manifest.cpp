/*
 * Fetches the release manifest with libcurl into a body capped at kMaxManifestBytes, and checks a
 * downloaded installer against it. The body and header callbacks share one Transfer. The header
 * callback records whether the latest response's header block has ended. fetch_release_manifest
 * uses this to tell a failure during the body from one before it, and prefixes the error with
 * either the not-JSON or the not-loaded text. match_release_artifact then scans the manifest's
 * artifacts array for an installer entry for this platform whose published SHA-256 and size agree
 * with the file.
 */
#include "updater/manifest.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "shell/main_window.hpp"

namespace keltrove::updater {
namespace {

using base::Json;

struct Transfer {
  std::string body;
  // The header block of the latest response has ended: what fails now fails
  // while the body is read.
  bool headers_done = false;
  // Set by on_body when a chunk would pass the cap. curl then ends with a write error, and this
  // flag lets the caller report it as too large.
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Written as a subtraction so it cannot overflow. With the 1 MiB cap (1,048,576 bytes) and
  // 1,048,000 bytes held, a 600-byte chunk exceeds the remaining 576 and is refused.
  if (n > kMaxManifestBytes - transfer->body.size()) {
    // Returning less than was handed over ends the transfer at once.
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Every status line, including one after a redirect, clears the flag, so the flag always
  // describes the final response. The blank line that ends that response's headers sets it.
  if (line.starts_with("HTTP/")) {
    transfer->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->headers_done = true;
  }
  return size * count;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string transfer_error(const std::string& url, CURLcode code, const char* detail) {
  // curl's error buffer is used when it holds text; otherwise the generic text for the code is
  // used.
  return url + ": " + (detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code)));
}

std::string status_error(const std::string& first_url, CURL* curl, long status) {
  const char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  std::string text = std::string(effective != nullptr ? effective : first_url.c_str()) + ": status code " +
                     std::to_string(status);
  if (redirects > 0) text += " (redirected from " + first_url + ")";
  return text;
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool names_installer(std::string_view name) {
  // A case-insensitive test on the last four characters: "Setup.EXE" passes, while "x.ex" and
  // "a.msix" fail.
  if (name.size() < 4) return false;
  const std::string ending = base::ascii_lower(name.substr(name.size() - 4));
  return ending == ".exe" || ending == ".msi";
}

bool applies_to_platform(const Json& artifact) {
  const auto it = artifact.find("platform");
  // An artifact with no platform string, or only a blank one, applies to every platform.
  if (it == artifact.end() || !it->is_string()) return true;
  const std::string platform = base::trim(it->get_ref<const std::string&>());
  return platform.empty() || platform == identity::kPlatform;
}

// Only a non-negative integer counts; a fraction, a string or a negative
// number is as good as no size.
std::optional<std::uint64_t> usable_size(const Json& artifact) {
  const auto it = artifact.find("size");
  if (it == artifact.end()) return std::nullopt;
  // An unsigned JSON number is taken as it is; a signed one is taken only when it is zero or more.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string manifest_url(std::string_view origin) {
  std::string_view base = base::trim_view(origin);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/desktop-client/manifest?platform=" + std::string(identity::kPlatform) +
         "&arch=" + std::string(identity::kArch) + "&format=" + std::string(identity::kPackageFormat);
}

std::expected<Json, std::string> fetch_release_manifest(const std::string& url, const ManifestTimeouts& timeouts) {
  static std::once_flag global_init;
  // curl's global initialisation runs once per process, whichever thread fetches first.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string(kManifestNotLoaded) + url + ": the HTTP client could not be created");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
  const std::string user_agent = shell::desktop_user_agent();
  Transfer transfer;
  char detail[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A manifest asked for over https is never read over plain http: a
  // redirect there fails like any failed request.
  const bool secure = base::ascii_lower(std::string_view(url).substr(0, 8)) == "https://";
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Loopback never goes through a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // The buffer starts zeroed, so transfer_error can tell when curl wrote nothing into it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // A declared length past the bound is refused before any of the body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxManifestBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // in_body means a non-redirect status arrived and its headers ended, so a failure from here on
  // happened while the body was read.
  const bool in_body = transfer.headers_done && status > 0 && !is_redirect(status);
  // An HTTP error status whose headers arrived is reported ahead of the size and transport checks.
  if (in_body && status >= 400) return std::unexpected(std::string(kManifestNotLoaded) + status_error(url, h, status));
  // Two routes lead to the same error: a declared length refused through
  // CURLOPT_MAXFILESIZE_LARGE, or on_body's running count.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(std::string(kManifestNotLoaded) + url + ": " + std::string(kManifestTooLarge) + ".");
  }
  if (code != CURLE_OK) {
    // A response whose body broke off (a stalled body runs into the overall
    // time-out) was received but is no JSON.
    const auto prefix = in_body ? kManifestNotJson : kManifestNotLoaded;
    return std::unexpected(std::string(prefix) + transfer_error(url, code, detail));
  }
  // A status of 400 or more is still refused here when curl itself reported success.
  if (status >= 400) return std::unexpected(std::string(kManifestNotLoaded) + status_error(url, h, status));

  auto parsed = base::parse_json_strict(transfer.body);
  // A parse failure keeps the parser's own message after both prefixes.
  if (!parsed) return std::unexpected(std::string(kManifestNotJson) + std::string(kJsonReadFailed) + parsed.error());
  return std::move(parsed->value);
}

std::expected<std::string, std::string> match_release_artifact(const Json& manifest, std::string_view digest,
                                                               std::uint64_t size) {
  if (!manifest.is_object()) return std::unexpected(std::string(kNoArtifacts));
  const auto artifacts = manifest.find("artifacts");
  if (artifacts == manifest.end() || !artifacts->is_array()) return std::unexpected(std::string(kNoArtifacts));

  bool published = false;
  for (const auto& artifact : *artifacts) {
    if (!artifact.is_object()) continue;
    const auto name = artifact.find("name");
    if (name == artifact.end() || !name->is_string()) continue;
    std::string trimmed_name = base::trim(name->get_ref<const std::string&>());
    if (!names_installer(trimmed_name) || !applies_to_platform(artifact)) continue;
    const auto sha = artifact.find("sha256");
    if (sha == artifact.end() || !sha->is_string()) continue;
    // Published digests are trimmed and lower-cased before the comparison, but `digest` is
    // compared as given, so it must already be lower-case hex.
    const std::string published_digest = base::ascii_lower(base::trim(sha->get_ref<const std::string&>()));
    if (!is_lower_hex_digest(published_digest)) continue;
    // Records that at least one well-formed checksum exists for this platform, which decides
    // between the mismatch and no-checksum texts at the end.
    published = true;
    if (published_digest != digest) continue;
    // A missing or unusable size is ignored; a usable one must equal `size` exactly, or the entry
    // is skipped.
    if (const auto expected_size = usable_size(artifact); expected_size && *expected_size != size) continue;
    // The first artifact in array order that passes every check wins.
    return trimmed_name;
  }
  return std::unexpected(std::string(published ? kChecksumMismatch : kNoChecksum));
}

}  // namespace keltrove::updater
