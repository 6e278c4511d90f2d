// The engine's own floor for a page -> native -> page round trip: a bare
// WebKitGTK program whose script message handler replies at once with the
// message it got. It loads the service's round-trip page and gives it the
// same bridge method that the client's bridge script gives, so the page
// times this program and the client with the same code.
//
// With --worlds, the call takes the client's own way to the handler and
// back: the framework's page-side invoke function, its relay in the bridge's
// script world and the reply through both; the handler still answers at once
// with a fixed reply, so the difference to the plain echo is the cost of the
// two worlds, and the rest of the client's figure is its native side.
//
//   bare_echo [--worlds] URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/gtk/gtk_internal.hpp"

namespace {

constexpr const char* kChannel = "echo";

// The page's view of the bridge: one call is one message and one reply.
constexpr const char* kBridge = R"JS((function () {
  var channel = window.webkit.messageHandlers.echo;
  var message = JSON.stringify({ cmd: "get_runtime_info", args: {} });
  window.__ktDesktopNativeBridge = {
    getRuntimeInfo: function () { return channel.postMessage(message); },
  };
})();)JS";

constexpr const char* kWorldsBridge = R"JS((function () {
  var internals = window.__TRELLIS_INTERNALS__;
  window.__ktDesktopNativeBridge = {
    getRuntimeInfo: function () { return internals.invoke("get_runtime_info", {}); },
  };
})();)JS";

// What the client replies to get_runtime_info: "1" and the value's JSON.
constexpr const char* kWorldsReply =
    R"(1"{\"version\":\"1.1.3\",\"platform\":\"windows\",\"buildUnix\":1794158534,\"arch\":\"x86_64\",)"
    R"(\"packageFormat\":\"nsis\"}")";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

gboolean on_worlds_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kWorldsReply);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script = world != nullptr
                                 ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr)
                                 : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
  const bool worlds = argc == 3 && std::strcmp(argv[1], "--worlds") == 0;
  if (argc != 2 && !worlds) {
    std::fprintf(stderr, "usage: %s [--worlds] URL\n", argv[0]);
    return 2;
  }
  const char* url = argv[argc - 1];
  gtk_init(&argc, &argv);

  namespace fw = keltrove::framework::gtk;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (worlds) {
    add_script(content, fw::invoke_page_script(), nullptr);
    add_script(content, fw::invoke_relay_script("bench"), fw::kInvokeWorld);
    add_script(content, kWorldsBridge, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, fw::kInvokeChannel,
                                                                            fw::kInvokeWorld);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + fw::kInvokeChannel).c_str(),
                     G_CALLBACK(on_worlds_message), nullptr);
  } else {
    add_script(content, kBridge, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_message), nullptr);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Keltrove");
  gtk_window_set_default_size(GTK_WINDOW(window), 1480, 920);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
