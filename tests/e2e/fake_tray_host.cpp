// Plays the desktop's tray host for the end-to-end tests: owns the
// StatusNotifierItem watcher's name on the session bus it is given and
// accepts every item. Prints "ready" once it owns the name and one
// "registered <sender> <path>" line per item.
//
//   --no-host       a watcher without a host: IsStatusNotifierHostRegistered
//                   is false (as in a desktop whose panel shows no tray)
//   --no-property   a watcher that does not answer that property at all
//
// On standard input, "host off" and "host on" take the host away and bring
// it back (the property changes and the watcher's signal goes out); each is
// answered with the same line once done.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "<signal name='StatusNotifierHostUnregistered'/>"
    "</interface></node>";

bool host = true;
bool answers_host_property = true;
GDBusConnection* connection = nullptr;

void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  std::string line;
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    line = std::string("registered ") + sender + " " + service;
  }
  // Answered first: once the line is out, the item has its reply on the way.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (!line.empty()) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                       GError** error, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
    if (!answers_host_property) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      return nullptr;
    }
    return g_variant_new_boolean(host ? TRUE : FALSE);
  }
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

void bus_acquired(GDBusConnection* bus, const gchar*, gpointer info) {
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  auto* node = static_cast<GDBusNodeInfo*>(info);
  if (g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr) == 0) {
    std::fprintf(stderr, "cannot export the watcher\n");
    std::exit(1);
  }
  connection = bus;
}

void name_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "the watcher's name is taken or the bus is gone\n");
  std::exit(1);
}

gboolean command(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
  std::string line = text != nullptr ? text : "";
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if ((line == "host off" || line == "host on") && connection != nullptr) {
    host = line == "host on";
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kWatcher,
                                  host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-host") == 0) {
      host = false;
    } else if (std::strcmp(argv[i], "--no-property") == 0) {
      answers_host_property = false;
    } else {
      std::fprintf(stderr, "usage: %s [--no-host] [--no-property]\n", argv[0]);
      return 2;
    }
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, bus_acquired, name_acquired,
                 name_lost, info, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), command, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
