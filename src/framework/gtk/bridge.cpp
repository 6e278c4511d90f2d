// The invoke bridge: the page-side invoke function and the native end of its
// script message channel.
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/invoke_envelope.hpp"

namespace keltrove::framework::gtk {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The invoke bridge runs in two script worlds of the top frame. The page's
// world gets `invoke`, which only turns a call into JSON text; the channel,
// and this run's key with it, exist only in the bridge's own world, where no
// page script can run, define a prototype accessor or replace a builtin. A
// subframe's page has no channel at all, and a frame of another origin cannot
// reach the top document's events, so no message can pass as the top frame's.
// Requests and replies cross between the worlds as string details of DOM
// events on the document; strings are the one kind of value both worlds read
// alike.
//
// Both scripts run at document start, before any page script, in an order
// the engine does not fix between worlds: a request that finds no relay yet
// waits until the relay announces itself.

// The page-side invoke function. The builtins it uses are kept before the
// page can replace them; what the page does to its own arguments (accessors,
// toJSON, a Proxy) only shapes the JSON text it sends.
constexpr const char* kPageShim = R"JS((function () {
  "use strict";
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toBase64 = window.btoa.bind(window);
  var fromCharCode = String.fromCharCode;
  var applyFn = Reflect.apply;
  var indexOf = uncurry(String.prototype.indexOf);
  var slice = uncurry(String.prototype.slice);
  var charAt = uncurry(String.prototype.charAt);
  var subarray = uncurry(Uint8Array.prototype.subarray);
  var join = uncurry(Array.prototype.join);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var listen = uncurry(EventTarget.prototype.addEventListener);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
  var CustomEventCtor = CustomEvent;
  var PromiseCtor = Promise;
  var StringCtor = String;
  var ErrorCtor = Error;
  var ArrayBufferCtor = ArrayBuffer;
  var Uint8ArrayCtor = Uint8Array;
  var isView = ArrayBuffer.isView;
  var doc = document;
  var create = Object.create;
  var pending = create(null);
  var waiting = [];
  var next = 0;

  function encodeBytes(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      parts[parts.length] = applyFn(fromCharCode, null, subarray(bytes, i, i + 0x8000));
    }
    return toBase64(join(parts, ""));
  }

  // True when the relay took the request. The event's options are read
  // like any object's, so they inherit nothing the page could have defined.
  function send(detail) {
    var init = create(null);
    init.detail = detail;
    init.cancelable = true;
    return !dispatch(doc, new CustomEventCtor("@REQUEST@", init));
  }

  function invoke(cmd, args, options) {
    if (args === undefined) {
      args = {};
    }
    return new PromiseCtor(function (resolve, reject) {
      var text = '{"cmd":' + stringify(StringCtor(cmd));
      try {
        if (args instanceof ArrayBufferCtor) {
          text += ',"bytes":"' + encodeBytes(new Uint8ArrayCtor(args)) + '"}';
        } else if (isView(args)) {
          text += ',"bytes":"' + encodeBytes(new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength)) + '"}';
        } else {
          var argsText = stringify(args);
          text += (typeof argsText === "string" ? ',"args":' + argsText : "") + "}";
        }
      } catch (error) {
        reject(error);
        return;
      }
      var id = StringCtor(++next);
      var call = create(null);
      call.resolve = resolve;
      call.reject = reject;
      pending[id] = call;
      var detail = id + ":" + text;
      if (!send(detail)) {
        waiting[waiting.length] = detail;
      }
    });
  }

  listen(doc, "@READY@", function () {
    var queued = waiting;
    waiting = [];
    for (var i = 0; i < queued.length; i += 1) {
      if (!send(queued[i])) {
        waiting[waiting.length] = queued[i];
      }
    }
  }, true);

  // "1" or "0" and the JSON of the value or of the rejection value.
  listen(doc, "@REPLY@", function (event) {
    var detail = detailOf(event);
    if (typeof detail !== "string") {
      return;
    }
    var cut = indexOf(detail, ":");
    var id = slice(detail, 0, cut);
    var call = pending[id];
    if (cut < 0 || call === undefined) {
      return;
    }
    delete pending[id];
    var value;
    try {
      value = parse(slice(detail, cut + 2));
    } catch (error) {
      call.reject(new ErrorCtor("the reply could not be read"));
      return;
    }
    if (charAt(detail, cut + 1) === "1") {
      call.resolve(value);
    } else {
      call.reject(value);
    }
  }, true);

  var internals = window.__TRELLIS_INTERNALS__;
  if (!internals || typeof internals !== "object") {
    internals = {};
    window.__TRELLIS_INTERNALS__ = internals;
  }
  internals.invoke = invoke;
})();
)JS";

// The relay, in the bridge's own world: it holds the channel and the key,
// checks the page's request and posts it. The native side answers through
// the message's error text ("1" or "0" and a JSON text), which the engine
// passes on as a plain string, so the UI process makes no script value of
// each reply; the relay tells those from the engine's own errors. A value
// (the engine's automatic undefined when a responder was dropped) leaves the
// call pending.
constexpr const char* kRelay = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers["@CHANNEL@"];
  if (!channel) {
    return;
  }
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var doc = document;
  var CustomEventCtor = CustomEvent;
  var KEY = "@KEY@";

  function answer(id, reply) {
    doc.dispatchEvent(new CustomEventCtor("@REPLY@", { detail: id + ":" + reply }));
  }

  doc.addEventListener("@REQUEST@", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") {
      return;
    }
    event.preventDefault();
    var cut = detail.indexOf(":");
    var id = detail.slice(0, cut);
    var request;
    try {
      request = parse(detail.slice(cut + 1));
    } catch (error) {
      request = null;
    }
    if (cut < 1 || request === null || typeof request !== "object" || typeof request.cmd !== "string") {
      answer(id, "0" + stringify("invalid invoke request"));
      return;
    }
    var message = { key: KEY, cmd: request.cmd };
    if (typeof request.bytes === "string") {
      message.bytes = request.bytes;
    } else if (Object.prototype.hasOwnProperty.call(request, "args")) {
      message.args = request.args;
    }
    post(stringify(message)).then(function (reply) {
      if (typeof reply === "string" && reply.length >= 2) {
        answer(id, reply);
      }
    }, function (error) {
      var text = error && error.message;
      var mark = typeof text === "string" ? text.charAt(0) : "";
      answer(id, (mark === "1" || mark === "0") && text.length >= 2 ? text : "0" + stringify(String(text)));
    });
  }, true);

  doc.dispatchEvent(new CustomEventCtor("@READY@"));
})();
)JS";

std::string fill_in(std::string script, const std::string& invoke_key) {
  replace_all(script, "@CHANNEL@", kInvokeChannel);
  replace_all(script, "@KEY@", invoke_key);
  replace_all(script, "@REQUEST@", std::string(kInvokeChannel) + "_request");
  replace_all(script, "@REPLY@", std::string(kInvokeChannel) + "_reply");
  replace_all(script, "@READY@", std::string(kInvokeChannel) + "_ready");
  return script;
}

// One pending page call: the engine's reply handle, answered once on the UI
// thread.
class PendingReply {
 public:
  PendingReply(GtkBackend& backend, WebKitScriptMessageReply* reply)
      : backend_(backend), reply_(webkit_script_message_reply_ref(reply)) {}

  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    auto release = [reply] { webkit_script_message_reply_unref(reply); };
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
  // As the error text, which the relay reads as the reply (see there).
  void send_now(const std::string& text) { webkit_script_message_reply_return_error_message(reply_, text.c_str()); }

  GtkBackend& backend_;
  WebKitScriptMessageReply* reply_;
};

}  // namespace

std::string invoke_page_script() { return fill_in(kPageShim, ""); }

std::string invoke_relay_script(const std::string& invoke_key) { return fill_in(kRelay, invoke_key); }

bool GtkBackend::handle_invoke_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (app_ == nullptr || exiting_) return false;
  if (!jsc_value_is_string(value)) {
    base::log::warning("invoke message dropped: not from the invoke function");
    return false;
  }
  std::shared_ptr<char> text(jsc_value_to_string(value), g_free);
  if (!text) return false;
  // Kept from the message's arrival: the page's address is the one the
  // engine committed, never one the message names, and a later navigation
  // does not change whose call this is.
  auto pending = std::make_shared<PendingReply>(*this, reply);
  const std::string page = window.label() + "#" + std::to_string(window.document_serial());
  const std::size_t bytes = std::strlen(text.get());
  auto read = [this, text, pending, label = window.label(), url = window.committed_url()]() -> PageCallQueue::Run {
    // Only our own invoke function knows this run's key; a message without it
    // (a subframe, a page script posting to the channel itself) gets no answer.
    auto envelope = read_invoke_envelope(text.get(), invoke_key_);
    if (!envelope) {
      base::log::warning("invoke message dropped: invalid invoke key");
      return {};
    }
    std::string command = std::move(envelope->command);
    Body body = std::move(envelope->body);
    return [this, pending, label, url, command = std::move(command), body = std::move(body)]() mutable {
      if (app_ == nullptr || exiting_) return;
      Responder responder([pending](bool ok, std::string json) { PendingReply::send(pending, ok, std::move(json)); });
      app_->handle_page_invoke(label, url, std::move(command), std::move(body), std::move(responder));
    };
  };
  app_->page_calls().submit(page, std::move(read), bytes);
  return true;
}

}  // namespace keltrove::framework::gtk
