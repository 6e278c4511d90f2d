#pragma once
// The client's log: GLib's log under the domain "keltrove", so the journal
// keeps each line's priority and G_MESSAGES_DEBUG=keltrove shows the debug
// and info lines (on standard error, like the rest). No line holds a secret.
#include <string>
#include <string_view>

namespace keltrove::base::log {

inline constexpr char kDomain[] = "keltrove";

void debug(std::string_view text);
void info(std::string_view text);
void warning(std::string_view text);
// For failures the client ends on (GLib's "critical", which does not abort).
void critical(std::string_view text);

// A warning that helps the user mend something the client cannot do without
// (a keyring, a program it runs, a folder it writes): logged the first time
// `key` is seen in this run and never again, so a page that retries does not
// fill the log. Returns whether it was logged now.
bool warning_once(std::string_view key, std::string_view text);
// Tests only: every key counts as unseen again.
void forget_warnings_once();

}  // namespace keltrove::base::log
