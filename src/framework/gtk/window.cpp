// Windows and their web views.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/page_support.hpp"

namespace keltrove::framework::gtk {
namespace {

// Width of the band along a frameless window's border that resizes it.
constexpr int kGrip = 6;
// Transparent margin around a frameless window that holds its shadow; only
// with a compositing manager, which alone can show it.
constexpr int kShadow = 12;

const char* edge_cursor(int edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    default: return "se-resize";
  }
}

// The work area (application pixels) of the monitor a new window opens on:
// the primary one, else the first; empty without a display.
GdkRectangle initial_work_area() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// What an error page counts as: it belongs to no address of any site.
constexpr const char* kErrorPageUrl = "about:blank";

// Failures that leave the page as it is (a refusal of the navigation hook, a
// download, a cancelled load) or that the engine handles itself (TLS).
bool shows_no_error_page(const GError* error) {
  return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

bool is_network_failure(const GError* error) {
  return error->domain != WEBKIT_POLICY_ERROR && error->domain != WEBKIT_PLUGIN_ERROR &&
         error->domain != WEBKIT_DOWNLOAD_ERROR && error->domain != G_TLS_ERROR;
}

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

}  // namespace

// GTK and WebKit signal handlers, with access to the window's internals.
struct WindowSignals {
  static GtkWindowHandle* self(gpointer data) { return static_cast<GtkWindowHandle*>(data); }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = self(data);
    App* app = w->backend_.app();
    if (app == nullptr || w->quiet_) return FALSE;
    auto keep = w->shared_from_this();
    WindowEvent event{WindowEventKind::CloseRequested};
    app->dispatch_window_event(*w, event);
    return event.close_prevented ? TRUE : FALSE;
  }

  static void destroy(GtkWidget*, gpointer data) { self(data)->on_destroyed(); }

  static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = self(data);
    const auto state = event->new_window_state;
    // A hidden window keeps the state it had: window managers drop the state
    // hints of a withdrawn window, and GDK then reports it as restored.
    if ((state & GDK_WINDOW_STATE_WITHDRAWN) != 0) return FALSE;
    w->minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w->above_ = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    const bool maximized = (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    if (maximized != w->maximized_) {
      w->maximized_ = maximized;
      w->apply_margins();
    }
    return FALSE;
  }

  static gboolean focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* w = self(data);
    const bool in = event->in != 0;
    if (w->focused_.exchange(in) == in) return FALSE;
    if (App* app = w->backend_.app(); app != nullptr && !w->quiet_) {
      auto keep = w->shared_from_this();
      WindowEvent e{in ? WindowEventKind::Focused : WindowEventKind::Blurred};
      app->dispatch_window_event(*w, e);
    }
    return FALSE;
  }

  static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = self(data);
    App* app = w->backend_.app();
    if (app == nullptr || w->quiet_) return FALSE;
    auto keep = w->shared_from_this();
    if (event->width != w->last_width_ || event->height != w->last_height_) {
      w->last_width_ = event->width;
      w->last_height_ = event->height;
      WindowEvent e{WindowEventKind::Resized};
      app->dispatch_window_event(*w, e);
    }
    if (event->x != w->last_x_ || event->y != w->last_y_) {
      w->last_x_ = event->x;
      w->last_y_ = event->y;
      WindowEvent e{WindowEventKind::Moved};
      app->dispatch_window_event(*w, e);
    }
    return FALSE;
  }

  static gboolean draw_shadow(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* w = self(data);
    const int m = w->maximized_ ? 0 : w->shadow_margin_;
    if (m == 0) return FALSE;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // Nested rectangles with a little alpha each: darker towards the window.
    for (int i = 0; i < m; ++i) {
      cairo_set_source_rgba(cr, 0, 0, 0, 0.018);
      cairo_rectangle(cr, i, i + 1, width - 2 * i, height - 2 * i);
      cairo_fill(cr);
    }
    cairo_restore(cr);
    return FALSE;
  }

  static gboolean motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    return self(data)->handle_edge_motion(widget, event) ? TRUE : FALSE;
  }

  static gboolean press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* w = self(data);
    if (event->type == GDK_BUTTON_PRESS) {
      w->button_down_ = true;
      w->last_button_ = event->button;
      w->last_root_x_ = static_cast<gint>(event->x_root);
      w->last_root_y_ = static_cast<gint>(event->y_root);
      w->last_time_ = event->time;
    }
    return w->handle_edge_press(widget, event) ? TRUE : FALSE;
  }

  static gboolean release(GtkWidget*, GdkEventButton*, gpointer data) {
    self(data)->button_down_ = false;
    return FALSE;
  }

  // WebKitGTK's navigation-action decisions come for subframes too and do not
  // say which frame they target (the frame name is only a link's target).
  // The response decision does: the navigation hook runs there, for the main
  // frame's main resource only, and a refusal ends the load before anything
  // of it is committed.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* w = self(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // New-window requests take the engine's way, through `create`.
        return FALSE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || !w->config_.on_navigation) {
          return FALSE;
        }
        const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (w->config_.on_navigation(raw != nullptr ? raw : "")) return FALSE;
        w->cycle_failed_ = true;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  // A new document counts as started when it commits, so a load the
  // navigation hook refused is never reported; same-document navigations
  // report nothing either. An error page commits under the failed address;
  // it is reported, and recorded, as about:blank.
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = self(data);
    const char* raw = webkit_web_view_get_uri(view);
    std::string uri = raw != nullptr ? raw : "";
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        w->cycle_committed_ = false;
        w->cycle_failed_ = false;
        break;
      case WEBKIT_LOAD_REDIRECTED:
        break;
      case WEBKIT_LOAD_COMMITTED: {
        w->error_page_shown_ = !w->error_page_for_.empty() && uri == w->error_page_for_;
        w->error_page_for_.clear();
        if (w->error_page_shown_) uri = kErrorPageUrl;
        w->cycle_committed_ = true;
        ++w->document_serial_;
        {
          std::lock_guard<std::mutex> lock(w->mutex_);
          w->committed_url_ = uri;
        }
        if (App* app = w->backend_.app(); app != nullptr) app->document_committed(w->config_.label);
        if (w->config_.on_page_load) w->config_.on_page_load(uri, PageLoadPhase::Started);
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        if (w->cycle_committed_) {
          w->cycle_committed_ = false;
          if (w->error_page_shown_) uri = kErrorPageUrl;
          if (w->config_.on_page_load) w->config_.on_page_load(uri, PageLoadPhase::Finished);
        }
        w->cycle_failed_ = false;
        break;
    }
  }

  static gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                              gpointer data) {
    auto* w = self(data);
    w->cycle_failed_ = true;
    // A load the navigation hook refused shows no error page.
    if (shows_no_error_page(error)) return TRUE;
    const std::string failed = failing_uri != nullptr ? failing_uri : "";
    // The next document committed under this address is the error page.
    w->error_page_for_ = failed;
    // The address stays out of the log: it may carry a user's data.
    base::log::warning("window \"" + w->config_.label + "\": a page could not be loaded: " + error->message);
    if (!is_network_failure(error) || !w->config_.error_document) return FALSE;
    auto document = w->config_.error_document(failed);
    if (!document) return FALSE;
    // No base address: the document is about:blank, of an opaque origin.
    webkit_web_view_load_alternate_html(view, document->c_str(), failed.c_str(), nullptr);
    return TRUE;
  }

  // Same-document navigations (pushState, replaceState, fragments) change
  // the address without a load; the history's current entry then already
  // holds the new address. A starting load also changes the address, to one
  // that is not committed yet and not in the history's current entry.
  static void uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = self(data);
    // An error page keeps counting as about:blank.
    if (w->error_page_shown_) return;
    const char* raw = webkit_web_view_get_uri(view);
    WebKitBackForwardListItem* item =
        webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
    const char* current = item != nullptr ? webkit_back_forward_list_item_get_uri(item) : nullptr;
    if (raw == nullptr || current == nullptr || std::strcmp(raw, current) != 0) return;
    std::lock_guard<std::mutex> lock(w->mutex_);
    w->committed_url_ = raw;
  }

  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    return open_plain_window(view, action);
  }

  static gboolean invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* w = self(data);
    return w->backend_.handle_invoke_message(*w, value, reply) ? TRUE : FALSE;
  }
};

GtkWindowHandle::GtkWindowHandle(GtkBackend& backend, WindowConfig config)
    : backend_(backend), config_(std::move(config)) {}

GtkWindowHandle::~GtkWindowHandle() = default;

Result<> GtkWindowHandle::build() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_resizable(window_, config_.resizable);
  if (!config_.decorations) {
    gtk_window_set_decorated(window_, FALSE);
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (config_.shadow && rgba != nullptr && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
      shadow_margin_ = kShadow;
      g_signal_connect(window_, "draw", G_CALLBACK(WindowSignals::draw_shadow), this);
    }
  }
  if (App* app = backend_.app(); app != nullptr && app->context().default_icon) {
    const Icon& icon = *app->context().default_icon;
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      gtk_window_set_icon(window_, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The invoke function first, so that the configured scripts can use it; its
  // relay in the bridge's own world. Top frame only, at document start.
  auto add_script = [content](const std::string& source, const char* world) {
    const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        world != nullptr ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr)
                         : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(invoke_page_script(), nullptr);
  add_script(invoke_relay_script(backend_.invoke_key()), kInvokeWorld);
  add_script(std::string(page_support_script()), nullptr);
  // Before the configured scripts, which may look at it as they start.
  WebKitSettings* settings = webkit_settings_new();
  apply_acceleration_policy(settings);
  if (paints_in_software(settings)) add_script(std::string(software_painting_script()), nullptr);
  for (const auto& source : config_.init_scripts) add_script(source, nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeChannel,
                                                                              kInvokeWorld)) {
    g_object_unref(settings);
    g_object_unref(content);
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    return fail("the invoke bridge could not be registered");
  }
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kInvokeChannel).c_str(),
                   G_CALLBACK(WindowSignals::invoke_message), this);

  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                           "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

  const int m = shadow_margin_;
  if (config_.resizable) {
    // The sizes asked for where they fit, else the monitor's work area: a
    // small screen, or a scaled one, still shows the whole window.
    const GdkRectangle work = initial_work_area();
    auto fit = [](double want, int room) { return room > 0 ? std::min(static_cast<int>(want), room) : static_cast<int>(want); };
    if (config_.min_width || config_.min_height) {
      gtk_widget_set_size_request(GTK_WIDGET(web_view_), fit(config_.min_width.value_or(1), work.width),
                                  fit(config_.min_height.value_or(1), work.height));
    }
    gtk_window_set_default_size(window_, fit(config_.width, work.width) + 2 * m,
                                fit(config_.height, work.height) + 2 * m);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(web_view_), static_cast<int>(config_.width),
                                static_cast<int>(config_.height));
  }
  apply_margins();
  if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, config_.skip_taskbar);
  gtk_window_set_focus_on_map(window_, config_.focus);

  GtkWidget* win = GTK_WIDGET(window_);
  gtk_widget_add_events(win, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                 GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(win, "delete-event", G_CALLBACK(WindowSignals::delete_event), this);
  g_signal_connect(win, "destroy", G_CALLBACK(WindowSignals::destroy), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(WindowSignals::window_state), this);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(WindowSignals::focus), this);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(WindowSignals::focus), this);
  g_signal_connect(win, "configure-event", G_CALLBACK(WindowSignals::configure), this);
  g_signal_connect(win, "motion-notify-event", G_CALLBACK(WindowSignals::motion), this);
  g_signal_connect(win, "button-press-event", G_CALLBACK(WindowSignals::press), this);
  GtkWidget* view = GTK_WIDGET(web_view_);
  // Connected before WebKit's own handlers, which run last.
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(WindowSignals::motion), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(WindowSignals::press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(WindowSignals::release), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(WindowSignals::create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(WindowSignals::load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(WindowSignals::load_failed), this);
  g_signal_connect(view, "notify::uri", G_CALLBACK(WindowSignals::uri_changed), this);
  gtk_widget_show(view);

  webkit_web_view_load_uri(web_view_, config_.url.c_str());
  if (config_.visible) {
    gtk_widget_show(win);
    visible_ = true;
    if (config_.focus) gtk_window_present(window_);
  }
  return {};
}

void GtkWindowHandle::apply_margins() {
  if (web_view_ == nullptr) return;
  const int m = maximized_ ? 0 : shadow_margin_;
  GtkWidget* view = GTK_WIDGET(web_view_);
  gtk_widget_set_margin_start(view, m);
  gtk_widget_set_margin_end(view, m);
  gtk_widget_set_margin_top(view, m);
  gtk_widget_set_margin_bottom(view, m);
  if (window_ != nullptr) gtk_widget_queue_draw(GTK_WIDGET(window_));
}

int GtkWindowHandle::edge_at(GtkWidget* widget, double x, double y) const {
  if (config_.decorations || !config_.resizable || maximized_ || window_ == nullptr) return -1;
  int tx = static_cast<int>(x);
  int ty = static_cast<int>(y);
  if (widget != GTK_WIDGET(window_) &&
      !gtk_widget_translate_coordinates(widget, GTK_WIDGET(window_), tx, ty, &tx, &ty)) {
    return -1;
  }
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
  const int band = shadow_margin_ + kGrip;
  const bool left = tx < band;
  const bool right = tx >= width - band;
  const bool top = ty < band;
  const bool bottom = ty >= height - band;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return -1;
}

bool GtkWindowHandle::handle_edge_motion(GtkWidget* widget, GdkEventMotion* event) {
  const int edge = edge_at(widget, event->x, event->y);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr) return false;
  if (edge < 0) {
    // Leaving the band: give the page its pointer back.
    if (g_object_get_data(G_OBJECT(widget), "kt-edge") != nullptr) {
      g_object_set_data(G_OBJECT(widget), "kt-edge", nullptr);
      gdk_window_set_cursor(gdk, nullptr);
    }
    return false;
  }
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), edge_cursor(edge));
  gdk_window_set_cursor(gdk, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
  g_object_set_data(G_OBJECT(widget), "kt-edge", GINT_TO_POINTER(1));
  return true;
}

bool GtkWindowHandle::handle_edge_press(GtkWidget* widget, GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return false;
  const int edge = edge_at(widget, event->x, event->y);
  if (edge < 0) return false;
  gtk_window_begin_resize_drag(window_, static_cast<GdkWindowEdge>(edge), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return true;
}

void GtkWindowHandle::on_destroyed() {
  if (destroyed_.exchange(true)) return;
  visible_ = false;
  // The engine may keep the web view alive a little longer than this handle.
  if (web_view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(web_view_), this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
  }
  window_ = nullptr;
  web_view_ = nullptr;
  auto keep = shared_from_this();
  // Scripts still queued will not run; their callers hear so.
  drain_evals();
  backend_.window_destroyed(config_.label);
  if (quiet_) return;
  if (App* app = backend_.app(); app != nullptr) {
    app->forget_window(config_.label);
    WindowEvent event{WindowEventKind::Destroyed};
    app->dispatch_window_event(*this, event);
  }
}

void GtkWindowHandle::destroy_quietly() {
  quiet_ = true;
  if (!destroyed_ && window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

Result<> GtkWindowHandle::on_ui(std::function<void(GtkWindowHandle&)> op) {
  if (destroyed_) return fail("window not found");
  if (backend_.is_ui_thread()) {
    op(*this);
    return {};
  }
  backend_.post([self = shared_from_this(), op = std::move(op)] {
    if (!self->destroyed_) op(*self);
  });
  return {};
}

Result<> GtkWindowHandle::show() {
  return on_ui([](GtkWindowHandle& w) {
    // Mapped again, the window has lost its state hints; ask for the
    // maximised state it had before it was hidden.
    if (w.maximized_ && !gtk_widget_get_visible(GTK_WIDGET(w.window_))) gtk_window_maximize(w.window_);
    gtk_widget_show(GTK_WIDGET(w.window_));
    w.visible_ = true;
  });
}

Result<> GtkWindowHandle::hide() {
  return on_ui([](GtkWindowHandle& w) {
    gtk_widget_hide(GTK_WIDGET(w.window_));
    w.visible_ = false;
  });
}

Result<> GtkWindowHandle::set_focus() {
  return on_ui([](GtkWindowHandle& w) {
    // Focus never shows a window that was hidden (to the tray): the web view
    // takes the focus inside it, which the window has once it is shown.
    if (!gtk_widget_get_visible(GTK_WIDGET(w.window_))) {
      gtk_widget_grab_focus(GTK_WIDGET(w.web_view_));
      return;
    }
    gtk_window_present(w.window_);
  });
}

Result<> GtkWindowHandle::minimize() {
  return on_ui([](GtkWindowHandle& w) { gtk_window_iconify(w.window_); });
}

Result<> GtkWindowHandle::unminimize() {
  return on_ui([](GtkWindowHandle& w) { gtk_window_deiconify(w.window_); });
}

Result<> GtkWindowHandle::maximize() {
  return on_ui([](GtkWindowHandle& w) { gtk_window_maximize(w.window_); });
}

Result<> GtkWindowHandle::unmaximize() {
  return on_ui([](GtkWindowHandle& w) { gtk_window_unmaximize(w.window_); });
}

Result<> GtkWindowHandle::toggle_maximize() {
  return on_ui([](GtkWindowHandle& w) {
    if (gtk_window_is_maximized(w.window_)) {
      gtk_window_unmaximize(w.window_);
    } else {
      gtk_window_maximize(w.window_);
    }
  });
}

Result<> GtkWindowHandle::set_skip_taskbar(bool skip) {
  return on_ui([skip](GtkWindowHandle& w) {
    gtk_window_set_skip_taskbar_hint(w.window_, skip);
    gtk_window_set_skip_pager_hint(w.window_, skip);
  });
}

Result<> GtkWindowHandle::start_dragging() {
  return on_ui([](GtkWindowHandle& w) {
    // Only while the pointer button that started it is still held; a drag
    // without a held button would move the window until the next click.
    if (!w.button_down_) return;
    gtk_window_begin_move_drag(w.window_, static_cast<gint>(w.last_button_), w.last_root_x_, w.last_root_y_,
                               w.last_time_);
    w.button_down_ = false;
  });
}

Result<> GtkWindowHandle::close() {
  return on_ui([](GtkWindowHandle& w) { gtk_widget_destroy(GTK_WIDGET(w.window_)); });
}

Result<> GtkWindowHandle::set_progress_bar(ProgressState state, std::optional<std::uint64_t> progress) {
  if (destroyed_) return fail("window not found");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = std::make_pair(state, progress);
  }
  // X11 has no taskbar progress of its own; docks that speak the launcher
  // entry protocol show it.
  const std::string identifier = backend_.app() != nullptr ? backend_.app()->context().identifier : "";
  return on_ui([state, progress, identifier](GtkWindowHandle&) {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const bool visible = state != ProgressState::None;
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    // Without a value the dock keeps the one it has; only the state changes.
    if (progress) {
      const double value = static_cast<double>(std::min<std::uint64_t>(*progress, 100)) / 100.0;
      g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(value));
    }
    g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(state == ProgressState::Error));
    const std::string app_uri = "application://" + identifier + ".desktop";
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/1",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
  });
}

std::optional<std::pair<ProgressState, std::optional<std::uint64_t>>> GtkWindowHandle::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

Result<bool> GtkWindowHandle::is_maximized() const {
  if (destroyed_) return fail("window not found");
  return maximized_.load();
}

Result<bool> GtkWindowHandle::is_minimized() const {
  if (destroyed_) return fail("window not found");
  return minimized_.load();
}

Result<bool> GtkWindowHandle::is_visible() const {
  if (destroyed_) return fail("window not found");
  return visible_.load();
}

Result<> GtkWindowHandle::navigate(const std::string& url) {
  return on_ui([url](GtkWindowHandle& w) { webkit_web_view_load_uri(w.web_view_, url.c_str()); });
}

Result<> GtkWindowHandle::eval(const std::string& script) { return eval_then(script, nullptr); }

Result<> GtkWindowHandle::eval_then(const std::string& script, EvalDone done) {
  return eval_gated(script, nullptr, std::move(done));
}

Result<> GtkWindowHandle::eval_gated(const std::string& script, EvalGate gate, EvalDone done) {
  if (destroyed_) return fail("window not found");
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    evals_.push_back(PendingEval{script, std::move(done), std::move(gate)});
    if (!eval_scheduled_) {
      eval_scheduled_ = true;
      schedule = true;
    }
  }
  // One queue per window keeps the order of all callers, wherever they run.
  if (backend_.is_ui_thread()) {
    drain_evals();
  } else if (schedule) {
    backend_.post([self = shared_from_this()] { self->drain_evals(); });
  }
  return {};
}

namespace {

void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  const bool ran = error == nullptr;
  if (error != nullptr) g_error_free(error);
  (*done)(ran);
}

}  // namespace

void GtkWindowHandle::drain_evals() {
  std::deque<PendingEval> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(evals_);
    eval_scheduled_ = false;
  }
  for (auto& pending : batch) {
    // The document that gets the script is the one committed now: the
    // engine runs it in the current main frame.
    if (destroyed_ || web_view_ == nullptr || (pending.gate && !pending.gate(committed_url()))) {
      if (pending.done) pending.done(false);
      continue;
    }
    const std::string& script = pending.script;
    if (!pending.done) {
      webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    auto* done = new EvalDone(std::move(pending.done));
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, eval_finished, done);
  }
}

std::string GtkWindowHandle::committed_url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return committed_url_;
}

Result<std::string> GtkWindowHandle::url() const {
  if (destroyed_) return fail("window not found");
  std::lock_guard<std::mutex> lock(mutex_);
  return committed_url_.empty() ? config_.url : committed_url_;
}

}  // namespace keltrove::framework::gtk
