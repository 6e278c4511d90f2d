// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported through dbusmenu. The item gives the host a tooltip and tells
// primary, secondary and context clicks apart, which the older XEmbed tray and
// appindicator do not.
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.hpp"
#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {
namespace {

// Interface name under which the item's signals are emitted.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Well-known bus name watched for the watcher. It also serves as the watcher's interface name in
// calls, signal matches and the property query.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Introspection of the item interface; get_property and method_call answer for the properties and
// methods declared here.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Parsed once and kept for the process; interfaces[0] is the item interface registered for every
// tray.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// Hands each tray of the process a distinct object-path number, starting at 1; the atomic keeps
// this right across threads.
int next_tray_number() {
  static std::atomic<int> next{1};
  return next++;
}

// An empty array of (width, height, bytes) pixmaps, for pixmap properties with nothing to show.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// dbusmenu labels mark mnemonics with "_"; a plain text keeps its own.
std::string menu_label(const std::string& text) {
  // Example: "Save_As" becomes "Save__As", so the underscore shows as text instead of marking a
  // mnemonic.
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

}  // namespace

// One exported item for a GtkTrayHandle. start exports the object and menu, then watches for the
// watcher. The watcher callbacks register the item and track whether a host exists. shown_ is true
// only while the registration succeeded and a host is reported. Callbacks receive this raw
// pointer; stop, also run by the destructor, cancels and unhooks them.
class SniTray {
 public:
  SniTray(GtkTrayHandle& owner, GtkBackend& backend) : owner_(owner), backend_(backend) {}
  ~SniTray() {
    // stop runs first so that pending calls are cancelled before the cancellable is released.
    stop();
    g_object_unref(cancel_);
  }

  Result<> start() {
    GError* error = nullptr;
    // Synchronous: start blocks until the session bus connection exists or fails.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      // No session bus: the program runs without its tray icon.
      base::log::warning(std::string("tray icon not shown: no session bus (") +
                         (error != nullptr ? error->message : "unknown error") + ")");
      g_clear_error(&error);
      // A missing bus is not an error. bus_ stays null, on which stop and tooltip_changed return
      // at once and bus_name gives an empty string.
      return {};
    }
    const int number = next_tray_number();
    // Example: the third tray created gets /StatusNotifierItem/3 and the menu path
    // /StatusNotifierItem/3/Menu.
    path_ = "/StatusNotifierItem/" + std::to_string(number);
    menu_path_ = path_ + "/Menu";
    // The vtable has no set_property handler, so every property is read-only. `this` is the user
    // data for both handlers.
    static const GDBusInterfaceVTable vtable = {&SniTray::method_call, &SniTray::get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, path_.c_str(), node_info()->interfaces[0], &vtable, this,
                                                      nullptr, &error);
    if (registration_ == 0) {
      std::string text = std::string("the tray icon could not be exported: ") +
                         (error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      // On export failure bus_ stays set, so a later stop still releases it.
      return fail(std::move(text));
    }
    // The menu is built before watching starts, so the Menu path is exported before the item is
    // registered with any watcher.
    build_menu();
    // The host may start later or restart; register whenever it appears.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &SniTray::watcher_appeared, &SniTray::watcher_vanished, this, nullptr);
    return {};
  }

  // A second call returns at once, since bus_ is cleared last. Pending calls are cancelled before
  // the state their callbacks would touch is released. shown_ is reset here without calling
  // on_shown_changed.
  void stop() {
    if (bus_ == nullptr) return;
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    unsubscribe_host_signals();
    // Cancelling makes host_answered and registered_cb return without touching this object, which
    // may be destroyed right after.
    g_cancellable_cancel(cancel_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    registration_ = 0;
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    menu_server_ = nullptr;
    if (root_ != nullptr) g_object_unref(root_);
    root_ = nullptr;
    g_object_unref(bus_);
    bus_ = nullptr;
    item_registered_ = false;
    host_registered_ = false;
    shown_ = false;
  }

  // Emits the change with no payload; the new text is served by get_property, which reads the
  // owner's tooltip under its mutex.
  void tooltip_changed() {
    if (bus_ == nullptr || registration_ == 0) return;
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kItemInterface, "NewToolTip", nullptr, nullptr);
  }

  std::string bus_name() const {
    return bus_ != nullptr ? std::string(g_dbus_connection_get_unique_name(bus_)) : std::string();
  }
  const std::string& object_path() const { return path_; }
  // Reads the atomic, so any thread may ask.
  bool registered() const { return shown_; }

 private:
  void build_menu() {
    root_ = dbusmenu_menuitem_new();
    // Each non-separator entry carries its id as object data "kt-id", freed together with the
    // entry; item_activated reads it back. After child_append the root holds the entry, so the
    // local reference is dropped.
    for (const auto& item : owner_.config_.menu) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (item.separator) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        g_object_set_data_full(G_OBJECT(entry), "kt-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::item_activated), this);
      }
      dbusmenu_menuitem_child_append(root_, entry);
      g_object_unref(entry);
    }
    menu_server_ = dbusmenu_server_new(menu_path_.c_str());
    dbusmenu_server_set_root(menu_server_, root_);
  }

  // Events are dropped when there is no app yet or no event callback.
  void deliver(const std::vector<TrayEvent>& events) {
    App* app = backend_.app();
    if (app == nullptr || !owner_.config_.on_event) return;
    for (const auto& e : events) owner_.config_.on_event(*app, e);
  }

  static void item_activated(DbusmenuMenuitem* entry, guint, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "kt-id"));
    App* app = self->backend_.app();
    if (app != nullptr && id != nullptr && self->owner_.config_.on_menu) self->owner_.config_.on_menu(*app, id);
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // The call is answered before dispatch, with no value. The host's call therefore completes
    // even when no callback handles the click, and for method names not matched below.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    using K = TrayEvent::Kind;
    const std::string_view name = method;
    // The host reports whole clicks; each becomes a press and a release.
    auto click = [](MouseButton b) {
      // Example: Activate delivers Click Left Down, then Click Left Up.
      return std::vector<TrayEvent>{{K::Click, b, ButtonState::Down}, {K::Click, b, ButtonState::Up}};
    };
    if (name == "Activate") {
      self->deliver(click(MouseButton::Left));
    } else if (name == "SecondaryActivate") {
      // SecondaryActivate is reported as a middle click.
      self->deliver(click(MouseButton::Middle));
    } else if (name == "ContextMenu") {
      self->deliver(click(MouseButton::Right));
    }
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const TrayConfig& config = self->owner_.config_;
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(config.id.c_str());
    if (name == "Title") {
      App* app = self->backend_.app();
      return g_variant_new_string(app != nullptr ? app->context().product_name.c_str() : "");
    }
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return self->icon_pixmap();
    if (name == "IconName") return g_variant_new_string(self->icon_name().c_str());
    if (name == "ToolTip") {
      const std::string text = self->owner_.tooltip().value_or("");
      // ToolTip is (icon name, icon pixmaps, title, description); the tooltip text goes in the
      // title slot and the rest are empty.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), text.c_str(), "");
    }
    // The config's menu_on_left_click is passed straight through.
    if (name == "ItemIsMenu") return g_variant_new_boolean(config.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(self->menu_path_.c_str());
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    return g_variant_new_string("");
  }

  // The installed application icon by its name, which hosts prefer over the
  // pixmap; only when the tray has an image and the icon theme knows the name.
  std::string icon_name() const {
    App* app = backend_.app();
    if (!owner_.config_.icon || app == nullptr || app->context().identifier.empty()) return "";
    const std::string& id = app->context().identifier;
    return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), id.c_str()) ? id : "";
  }

  GVariant* icon_pixmap() const {
    const auto& icon = owner_.config_.icon;
    // A missing icon, a zero dimension or a byte count other than width*height*4 yields no
    // pixmaps.
    if (!icon || icon->width == 0 || icon->height == 0 ||
        icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) {
      return empty_pixmaps();
    }
    // The protocol wants ARGB32 in network byte order.
    Bytes argb(icon->rgba.size());
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      // Each RGBA pixel is rotated to A,R,G,B. Example: bytes 10 20 30 40 become 40 10 20 30.
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* entry = g_variant_new("(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height),
                                    bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
  }

  // The watcher takes the item, and tells whether a host shows its items:
  // a watcher stands on the bus in some desktops without any host.
  static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // Drops the subscriptions made for a previous watcher owner first, so a restarted watcher does
    // not double the signal handlers.
    self->unsubscribe_host_signals();
    self->watcher_owner_ = owner != nullptr ? owner : "";
    // Subscribed before the question, so that no change is missed between.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      // Matched on the owner's unique name, so the same signals from any other sender are ignored.
      self->host_signals_.push_back(g_dbus_connection_signal_subscribe(
          bus, self->watcher_owner_.c_str(), kWatcherName, signal, "/StatusNotifierWatcher", nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &SniTray::host_signal, self, nullptr));
    }
    // The host question and the item registration run side by side. shown_ turns true only once
    // registered_cb has succeeded and a positive host answer has arrived, in either order.
    self->ask_host(/*unanswered_means_shown=*/true);
    // Registers the item by its object path. The reply arrives in registered_cb, and stop can
    // cancel it through cancel_.
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, self->cancel_,
                           &SniTray::registered_cb, self);
  }

  // Reads IsStatusNotifierHostRegistered. A watcher that does not answer it
  // at all is taken to have a host at first (closing to the tray keeps
  // working there); after it reported a host gone, to have none.
  void ask_host(bool unanswered_means_shown) {
    // Owned by host_answered, which frees it through a unique_ptr on every outcome, cancellation
    // included.
    auto* context = new HostQuestion{this, unanswered_means_shown};
    // Sent to the watcher's unique owner, so the answer comes from the same instance whose signals
    // are subscribed.
    g_dbus_connection_call(bus_, watcher_owner_.c_str(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &SniTray::host_answered,
                           context);
  }

  struct HostQuestion {
    SniTray* self;
    bool unanswered_means_shown;
  };

  // A failed call that was not cancelled, or a reply whose value is not a boolean, both fall back
  // to unanswered_means_shown.
  static void host_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HostQuestion> question(static_cast<HostQuestion*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_clear_error(&error);
      // Cancelled means the item is gone: `self` must not be touched.
      if (!cancelled) question->self->set_host(question->unanswered_means_shown);
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(value) != FALSE
                                                                          : question->unanswered_means_shown;
    g_variant_unref(value);
    g_variant_unref(reply);
    question->self->set_host(host);
  }

  static void host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                          gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // Only the two watcher signals are subscribed, so anything other than Registered is
    // HostUnregistered.
    if (std::string_view(signal) == "StatusNotifierHostRegistered") {
      self->set_host(true);
    } else {
      // Another host may still be there.
      self->ask_host(/*unanswered_means_shown=*/false);
    }
  }

  void unsubscribe_host_signals() {
    // Uses bus_, so this must run before the bus is released; stop calls it first.
    for (guint id : host_signals_) g_dbus_connection_signal_unsubscribe(bus_, id);
    host_signals_.clear();
  }

  // A failed registration is only logged. item_registered_ stays false and the icon stays hidden
  // until the watcher appears again.
  static void registered_cb(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // Cancelled means the item is gone: `data` must not be touched.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        base::log::warning(std::string("tray icon not registered with the tray host: ") + error->message);
      }
      g_clear_error(&error);
      return;
    }
    g_variant_unref(reply);
    auto* self = static_cast<SniTray*>(data);
    self->item_registered_ = true;
    self->update_shown();
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // The missing-host message is logged at most once per tray, and only while the icon is not
    // shown.
    if (!self->shown_ && !self->reported_missing_) {
      base::log::info("no tray host on the session bus; the tray icon appears when one starts");
      self->reported_missing_ = true;
    }
    self->unsubscribe_host_signals();
    self->watcher_owner_.clear();
    // All registration state is reset; the item is registered afresh when a watcher appears again.
    self->item_registered_ = false;
    self->host_registered_ = false;
    self->update_shown();
  }

  void set_host(bool registered) {
    // Logs when the first answer reports no host, or when a host was present and is gone. Repeated
    // negative answers stay quiet. Example: false logs, a second false does not, then true
    // followed by false logs again.
    if (!registered && (host_registered_ || !host_answered_)) {
      base::log::info("the tray's watcher has no host to show the tray icon; closing the window quits");
    }
    host_answered_ = true;
    host_registered_ = registered;
    update_shown();
  }

  void update_shown() {
    const bool shown = item_registered_ && host_registered_;
    // exchange returns the previous value; if it equals the new one, nothing changed.
    // on_shown_changed therefore fires only on transitions.
    if (shown_.exchange(shown) == shown) return;
    App* app = backend_.app();
    if (app != nullptr && owner_.config_.on_shown_changed) owner_.config_.on_shown_changed(*app, shown);
  }

  GtkTrayHandle& owner_;
  GtkBackend& backend_;
  GDBusConnection* bus_ = nullptr;
  // One cancellable for the object's whole life; stop cancels it and the destructor releases it.
  GCancellable* cancel_ = g_cancellable_new();
  std::string path_;
  std::string menu_path_;
  guint registration_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::string watcher_owner_;
  std::vector<guint> host_signals_;
  bool item_registered_ = false;
  bool host_registered_ = false;
  bool host_answered_ = false;
  // Set on the UI thread, read from any.
  std::atomic<bool> shown_{false};
  // Set once the missing-host message is logged and never reset.
  bool reported_missing_ = false;
};

// tooltip_ is initialised from config_ after the config has been moved in; member order puts
// config_ before tooltip_.
GtkTrayHandle::GtkTrayHandle(GtkBackend& backend, TrayConfig config)
    : backend_(backend), config_(std::move(config)), tooltip_(config_.tooltip) {}

GtkTrayHandle::~GtkTrayHandle() = default;

Result<> GtkTrayHandle::start() {
  // Replaces any earlier SniTray; the destructor of the old one stops it.
  sni_ = std::make_unique<SniTray>(*this, backend_);
  return sni_->start();
}

void GtkTrayHandle::stop() {
  if (sni_) sni_->stop();
}

Result<> GtkTrayHandle::set_tooltip(std::optional<std::string> tooltip) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tooltip_ = std::move(tooltip);
  }
  // The lambda captures `this`, so the handle must outlive a task posted from another thread.
  auto notify = [this] {
    if (sni_) sni_->tooltip_changed();
  };
  // Stores the text under the mutex from any thread, then signals on the UI thread, either
  // directly or through a posted task.
  if (backend_.is_ui_thread()) {
    notify();
  } else {
    backend_.post(notify);
  }
  return {};
}

std::optional<std::string> GtkTrayHandle::tooltip() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tooltip_;
}

std::string GtkTrayHandle::bus_name() const { return sni_ ? sni_->bus_name() : std::string(); }

std::string GtkTrayHandle::object_path() const { return sni_ ? sni_->object_path() : std::string(); }

// False before start and whenever the bus, the item registration or a host is missing.
bool GtkTrayHandle::registered() const { return sni_ && sni_->registered(); }

}  // namespace keltrove::framework::gtk
