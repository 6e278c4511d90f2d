/*
 * Holds the framework's page script as one raw string literal and hands it out as a view. The
 * script first keeps references to the engine's builtins (Map, Uint32Array,
 * crypto.getRandomValues, addEventListener, closest), so a page script that later replaces them
 * cannot change what it does. It stops at once unless the shim has left an invoke function on the
 * internals object. It then adds a callback registry keyed by random non-zero 32-bit numbers, and
 * capture-phase mouse listeners on the document. These listeners turn a move with the left button
 * held, begun on a drag region, into a start_dragging call, and a double click there into a
 * maximize toggle.
 */
#include "framework/page_support.hpp"

namespace keltrove::framework {
namespace {

// Runs before any page script, so the builtins it keeps are the engine's.
// It takes the invoke function as the shim left it and calls nothing else of
// the page.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var internals = window.__TRELLIS_INTERNALS__;
  if (!internals || typeof internals.invoke !== "function") {
    return;
  }
  var invoke = internals.invoke;
  var MapCtor = Map;
  var Uint32ArrayCtor = Uint32Array;
  var getRandomValues = crypto.getRandomValues.bind(crypto);
  var addListener = EventTarget.prototype.addEventListener;
  var closest = Element.prototype.closest;
  var noop = function () {};

  // Callbacks named by number, for the native side to call. The numbers are
  // random, so a callback of an earlier document is never taken for one of
  // this document.
  var callbacks = new MapCtor();
  internals.transformCallback = function (callback) {
    var buffer = new Uint32ArrayCtor(1);
    var id;
    do {
      getRandomValues(buffer);
      id = buffer[0];
    } while (id === 0 || callbacks.has(id));
    callbacks.set(id, callback);
    return id;
  };
  internals.unregisterCallback = function (id) {
    callbacks.delete(id);
  };
  internals.runCallback = function (id, data) {
    var callback = callbacks.get(id);
    if (typeof callback === "function") {
      callback(data);
    }
  };

  // Drag regions. A press starts nothing by itself: the window moves once
  // the pointer moves with the button held, so clicks and double clicks on
  // a region stay clicks. Controls inside a region keep their own clicks.
  var REGION = "[data-trellis-drag-region]";
  var CONTROL = "a[href],button,input,select,textarea,label,summary,[contenteditable],[role=button]";
  function inRegion(target) {
    if (!target || typeof target.nodeType !== "number") {
      return false;
    }
    var element = target.nodeType === 1 ? target : target.parentElement;
    if (!element) {
      return false;
    }
    var region = closest.call(element, REGION);
    if (!region) {
      return false;
    }
    var control = closest.call(element, CONTROL);
    return !control || !region.contains(control) || control === region;
  }
  var pressed = false;
  addListener.call(document, "mousedown", function (event) {
    pressed = event.button === 0 && inRegion(event.target);
  }, true);
  addListener.call(document, "mousemove", function (event) {
    if (!pressed) {
      return;
    }
    pressed = false;
    if ((event.buttons & 1) === 1) {
      invoke("plugin:window|start_dragging").then(noop, noop);
    }
  }, true);
  addListener.call(document, "mouseup", function () {
    pressed = false;
  }, true);
  addListener.call(document, "dblclick", function (event) {
    if (event.button === 0 && inRegion(event.target)) {
      invoke("plugin:window|internal_toggle_maximize").then(noop, noop);
    }
  }, true);
})();
)JS";

}  // namespace

// The view points into a constexpr literal with static storage, so it stays valid for the whole
// run and the script text is never copied.
std::string_view page_support_script() { return kScript; }

}  // namespace keltrove::framework
