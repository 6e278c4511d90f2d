// A second process for the cloud-files tests: reads placeholder state and
// changes the registry the way another program of the user would.
//   probe state <path>        prints "identity=<hex> insync=<0|1> pin=<n> ranges=<a-b,...>"
//   probe register <id> <path>
//   probe ids                 prints the registered ids, one a line
//   probe mount <id> <path>   registers and mounts the root, prints "mounted"
//                             and serves it until killed (a client that crashes)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace cf = keltrove::platform::cloud_files;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "state" && argc == 3) {
    auto info = cf::get_placeholder_info(argv[2]);
    auto ranges = cf::ranges_on_disk(argv[2]);
    if (!info || !ranges) {
      std::printf("error=%s\n", (!info ? info.error() : ranges.error()).text().c_str());
      return 1;
    }
    std::string hex;
    for (unsigned char c : info->file_identity) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    std::string list;
    for (const auto& r : *ranges) {
      if (!list.empty()) list += ",";
      list += std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length);
    }
    std::printf("identity=%s insync=%d pin=%u ranges=%s\n", hex.c_str(),
                info->in_sync_state == cf::InSyncState::InSync ? 1 : 0, static_cast<unsigned>(info->pin_state),
                list.c_str());
    return 0;
  }
  if (cmd == "register" && argc == 4) {
    cf::SyncRootInfo info;
    info.id = argv[2];
    info.path = argv[3];
    auto r = cf::register_sync_root(info);
    if (!r) std::printf("error=%s\n", r.error().text().c_str());
    return r ? 0 : 1;
  }
  if (cmd == "mount" && argc == 4) {
    cf::SyncRootInfo info;
    info.id = argv[2];
    info.path = argv[3];
    if (auto r = cf::register_sync_root(info); !r) {
      std::printf("error=%s\n", r.error().text().c_str());
      return 1;
    }
    static constexpr cf::CallbackRegistration kNone[] = {{cf::CallbackType::None, nullptr}};
    cf::use_fuse_front(true);
    auto key = cf::connect_sync_root(argv[3], kNone, cf::kConnectFlagRequireProcessInfo);
    if (!key) {
      std::printf("error=%s\n", key.error().text().c_str());
      return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (cmd == "ids") {
    auto roots = cf::current_sync_roots();
    if (!roots) return 1;
    for (const auto& r : *roots) std::printf("%s\n", r.id.c_str());
    return 0;
  }
  return 2;
}
