#pragma once
// The warnings the client logs (GLib, domain "keltrove"), kept for a test to
// read; every line still goes to standard error. The first call installs the
// log writer for the rest of the process.
#include <string>
#include <vector>

namespace keltrove::testing {

std::vector<std::string> logged_warnings();
// Drops what was kept, and lets each once-per-run warning be logged again.
void forget_logged_warnings();
// The kept warnings that contain `part`.
std::vector<std::string> logged_warnings_with(const std::string& part);

}  // namespace keltrove::testing
