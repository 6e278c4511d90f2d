#include "base/log.hpp"

#include <glib.h>

#include <mutex>
#include <set>

namespace keltrove::base::log {
namespace {

// Standard output may carry a program's own output; every log line goes to
// standard error. GLib takes the setting only before any thread is started,
// so it is made while the program loads, not at the first line (which may
// come from a worker).
[[maybe_unused]] const bool g_log_lines_to_stderr = [] {
  g_log_writer_default_set_use_stderr(TRUE);
  return true;
}();

void write(GLogLevelFlags level, std::string_view text) {
  const GLogField fields[] = {
      {"GLIB_DOMAIN", kDomain, -1},
      {"MESSAGE", text.data(), static_cast<gssize>(text.size())},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

}  // namespace

void debug(std::string_view text) { write(G_LOG_LEVEL_DEBUG, text); }
void info(std::string_view text) { write(G_LOG_LEVEL_INFO, text); }
void warning(std::string_view text) { write(G_LOG_LEVEL_WARNING, text); }
void critical(std::string_view text) { write(G_LOG_LEVEL_CRITICAL, text); }

namespace {
std::mutex g_once_mutex;
std::set<std::string, std::less<>> g_once_keys;
}  // namespace

bool warning_once(std::string_view key, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(g_once_mutex);
    if (!g_once_keys.emplace(key).second) return false;
  }
  write(G_LOG_LEVEL_WARNING, text);
  return true;
}

void forget_warnings_once() {
  std::lock_guard<std::mutex> lock(g_once_mutex);
  g_once_keys.clear();
}

}  // namespace keltrove::base::log
