/*
 * Uses the GTK backend when built with it, otherwise a headless one, then runs the program and
 * ends the process with its status.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/headless/headless_backend.hpp"
#include "lib/startup.hpp"
#if KELTROVE_HAVE_GTK
#include "framework/gtk/gtk_backend.hpp"
#endif

int main(int argc, char** argv) {
  keltrove::lib::StartupHooks hooks;
  hooks.make_backend = []() -> std::unique_ptr<keltrove::framework::Backend> {
#if KELTROVE_HAVE_GTK
    return keltrove::framework::gtk::make_gtk_backend();
#else
    return std::make_unique<keltrove::framework::headless::HeadlessBackend>(true);
#endif
  };
  const int status = keltrove::lib::run(argc, argv, hooks);
  // End without running destructors over threads that may still be running.
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, which is why stdio is flushed by hand just
  // before it.
  std::_Exit(status);
}
