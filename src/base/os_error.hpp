#pragma once
// Operating-system errors as the page sees them: "description (os error N)".
#include <string>
#include <system_error>

namespace keltrove::base {

std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);
// errno as it stands now.
std::string last_os_error_text();

}  // namespace keltrove::base
