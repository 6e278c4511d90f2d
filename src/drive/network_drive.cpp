/*
 * Maps the running drive server to a network drive letter with the system's "net use", and opens
 * the file manager at that letter. mount_webdav_network_drive reads the port and secret under the
 * drive lock. It drops the lock while "net" runs, then locks again to store the printed letter in
 * the drive's mounted field. A drive that is already mapped only has its folder opened again.
 * locate_net is shared with remove_network_drive, so both find "net" on the same search path.
 */
#include "drive/network_drive.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "drive/drive.hpp"
#include "platform/file_manager.hpp"
#include "platform/process.hpp"

namespace keltrove::drive {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A drive letter has no place in the POSIX name space; the file manager is
// given the drive's root in the form a file URI writes a drive root.
std::string drive_root_uri(const std::string& letter) { return "file:///" + letter + "/"; }

}  // namespace

std::optional<std::string> parse_drive_letter(std::string_view output) {
  const std::string text = base::utf8_lossy(output);
  // Only two-character tokens match, so for output such as "Drive Z: is now connected." the result
  // is "Z:"; a token like "Z:\" does not match.
  for (const std::string_view token : base::split_white_space(text)) {
    if (token.size() == 2 && token[1] == ':' && is_ascii_letter(token[0])) return std::string(token);
  }
  return std::nullopt;
}

std::expected<std::string, std::error_code> locate_net() {
  const char* configured = std::getenv(kNetSearchPathVariable);
  // The configured variable replaces PATH entirely; with neither set, the search path is empty and
  // "net" is not found.
  const char* search = configured != nullptr ? configured : std::getenv("PATH");
  if (auto found = platform::find_executable("net", search != nullptr ? search : "")) return found;
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

void remove_network_drive(const std::string& letter) {
  const auto net = locate_net();
  // Without "net" there is nothing to remove, and the caller is not told.
  if (!net) return;
  platform::SpawnOptions options;
  options.program = *net;
  options.args = {"use", letter, "/delete", "/y"};
  auto child = platform::ChildProcess::spawn(options);
  // Waits for "net" to end; its exit status and any wait error are discarded.
  if (child) (void)child->wait();
}

void open_explorer_at_drive(const std::string& letter) {
  (void)platform::make_file_manager()->show_folder_uri(drive_root_uri(letter));
}

base::CommandResult mount_webdav_network_drive(lib::DriveState& drive) {
  if (!is_drive_running(drive)) return base::command_error(kDriveNotRunningText);
  std::string url;
  {
    // The lock is held only to copy what is needed, so the drive slot is not blocked while "net"
    // runs.
    auto slot = drive.drive.lock();
    if (!slot) return base::command_error(lib::kDriveLockFailed);
    // The server may have stopped between is_drive_running and taking the lock.
    if (!**slot) return base::command_error(kDriveNotRunningText);
    const RunningDrive& running = ***slot;
    // An existing mapping is reused rather than asking "net" for a second letter.
    if (running.mounted) {
      open_explorer_at_drive(*running.mounted);
      return drive_status_json(**slot);
    }
    url = mount_url(running.port, running.secret);
  }

  const auto net = locate_net();
  if (!net) return base::command_error(base::os_error_text(net.error()));
  platform::SpawnOptions options;
  options.program = *net;
  // "*" lets "net" choose a free letter; the address itself goes through standard input.
  options.args = {"use", "*", kNetUrlFromInput, "/persistent:no"};
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return base::command_error(base::os_error_text(child.error()));
  // A "net" that ends without reading fails on its own; its exit code tells.
  (void)child->write_stdin_and_close(url + "\n");
  const auto ran = child->wait_with_output();
  if (!ran) return base::command_error(base::os_error_text(ran.error()));
  if (ran->exit_code != 0) return base::command_error(kNetFailedText);
  // An exit code of 0 with no letter in the output still counts as success; mounted is then
  // cleared to none.
  const std::optional<std::string> letter = parse_drive_letter(ran->out);
  if (letter) open_explorer_at_drive(*letter);

  auto slot = drive.drive.lock();
  if (!slot) return base::command_error(lib::kDriveLockFailed);
  // The drive stopped while "net" ran: the status reports no drive, and the letter is not stored
  // anywhere.
  if (!**slot) return drive_status_json(std::nullopt);
  (**slot)->mounted = letter;
  return drive_status_json(**slot);
}

}  // namespace keltrove::drive
