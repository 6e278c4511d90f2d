#pragma once
// Starting a program that must outlive the client and never be its child: an
// intermediate process starts it in a session of its own and ends at once, so
// the program is re-parented away from the client, which never waits for it
// (the installer hand-over runs while the client exits).
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace keltrove::platform {

// Runs `program` with `args` (argv[0] is the program path) in the client's
// environment and working folder, standard streams on the null device, no
// other descriptor of the client inherited. A program named without a slash
// is looked up on PATH. Returns once the program has been executed, or the
// error of the step that failed (not found, not executable, no process).
std::expected<void, std::error_code> start_unattached(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args);

}  // namespace keltrove::platform
