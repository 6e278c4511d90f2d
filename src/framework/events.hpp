#pragma once
// Page events: listeners that pages register through the event commands, and
// the scripts that hand an emitted event to them.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.hpp"

namespace keltrove::framework {

// Event names are embedded in scripts and compared byte for byte, so they
// are kept to a plain alphabet.
bool is_valid_event_name(std::string_view name);

class EventHub {
 public:
  // A listener of the window's current document; `handler` names the page's
  // callback. Returns the listener's id.
  std::uint64_t listen(std::string window_label, std::string event, std::uint32_t handler);
  // Removes a listener of that window; an unknown id is no error.
  void unlisten(std::string_view window_label, std::uint64_t id);
  void forget_window(std::string_view window_label);

  struct Delivery {
    std::string window_label;
    std::string script;
  };
  // One script per listener of `event`, in registration order: all windows,
  // or only the window labelled `target`.
  std::vector<Delivery> deliveries(std::string_view event, std::optional<std::string_view> target,
                                   const Json& payload) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string window_label;
    std::string event;
    std::uint32_t handler;
  };
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace keltrove::framework
