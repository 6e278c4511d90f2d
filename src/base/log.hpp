#pragma once
// The client's log: GLib's log under the domain "keltrove", so the journal
// keeps each line's priority and G_MESSAGES_DEBUG=keltrove shows the debug
// and info lines (on standard error, like the rest). No line holds a secret.
#include <string_view>

namespace keltrove::base::log {

inline constexpr char kDomain[] = "keltrove";

void debug(std::string_view text);
void info(std::string_view text);
void warning(std::string_view text);
// For failures the client ends on (GLib's "critical", which does not abort).
void critical(std::string_view text);

}  // namespace keltrove::base::log
