/*
 * Registers the framework's built-in page commands on an App: the app, event, path, window and
 * webview groups, plus groups that only answer "not supported". Each command is a lambda taking
 * the App, the calling Window and the JSON arguments, and returning Result<Json>. Arguments go
 * through args::Reader so error texts match across commands. Window getters resolve their target
 * with target_window, then convert one WindowFacts or ScreenFacts snapshot to JSON with the point,
 * extent and monitor helpers. Event commands keep listeners in the App's event registry and
 * deliver to them as gated scripts.
 */
#include "framework/core_commands.hpp"

#include <array>

#include "framework/app.hpp"
#include "framework/command_args.hpp"

namespace keltrove::framework {
namespace {

// A command whose action has no value answers JSON null on success and passes the error through
// otherwise.
Result<Json> unit(Result<> done) {
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

// For example, group window and command activity_name give "Command activity_name of plugin window
// is not supported".
std::string unsupported(std::string_view group, std::string_view command) {
  return "Command " + std::string(command) + " of plugin " + std::string(group) + " is not supported";
}

Json point_json(const Point& p) { return {{"x", p.x}, {"y", p.y}}; }
Json extent_json(const Extent& e) { return {{"width", e.width}, {"height", e.height}}; }

Json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  // A monitor without a name reports null. The work area nests as its own position-and-size
  // object.
  return {{"name", m->name ? Json(*m->name) : Json(nullptr)},
          {"position", point_json(m->position)},
          {"size", extent_json(m->size)},
          {"workArea", {{"position", point_json(m->work_position)}, {"size", extent_json(m->work_size)}}},
          {"scaleFactor", m->scale_factor}};
}

// Bounds are half-open: x equal to position.x + width lies outside. So a point on the shared edge
// of two side-by-side monitors matches only the right one. Sizes are widened to int64 before
// adding.
bool contains(const Monitor& m, std::int64_t x, std::int64_t y) {
  return x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
         y < m.position.y + static_cast<std::int64_t>(m.size.height);
}

// The window a window or web-view getter reads: the one named by the
// optional `label` argument, else the calling one.
Result<std::shared_ptr<Window>> target_window(App& app, Window& caller, std::string_view command, const Json& a) {
  auto label = args::Reader(command, a).optional_text("label");
  if (!label) return std::unexpected(label.error());
  // An absent label, or one equal to the caller's, is looked up by the caller's label. If the App
  // no longer holds that window, the result is "window not found" as well.
  if (!*label || **label == caller.label()) {
    auto self = app.window(caller.label());
    if (self) return self;
  } else if (auto other = app.window(**label)) {
    return other;
  }
  return fail("window not found");
}

using FactsGetter = Json (*)(const WindowFacts&);

void register_facts_getter(App& app, std::string group, std::string name, FactsGetter getter) {
  // The command name doubles as the Reader's command in error texts. Facts are read once per call,
  // so every value returned comes from one snapshot.
  app.register_plugin_command(group, name, [name, getter](App& a, Window& w, const Json& args) -> Result<Json> {
    auto target = target_window(a, w, name, args);
    if (!target) return std::unexpected(target.error());
    auto facts = (*target)->facts();
    if (!facts) return std::unexpected(facts.error());
    return getter(*facts);
  });
}

void register_app_group(App& app) {
  app.register_plugin_command("app", "name", [](App& a, Window&, const Json&) -> Result<Json> {
    return Json(a.context().product_name);
  });
  app.register_plugin_command("app", "version", [](App& a, Window&, const Json&) -> Result<Json> {
    return Json(a.context().version);
  });
  app.register_plugin_command("app", "toolkit_version", [](App&, Window&, const Json&) -> Result<Json> {
    return Json(std::string(kToolkitVersion));
  });
  app.register_plugin_command("app", "identifier", [](App& a, Window&, const Json&) -> Result<Json> {
    return Json(a.context().identifier);
  });
  app.register_plugin_command("app", "bundle_type", [](App& a, Window&, const Json&) -> Result<Json> {
    const auto& type = a.context().bundle_type;
    return type ? Json(*type) : Json(nullptr);
  });
  app.register_plugin_command("app", "supports_multiple_windows", [](App&, Window&, const Json&) -> Result<Json> {
    return Json(true);
  });
  // Application-level events (a mobile back button, say) do not exist on
  // the desktop: a listener is accepted and simply never called.
  for (const char* name : {"register_listener", "remove_listener"}) {
    app.register_plugin_command("app", name, [name](App&, Window&, const Json& a) -> Result<Json> {
      args::Reader reader(name, a);
      if (auto event = reader.text("event"); !event) return std::unexpected(event.error());
      // The arguments are still checked: a missing or non-string event, or a handler outside
      // 0..UINT32_MAX, fails as usual.
      if (auto handler = reader.count("handler", UINT32_MAX); !handler) return std::unexpected(handler.error());
      return Json(nullptr);
    });
  }
}

// Unlike app register_listener, event commands also check the name's characters.
Result<std::string> event_name(const args::Reader& reader) {
  auto event = reader.text("event");
  if (!event) return event;
  if (!is_valid_event_name(*event)) {
    return fail(reader.invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return event;
}

Result<Json> deliver(App& app, std::string_view event, std::optional<std::string_view> target, const Json& payload) {
  // deliveries yields one script per matching listener, narrowed to the target label when one is
  // given. Script outcomes are ignored and the command answers null.
  for (auto& delivery : app.events().deliveries(event, target, payload)) {
    // A listener whose window has gone is dropped with it; a failed script
    // request for one listener does not keep the others from the event.
    // The payload is page data: it goes only to a document the access table
    // still grants when the script runs.
    if (auto window = app.window(delivery.window_label)) {
      (void)window->eval_gated(
          delivery.script,
          [&app, label = delivery.window_label](const std::string& url) { return app.page_granted(label, url); },
          nullptr);
    }
  }
  return Json(nullptr);
}

void register_event_group(App& app) {
  app.register_plugin_command("event", "listen", [](App& a, Window& w, const Json& args) -> Result<Json> {
    args::Reader reader("listen", args);
    auto event = event_name(reader);
    if (!event) return std::unexpected(event.error());
    auto handler = reader.count("handler", UINT32_MAX);
    if (!handler) return std::unexpected(handler.error());
    // The listener is tied to the calling window's label, and the page receives whatever listen
    // returns.
    return Json(a.events().listen(w.label(), std::move(*event), static_cast<std::uint32_t>(*handler)));
  });
  app.register_plugin_command("event", "unlisten", [](App& a, Window& w, const Json& args) -> Result<Json> {
    args::Reader reader("unlisten", args);
    auto event = event_name(reader);
    if (!event) return std::unexpected(event.error());
    auto id = reader.count("eventId", UINT64_MAX);
    if (!id) return std::unexpected(id.error());
    // Only the calling window's listeners can be removed. The event name is validated, but
    // unlisten is passed only the label and the id.
    a.events().unlisten(w.label(), *id);
    return Json(nullptr);
  });
  app.register_plugin_command("event", "emit", [](App& a, Window&, const Json& args) -> Result<Json> {
    args::Reader reader("emit", args);
    auto event = event_name(reader);
    if (!event) return std::unexpected(event.error());
    const Json* payload = reader.optional("payload");
    // Absent and null payloads both arrive as JSON null; with no target, every matching listener
    // is reached.
    return deliver(a, *event, std::nullopt, payload != nullptr ? *payload : Json(nullptr));
  });
  app.register_plugin_command("event", "emit_to", [](App& a, Window&, const Json& args) -> Result<Json> {
    args::Reader reader("emit_to", args);
    // The target is a window label, or an object that carries one.
    const Json* target = reader.optional("target");
    // target "main" and target {"label": "main"} resolve alike. An object without label is itself
    // taken as the label and fails as not a string.
    const Json* label = target != nullptr && target->is_object() && target->contains("label") ? &(*target)["label"]
                                                                                            : target;
    // The target is checked before the event name, so a call missing both reports the target.
    if (label == nullptr) return fail(reader.invalid("target", "command emit_to missing required key target"));
    if (!label->is_string()) return fail(reader.invalid_type("target", *label, "a window label"));
    auto event = event_name(reader);
    if (!event) return std::unexpected(event.error());
    const Json* payload = reader.optional("payload");
    return deliver(a, *event, label->get<std::string>(), payload != nullptr ? *payload : Json(nullptr));
  });
}

void register_window_group(App& app) {
  app.register_plugin_command("window", "start_dragging", [](App&, Window& w, const Json&) {
    return unit(w.start_dragging());
  });
  app.register_plugin_command("window", "internal_toggle_maximize", [](App&, Window& w, const Json&) -> Result<Json> {
    // A window that cannot be resized cannot be maximised either.
    if (auto facts = w.facts(); facts && !facts->resizable) return Json(nullptr);
    return unit(w.toggle_maximize());
  });
  using BoolGetter = Result<bool> (Window::*)() const;
  // Member-function pointers let one lambda shape serve all three state queries, each with its own
  // Result.
  const std::array<std::pair<const char*, BoolGetter>, 3> states = {{{"is_maximized", &Window::is_maximized},
                                                                     {"is_minimized", &Window::is_minimized},
                                                                     {"is_visible", &Window::is_visible}}};
  for (const auto& [name, getter] : states) {
    app.register_plugin_command("window", name, [name, getter](App& a, Window& w, const Json& args) -> Result<Json> {
      auto target = target_window(a, w, name, args);
      if (!target) return std::unexpected(target.error());
      auto value = ((**target).*getter)();
      if (!value) return std::unexpected(value.error());
      return Json(*value);
    });
  }
  // Each entry reads one WindowFacts field; the array's declared size must equal the number of
  // entries listed.
  const std::array<std::pair<const char*, FactsGetter>, 16> getters = {{
      {"scale_factor", [](const WindowFacts& f) { return Json(f.scale_factor); }},
      {"inner_position", [](const WindowFacts& f) { return point_json(f.inner_position); }},
      {"outer_position", [](const WindowFacts& f) { return point_json(f.outer_position); }},
      {"inner_size", [](const WindowFacts& f) { return extent_json(f.inner_size); }},
      {"outer_size", [](const WindowFacts& f) { return extent_json(f.outer_size); }},
      {"is_fullscreen", [](const WindowFacts& f) { return Json(f.fullscreen); }},
      {"is_focused", [](const WindowFacts& f) { return Json(f.focused); }},
      {"is_decorated", [](const WindowFacts& f) { return Json(f.decorated); }},
      {"is_resizable", [](const WindowFacts& f) { return Json(f.resizable); }},
      {"is_maximizable", [](const WindowFacts& f) { return Json(f.maximizable); }},
      {"is_minimizable", [](const WindowFacts& f) { return Json(f.minimizable); }},
      {"is_closable", [](const WindowFacts& f) { return Json(f.closable); }},
      {"is_enabled", [](const WindowFacts& f) { return Json(f.enabled); }},
      {"is_always_on_top", [](const WindowFacts& f) { return Json(f.always_on_top); }},
      {"title", [](const WindowFacts& f) { return Json(f.title); }},
      {"current_monitor", [](const WindowFacts& f) { return monitor_json(f.monitor); }},
  }};
  for (const auto& [name, getter] : getters) register_facts_getter(app, "window", name, getter);
  app.register_plugin_command("window", "get_all_windows", [](App& a, Window&, const Json&) -> Result<Json> {
    Json labels = Json::array();
    // Labels come in the order App::windows yields them.
    for (const auto& w : a.windows()) labels.push_back(w->label());
    return labels;
  });
  // This helper captures app by reference but runs only during this registration; the registered
  // lambdas capture just the reader function.
  auto screen_getter = [&app](const char* name, Result<Json> (*read)(const ScreenFacts&, const Json&)) {
    app.register_plugin_command("window", name, [read](App& a, Window&, const Json& args) -> Result<Json> {
      // Screen facts are fetched fresh on each call. A backend that keeps the default screen fails
      // every command in this set with that default text.
      auto screen = a.backend().screen();
      if (!screen) return std::unexpected(screen.error());
      return read(*screen, args);
    });
  };
  screen_getter("theme", [](const ScreenFacts& s, const Json&) -> Result<Json> { return Json(s.dark ? "dark" : "light"); });
  screen_getter("cursor_position", [](const ScreenFacts& s, const Json&) -> Result<Json> { return point_json(s.cursor); });
  screen_getter("available_monitors", [](const ScreenFacts& s, const Json&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& m : s.monitors) out.push_back(monitor_json(m));
    return out;
  });
  screen_getter("primary_monitor", [](const ScreenFacts& s, const Json&) -> Result<Json> {
    // A primary index past the end of the monitor list reads as no primary monitor, and answers
    // null.
    if (!s.primary || *s.primary >= s.monitors.size()) return Json(nullptr);
    return monitor_json(s.monitors[*s.primary]);
  });
  screen_getter("monitor_from_point", [](const ScreenFacts& s, const Json& args) -> Result<Json> {
    args::Reader reader("monitor_from_point", args);
    // Coordinates go through Reader::integer, so whole floats such as 100.0 are accepted.
    auto x = reader.integer("x");
    if (!x) return std::unexpected(x.error());
    auto y = reader.integer("y");
    if (!y) return std::unexpected(y.error());
    // The first monitor in list order that contains the point wins; a point outside all monitors
    // answers null.
    for (const auto& m : s.monitors) {
      if (contains(m, *x, *y)) return monitor_json(m);
    }
    return Json(nullptr);
  });
  // Android activities and iOS scenes have no desktop counterpart.
  for (const char* name : {"activity_name", "scene_identifier"}) {
    app.register_plugin_command("window", name, [name](App&, Window&, const Json&) -> Result<Json> {
      return fail(unsupported("window", name));
    });
  }
}

void register_webview_group(App& app) {
  app.register_plugin_command("webview", "get_all_webviews", [](App& a, Window&, const Json&) -> Result<Json> {
    // Every window holds one web view of the same label.
    Json views = Json::array();
    // Each web view shares its window's label, so each entry carries the same label twice.
    for (const auto& w : a.windows()) views.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
    return views;
  });
  register_facts_getter(app, "webview", "webview_position",
                        [](const WindowFacts& f) { return point_json(f.webview_position); });
  register_facts_getter(app, "webview", "webview_size", [](const WindowFacts& f) { return extent_json(f.webview_size); });
  // The engine's inspector stays off in this client.
  app.register_plugin_command("webview", "internal_toggle_devtools", [](App&, Window&, const Json&) -> Result<Json> {
    return fail(unsupported("webview", "internal_toggle_devtools"));
  });
}

// Groups whose commands pages may call but this framework does not offer:
// each answers with a clear text instead of "not found".
void register_unsupported_groups(App& app) {
  // Every command listed gets its own fixed reply text, built once at registration and captured by
  // value.
  const std::array<std::pair<const char*, std::vector<const char*>>, 4> groups = {{
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"resources", {"close"}},
  }};
  for (const auto& [group, commands] : groups) {
    for (const char* command : commands) {
      app.register_plugin_command(group, command, [text = unsupported(group, command)](App&, Window&, const Json&)
                                                      -> Result<Json> { return fail(text); });
    }
  }
}

}  // namespace

// The only function here visible outside this file: it registers every group on the given App,
// path commands included.
void register_core_commands(App& app) {
  register_app_group(app);
  register_event_group(app);
  register_path_commands(app);
  register_window_group(app);
  register_webview_group(app);
  register_unsupported_groups(app);
}

}  // namespace keltrove::framework
