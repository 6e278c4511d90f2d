#pragma once
// The running drive server as a network drive letter, through the system's
// "net use". The letter is what "net" printed, and is only ever handed back
// to "net" and to the file manager.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_result.hpp"
#include "lib/app_state.hpp"

namespace keltrove::drive {

// Folders searched for "net", separated by ":", in place of PATH. Debian's
// samba ships an unrelated /usr/bin/net, so tests put a stand-in first.
inline constexpr char kNetSearchPathVariable[] = "KELTROVE_NET_PATH";
inline constexpr char kNetFailedText[] =
    "Windows could not connect the drive. Make sure the \"WebClient\" service is running (services.msc) and try "
    "again.";
inline constexpr char kDriveNotRunningText[] = "The network drive is not running.";
// Stands in "net use"'s arguments for the drive's address, which "net" reads
// as one line from its standard input: the address holds the session secret,
// and any local user can read a program's arguments.
inline constexpr char kNetUrlFromInput[] = "-";

// The first white-space separated token of "net"'s output that is an ASCII
// letter and a colon, in the letter case printed; invalid UTF-8 is read as
// U+FFFD inside its token.
std::optional<std::string> parse_drive_letter(std::string_view output);

// The path of the program "net" on its search path, or the not-found error.
std::expected<std::string, std::error_code> locate_net();

// Removes the mapping of `letter`; the outcome is ignored.
void remove_network_drive(const std::string& letter);

// Opens the file manager at the root of the mapped drive; not waited for,
// failures ignored.
void open_explorer_at_drive(const std::string& letter);

base::CommandResult mount_webdav_network_drive(lib::DriveState& drive);

}  // namespace keltrove::drive
