#include "updater/updater.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "lib/preferences.hpp"
#include "shell/installing_targets.hpp"
#include "shell/navigation.hpp"
#include "shell/prepared_targets.hpp"
#include "updater/digest.hpp"

namespace keltrove::updater {
namespace {

namespace fs = std::filesystem;
using shell::PreparedTargetKind;

// The holds one installation keeps on prepared paths. All are given up at the
// end, except the handed-over installer's: it stays closed to writes until
// the client exits and the script runs it.
class InstallHolds {
 public:
  explicit InstallHolds(shell::InstallingTargets& targets) : targets_(targets) {}
  InstallHolds(const InstallHolds&) = delete;
  InstallHolds& operator=(const InstallHolds&) = delete;
  ~InstallHolds() {
    for (const auto& key : held_) {
      if (!kept_ || key != *kept_) shell::release_installation_hold(targets_, key);
    }
  }
  std::expected<std::optional<shell::FileId>, std::string> hold(const std::string& key) {
    auto held = shell::hold_for_installation(targets_, key);
    if (held) held_.push_back(key);
    return held;
  }
  void keep(const std::string& key) { kept_ = key; }

 private:
  shell::InstallingTargets& targets_;
  std::vector<std::string> held_;
  std::optional<std::string> kept_;
};

struct Registration {
  std::string path;
  shell::PreparedTarget entry;
};

std::optional<Registration> registration_of(shell::PreparedTargets& targets, const std::string& path) {
  auto entry = shell::find_prepared_target(targets, path);
  if (!entry) return std::nullopt;
  return Registration{path, *entry};
}

bool something_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

fs::path updates_dir() { return lib::app_data_dir() / "updates"; }

UpdateSettings UpdateSettings::standard() {
  UpdateSettings settings;
  settings.hand_over.updates_dir = updates_dir();
  const char* system_dir = std::getenv(kSystemDirVariable);
  settings.hand_over.command_interpreter =
      system_dir != nullptr && *system_dir != '\0' ? fs::path(system_dir) / "cmd.exe" : fs::path("cmd.exe");
  return settings;
}

std::expected<CheckedInstaller, std::string> check_update_installer(lib::AppState& state, const std::string& path) {
  auto checked = shell::check_prepared_target(state.prepared_targets, path, shell::kInstallKinds);
  if (!checked) return std::unexpected(checked.error());
  std::error_code ec;
  if (!fs::is_regular_file(*checked, ec)) return std::unexpected(std::string(kInstallerNotFound));
  auto preferences = lib::current_preferences(state);
  if (!preferences) return std::unexpected(preferences.error());
  return CheckedInstaller{*checked, shell::normalize_web_origin(preferences->web_base_url)};
}

std::expected<fs::path, std::string> apply_downloaded_update(lib::AppState& state, const std::string& installer,
                                                             const std::string& origin,
                                                             const UpdateSettings& settings) {
  // From here on the prepared file is what gets verified: no chunk may change
  // it between the digest and the installer's start, and a second install of
  // the same path is refused while this one runs.
  InstallHolds holds(state.installing_targets);
  auto held = holds.hold(installer);
  if (!held) return std::unexpected(held.error());
  // Once a chunk has created the installer, only that file is installed.
  if (auto entry = shell::find_prepared_target(state.prepared_targets, installer); entry && entry->file) {
    if (*held != entry->file) return std::unexpected(std::string(kInstallerReplaced));
  }

  auto manifest = fetch_release_manifest(manifest_url(origin), settings.timeouts);
  if (!manifest) return std::unexpected(manifest.error());
  auto digest = sha256_file(installer);
  if (!digest) return std::unexpected(digest.error());
  auto name = match_release_artifact(*manifest, digest->sha256, digest->size);
  if (!name) return std::unexpected(name.error());
  // What the script will run must be the file that was hashed; a file that
  // took its place is not verified.
  const shell::FileId hashed{static_cast<dev_t>(digest->device), static_cast<ino_t>(digest->inode)};
  const auto is_hashed = [&hashed](const std::optional<shell::FileId>& file) { return file && *file == hashed; };
  const auto not_verified = [] { return std::unexpected(std::string(kChecksumMismatch)); };
  if (!is_hashed(*held)) return not_verified();

  // Move to the published name unless something already has it (another
  // installation's file among them).
  std::string final_path = installer;
  const std::string published = (fs::path(installer).parent_path() / shell::sanitize_file_name(*name)).string();
  if (published != installer && holds.hold(published) && !something_at(published)) {
    if (!is_hashed(shell::entry_id_of(installer))) return not_verified();
    if (::rename(installer.c_str(), published.c_str()) == 0) {
      final_path = published;
      if (!is_hashed(shell::entry_id_of(published))) return not_verified();
      shell::hold_file(state.installing_targets, published, hashed);
    }
  }

  // Neither name may stay writable through the registry once the script has
  // been told which file to run.
  std::vector<Registration> forgotten;
  for (const auto& path : {installer, final_path}) {
    if (auto registration = registration_of(state.prepared_targets, path)) {
      forgotten.push_back(*registration);
      shell::forget_prepared_target(state.prepared_targets, path);
    }
  }
  if (!is_hashed(shell::file_id_of(final_path))) {
    for (const auto& r : forgotten) (void)shell::register_prepared_target(state.prepared_targets, r.path, r.entry);
    return not_verified();
  }
  auto handed = hand_over_installer(final_path, settings.hand_over);
  if (!handed) {
    // Nothing was started: the page may try again as after any failure.
    for (const auto& r : forgotten) (void)shell::register_prepared_target(state.prepared_targets, r.path, r.entry);
    return std::unexpected(handed.error());
  }
  holds.keep(final_path);
  return *handed;
}

base::CommandResult prepare_update_target(lib::AppState& state, const std::string& file_name) {
  auto prepared =
      shell::prepare_unique_target(state.prepared_targets, updates_dir(), file_name, PreparedTargetKind::Update);
  if (!prepared) return base::command_error(prepared.error());
  return *prepared;
}

void install_downloaded_update(lib::AppState& state, framework::App& app, const std::string& path, bool quit,
                               const UpdateSettings& settings, Reply reply) {
  auto checked = check_update_installer(state, path);
  if (!checked) return reply(base::command_error(checked.error()));
  const std::string origin = settings.origin_override.value_or(checked->origin);
  app.runtime().spawn_blocking(
      [&state, installer = checked->installer, origin, settings]() -> std::expected<fs::path, std::string> {
        try {
          return apply_downloaded_update(state, installer, origin, settings);
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      },
      [&state, &app, installer = checked->installer, quit,
       reply = std::move(reply)](std::expected<fs::path, std::string> applied) {
        if (!applied) return reply(base::command_error(applied.error()));
        shell::forget_prepared_target(state.prepared_targets, installer);
        if (quit) app.exit(0);
        reply(base::OrderedJson(true));
      });
}

void install_downloaded_update(lib::AppState& state, framework::App& app, const std::string& path, Reply reply) {
  install_downloaded_update(state, app, path, false, UpdateSettings::standard(), std::move(reply));
}

void install_downloaded_update_and_quit(lib::AppState& state, framework::App& app, const std::string& path,
                                        Reply reply) {
  install_downloaded_update(state, app, path, true, UpdateSettings::standard(), std::move(reply));
}

}  // namespace keltrove::updater
