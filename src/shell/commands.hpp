#pragma once
// Command bodies of the main window, downloads and desktop integration.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"

namespace keltrove::shell {

using base::CommandResult;

// Synchronous on the UI thread.
CommandResult begin_main_session(framework::App& app, lib::AppState& state);
CommandResult navigate_main_window(framework::App& app, lib::AppState& state, const std::optional<std::string>& route);
CommandResult minimize_main_window(framework::App& app);
CommandResult toggle_main_maximize(framework::App& app);
CommandResult close_main_window(framework::App& app);
CommandResult get_main_window_state(framework::App& app);
CommandResult set_main_window_progress(framework::App& app, const std::optional<std::string>& status,
                                       std::optional<std::uint64_t> progress);
CommandResult show_system_notification(framework::App& app, const std::optional<std::string>& title,
                                       const std::optional<std::string>& body);
CommandResult get_autostart_enabled(framework::App& app);
CommandResult set_autostart_enabled(framework::App& app, bool enabled);
// The body of write_download_chunk: decodes the chunk and writes it into the
// prepared file.
std::expected<void, std::string> append_download_chunk(lib::AppState& state, const std::string& path,
                                                       const std::string& data_base64, bool append);
CommandResult write_download_chunk(lib::AppState& state, const std::string& path, const std::string& data_base64,
                                   bool append);
CommandResult abort_download_file(lib::AppState& state, const std::string& path);
CommandResult open_downloads_folder(const std::optional<std::string>& path);

// Tasks on the asynchronous runtime (called on a worker thread). They reply
// through `reply`, exactly once; a dialog runs on the blocking pool and the
// reply follows from a continuation, so no worker waits while it is open.
using Reply = std::function<void(CommandResult)>;
void pick_folder(framework::App& app, lib::AppState& state, Reply reply);
void prepare_download_target(framework::App& app, lib::AppState& state, const std::string& file_name,
                             const std::optional<std::string>& directory, Reply reply);

}  // namespace keltrove::shell
