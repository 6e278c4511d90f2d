/*
 * Keeps page event listeners in one list guarded by a mutex and turns an emitted event into
 * scripts. listen appends a listener with the next id from a counter that starts at 1. unlisten
 * removes by id and window label together, and forget_window removes by label alone. deliveries
 * walks the list in insertion order and, for each match, builds a script that calls the page's
 * runCallback with the handler number and an object of event, id and payload.
 */
#include "framework/events.hpp"

#include <algorithm>

namespace keltrove::framework {

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string window_label, std::string event, std::uint32_t handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.push_back(Listener{id, std::move(window_label), std::move(event), handler});
  return id;
}

void EventHub::unlisten(std::string_view window_label, std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.window_label == window_label; });
}

void EventHub::forget_window(std::string_view window_label) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.window_label == window_label; });
}

std::vector<EventHub::Delivery> EventHub::deliveries(std::string_view event, std::optional<std::string_view> target,
                                                     const Json& payload) const {
  std::vector<Delivery> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& l : listeners_) {
    if (l.event != event || (target && l.window_label != *target)) continue;
    // The payload arrives as parsed JSON, so its text is valid JSON and a
    // valid script expression; invalid UTF-8 cannot reach the script.
    const Json data = {{"event", l.event}, {"id", l.id}, {"payload", payload}};
    // The script first checks that the internals object and its runCallback function exist, so a
    // document without them raises no error.
    out.push_back(Delivery{
        l.window_label,
        "(function(){var i=window.__TRELLIS_INTERNALS__;if(i&&typeof i.runCallback===\"function\"){i.runCallback(" +
            std::to_string(l.handler) + "," + data.dump(-1, ' ', false, Json::error_handler_t::replace) +
            ");}})();"});
  }
  return out;
}

}  // namespace keltrove::framework
