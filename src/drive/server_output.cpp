/*
 * Reads the drive server's output lines. read_ready_line picks out the "dav-ready=" line and
 * parses its JSON, and read_dav_ready checks that value into a port, secret and user name.
 * remember_error_line keeps one line of text from the error stream, using is_continuation_line to
 * skip stack-trace lines.
 */
#include "drive/server_output.hpp"

#include <limits>

#include "base/text.hpp"

namespace keltrove::drive {

std::optional<std::expected<base::Json, std::string>> read_ready_line(std::string_view trimmed_line) {
  constexpr std::string_view kPrefix = "dav-ready=";
  if (trimmed_line.size() < kPrefix.size() || !trimmed_line.starts_with(kPrefix)) return std::nullopt;
  // The rest after the prefix must be exactly one JSON value, e.g. "dav-ready={"port":8080}" gives
  // the object {"port":8080}.
  auto parsed = base::parse_json_strict(trimmed_line.substr(kPrefix.size()));
  if (!parsed) return std::unexpected("Drive start-up message invalid: " + parsed.error());
  return std::move(parsed->value);
}

std::expected<DavReady, std::string> read_dav_ready(const base::Json& message) {
  if (!message.is_object()) return std::unexpected(kNoPortText);
  DavReady ready;
  // Only an integer written without sign, fraction or exponent is read as unsigned.
  const auto port = message.find("port");
  if (port == message.end() || !port->is_number_unsigned()) return std::unexpected(kNoPortText);
  const auto value = port->get<std::uint64_t>();
  // Accepts only 1 to 65535: a port of 0 or 70000 gets the same no-port text as a missing one.
  if (value < 1 || value > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(kNoPortText);
  ready.port = static_cast<std::uint16_t>(value);

  const auto secret = message.find("secret");
  if (secret == message.end() || !secret->is_string()) return std::unexpected(kNoSecretText);
  ready.secret = secret->get<std::string>();
  // A secret shorter than 32 bytes is reported as no secret at all.
  if (ready.secret.size() < kMinSecretBytes) return std::unexpected(kNoSecretText);

  const auto user = message.find("username");
  // A missing or non-string username falls back to the default user.
  ready.username = user != message.end() && user->is_string() ? user->get<std::string>() : kDefaultDriveUser;
  return ready;
}

bool is_continuation_line(std::string_view trimmed_line) {
  for (const std::string_view prefix : {"Node.js v", "at ", "^", "node:"}) {
    if (trimmed_line.starts_with(prefix)) return true;
  }
  return false;
}

void remember_error_line(std::string& last_error, std::string_view trimmed_line) {
  // For example, a stored "listen failed" is replaced by a later "Error: EADDRINUSE". After that,
  // a further "closing" is not kept, because the stored text names "Error", and "at Server.listen"
  // is never kept once something is stored.
  const bool replace = last_error.empty() ||
                       (!is_continuation_line(trimmed_line) && last_error.find("Error") == std::string::npos);
  if (replace) last_error = std::string(base::first_scalars(trimmed_line, kLastErrorScalars));
}

}  // namespace keltrove::drive
