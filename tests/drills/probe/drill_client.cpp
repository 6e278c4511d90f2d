// The client's real start-up on the headless backend, called like a page.
// Each line on standard input is one call from the service's page in the main
// window, {"id": N, "cmd": NAME, "args": {...}}; it goes through the
// framework's page-call queue to the bridge's entry, as the web view's
// message handler sends it. Each reply is one line on standard output,
// {"id": N, "ok": BOOL, "value": VALUE}.
//
// KT_DRILL_SECOND_PAGE names a FIFO read the same way, as a second page of
// the service's origin: its calls take turns with the first page's. The call
// "#memory" is answered by the probe itself, on the UI thread, with the
// process's resident and heap bytes.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/identity.hpp"
#include "framework/headless/headless_backend.hpp"
#include "lib/startup.hpp"
#include "platform/credentials.hpp"

namespace {

using namespace keltrove::framework;
using keltrove::framework::Json;

std::mutex g_output;

void write_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_output);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class DrillBackend : public headless::HeadlessBackend {
 public:
  DrillBackend() : HeadlessBackend(true) {}

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override {
    auto window = HeadlessBackend::create_window(config);
    if (!window || config.label != "main" || started_) return window;
    started_ = true;
    const std::string origin(keltrove::identity::kPublicOrigin);
    std::thread([this, origin] { read_calls(STDIN_FILENO, origin + "/dashboard"); }).detach();
    if (const char* second = std::getenv("KT_DRILL_SECOND_PAGE"); second != nullptr && *second != '\0') {
      std::thread([this, origin, path = std::string(second)] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) read_calls(fd, origin + "/second-page");
      }).detach();
    }
    write_line("window main created");
    return window;
  }

 private:
  // Reads whole lines straight from the descriptor: a flood of large lines
  // must cost the client its own work, not a character-wise stream.
  void read_calls(int fd, const std::string& page_url) {
    std::string pending;
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t cut; (cut = pending.find('\n', start)) != std::string::npos; start = cut + 1) {
        // Read and run as the web view's handler has them read and run: the
        // page's lines in order, its turn shared with the other page.
        std::string text = pending.substr(start, cut - start);
        const std::size_t bytes = text.size();
        app()->page_calls().submit(
            page_url, [this, page_url, text = std::move(text)] { return read_call(page_url, text); }, bytes);
      }
      // A fresh string for the rest, so a large line's buffer does not stay
      // (a move assignment of a short string would keep it).
      if (start > 0) {
        std::string rest = pending.substr(start);
        pending.swap(rest);
      }
    }
    ::close(fd);
  }

  PageCallQueue::Run read_call(const std::string& page_url, const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message["cmd"].is_string()) {
      write_line(Json{{"unparsable", text.substr(0, 200)}}.dump());
      return {};
    }
    Json id = message["id"];
    std::string command = message["cmd"].get<std::string>();
    if (command == "#memory") {
      return [id] {
        const struct mallinfo2 heap = ::mallinfo2();
        write_line(Json{{"id", id},
                        {"ok", true},
                        {"value", {{"rss", resident_bytes()}, {"heap", heap.uordblks + heap.hblkhd}}}}
                       .dump());
      };
    }
    Body body = message.contains("args") ? std::move(message["args"]) : Json::object();
    return [this, page_url, id, command = std::move(command), body = std::move(body)]() mutable {
      app()->handle_page_invoke("main", page_url, std::move(command), std::move(body), Responder([id](bool ok, std::string json) {
        Json value = Json::parse(json, nullptr, false);
        write_line(Json{{"id", id}, {"ok", ok}, {"value", value.is_discarded() ? Json(json) : value}}.dump());
      }));
    };
  }

  bool started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The drills have no Secret Service; the client's store is the same
  // interface with its records in memory.
  keltrove::platform::set_credential_store(std::make_shared<keltrove::platform::MemoryCredentialStore>());
  keltrove::lib::StartupHooks hooks;
  hooks.make_backend = [] { return std::make_unique<DrillBackend>(); };
  const int status = keltrove::lib::run(argc, argv, hooks);
  std::fflush(nullptr);
  std::_Exit(status);
}
