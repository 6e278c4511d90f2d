#pragma once
// The program's main routine: the command-line mode, or the normal start.
#include <functional>
#include <memory>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace keltrove::lib {

inline constexpr char kUnregisterFlag[] = "--unregister-cloud-drive";
inline constexpr int kStartupFailureStatus = 101;

struct StartupHooks {
  std::function<std::unique_ptr<framework::Backend>()> make_backend;
  // Builds the framework's context on the context thread; the default builds
  // the application context from the data in the executable.
  std::function<std::expected<framework::Context, std::string>()> build_context;
};

// Returns the process's exit status. The caller ends the process with it
// without running destructors over live threads.
int run(int argc, char** argv, const StartupHooks& hooks);

void clear_sync_config_token();
// A cloud-drive mount that a killed client left answers every access with
// "Transport endpoint is not connected": the registered drive folder's dead
// mount is detached, so the folder is the plain one until the drive connects.
void detach_dead_drive_mount();
void on_run_event(framework::App& app, framework::RunEvent& event);
void on_second_instance(framework::App& app, std::vector<std::string> args, std::string cwd);
// The application context, as the framework takes it.
std::expected<framework::Context, std::string> default_context();

}  // namespace keltrove::lib
