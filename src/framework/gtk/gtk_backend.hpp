#pragma once
// The desktop backend: GTK3 windows with WebKitGTK web views, a
// StatusNotifierItem tray icon, libnotify notifications and GTK file dialogs.
// The event loop must run on the process's main thread.
#include <memory>

#include "framework/backend.hpp"

namespace keltrove::framework::gtk {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace keltrove::framework::gtk
