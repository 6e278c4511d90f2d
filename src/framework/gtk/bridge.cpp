// The invoke bridge: the page-side invoke function and the native end of its
// script message channel.
#include <cstdio>

#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {
namespace {

// Runs at document start in the top frame, before any page script, so the
// builtins it keeps cannot have been replaced by the page yet. The reply is
// "1" or "0" followed by the JSON of the value or of the rejection value; any
// other reply (the engine's automatic undefined when a responder was dropped)
// leaves the call pending.
constexpr const char* kShim = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers["@CHANNEL@"];
  if (!channel) {
    return;
  }
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toBase64 = window.btoa.bind(window);
  var fromCharCode = String.fromCharCode;
  var PromiseCtor = Promise;
  var ArrayBufferCtor = ArrayBuffer;
  var Uint8ArrayCtor = Uint8Array;
  var isView = ArrayBuffer.isView;
  var KEY = "@KEY@";

  function encodeBytes(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      parts.push(fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return toBase64(parts.join(""));
  }

  function invoke(cmd, args, options) {
    if (args === undefined) {
      args = {};
    }
    return new PromiseCtor(function (resolve, reject) {
      var message = { key: KEY, cmd: String(cmd) };
      if (args instanceof ArrayBufferCtor) {
        message.bytes = encodeBytes(new Uint8ArrayCtor(args));
      } else if (isView(args)) {
        message.bytes = encodeBytes(new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args;
      }
      var text;
      try {
        text = stringify(message);
      } catch (error) {
        reject(error);
        return;
      }
      post(text).then(function (reply) {
        if (typeof reply !== "string" || reply.length < 2) {
          return;
        }
        var value = parse(reply.slice(1));
        if (reply.charAt(0) === "1") {
          resolve(value);
        } else {
          reject(value);
        }
      }, reject);
    });
  }

  var internals = window.__TRELLIS_INTERNALS__;
  if (!internals || typeof internals !== "object") {
    internals = {};
    window.__TRELLIS_INTERNALS__ = internals;
  }
  internals.invoke = invoke;
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// One pending page call: the engine's reply handle, answered once on the UI
// thread.
class PendingReply {
 public:
  PendingReply(GtkBackend& backend, WebKitScriptMessageReply* reply, JSCContext* context)
      : backend_(backend), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (backend_.is_ui_thread()) {
      release();
    } else {
      backend_.post(release);
    }
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  static void send(const std::shared_ptr<PendingReply>& self, bool ok, std::string json) {
    std::string text = (ok ? "1" : "0") + json;
    if (self->backend_.is_ui_thread()) {
      self->send_now(text);
    } else {
      self->backend_.post([self, text = std::move(text)] { self->send_now(text); });
    }
  }

 private:
  void send_now(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  GtkBackend& backend_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

std::string invoke_shim_script(const std::string& invoke_key) {
  std::string script = kShim;
  replace_all(script, "@CHANNEL@", kInvokeChannel);
  replace_all(script, "@KEY@", invoke_key);
  return script;
}

bool GtkBackend::handle_invoke_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (app_ == nullptr || exiting_) return false;
  if (!jsc_value_is_string(value)) {
    std::fprintf(stderr, "invoke message dropped: not from the invoke function\n");
    return false;
  }
  char* raw = jsc_value_to_string(value);
  Json message = Json::parse(raw != nullptr ? raw : "", nullptr, false);
  g_free(raw);
  // Only our own invoke function knows this run's key; a message without it
  // (a subframe, a page script posting to the channel itself) gets no answer.
  if (!message.is_object() || !message.contains("key") || !message["key"].is_string() ||
      message["key"].get<std::string>() != invoke_key_ || !message.contains("cmd") || !message["cmd"].is_string()) {
    std::fprintf(stderr, "invoke message dropped: invalid invoke key\n");
    return false;
  }
  std::string command = message["cmd"].get<std::string>();
  Body body;
  if (auto it = message.find("bytes"); it != message.end() && it->is_string()) {
    const std::string text = it->get<std::string>();
    gsize length = 0;
    guchar* decoded = g_base64_decode(text.c_str(), &length);
    body = Bytes(decoded, decoded + length);
    g_free(decoded);
  } else if (auto args = message.find("args"); args != message.end()) {
    body = std::move(*args);
  } else {
    body = Json::object();
  }

  auto pending = std::make_shared<PendingReply>(*this, reply, jsc_value_get_context(value));
  Responder responder([pending](bool ok, std::string json) { PendingReply::send(pending, ok, std::move(json)); });
  // The page's address is the one the engine committed, never one the
  // message names.
  app_->handle_page_invoke(window.label(), window.committed_url(), std::move(command), std::move(body),
                           std::move(responder));
  return true;
}

}  // namespace keltrove::framework::gtk
