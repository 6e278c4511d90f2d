/*
 * Builds and starts the Windows hand-over: a UTF-8 PowerShell script, a batch launcher that starts
 * that script minimised, and a text marker. The script is assembled from fixed fragments that
 * follow four quoted variable lines. hand_over_installer names every file after the current
 * process id in the updates folder. It writes the script, then the marker, then the launcher, and
 * only then starts the command interpreter on the launcher without waiting for it. The script
 * waits up to 60 seconds for that process to exit, forcing it to stop after the deadline. It then
 * runs the installer in its EXE or MSI form and starts the running binary again.
 */
#include "updater/hand_over.hpp"

#include <unistd.h>

#include <system_error>

#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/unattached_start.hpp"

namespace keltrove::updater {
namespace {

namespace fs = std::filesystem;

// Windows PowerShell reads a script without a byte-order mark in the ANSI
// code page, which would garble a non-ASCII profile folder.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The script's own path is captured first so the finally block can delete it. After the wait it
// pauses another 1.5 seconds before the installer part runs.
constexpr std::string_view kScriptPrologueTail = R"PS($scriptPath = $MyInvocation.MyCommand.Path
function Log($msg) { try { Add-Content -LiteralPath $logPath -Value "[$(Get-Date -Format o)] $msg" -ErrorAction SilentlyContinue } catch {} }
try {
    Log "Waiting for PID $pidToWait to exit"
    $deadline = (Get-Date).AddSeconds(60)
    while (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) {
        if ((Get-Date) -gt $deadline) { Log 'Timeout waiting; forcing exit'; Stop-Process -Id $pidToWait -Force -ErrorAction SilentlyContinue; break }
        Start-Sleep -Milliseconds 250
    }
    Start-Sleep -Milliseconds 1500
)PS";

constexpr std::string_view kExeStart = R"PS(    if (-not (Test-Path -LiteralPath $installer)) {
        Log "Installer not found at $installer"
        return
    }
    Log "Starting installer (visible, current user): $installer"
    # The installer runs visibly and without a silent switch: hidden silent
    # installations were stopped by SmartScreen or virus scanners without any
    # feedback to the user. It runs without elevation: it installs for the
    # current user, and an elevated run could install into an administrator's
    # profile instead of the signed-in user's.
    $process = Start-Process -FilePath $installer -Wait -PassThru
)PS";

// Start-Process joins -ArgumentList with blanks and quotes nothing, so the
// package path is quoted here for msiexec.
constexpr std::string_view kMsiStart = R"PS(    Log "Starting MSI installer: $installer"
    $process = Start-Process -FilePath 'msiexec.exe' -ArgumentList @('/i', ('"' + $installer + '"'), '/passive', '/norestart') -Wait -PassThru
)PS";

// Only exit codes 0, 3010 and 1641 count as success, and the relaunch happens only if the relaunch
// path still exists. The if block opened here is closed by kExeEnd or kMsiEnd, so the fragments
// form valid script only in the order hand_over_script joins them.
constexpr std::string_view kRelaunchOnSuccess = R"PS(    Log "Installer exit code: $($process.ExitCode)"
    if ((@(0, 3010, 1641) -contains $process.ExitCode) -and (Test-Path -LiteralPath $relaunch)) {
        Log "Relaunching: $relaunch"
        Start-Process -FilePath $relaunch -WorkingDirectory (Split-Path -Parent $relaunch) | Out-Null
)PS";

// An EXE installer that failed still leaves the old build to start again.
constexpr std::string_view kExeEnd = R"PS(    } elseif (Test-Path -LiteralPath $relaunch) {
        Log 'Installer non-zero but relaunching old build so the user is not left without an app'
        Start-Process -FilePath $relaunch -WorkingDirectory (Split-Path -Parent $relaunch) | Out-Null
    } else {
        Log 'Skipping relaunch (relaunch path missing)'
    }
} catch {
    Log "Exception: $($_.Exception.Message)"
    if (Test-Path -LiteralPath $relaunch) {
        Start-Process -FilePath $relaunch -WorkingDirectory (Split-Path -Parent $relaunch) | Out-Null
    }
)PS";

// In the MSI form a failed installer or an exception leaves the client unstarted, unlike the EXE
// form.
constexpr std::string_view kMsiEnd = R"PS(    } else {
        Log 'Skipping relaunch (installer failed or relaunch path missing)'
    }
} catch {
    Log "Exception: $($_.Exception.Message)"
)PS";

// The script removes itself; launcher, marker, log and installer stay.
constexpr std::string_view kFinally = R"PS(} finally {
    Remove-Item -LiteralPath $scriptPath -ErrorAction SilentlyContinue
}
)PS";

// pid_name(1234, "ps1") gives "apply-update-1234.ps1". The launcher rebuilds the same names
// relative to its own folder, so both sides must go through this function.
std::string pid_name(long pid, std::string_view extension) {
  return "apply-update-" + std::to_string(pid) + "." + std::string(extension);
}

// Path bytes pass through base::utf8_lossy before they are placed in script and marker text.
std::string as_text(const fs::path& path) { return base::utf8_lossy(path.string()); }

// The relaunch target is the binary that /proc/self/exe resolves to.
std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  return exe;
}

}  // namespace

ScriptForm script_form_for(const fs::path& installer) {
  // Only the last extension counts, with the leading dot removed. "Setup.MSI" gives "msi" and the
  // MSI form, "pkg.msi.exe" gives the EXE form, and a name with no extension gives the EXE form.
  std::string extension = installer.filename().extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return base::ascii_lower(base::trim(extension)) == "msi" ? ScriptForm::Msi : ScriptForm::Exe;
}

std::string powershell_quote(std::string_view text) {
  static constexpr std::string_view kCurlyQuotes[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  // Walks the text byte by byte, doubling each ASCII apostrophe and each curly quote matched as
  // its whole three-byte UTF-8 sequence. "it's" becomes 'it''s', and all other bytes are copied
  // unchanged.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (const auto quote : kCurlyQuotes) {
      if (text.substr(i).starts_with(quote)) {
        out += quote;
        out += quote;
        i += quote.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += text[i++];
  }
  out += '\'';
  return out;
}

// Double quotes are dropped rather than escaped, so the argument cannot close early: a"b becomes
// "ab".
std::string batch_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c != '"') out += c;
  }
  out += '"';
  return out;
}

std::string hand_over_script(ScriptForm form, long pid, std::string_view installer, std::string_view relaunch,
                             std::string_view log) {
  // The byte-order mark must be the very first bytes. The assignment lines come next because the
  // fragments after them read $pidToWait, $installer, $relaunch and $logPath.
  std::string out(kUtf8Bom);
  out += "$pidToWait = " + std::to_string(pid) + "\n";
  out += "$installer = " + powershell_quote(installer) + "\n";
  out += "$relaunch = " + powershell_quote(relaunch) + "\n";
  out += "$logPath = " + powershell_quote(log) + "\n";
  out += kScriptPrologueTail;
  out += form == ScriptForm::Msi ? kMsiStart : kExeStart;
  out += kRelaunchOnSuccess;
  out += form == ScriptForm::Msi ? kMsiEnd : kExeEnd;
  out += kFinally;
  return out;
}

std::string hand_over_launcher(long pid) {
  // The files beside the launcher are named through %~dp0, its own folder as
  // cmd knows it: the launcher itself stays ASCII, while cmd would read a
  // non-ASCII profile folder written into it in the OEM code page.
  const std::string log = batch_quote("%~dp0" + pid_name(pid, "log"));
  const std::string script = batch_quote("%~dp0" + pid_name(pid, "ps1"));
  std::string out = "@echo off\r\n";
  out += "echo [%date% %time%] launcher started pid=" + std::to_string(pid) + " >> " + log + "\r\n";
  // An empty window title followed by /MIN starts PowerShell in its own minimised window and
  // returns at once, so the launcher's second log line does not wait for the script.
  out += "start \"\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -File " + script + "\r\n";
  out += "echo [%date% %time%] launcher dispatched powershell >> " + log + "\r\n";
  return out;
}

std::string hand_over_marker(long pid, std::string_view script, std::string_view installer,
                             std::string_view relaunch) {
  // Plain key=value lines with the paths inserted unquoted; nothing reads this file back.
  std::string out = "spawn_attempt @ pid=" + std::to_string(pid) + "\n";
  out += "script=" + std::string(script) + "\n";
  out += "installer=" + std::string(installer) + "\n";
  out += "relaunch=" + std::string(relaunch) + "\n";
  return out;
}

std::expected<fs::path, std::string> hand_over_installer(const fs::path& installer,
                                                         const HandOverSettings& settings) {
  // The relaunch path is resolved first, so an error there leaves nothing written.
  auto relaunch = running_executable();
  if (!relaunch) return std::unexpected(relaunch.error());
  const long pid = static_cast<long>(::getpid());
  // All four names share the process id: other processes get their own files, while a repeat from
  // this process overwrites its earlier ones.
  const fs::path script = settings.updates_dir / pid_name(pid, "ps1");
  const fs::path log = settings.updates_dir / pid_name(pid, "log");
  const fs::path marker = settings.updates_dir / pid_name(pid, "marker");
  const fs::path launcher = settings.updates_dir / pid_name(pid, "cmd");

  const std::string body =
      hand_over_script(script_form_for(installer), pid, as_text(installer), as_text(*relaunch), as_text(log));
  std::error_code ec;
  fs::create_directories(settings.updates_dir, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  // The script is written before the launcher, so the launcher never points at a missing script. A
  // failure of either write returns before anything is started.
  if (auto written = base::write_file_atomically(script, body); !written) return std::unexpected(written.error());
  // Only a record for whoever looks into the folder later.
  (void)base::write_file_atomically(marker,
                                    hand_over_marker(pid, as_text(script), as_text(installer), as_text(*relaunch)));
  if (auto written = base::write_file_atomically(launcher, hand_over_launcher(pid)); !written) {
    return std::unexpected(written.error());
  }
  // The interpreter gets "/c" and the launcher path. Only a failure to start is reported, and the
  // written files are left in place.
  if (auto started = platform::start_unattached(settings.command_interpreter, {"/c", launcher.string()});
      !started) {
    return std::unexpected(base::os_error_text(started.error()));
  }
  return installer;
}

}  // namespace keltrove::updater
