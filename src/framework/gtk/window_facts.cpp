// What the window and web-view getters of pages read from GTK.
#include <algorithm>
#include <future>
#include <optional>

#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {
namespace {

Point scaled(int x, int y, int scale) { return {std::int64_t{x} * scale, std::int64_t{y} * scale}; }

Extent scaled_extent(int width, int height, int scale) {
  return {static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(scale),
          static_cast<std::uint64_t>(std::max(height, 0)) * static_cast<std::uint64_t>(scale)};
}

Monitor monitor_of(GdkMonitor* monitor) {
  Monitor m;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  if (const char* model = gdk_monitor_get_model(monitor); model != nullptr) m.name = model;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  m.position = scaled(area.x, area.y, scale);
  m.size = scaled_extent(area.width, area.height, scale);
  gdk_monitor_get_workarea(monitor, &area);
  m.work_position = scaled(area.x, area.y, scale);
  m.work_size = scaled_extent(area.width, area.height, scale);
  m.scale_factor = scale;
  return m;
}

// The desktop's colour scheme as the Settings portal gives it
// (org.freedesktop.appearance color-scheme: 1 dark, 2 light, 0 no
// preference); none where no portal runs or it has no preference. GNOME's
// dark style sets only this. A portal that is not running is not started.
std::optional<bool> portal_prefers_dark() {
  // Any failure to reach the session bus, or of the call itself, is discarded (no GError is
  // requested), so every such failure comes back as no preference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  // The call waits at most 1000 ms and GDBus checks the reply against the "(v)" type, so a reply
  // of another shape also arrives as null.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  // The bus reference is dropped as soon as the call returns, since nothing after it uses the
  // connection.
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Read wraps the value in a second variant.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  // Any scheme other than 1 or 2, or a payload that is not a uint32, leaves the result empty so
  // the caller falls back to GTK settings.
  std::optional<bool> dark;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(value);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  // The innermost variant is owned here, after each outer layer was released in the loop, so it is
  // released once on every path.
  if (value != nullptr) g_variant_unref(value);
  return dark;
}

// Runs `read` on the UI thread and waits for it from any other.
template <class T, class F>
Result<T> on_ui_thread(GtkBackend& backend, F read) {
  // On the UI thread the read runs inline, because posting and then blocking there would wait on a
  // task the same blocked loop must run.
  if (backend.is_ui_thread()) return read();
  // The posted task holds its own copy of the shared promise, so the promise lives until the task
  // runs or is destroyed. A task destroyed unrun breaks the promise, and future.get throws the
  // future_error caught below.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  backend.post([promise, read] { promise->set_value(read()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("the event loop ended before the answer");
  }
}

}  // namespace

// Expects the UI thread, as facts() arranges. All sizes and positions are converted to device
// pixels with the window's scale factor.
WindowFacts GtkWindowHandle::read_facts() const {
  WindowFacts f;
  GtkWidget* win = GTK_WIDGET(window_);
  const int scale = gtk_widget_get_scale_factor(win);
  f.scale_factor = scale;
  if (const char* title = gtk_window_get_title(window_); title != nullptr) f.title = title;

  GtkAllocation view;
  gtk_widget_get_allocation(GTK_WIDGET(web_view_), &view);
  // The transparent band that holds a frameless window's shadow is not part
  // of the window the user sees.
  const int m = maximized_ ? 0 : shadow_margin_;
  // The web view's allocation is relative to the whole toplevel, shadow band included. For
  // example, an allocation x of 20 with a 20 margin reports 0.
  f.webview_position = scaled(view.x - m, view.y - m, scale);
  f.webview_size = scaled_extent(view.width, view.height, scale);
  f.inner_size = f.webview_size;
  // Without a GdkWindow, the screen positions and the monitor keep their defaults and only the
  // outer size comes from GTK.
  if (GdkWindow* gdk = gtk_widget_get_window(win); gdk != nullptr) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    // The window origin on screen plus the web view's offset inside it gives the view's screen
    // position.
    f.inner_position = scaled(x + view.x, y + view.y, scale);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    // Frame extents include the band on every side, so the origin moves in by m and each size
    // shrinks by 2m. For example, a frame 840 wide with a 20 margin gives 800.
    f.outer_position = scaled(frame.x + m, frame.y + m, scale);
    f.outer_size = scaled_extent(frame.width - 2 * m, frame.height - 2 * m, scale);
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(win), gdk)) {
      f.monitor = monitor_of(monitor);
    }
  } else {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    f.outer_size = scaled_extent(width - 2 * m, height - 2 * m, scale);
  }
  // Fullscreen, focus and keep-above come from cached members, not from a GTK query.
  f.fullscreen = fullscreen_;
  f.focused = focused_;
  f.decorated = config_.decorations;
  f.resizable = gtk_window_get_resizable(window_) != FALSE;
  // Maximizable simply follows resizable, and minimizable is reported true in every case.
  f.maximizable = f.resizable;
  f.minimizable = true;
  f.closable = gtk_window_get_deletable(window_) != FALSE;
  f.enabled = gtk_widget_get_sensitive(win) != FALSE;
  f.always_on_top = above_;
  return f;
}

// Capturing a shared pointer keeps the handle alive while the task waits in the queue. The
// destroyed check runs when the task runs, so a window torn down after posting reports "window not
// found".
Result<WindowFacts> GtkWindowHandle::facts() const {
  auto self = std::const_pointer_cast<GtkWindowHandle>(shared_from_this());
  return on_ui_thread<WindowFacts>(backend_, [self]() -> Result<WindowFacts> {
    if (self->destroyed_ || self->window_ == nullptr || self->web_view_ == nullptr) return fail("window not found");
    return self->read_facts();
  });
}

Result<ScreenFacts> GtkBackend::screen() const {
  return on_ui_thread<ScreenFacts>(const_cast<GtkBackend&>(*this), []() -> Result<ScreenFacts> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    ScreenFacts s;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      // The primary index is this monitor's position in the list. If GDK gives no primary, or one
      // not in the list, the index stays at its default.
      if (monitor == primary) s.primary = s.monitors.size();
      s.monitors.push_back(monitor_of(monitor));
    }
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        int x = 0;
        int y = 0;
        // The pointer position is in logical units, so it is scaled by the factor of the monitor
        // under it, or by 1 when no monitor is found there.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* at = gdk_display_get_monitor_at_point(display, x, y);
        s.cursor = scaled(x, y, at != nullptr ? gdk_monitor_get_scale_factor(at) : 1);
      }
    }
    // Any answer from the portal wins. The GTK settings below are read only when the portal gives
    // none.
    if (auto dark = portal_prefers_dark()) {
      s.dark = *dark;
      return s;
    }
    GtkSettings* settings = gtk_settings_get_default();
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    if (settings != nullptr) {
      // g_object_get hands back a newly allocated theme name, which is freed right after it is
      // copied.
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    }
    std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    // Lowercasing lets a theme named like "Adwaita-Dark" match the search for "dark".
    for (auto& c : name) c = static_cast<char>(g_ascii_tolower(c));
    s.dark = prefer_dark != FALSE || name.find("dark") != std::string::npos;
    return s;
  });
}

}  // namespace keltrove::framework::gtk
