#pragma once
// The intake of page calls between a backend's message handler and the
// dispatcher. A call has two steps: reading its message (parsing the JSON,
// checking the key, decoding bytes), which may take long for a large call,
// and running it, which must happen on the UI thread. Reading happens on a
// thread of its own, so a page that sends large calls does not hold the UI
// thread while they are parsed; both steps keep each page's calls in the
// order they were submitted, and pages with calls waiting take turns, one
// call each, so one page's long queue never makes another page wait for all
// of it.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace keltrove::framework {

class PageCallQueue {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using OnUiThread = std::function<bool()>;
  // The UI-thread step of a call; empty drops the call.
  using Run = std::function<void()>;
  // Reads a call's message, off the UI thread unless the call is light.
  using Read = std::function<Run()>;

  PageCallQueue(Post post, OnUiThread on_ui_thread);
  ~PageCallQueue();
  PageCallQueue(const PageCallQueue&) = delete;
  PageCallQueue& operator=(const PageCallQueue&) = delete;

  // `page` names one calling document; `message_bytes` is the size of the
  // call's message. A small call submitted on the UI thread while its page
  // has nothing waiting and no call runs is read and run at once, as if there
  // were no queue.
  void submit(const std::string& page, Read read, std::size_t message_bytes);

  // Messages up to this size are small.
  static constexpr std::size_t kSmallMessage = 64 * 1024;

  // Calls submitted and not yet run or dropped.
  std::size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace keltrove::framework
