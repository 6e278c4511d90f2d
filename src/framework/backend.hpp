#pragma once
// What a platform backend provides. `gtk/` implements it on GTK3 + WebKitGTK,
// `headless/` for tests. The application (app.hpp) holds everything that is
// the same on every backend: registries, hooks, access check, plugins.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/tray.hpp"
#include "framework/types.hpp"
#include "framework/window.hpp"

namespace keltrove::framework {

class App;

struct FolderDialog {
  std::optional<std::string> title;
  std::optional<std::string> start_folder;
};

struct SaveDialog {
  std::string title;
  std::string file_name;
  std::optional<std::string> start_folder;
};

struct Notification {
  std::string title;
  std::optional<std::string> body;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once by the builder before anything else.
  virtual Result<> attach(App& app) = 0;
  // Runs the event loop on the calling thread; fires the ready event first and
  // the exit event last, then returns the exit code.
  virtual int run() = 0;
  // FIFO queue to the UI thread, from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool is_ui_thread() const = 0;
  // False when there is no event loop to take the request.
  virtual bool request_exit(int code) = 0;
  // Ends the process at once: no exit event, no destructors over live threads.
  virtual void end_process(int code) = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<Tray>> create_tray(const TrayConfig& config) = 0;

  // Blocking; called from the runtime's blocking pool. None when cancelled.
  virtual Result<std::optional<std::string>> pick_folder(const FolderDialog& dialog) = 0;
  virtual Result<std::optional<std::string>> save_file(const SaveDialog& dialog) = 0;
  virtual Result<> show_notification(const Notification& notification) = 0;

  // Monitors, pointer position and colour scheme.
  virtual Result<ScreenFacts> screen() const { return fail("screen details are not available"); }

  // Origin under which the embedded pages are served ("scheme://host").
  virtual std::string embedded_origin() const = 0;
};

}  // namespace keltrove::framework
