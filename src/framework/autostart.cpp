#include "framework/autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file_write.hpp"
#include "base/os_error.hpp"

namespace keltrove::framework::autostart {
namespace fs = std::filesystem;
namespace {

fs::path config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".config";
}

// Quoting of an Exec argument by the desktop entry rules.
std::string quote_exec_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string entry_path(const std::string& name) { return (config_home() / "autostart" / (name + ".desktop")).string(); }

Result<bool> is_enabled(const std::string& name) {
  std::error_code ec;
  const bool exists = fs::is_regular_file(entry_path(name), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(base::os_error_text(ec));
  return exists;
}

Result<> enable(const std::string& name, const std::string& executable, const std::vector<std::string>& args) {
  const fs::path path = entry_path(name);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(base::os_error_text(ec));
  std::string exec = quote_exec_arg(executable);
  for (const auto& a : args) exec += " " + quote_exec_arg(a);
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_value(name) + "\nExec=" +
                           escape_value(exec) + "\nX-GNOME-Autostart-enabled=true\n";
  if (auto written = base::write_file_atomically(path, text); !written) return fail(written.error());
  return {};
}

Result<> disable(const std::string& name) {
  std::error_code ec;
  fs::remove(entry_path(name), ec);
  if (ec) return fail(base::os_error_text(ec));
  return {};
}

}  // namespace keltrove::framework::autostart
