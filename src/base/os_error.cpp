/*
 * Formats errno values and error codes as a description followed by the number.
 */
#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace keltrove::base {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only system and generic codes carry an errno value; other categories give their own message
  // without a number.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace keltrove::base
