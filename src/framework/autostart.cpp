/*
 * Manages a per-user XDG autostart entry. entry_path resolves the autostart folder from
 * XDG_CONFIG_HOME, falling back to HOME/.config, and every public call starts there. enable
 * creates the folder and atomically writes the whole text that entry_text builds. disable unlinks
 * the file. is_enabled stats it and scans its [Desktop Entry] group for keys that switch it off.
 */
#include "framework/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "framework/desktop_entry.hpp"

namespace keltrove::framework::autostart {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNoConfigHome =
    "The autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME names an absolute folder.";

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

// An absolute XDG_CONFIG_HOME wins; a relative one is ignored rather than failing. Otherwise
// HOME=/home/u gives /home/u/.config.
Result<fs::path> config_home() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg;
  if (auto home = absolute_env("HOME")) return *home / ".config";
  return fail(kNoConfigHome);
}

// The keys of the [Desktop Entry] group that switch an entry off.
bool switched_off(std::istream& in) {
  // Keys count only inside [Desktop Entry]: any other group header stops matching until that
  // header appears again. A later line overrides an earlier one with the same key.
  bool in_main_group = false;
  bool hidden = false;
  bool enabled = true;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = base::trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = base::trim(text.substr(0, eq));
    const std::string value = base::trim(text.substr(eq + 1));
    // Booleans as desktop readers take them: "true"/"1" and "false"/"0".
    if (key == "Hidden") hidden = value == "true" || value == "1";
    // Unlike Hidden, which needs an explicit true or 1, this key stays on for any value but false
    // or 0. So Hidden=yes and X-GNOME-Autostart-enabled=yes both leave the entry enabled.
    if (key == "X-GNOME-Autostart-enabled") enabled = !(value == "false" || value == "0");
  }
  return hidden || !enabled;
}

}  // namespace

Result<std::string> entry_path(const std::string& name) {
  auto home = config_home();
  if (!home) return fail(home.error());
  return (*home / "autostart" / (name + ".desktop")).string();
}

std::string entry_text(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
                       const std::string& icon) {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + desktop_entry::escape_value(name) + "\nExec=" +
                     desktop_entry::escape_value(desktop_entry::exec_line(executable, args)) + "\n";
  // Session managers list the entry with it.
  if (!icon.empty()) text += "Icon=" + desktop_entry::escape_value(icon) + "\n";
  return text + "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> is_enabled(const std::string& name) {
  auto path = entry_path(name);
  if (!path) return fail(path.error());
  struct stat info {};
  // stat separates a missing entry from a real error: ENOENT and ENOTDIR read as disabled. Any
  // other errno, such as EACCES on the folder, is a failure.
  if (::stat(path->c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(base::last_os_error_text());
  }
  if (!S_ISREG(info.st_mode)) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  return !switched_off(in);
}

Result<> enable(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
                const std::string& icon) {
  auto path = entry_path(name);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(fs::path(*path).parent_path(), ec);
  if (ec) return fail(base::os_error_text(ec));
  // Rewriting the full text drops any Hidden or disabled key that an earlier entry carried.
  if (auto written = base::write_file_atomically(*path, entry_text(name, executable, args, icon)); !written) {
    return fail(written.error());
  }
  return {};
}

Result<> disable(const std::string& name) {
  auto path = entry_path(name);
  if (!path) return fail(path.error());
  // A missing file is a failure carrying errno's text, not a silent success.
  if (::unlink(path->c_str()) != 0) return fail(base::last_os_error_text());
  return {};
}

}  // namespace keltrove::framework::autostart
