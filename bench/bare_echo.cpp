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
// Two more modes split the world hop. With --worlds-local, the bridge's own
// relay answers in its world at once with the same reply instead of posting
// it: what the two worlds' script costs without any message to this process.
// With --isolated, the bridge's world itself times its posts to the echo, so
// the page world and its events are left out: what posting from that world
// costs against posting from the page's.
//
//   bare_echo [--worlds | --worlds-local | --isolated] URL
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

// The page's clock and figures, as the round-trip page keeps them, run in the
// bridge's world with the channel of that world; it reports itself.
constexpr const char* kIsolatedLoop = R"JS((function () {
  var channel = window.webkit.messageHandlers["@CHANNEL@"];
  async function run() {
    var count = Number(new URLSearchParams(location.search).get("count") || 10000);
    for (var w = 0; w < 200; w += 1) await channel.postMessage("x");
    var samples = new Float64Array(count);
    function mark(at) {
      fetch("/report", { method: "POST", headers: { "content-type": "application/json" },
                         body: JSON.stringify({ kind: "bench-mark", at: at }) });
    }
    mark("start");
    var started = performance.now();
    for (var i = 0; i < count; i += 1) {
      var t0 = performance.now();
      await channel.postMessage("x");
      samples[i] = performance.now() - t0;
    }
    var total = performance.now() - started;
    mark("end");
    samples.sort();
    function at(q) { return samples[Math.min(count - 1, Math.floor(q * count))] * 1000; }
    var tick = Infinity;
    for (var k = 0, last = performance.now(); k < 100000; k += 1) {
      var t = performance.now();
      if (t > last) { tick = Math.min(tick, t - last); last = t; }
    }
    var figures = { kind: "bench", href: location.href, isolated: self.crossOriginIsolated === true,
                    tick_us: tick * 1000, count: count, median_us: at(0.5), p99_us: at(0.99),
                    max_us: samples[count - 1] * 1000, total_ms: total, calls_per_s: count / (total / 1000) };
    fetch("/report", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(figures) });
  }
  window.addEventListener("load", run);
})();)JS";

// The page's own loop waits for a bridge that never answers.
constexpr const char* kSilentBridge =
    "window.__ktDesktopNativeBridge = { getRuntimeInfo: function () { return new Promise(function () {}); } };";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// Answered the way the client answers: as the message's error text.
gboolean on_worlds_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_error_message(reply, kWorldsReply);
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

// The relay with its post replaced by the reply itself, or nothing when the
// relay no longer posts that way.
std::string local_relay() {
  namespace fw = keltrove::framework::gtk;
  std::string relay = fw::invoke_relay_script("bench");
  const std::string post = "post(stringify(message))";
  const auto at = relay.find(post);
  if (at == std::string::npos) return {};
  std::string reply = "Promise.resolve(\"";
  for (const char* c = kWorldsReply; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') reply += '\\';
    reply += *c;
  }
  reply += "\")";
  relay.replace(at, post.size(), reply);
  return relay;
}

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  const bool worlds = mode == "--worlds";
  const bool worlds_local = mode == "--worlds-local";
  const bool isolated = mode == "--isolated";
  if (argc != 2 && !worlds && !worlds_local && !isolated) {
    std::fprintf(stderr, "usage: %s [--worlds | --worlds-local | --isolated] URL\n", argv[0]);
    return 2;
  }
  const char* url = argv[argc - 1];
  gtk_init(&argc, &argv);

  namespace fw = keltrove::framework::gtk;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (worlds_local) {
    const std::string relay = local_relay();
    if (relay.empty()) {
      std::fprintf(stderr, "the bridge's relay no longer posts as this program expects\n");
      return 2;
    }
    add_script(content, fw::invoke_page_script(), nullptr);
    add_script(content, relay, fw::kInvokeWorld);
    add_script(content, kWorldsBridge, nullptr);
    // The relay only starts where its channel exists; nothing is posted to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, fw::kInvokeChannel,
                                                                            fw::kInvokeWorld);
  } else if (isolated) {
    std::string loop = kIsolatedLoop;
    loop.replace(loop.find("@CHANNEL@"), 9, fw::kInvokeChannel);
    add_script(content, kSilentBridge, nullptr);
    add_script(content, loop, fw::kInvokeWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, fw::kInvokeChannel,
                                                                            fw::kInvokeWorld);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + fw::kInvokeChannel).c_str(),
                     G_CALLBACK(on_message), nullptr);
  } else if (worlds) {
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
