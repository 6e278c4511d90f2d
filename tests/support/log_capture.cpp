/*
 * Installs a GLib log writer, once per process, that copies every warning of the program's log
 * domain into a list guarded by a mutex and then passes each record on to GLib's default writer.
 */
#include "support/log_capture.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>

#include "base/log.hpp"

namespace keltrove::testing {
namespace {

std::mutex g_captured_mutex;
std::vector<std::string> g_captured_warnings;

GLogWriterOutput keep_keltrove_warning(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    // A negative length means the value is NUL-terminated; otherwise exactly that many bytes are
    // taken.
    const std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text;
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text;
  }
  // Only the warning level in the program's domain is kept; every record still reaches the default
  // writer below.
  if (domain == base::log::kDomain && (level & G_LOG_LEVEL_WARNING) != 0) {
    std::lock_guard<std::mutex> guard(g_captured_mutex);
    g_captured_warnings.push_back(message);
  }
  return g_log_writer_default(level, fields, count, data);
}

void install_capture() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(keep_keltrove_warning, nullptr, nullptr); });
}

}  // namespace

std::vector<std::string> logged_warnings() {
  install_capture();
  std::lock_guard<std::mutex> guard(g_captured_mutex);
  // Returns a copy, so the caller can read it while new warnings arrive.
  return g_captured_warnings;
}

void forget_logged_warnings() {
  install_capture();
  base::log::forget_warnings_once();
  std::lock_guard<std::mutex> guard(g_captured_mutex);
  g_captured_warnings.clear();
}

std::vector<std::string> logged_warnings_with(const std::string& part) {
  std::vector<std::string> out;
  // Filters a copy, so moving the matching lines out leaves the kept list untouched.
  for (auto& line : logged_warnings()) {
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace keltrove::testing
