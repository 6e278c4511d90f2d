#pragma once
// Finding the programs the client runs as children (the sync runtime's entry
// script and the JavaScript runtime) and the text of a failed start. Shared by
// the sync commands and the drive server.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "framework/app.hpp"

namespace keltrove::sync_runtime {

inline constexpr char kSyncCliNotFound[] =
    "Sync runtime not found. Rebuild the desktop client so the bundled sync-client resources are included.";
// The JavaScript runtime's file names. On this platform executables carry no
// extension and the development fallback names the Linux target triple.
inline constexpr char kJsRuntimeFileName[] = "keltrove-node";
inline constexpr char kJsRuntimeDevFileName[] = "keltrove-node-x86_64-unknown-linux-gnu";

// Where the programs may lie. `program_places` gives the running client's;
// tests pass their own.
struct ProgramPlaces {
  // The application's resource folder: the folder packaging puts the
  // resources in, which is the executable's own folder in an installation.
  std::optional<std::filesystem::path> resource_dir;
  // The project folder fixed at build time (development builds only).
  std::optional<std::filesystem::path> build_dir;
  // The running executable.
  std::optional<std::filesystem::path> executable;
  // The installed client's library folder (<libdir>/keltrove-desktop).
  std::optional<std::filesystem::path> installed_dir;
};
ProgramPlaces program_places(const framework::App& app);
// The places of a client at `executable`, built from `source_dir` and
// installed into `installed_dir`. A release build never looks in or beside
// its source tree: a folder beside the one it was built in may belong to
// anyone (a build under /tmp), and whatever lies there would be handed the
// token and the master key.
ProgramPlaces program_places(bool development_build, std::optional<std::filesystem::path> executable,
                             const std::filesystem::path& source_dir,
                             std::optional<std::filesystem::path> installed_dir);

// The places of the entry script, in the order they are tried: the
// eighteen of a bundle, then the installed one.
std::vector<std::filesystem::path> sync_cli_candidates(const ProgramPlaces& places);

// KELTROVE_SYNC_CLI_PATH when something exists there, else the first existing
// candidate, else kSyncCliNotFound. Links are followed: a dangling one counts
// as nothing.
// The running client's search also logs, once per run and at warning level,
// each place it looked and how to point the client at the runtime.
std::expected<std::filesystem::path, std::string> locate_sync_cli(const framework::App& app);
std::expected<std::filesystem::path, std::string> locate_sync_cli(const ProgramPlaces& places);
// That warning's text.
std::string sync_cli_search_warning(const ProgramPlaces& places);

// A path in the form handed to a child. Paths here carry no verbatim prefix,
// so this is the path unchanged.
std::filesystem::path path_to_display_string(const std::filesystem::path& path);

// NODE_BINARY (trimmed, not tested), else keltrove-node beside the executable,
// else (development builds) the copy under the build folder's binaries, else
// "node" for the program search. Never fails.
std::filesystem::path locate_js_runtime();
std::filesystem::path locate_js_runtime(const ProgramPlaces& places);

// The reply for a child that could not be started; a program that is not
// there is also named in the log, once.
std::string spawn_error_text(const std::filesystem::path& program, const std::error_code& error);

}  // namespace keltrove::sync_runtime
