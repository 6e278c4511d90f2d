/*
 * Works out where the sync runtime's entry script and the JavaScript runtime lie, and words the
 * text for a failed search or start. program_places gathers the folders to search,
 * sync_cli_candidates turns them into an ordered list of cli.mjs paths, and locate_sync_cli tries
 * KELTROVE_SYNC_CLI_PATH before that list and takes the first path where something exists.
 * locate_js_runtime has its own order: NODE_BINARY, a copy beside the executable, the development
 * copy, then a bare "node". Tests pass their own ProgramPlaces, while the App overloads fill it
 * from the running client.
 */
#include "sync_runtime/programs.hpp"

#include <cstdlib>

#include "base/build_config.hpp"
#include "base/build_paths.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace keltrove::sync_runtime {
namespace fs = std::filesystem;
namespace {

// Any kind of file system object counts, links followed; a failed query
// (also a dangling link) counts as nothing.
bool exists_anything(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  // Only regular files count, with links followed; a directory or a failed query gives false.
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // A failed read leaves every place derived from the executable unset.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

ProgramPlaces program_places(const framework::App&) {
  // The App argument is not read; the places come from build-time settings and the running
  // executable.
  return program_places(build::kDevelopmentBuild, running_executable(), build::source_dir(),
                        fs::path(build::installed_lib_dir()));
}

ProgramPlaces program_places(bool development_build, std::optional<fs::path> executable, const fs::path& source_dir,
                             std::optional<fs::path> installed_dir) {
  ProgramPlaces places;
  places.executable = std::move(executable);
  // Left unset when the executable is a bare name with no folder.
  if (places.executable && places.executable->has_parent_path()) places.resource_dir = places.executable->parent_path();
  // The folder that holds the application's configuration data (icons/, binaries/).
  if (development_build) places.build_dir = source_dir / "config";
  places.installed_dir = std::move(installed_dir);
  return places;
}

std::vector<fs::path> sync_cli_candidates(const ProgramPlaces& places) {
  // With resource_dir /opt/k, the first two candidates are
  // /opt/k/_up_/_up_/sync-client/src/cli.mjs and /opt/k/_up_/sync-runtime/src/cli.mjs.
  const fs::path script = fs::path("src") / "cli.mjs";
  std::vector<fs::path> out;
  auto add = [&](const fs::path& base, const char* package) { out.push_back(base / package / script); };
  if (places.resource_dir) {
    add(*places.resource_dir / "_up_" / "_up_", "sync-client");
    add(*places.resource_dir / "_up_", "sync-runtime");
  }
  // A root folder is its own parent and adds nothing. For build_dir /home/u/proj/config this adds
  // /home/u/sync-client/src/cli.mjs and /home/u/proj/sync-runtime/src/cli.mjs.
  if (places.build_dir && places.build_dir->has_parent_path() && places.build_dir->parent_path() != *places.build_dir) {
    const fs::path parent = places.build_dir->parent_path();
    if (parent.has_parent_path() && parent.parent_path() != parent) add(parent.parent_path(), "sync-client");
    add(parent, "sync-runtime");
  }
  if (places.executable && places.executable->has_parent_path()) {
    const fs::path x = places.executable->parent_path();
    // Seven bases with two packages each give fourteen candidates. Since resource_dir is the
    // executable's folder, some of these repeat earlier entries; the list is not deduplicated.
    for (const fs::path& base : {x, x / "_up_", x / "_up_" / "_up_", x / ".." / "Resources", x / ".." / "resources",
                                 x / ".." / "Resources" / "_up_", x / ".." / "Resources" / "_up_" / "_up_"}) {
      add(base, "sync-client");
      add(base, "sync-runtime");
    }
  }
  // Where a distribution package installs the runtime, after the places a
  // bundle uses.
  if (places.installed_dir) add(*places.installed_dir, "sync-client");
  return out;
}

std::expected<fs::path, std::string> locate_sync_cli(const framework::App& app) {
  const ProgramPlaces places = program_places(app);
  auto found = locate_sync_cli(places);
  // The fixed key means only the first failed search in a run is logged.
  if (!found) base::log::warning_once("sync runtime search", sync_cli_search_warning(places));
  return found;
}

std::string sync_cli_search_warning(const ProgramPlaces& places) {
  std::string text = "sync runtime not found: ";
  // The variable is read again so the warning can tell an unset override from one that points at
  // nothing.
  const char* value = std::getenv("KELTROVE_SYNC_CLI_PATH");
  if (value == nullptr || *value == '\0') {
    text += "KELTROVE_SYNC_CLI_PATH is not set";
  } else {
    text += "nothing is at KELTROVE_SYNC_CLI_PATH (" + std::string(value) + ")";
  }
  text += "; looked for it at";
  const auto candidates = sync_cli_candidates(places);
  // Joined as " a, b, c".
  for (std::size_t i = 0; i < candidates.size(); ++i) text += (i == 0 ? " " : ", ") + candidates[i].string();
  if (candidates.empty()) text += " no other place";
  text += ". Folder sync, the network drive and the cloud folder need the sync runtime (cli.mjs) and the drive "
          "server (webdav-server.mjs) beside it, which are not part of this package: set KELTROVE_SYNC_CLI_PATH to "
          "the runtime's cli.mjs";
  if (places.installed_dir) text += ", or install them under " + (*places.installed_dir / "sync-client" / "src").string();
  text += ".";
  return text;
}

std::expected<fs::path, std::string> locate_sync_cli(const ProgramPlaces& places) {
  if (const char* value = std::getenv("KELTROVE_SYNC_CLI_PATH"); value != nullptr && *value != '\0') {
    // An override that points at nothing falls through to the candidate list instead of failing.
    if (exists_anything(value)) return path_to_display_string(value);
  }
  // The whole list first, then one query per candidate in order.
  const auto candidates = sync_cli_candidates(places);
  for (const auto& candidate : candidates) {
    if (exists_anything(candidate)) return path_to_display_string(candidate);
  }
  return std::unexpected(std::string(kSyncCliNotFound));
}

fs::path path_to_display_string(const fs::path& path) { return path; }

fs::path locate_js_runtime() {
  return locate_js_runtime(
      program_places(build::kDevelopmentBuild, running_executable(), build::source_dir(), std::nullopt));
}

fs::path locate_js_runtime(const ProgramPlaces& places) {
  // A value that is not UTF-8 or is blank after trimming is ignored. Otherwise it is returned
  // without checking that anything exists there.
  if (const char* value = std::getenv("NODE_BINARY"); value != nullptr && base::is_valid_utf8(value)) {
    std::string trimmed = base::trim(value);
    if (!trimmed.empty()) return trimmed;
  }
  if (places.executable && places.executable->has_parent_path()) {
    const fs::path beside = places.executable->parent_path() / kJsRuntimeFileName;
    if (is_existing_file(beside)) return beside;
  }
  if (places.build_dir) {
    const fs::path dev = *places.build_dir / "binaries" / kJsRuntimeDevFileName;
    if (is_existing_file(dev)) return dev;
  }
  // A bare name, resolved by the program search when the child is started.
  return "node";
}

std::string spawn_error_text(const fs::path& program, const std::error_code& error) {
  // Only a missing program gets the logged install hint and the reinstall reply; any other error
  // gets the system's text.
  if (error == std::errc::no_such_file_or_directory) {
    base::log::warning_once("javascript runtime " + program.string(),
                            "cannot start " + program.string() +
                                ": no such program. The sync runtime and the drive server run on Node.js: install "
                                "it (the nodejs package) or set NODE_BINARY to its executable.");
    return "The bundled sync runtime (" + program.string() + ") was not found. Reinstall Keltrove to restore it.";
  }
  return base::os_error_text(error);
}

}  // namespace keltrove::sync_runtime
