// Files dropped into the cloud-drive folder until all are in sync (driven by
// bench/dropped_files.mjs): a drive on FOLDER with its real watcher and
// change loop, on the real clocks, against the stand-in server on PORT.
//
//   dropped_files_bench PORT FOLDER COUNT
//
// The server's secret is read from standard input, so it never shows in an
// argument list. Writes COUNT small files into FOLDER as fast as it can and
// waits until every one is an in-sync placeholder. Prints one JSON line: the
// time the writes took, the time until all were in sync (from the first
// write), the CPU time and the peak RSS of the process.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "process_figures.hpp"

namespace {

namespace fs = std::filesystem;
namespace cd = keltrove::cloud_drive;
using Clock = std::chrono::steady_clock;

using keltrove::bench::cpu_seconds;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool in_sync(const fs::path& path) {
  const auto state = cd::local_placeholder_state(path);
  return state && state->is_placeholder && state->in_sync;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dropped_files_bench PORT FOLDER COUNT (secret on standard input)\n");
    return 2;
  }
  std::string secret;
  std::getline(std::cin, secret);
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const fs::path root = fs::canonical(argv[2]);
  const int count = std::atoi(argv[3]);

  auto sink = std::make_shared<const cd::DriveLogFunction>([](const std::string& level, const std::string& text) {
    if (level == "warning") std::fprintf(stderr, "%s\n", text.c_str());
  });
  auto drive = std::make_shared<cd::CloudDrive>(root, keltrove::platform::cloud_files::path_rules::root_key(root),
                                                cd::make_dav_client(port, secret), sink,
                                                static_cast<std::uint32_t>(::getpid()), false);
  drive->refresh_requested = true;
  std::thread watcher([drive] { cd::folder_watcher(drive); });
  std::thread loop([drive] { cd::drive_worker_loop(drive); });

  // The watcher sets up on its own thread; an empty file is never uploaded.
  const fs::path probe = root / "watcher probe";
  const std::string probe_text = keltrove::platform::cloud_files::path_rules::path_text(probe);
  std::ofstream{probe};
  for (bool seen = false; !seen;) {
    fs::last_write_time(probe, fs::file_time_type::clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto changed = drive->changed.lock()) seen = (*changed)->contains(probe_text);
  }
  fs::remove(probe);

  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "dropped-%05d.txt", i);
    files.push_back(root / name);
  }
  const auto start = Clock::now();
  for (const auto& file : files) std::ofstream(file) << "the content of " << file.filename().string() << "\n";
  const double written = seconds_since(start);

  constexpr double kGiveUpSeconds = 3600;
  std::size_t next = 0;
  while (next < files.size() && seconds_since(start) < kGiveUpSeconds) {
    while (next < files.size() && in_sync(files[next])) ++next;
    if (next < files.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double synced = seconds_since(start);
  if (next < files.size()) std::fprintf(stderr, "only %zu of %d files in sync\n", next, count);

  drive->stop = true;
  watcher.join();
  loop.join();
  std::printf("{\"files\":%d,\"writeSeconds\":%.3f,\"inSyncSeconds\":%.3f,\"cpu\":%.3f,\"peakRssKiB\":%ld}\n", count,
              written, synced, cpu_seconds(), keltrove::bench::status_kib("VmHWM"));
  return next < files.size() ? 1 : 0;
}
