#pragma once
// The hand-over to a verified installer: a PowerShell script that waits for
// the client to end, runs the installer and starts the client again; a batch
// launcher that starts the script; a marker that records what was launched;
// and the detached start of the launcher through the command interpreter.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace keltrove::updater {

enum class ScriptForm { Exe, Msi };

// The MSI form for an extension "msi" (trimmed, any case), else the EXE form.
ScriptForm script_form_for(const std::filesystem::path& installer);

// A PowerShell single-quoted literal. Besides "'" PowerShell takes the curly
// single quotes U+2018..U+201B as quotes, so each of them is doubled too.
std::string powershell_quote(std::string_view text);
// A batch double-quoted argument; double quotes inside are dropped.
std::string batch_quote(std::string_view text);

// The file contents, byte for byte. Texts are UTF-8 and inserted as given.
std::string hand_over_script(ScriptForm form, long pid, std::string_view installer, std::string_view relaunch,
                             std::string_view log);
std::string hand_over_launcher(long pid);
std::string hand_over_marker(long pid, std::string_view script, std::string_view installer,
                             std::string_view relaunch);

struct HandOverSettings {
  std::filesystem::path updates_dir;
  // The command interpreter that runs the launcher: "cmd.exe" in its folder.
  std::filesystem::path command_interpreter;
};

// Writes the files for this process into the updates folder and starts the
// launcher, not waiting for it. Returns `installer`, or the operating
// system's text of the first step that failed.
std::expected<std::filesystem::path, std::string> hand_over_installer(const std::filesystem::path& installer,
                                                                      const HandOverSettings& settings);

}  // namespace keltrove::updater
