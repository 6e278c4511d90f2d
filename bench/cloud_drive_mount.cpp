// The cloud drive mounted for the throughput and listing benchmarks
// (bench/cloud_drive.mjs): starts the live drive with its FUSE front on a
// running drive server, has the drive populate the top folder and the folders
// in it (the folders below those are left to be listed when a program opens
// them), prints
// "ready <root> <backing folder>" and then answers one command a line:
//   hydrate NAME    brings all of NAME onto disk through the layer's
//                   hydration call; prints "hydrated <bytes> <seconds> <cpu seconds>
//                   <user seconds> <system seconds>"
//   dehydrate NAME  drops NAME's data again; prints "dehydrated"
//   quit            stops the drive
//   cloud_drive_mount FOLDER PORT SECRET [DATA_PORT]
// With DATA_PORT the drive itself talks to the server there (a static file
// server with the same bytes); the placeholders still come from PORT.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/session.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace cd = keltrove::cloud_drive;
namespace cf = keltrove::platform::cloud_files;
namespace fs = std::filesystem;

namespace {

// This process's user and system CPU so far, in seconds.
std::pair<double, double> cpu_seconds() {
  struct rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
          static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

int fail(const std::string& text) {
  std::printf("error %s\n", text.c_str());
  std::fflush(stdout);
  return 1;
}

// The whole file in one request of this process, as pinning brings a file
// down: one FETCH_DATA, one ranged GET, its pieces written as they come.
std::string hydrate(const fs::path& file) {
  const auto [user, sys] = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (auto r = cf::hydrate_placeholder(file, 0, -1, cf::kHydrateFlagNone); !r) return "error " + r.error().text();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const auto [user_after, sys_after] = cpu_seconds();
  return "hydrated " + std::to_string(fs::file_size(file)) + " " + std::to_string(took.count()) + " " +
         std::to_string(user_after - user + sys_after - sys) + " " + std::to_string(user_after - user) + " " +
         std::to_string(sys_after - sys);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return fail("usage: cloud_drive_mount FOLDER PORT SECRET [DATA_PORT]");
  const auto listing_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  cf::use_fuse_front(true);
  cd::CloudDriveConfig config;
  config.folder = argv[1];
  config.session_secret = argv[3];
  config.account = "default";
  config.display_name = "Keltrove";
  config.version = "1.1.3";
  // Warnings go to the error stream, where the benchmark shows them.
  config.log_sink = std::make_shared<const cd::DriveLogFunction>([](const std::string& level, const std::string& text) {
    if (level == "warning") std::fprintf(stderr, "%s\n", text.c_str());
  });
  config.port = argc == 5 ? static_cast<std::uint16_t>(std::stoi(argv[4])) : listing_port;
  auto root = cd::start_cloud_drive(std::move(config));
  if (!root) return fail(root.error());
  // The top folder and the folders in it, all populated from the server's
  // listings, so the benchmark lists placeholders rather than populating.
  // By another program listing them through the mount, as a user's first
  // listing would (this process's own requests pass straight through): the
  // drive then knows every folder it made and watches it, whereas
  // placeholders made beside the mount raise no event, and a change in such a
  // folder would be found only by the refresh a minute later. The folders
  // below those are listed when a program first opens them.
  auto populated = [&]() -> std::expected<void, std::string> {
    const std::string top = root->string();
    char* const args[] = {const_cast<char*>("find"), const_cast<char*>(top.c_str()), const_cast<char*>("-maxdepth"),
                          const_cast<char*>("2"), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "find", &actions, nullptr, args, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(std::string("find could not be started: ") + std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("the top folders could not be listed");
    return {};
  };
  // A drive on another data server (a static one, which lists nothing) gets
  // its placeholders from the stand-in's listings here, beside the mount.
  const cd::DavClient listing_client = cd::make_dav_client(listing_port, argv[3]);
  std::vector<std::string> folders;
  auto make = [&](const cd::RemoteComponents& where) -> std::expected<void, std::string> {
    auto listing = cd::dav_propfind_listing(listing_client, where, false);
    if (!listing) return std::unexpected("a folder could not be listed: " + listing.error().text());
    std::vector<cf::PlaceholderCreateInfo> infos;
    for (const cd::Entry& entry : listing->entries) {
      cf::PlaceholderCreateInfo info;
      info.relative_file_name = entry.name;
      info.fs_metadata = cd::placeholder_fs_metadata(entry);
      info.file_identity = cd::placeholder_identity(entry);
      info.flags = cf::kPlaceholderCreateFlagMarkInSync;
      // Only the folders listed here next count as listed; deeper ones are
      // listed when a program first opens them, as in the drive.
      if (where.empty() && entry.is_dir()) {
        folders.push_back(entry.name);
        info.flags |= cf::kPlaceholderCreateFlagDisableOnDemandPopulation;
      }
      infos.push_back(std::move(info));
    }
    fs::path dir = *root;
    for (const std::string& part : where) dir /= part;
    // The drive's own first refresh may have made some of them already.
    if (auto made = cf::create_placeholders(dir, infos, cf::kCreateFlagNone); !made)
      for (const cf::PlaceholderCreateInfo& info : infos)
        if (info.result != 0 && info.result != cf::kAlreadyExists) return std::unexpected(made.error().text());
    // The top folder counts as listed too: the data server could not list it
    // when a program first opens it.
    if (where.empty()) {
      if (auto listed = cf::update_placeholder(dir, nullptr, nullptr, {}, cf::kUpdateFlagDisableOnDemandPopulation);
          !listed)
        return std::unexpected(listed.error().text());
    }
    return {};
  };
  std::expected<void, std::string> made;
  if (argc == 5) {
    made = make({});
    for (std::size_t i = 0; made && i < folders.size(); ++i) made = make({folders[i]});
  } else {
    made = populated();
  }
  std::printf("ready %s %s\n", root->c_str(), cf::backing_folder_for(*root).c_str());
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    std::string answer = "error unknown command";
    if (line.starts_with("hydrate ")) {
      answer = hydrate(*root / line.substr(8));
    } else if (line.starts_with("dehydrate ")) {
      auto r = cf::dehydrate_placeholder(*root / line.substr(10), 0, -1, cf::kDehydrateFlagNone);
      answer = r ? "dehydrated" : "error " + r.error().text();
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  cd::stop_cloud_drive();
  return 0;
}
