// System notifications through the desktop's notification service.
#include <libnotify/notify.h>

#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {

Result<> GtkBackend::show_notification(const Notification& notification) {
  // libnotify keeps process-wide state; one request at a time.
  std::lock_guard<std::mutex> lock(notify_mutex_);
  if (!notify_is_initted()) {
    const std::string name = app_ != nullptr && !app_->context().product_name.empty() ? app_->context().product_name
                                                                                       : std::string("Trellis");
    if (!notify_init(name.c_str())) return fail("the notification service is not available");
  }
  NotifyNotification* shown = notify_notification_new(
      notification.title.c_str(), notification.body ? notification.body->c_str() : nullptr, nullptr);
  // The sender is the installed desktop entry, named after the identifier.
  if (app_ != nullptr && !app_->context().identifier.empty()) {
    notify_notification_set_hint_string(shown, "desktop-entry", app_->context().identifier.c_str());
  }
  GError* error = nullptr;
  const gboolean ok = notify_notification_show(shown, &error);
  g_object_unref(shown);
  if (!ok) {
    std::string text = error != nullptr && error->message != nullptr ? error->message
                                                                     : "the notification could not be shown";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace keltrove::framework::gtk
