#pragma once
// What the client reads from the drive server's two output streams: the one
// ready line on its output, and warnings and errors on its error stream.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace keltrove::drive {

inline constexpr char kDefaultDriveUser[] = "keltrove";
inline constexpr char kNoPortText[] = "The network drive reported no port.";
inline constexpr char kNoSecretText[] = "The network drive reported no session secret.";
inline constexpr std::size_t kMinSecretBytes = 32;
inline constexpr std::size_t kLastErrorScalars = 400;

// The members of the ready message that the client uses.
struct DavReady {
  std::uint16_t port = 0;
  std::string secret;
  std::string username;
};

// A trimmed output line that is the ready line gives its JSON value, or the
// start failure text when the rest is not one JSON value; any other line
// gives none.
std::optional<std::expected<base::Json, std::string>> read_ready_line(std::string_view trimmed_line);

// Checks the port, then the secret, then reads the user name.
std::expected<DavReady, std::string> read_dav_ready(const base::Json& message);

// Stack-trace and banner lines that follow the line naming an error.
bool is_continuation_line(std::string_view trimmed_line);
// Folds one non-warning error line into the remembered last error: the first
// line always lands; a later one replaces it unless it continues an error or
// the stored text already names an "Error". Only the first 400 characters are
// kept.
void remember_error_line(std::string& last_error, std::string_view trimmed_line);

}  // namespace keltrove::drive
