// Sync runtime control: the page commands and the daemon slot.
#include "sync_runtime/commands.hpp"

#include <algorithm>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "lib/preferences.hpp"
#include "shell/navigation.hpp"
#include "shell/picked_folders.hpp"
#include "sync_runtime/daemon_record.hpp"
#include "sync_runtime/programs.hpp"
#include "sync_runtime/relay.hpp"
#include "sync_runtime/secrets.hpp"

namespace keltrove::sync_runtime {
namespace fs = std::filesystem;
namespace {

// Error texts returned to the page; kFolderNotCreated gets the operating system's error text
// appended.
constexpr char kChooseFolder[] = "Please choose a local sync folder first.";
constexpr char kFolderNotCreated[] = "The selected local sync folder could not be created: ";
constexpr char kNotAFolder[] = "The selected sync path must be a folder.";
constexpr char kNoConnection[] = "No sync connection is configured.";
constexpr char kFolderGone[] = "The configured sync folder is no longer available.";
constexpr char kFolderNotChosen[] =
    "The local sync folder must be one you chose in the folder dialog, or the one already configured.";

constexpr char kFolderIsHome[] = "The local sync folder must not be your home folder or a folder above it.";
constexpr char kFolderIsHidden[] = "The local sync folder must not be a hidden folder or lie inside one.";

// False both when the path is not a folder and when its status cannot be read, since the error
// code is dropped.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A folder never synced, whoever chose it or configured it: the runtime
// uploads and rewrites all of it, and home or a hidden folder holds the
// user's keys and the login's start-up entries.
std::optional<std::string_view> forbidden_sync_folder(const fs::path& resolved) {
  // The resolved path is classified by grant_refusal; a UserSettings refusal has no text of its
  // own and is reported with the generic kFolderNotChosen.
  const auto refusal = shell::grant_refusal(resolved);
  if (!refusal) return std::nullopt;
  switch (*refusal) {
    case shell::GrantRefusal::HomeOrAbove:
      return kFolderIsHome;
    case shell::GrantRefusal::Hidden:
      return kFolderIsHidden;
    case shell::GrantRefusal::UserSettings:
      break;
  }
  return kFolderNotChosen;
}

// The runtime writes the whole folder: only one the user chose in the
// client's dialog (or below it), or the one the configuration already holds,
// and never one forbidden_sync_folder refuses. Returns the refusal.
std::optional<std::string_view> sync_folder_refusal(lib::AppState& state, const fs::path& resolved) {
  // The order matters: a forbidden folder is refused even when the user picked it or it is the
  // configured one.
  if (auto forbidden = forbidden_sync_folder(resolved)) return forbidden;
  // A folder picked in the dialog, or one inside it, needs no configuration read.
  if (state.picked_folders.covers(resolved)) return std::nullopt;
  auto config = read_sync_config();
  // An unreadable configuration, or one without a root, leaves no configured folder to fall back
  // on.
  if (!config) return kFolderNotChosen;
  auto root = first_sync_root(*config);
  if (!root) return kFolderNotChosen;
  // The configured path is resolved the same way as the candidate, so both are compared in the
  // same resolved form.
  const auto configured = shell::resolve_real_path(base::trim((*root)["local_path"].get<std::string>()));
  if (configured && *configured == resolved) return std::nullopt;
  return kFolderNotChosen;
}

void clear_legacy_secret(lib::AppState& state) {
  // Empties the legacy secret slot; when its lock fails the slot stays as it is and no error is
  // reported.
  if (auto legacy = state.legacy_sync_secret.lock()) **legacy = std::nullopt;
}

// A master key handed to a child: trimmed, and only when something is left.
std::optional<std::string> usable_master_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::string trimmed = base::trim(*key);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The preference is stored as text in prefs.extra; absent text gives nullopt, and
// parse_unsigned_decimal decides what text counts as a number.
std::optional<std::uint64_t> pref_concurrency(const lib::ClientPreferences& prefs, std::string_view key) {
  auto text = lib::json_string_field(prefs.extra, key);
  if (!text) return std::nullopt;
  return parse_unsigned_decimal(*text);
}

// Root name for setup's --root name=folder: the trimmed cloud folder id cleaned to letters,
// digits, "-", "." and "_", then stripped of underscores at both ends. For example " ab cd! "
// trims to "ab cd!", cleans to "ab_cd_" and becomes "ab_cd"; a blank or all-underscore id gives
// kDefaultRootName.
std::string root_name(const std::optional<std::string>& cloud_folder_id) {
  const std::string trimmed = cloud_folder_id ? base::trim(*cloud_folder_id) : std::string();
  if (trimmed.empty()) return kDefaultRootName;
  const std::string clean = sanitize_sync_root_name(trimmed);
  const auto first = clean.find_first_not_of('_');
  if (first == std::string::npos) return kDefaultRootName;
  // Length from the first to the last non-underscore; find_last_not_of cannot return npos here
  // because first was found.
  return clean.substr(first, clean.find_last_not_of('_') - first + 1);
}

// The interval of the configuration's "sync" "poll_interval_seconds".
std::optional<std::uint64_t> config_poll_interval(const base::Json& config) {
  // Any missing level or non-object yields nullopt; json_unsigned decides whether the value itself
  // is a usable unsigned number.
  if (!config.is_object()) return std::nullopt;
  auto sync = config.find("sync");
  if (sync == config.end() || !sync->is_object()) return std::nullopt;
  auto value = sync->find("poll_interval_seconds");
  if (value == sync->end()) return std::nullopt;
  return json_unsigned(*value);
}

// Called with each new daemon's pid right after its spawn when set; empty by default, so nothing
// is called.
std::function<void(pid_t)> g_daemon_started_hook;

// The setup run and the manual run hold the token (the manual run the master
// key too) and are waited for on the UI thread, which lives as long as the
// client: they end with it, also when it is killed, and are recorded before
// their program runs so that the next start ends one that did not.
void end_run_with_client(platform::SpawnOptions& options, const fs::path& script, std::string_view command) {
  options.end_with_parent = true;
  // The pid is recorded before the program runs; the callers drop the record with
  // forget_sync_run_record once the run has ended or failed to start.
  options.before_run = [script, command = std::string(command)](pid_t pid) { record_sync_run(pid, script, command); };
}

// The first given source wins and is clamped, the second is then ignored: with first = 0 and
// second = 60, the result is kMinInterval. With neither, kDefaultInterval is returned unclamped.
std::uint64_t interval_from(std::optional<std::uint64_t> first, std::optional<std::uint64_t> second) {
  if (first) return clamp_interval(*first);
  if (second) return clamp_interval(*second);
  return kDefaultInterval;
}

}  // namespace

// ----- shared operations -----

std::string normalize_sync_direction(std::string_view text) {
  // Anything but "download" after trimming and lowering, blank text included, becomes "upload": "
  // DOWNLOAD " gives "download", "both" gives "upload".
  return base::ascii_lower(base::trim_view(text)) == "download" ? "download" : "upload";
}

std::string sanitize_sync_root_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A multi-byte UTF-8 character becomes a single underscore, since i advances by its whole
    // length; a two-byte letter yields one "_".
    const std::size_t len = base::utf8_lead_length(text, i);
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '.' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out;
}

std::string exit_code_suffix(int code) { return " (exit code " + std::to_string(code) + ")"; }

std::string setup_failure_message(int exit_code, std::string_view out, std::string_view err) {
  // The error stream is tried before the output stream; the first one that is not blank after
  // lossy UTF-8 decoding becomes the message.
  for (std::string_view stream : {err, out}) {
    std::string text = base::trim(base::utf8_lossy(stream));
    if (text.empty()) continue;
    if (text.size() <= kSetupReplyBytes) return text;
    // The end of the output names what went wrong last: that part is kept,
    // from the first whole character on.
    std::size_t cut = text.size() - kSetupReplyBytes;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    return "\u2026" + base::trim(std::string_view(text).substr(cut));
  }
  // Both streams blank: a generic text with the exit code.
  return "Sync setup failed." + exit_code_suffix(exit_code);
}

std::expected<platform::ChildProcess, std::string> map_spawn_error(
    std::expected<platform::ChildProcess, std::error_code> started, const fs::path& runtime) {
  // Only the error changes form, into a text naming the runtime; a started child is moved out
  // unchanged.
  if (!started) return std::unexpected(spawn_error_text(runtime, started.error()));
  return std::move(*started);
}

std::expected<int, std::string> io_error_text(const std::expected<int, std::error_code>& waited) {
  if (!waited) return std::unexpected(base::os_error_text(waited.error()));
  return *waited;
}

// Intervals are bounded to kMinInterval..kMaxInterval and concurrency to 1..8, so 0 workers
// becomes 1 and 20 becomes 8.
std::uint64_t clamp_interval(std::uint64_t seconds) { return std::clamp(seconds, kMinInterval, kMaxInterval); }
std::uint64_t clamp_concurrency(std::uint64_t count) { return std::clamp<std::uint64_t>(count, 1, 8); }

// ----- the daemon slot -----

std::expected<void, std::string> stop_sync_daemon(lib::AppState& state) {
  // The lock is held for the whole stop, grace period included, so a start or a status read waits
  // until the slot is settled.
  auto slot = state.sync_daemon.lock();
  if (!slot) return std::unexpected(std::string(lib::kSyncDaemonLockFailed));
  // Ended and waited for under the lock: nobody sees a half-stopped slot.
  // The daemon gets a moment to finish a write of its files; whatever it
  // started ends with it.
  if (auto child = std::exchange(**slot, std::nullopt)) {
    (void)child->end_group(kDaemonStopGrace);
    // The daemon record on disk is dropped only for a daemon this client held in its slot.
    forget_daemon_record();
  } else {
    // A daemon an earlier client left running is the one to stop now.
    end_leftover_daemon();
  }
  // An empty slot succeeds as well, whatever end_leftover_daemon found.
  return {};
}

std::expected<void, std::string> start_sync_daemon(lib::AppState& state, framework::App& app,
                                                   const DaemonLaunch& launch) {
  platform::SpawnOptions options;
  options.program = launch.runtime.string();
  // Script first, then the subcommand and its options; the direction is normalized here, so any
  // text from the page reaches the daemon as upload or download.
  options.args = {launch.script.string(),
                  "daemon",
                  "--config",
                  launch.config.string(),
                  "--state",
                  launch.state.string(),
                  "--direction",
                  normalize_sync_direction(launch.direction),
                  "--interval",
                  std::to_string(launch.interval),
                  "--progress"};
  if (launch.skip_startup_sync) options.args.emplace_back("--skip-startup-sync");
  // The token and the master key are passed in the environment, not among the arguments.
  options.extra_env = {{"KT_SYNC_TOKEN", launch.token}, {"KT_SYNC_PROGRESS", "1"}};
  // A blank or absent master key is left out entirely rather than passed empty.
  if (auto key = usable_master_key(launch.master_key)) options.extra_env["KT_SYNC_UMK_BASE64"] = *key;
  options.detached = true;  // also its own process group
  options.stdin_mode = platform::StdinMode::Null;
  // Both outputs are piped and handed to spawn_sync_output_readers right after the spawn.
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;

  auto child = map_spawn_error(platform::ChildProcess::spawn(options), launch.runtime);
  if (!child) return std::unexpected(child.error());
  spawn_sync_output_readers(app, *child);
  // The hook sees the pid even when the check below then reports the daemon as exited.
  if (g_daemon_started_hook) g_daemon_started_hook(child->pid());

  // A failed question counts as running.
  if (auto ended = child->try_wait(); ended && *ended) {
    // Only an exit already visible at this moment is caught here; a daemon that ends later stays
    // in the slot until get_sync_connection's try_wait clears it.
    return std::unexpected("Sync daemon exited immediately." + exit_code_suffix(**ended));
  }
  // The pid is read before the child is moved into the slot.
  const pid_t pid = child->pid();
  {
    auto slot = state.sync_daemon.lock();
    if (!slot) {
      // It holds the API token and the master key: it must not run on
      // without anyone able to stop it. Just started, it has nothing to finish.
      (void)child->end_group(std::chrono::milliseconds(0));
      return std::unexpected(std::string(lib::kSyncDaemonLockFailed));
    }
    // The callers empty the slot first; should one still be there, it is
    // stopped rather than left running out of reach for the same reason.
    if (auto previous = std::exchange(**slot, std::move(*child))) (void)previous->end_group(kDaemonStopGrace);
  }
  // Written outside the slot's lock. Should a stop come in between, the
  // record names a daemon that has ended, and the next look drops it.
  record_daemon(pid, launch.script);
  return {};
}

// Replaces any earlier hook; an empty function turns calling it off.
void set_daemon_started_hook(std::function<void(pid_t)> hook) { g_daemon_started_hook = std::move(hook); }

// ----- secrets -----

CommandResult get_sync_secret(lib::AppState& state, const std::string& account_key) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  // An absent secret is replied in its optional form rather than as an error.
  return base::reply_optional_string(read_sync_secret(prefs->web_base_url, account_key));
}

CommandResult set_sync_secret(lib::AppState& state, const std::string& account_key, const std::string& secret) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  if (auto written = write_sync_secret(prefs->web_base_url, account_key, secret); !written) {
    return base::command_error(written.error());
  }
  // Only after a successful write is the legacy copy emptied.
  clear_legacy_secret(state);
  return true;
}

CommandResult delete_sync_secret(lib::AppState& state, const std::string& account_key) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  auto entry = open_sync_secret_entry(prefs->web_base_url, account_key);
  if (!entry) return base::command_error(entry.error());
  // A missing credential counts as deleted; any other failure is returned and leaves the legacy
  // slot untouched.
  if (auto removed = entry->delete_credential(); !removed && !removed.error().not_found) {
    return base::command_error(removed.error().text);
  }
  clear_legacy_secret(state);
  return true;
}

// ----- start, stop, manual sync -----

CommandResult start_sync_runtime(framework::App& app, lib::AppState& state, const lib::SyncStartPayload& payload) {
  const std::string given = base::trim(payload.local_folder);
  // Blank input is refused before any path is resolved.
  if (given.empty()) return base::command_error(kChooseFolder);
  // The folder checked is the folder used: the runtime gets it resolved.
  const auto resolved = shell::resolve_real_path(given);
  if (!resolved) return base::command_error(kFolderNotChosen);
  // The choice is checked before anything is created or run.
  if (auto refused = sync_folder_refusal(state, *resolved)) return base::command_error(std::string(*refused));
  const std::string folder = resolved->string();
  {
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) {
      std::error_code created;
      fs::create_directories(folder, created);
      if (created) return base::command_error(kFolderNotCreated + base::os_error_text(created));
    }
  }
  // Checked after the creation attempt, so a file already at the path is refused here.
  if (!is_folder(folder)) return base::command_error(kNotAFolder);

  auto script = locate_sync_cli(app);
  if (!script) return base::command_error(script.error());
  const fs::path runtime = locate_js_runtime();
  const fs::path config_path = sync_config_path();
  const fs::path state_path = sync_state_path();
  const std::string name = root_name(payload.cloud_folder_id);

  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  // resolve_sync_token gets the legacy slot, the web base URL, the account key and the page's
  // token; a failure ends the start before setup runs.
  auto token = resolve_sync_token(state.legacy_sync_secret, prefs->web_base_url, payload.account_key, payload.api_token);
  if (!token) return base::command_error(token.error());
  const std::string origin = shell::normalize_web_origin(prefs->web_base_url);
  // The payload interval first, then the preference, each clamped: a payload of 0 gives
  // kMinInterval even when a preference is set.
  const std::uint64_t interval = interval_from(payload.interval_seconds, pref_sync_interval(prefs->extra));
  // Page values override the preferences; when neither is set, the option stays off setup's
  // command line.
  auto upload = payload.upload_concurrency ? payload.upload_concurrency
                                           : pref_concurrency(*prefs, "sync_upload_concurrency");
  auto download = payload.download_concurrency ? payload.download_concurrency
                                               : pref_concurrency(*prefs, "sync_download_concurrency");

  platform::SpawnOptions setup;
  setup.program = runtime.string();
  // --root joins the cleaned name and the resolved folder, for example "default=/data/Sync" for a
  // name "default".
  setup.args = {script->string(),     "setup",  "--config", config_path.string(), "--state",
                state_path.string(),  "--server", origin,   "--root",             name + "=" + folder,
                "--poll-interval",    std::to_string(interval)};
  if (upload) {
    setup.args.emplace_back("--upload-concurrency");
    setup.args.push_back(std::to_string(clamp_concurrency(*upload)));
  }
  if (download) {
    setup.args.emplace_back("--download-concurrency");
    setup.args.push_back(std::to_string(clamp_concurrency(*download)));
  }
  setup.extra_env = {{"KT_SYNC_TOKEN", *token}};
  setup.stdin_mode = platform::StdinMode::Null;
  // Its own process group rather than detached like the daemon; end_run_with_client ties its life
  // to the client and records it.
  setup.own_process_group = true;
  end_run_with_client(setup, *script, "setup");
  // The setup run writes the token into the folder: it must not make it open to others.
  (void)make_sync_data_dir_private(true);
  // Blocks the calling thread until setup ends, keeping at most kSetupOutputKept of its output.
  auto ran = platform::ChildProcess::run_and_capture(setup, kSetupOutputKept);
  // The run record is dropped whether setup finished or failed to start.
  forget_sync_run_record();
  if (!ran) return base::command_error(spawn_error_text(runtime, ran.error()));
  if (ran->exit_code != 0) return base::command_error(setup_failure_message(ran->exit_code, ran->out, ran->err));

  // Only after a clean setup is the cloud folder id patched into the configuration and the old
  // daemon stopped.
  if (auto patched = patch_sync_config_root(payload.cloud_folder_id); !patched) {
    return base::command_error(patched.error());
  }
  if (auto stopped = stop_sync_daemon(state); !stopped) return base::command_error(stopped.error());
  DaemonLaunch launch{runtime, *script, config_path, state_path, payload.direction, interval, *token,
                      payload.umk_base64, false};
  if (auto started = start_sync_daemon(state, app, launch); !started) return base::command_error(started.error());
  return true;
}

CommandResult stop_sync_runtime(lib::AppState& state) {
  if (auto stopped = stop_sync_daemon(state); !stopped) return base::command_error(stopped.error());
  return true;
}

CommandResult sync_now_runtime(framework::App& app, lib::AppState& state, const lib::SyncNowPayload& payload) {
  // A manual sync needs a configuration with a root; the folder comes from it, not from the page.
  auto config = read_sync_config();
  if (!config) return base::command_error(config.error());
  auto root = first_sync_root(*config);
  if (!root) return base::command_error(kNoConnection);
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());

  std::string account_key = payload.account_key ? base::trim(*payload.account_key) : std::string();
  // A blank account key falls back to kDefaultRootName, the same default the root names use.
  if (account_key.empty()) account_key = kDefaultRootName;
  auto token = resolve_sync_token(state.legacy_sync_secret, prefs->web_base_url, account_key, payload.api_token);
  if (!token) return base::command_error(token.error());
  const auto master_key = usable_master_key(payload.umk_base64);
  std::string direction = payload.direction ? base::trim(*payload.direction) : std::string();
  // Direction order: payload, then the sync_direction preference, then "upload"; it is normalized
  // only when it is put on a command line.
  if (direction.empty()) direction = lib::json_string_field(prefs->extra, "sync_direction").value_or("upload");
  // Unlike start, the restarted daemon's interval comes from the preference, then the
  // configuration's poll interval, then the default.
  const std::uint64_t interval = interval_from(pref_sync_interval(prefs->extra), config_poll_interval(*config));

  const std::string folder = base::trim((*root)["local_path"].get<std::string>());
  // The configured folder must still be a folder; unlike start, it is not created again.
  if (!is_folder(folder)) return base::command_error(kFolderGone);
  // A configuration left by an earlier version may hold the home folder.
  if (const auto resolved = shell::resolve_real_path(folder)) {
    if (auto forbidden = forbidden_sync_folder(*resolved)) return base::command_error(std::string(*forbidden));
  }

  auto script = locate_sync_cli(app);
  if (!script) return base::command_error(script.error());
  const fs::path runtime = locate_js_runtime();
  const fs::path config_path = sync_config_path();
  const fs::path state_path = sync_state_path();

  // The daemon is stopped before the one-off run, so the two never run at once; a failed stop ends
  // the command before anything runs.
  if (auto stopped = stop_sync_daemon(state); !stopped) return base::command_error(stopped.error());

  platform::SpawnOptions once;
  once.program = runtime.string();
  once.args = {script->string(),   "sync-once",  "--config", config_path.string(), "--state",
               state_path.string(), "--direction", normalize_sync_direction(direction), "--progress"};
  once.extra_env = {{"KT_SYNC_TOKEN", *token}, {"KT_SYNC_PROGRESS", "1"}};
  if (master_key) once.extra_env["KT_SYNC_UMK_BASE64"] = *master_key;
  once.stdin_mode = platform::StdinMode::Null;
  once.own_process_group = true;
  once.stdout_mode = platform::OutputMode::Pipe;
  once.stderr_mode = platform::OutputMode::Pipe;
  end_run_with_client(once, *script, "sync-once");
  auto child = map_spawn_error(platform::ChildProcess::spawn(once), runtime);
  // A failed spawn still drops the run record that may have been written for it.
  if (!child) {
    forget_sync_run_record();
    return base::command_error(child.error());
  }
  spawn_sync_output_readers(app, *child);
  // Waits for the run to end; a failed wait is returned as its OS error text and the daemon is not
  // restarted.
  auto exit_code = io_error_text(child->wait());
  forget_sync_run_record();
  if (!exit_code) return base::command_error(exit_code.error());

  // The last field is true: the restarted daemon skips its start-up sync, since the manual run
  // just did one.
  DaemonLaunch launch{runtime, *script, config_path, state_path, direction, interval, *token, payload.umk_base64, true};
  // The daemon is restarted whatever the manual run's exit code; the reply combines both outcomes.
  auto restarted = start_sync_daemon(state, app, launch);
  if (*exit_code == 0) {
    if (!restarted) return base::command_error(restarted.error());
    return true;
  }
  // A non-zero exit names the exit code and, when the restart also failed, the restart's error as
  // well.
  if (restarted) return base::command_error("Manual sync failed." + exit_code_suffix(*exit_code));
  return base::command_error("Manual sync failed" + exit_code_suffix(*exit_code) +
                             "; daemon restart failed: " + restarted.error());
}

// ----- the connection -----

CommandResult get_sync_connection(lib::AppState& state) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  auto config = read_sync_config();
  if (!config) return base::command_error(config.error());
  const auto root = first_sync_root(*config);
  // Points into config; it stays null when there is no "sync" object, so setting() falls back to
  // its defaults.
  const base::Json* settings = nullptr;
  if (config->is_object()) {
    auto sync = config->find("sync");
    if (sync != config->end() && sync->is_object()) settings = &*sync;
  }

  bool running = false;
  // A daemon that has exited is cleared from the slot here; a failed lock or an empty slot reports
  // not running.
  if (auto slot = state.sync_daemon.lock(); slot && **slot) {
    auto ended = (**slot)->try_wait();
    if (ended && *ended) {
      **slot = std::nullopt;
    } else {
      running = true;  // also when the question failed
    }
  }

  // These helpers give empty text, nullopt or the fallback for any absent or mistyped field, so a
  // missing configuration still yields a full reply.
  auto pref_text = [&](std::string_view key) { return lib::json_string_field(prefs->extra, key); };
  auto root_text = [&](const char* key) {
    if (!root) return std::string();
    auto it = root->find(key);
    return it != root->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto setting = [&](const char* key, std::uint64_t fallback) -> std::uint64_t {
    if (settings == nullptr) return fallback;
    auto it = settings->find(key);
    if (it == settings->end()) return fallback;
    return json_unsigned(*it).value_or(fallback);
  };
  const std::string remote_folder_id = root_text("remote_folder_id");
  // The same interval order as in sync_now_runtime: preference, configuration, default.
  const std::uint64_t interval = interval_from(pref_sync_interval(prefs->extra), config_poll_interval(*config));

  // The keys below are inserted in alphabetical order, and the reply keeps that order.
  base::OrderedJson status = base::OrderedJson::object();
  status["cloudFolderId"] = pref_text("sync_cloud_folder_id").value_or("");
  status["configured"] = root.has_value();
  status["direction"] = normalize_sync_direction(pref_text("sync_direction").value_or("upload"));
  // Defaults of 1 for downloads and 4 for uploads when the configuration lacks them.
  status["downloadConcurrency"] = setting("download_concurrency", 1);
  status["intervalSeconds"] = interval;
  status["localPath"] = root_text("local_path");
  status["remoteFolderId"] = remote_folder_id;
  status["rootId"] = root_text("id");
  status["running"] = running;
  // Falls back to the configured remote folder id when no runtime cloud folder preference is set.
  status["runtimeCloudFolderId"] = pref_text("sync_runtime_cloud_folder_id").value_or(remote_folder_id);
  status["uploadConcurrency"] = setting("upload_concurrency", 4);
  return status;
}

CommandResult remove_sync_connection(lib::AppState& state) {
  // Stopped first; a failed stop leaves both files untouched.
  if (auto stopped = stop_sync_daemon(state); !stopped) return base::command_error(stopped.error());

  auto config = read_sync_json_file(sync_config_path());
  if (!config) return base::command_error(config.error());
  // An absent file is skipped; a document that is not an object is written back unchanged.
  if (*config) {
    base::Json& document = **config;
    if (document.is_object()) {
      // The roots are emptied and the token blanked; the other settings stay.
      document["roots"] = base::Json::array();
      document["token"] = "";
    }
    if (auto written = write_sync_json_file(sync_config_path(), document); !written) {
      return base::command_error(written.error());
    }
  }

  auto saved_state = read_sync_json_file(sync_state_path());
  if (!saved_state) return base::command_error(saved_state.error());
  if (*saved_state) {
    base::Json& document = **saved_state;
    // Per-root state becomes an empty object; the configuration file has already been written even
    // if this step fails.
    if (document.is_object()) document["roots"] = base::Json::object();
    if (auto written = write_sync_json_file(sync_state_path(), document); !written) {
      return base::command_error(written.error());
    }
  }
  return true;
}

}  // namespace keltrove::sync_runtime
