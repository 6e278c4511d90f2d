// One measured step of the cloud-drive folder refresh benchmark (driven by
// bench/refresh.mjs), in a process of its own so its peak RSS is its own.
//
//   refresh_bench refresh PORT FOLDER   the drive's refresh of FOLDER as root
//   refresh_bench list PORT FOLDER      the refresh's own listing request alone
//   refresh_bench walk FOLDER           the floor: read the folder, lstat each item
//
// The stand-in server's secret is read from standard input, so it never
// shows in an argument list. Prints one JSON line: the step's wall time, its
// CPU time, the RSS before it and the peak RSS of the process.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/refresh.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "process_figures.hpp"

namespace {

namespace fs = std::filesystem;
namespace cd = keltrove::cloud_drive;

using keltrove::bench::cpu_seconds;
using keltrove::bench::status_kib;

// The floor: every name of the folder and an lstat of each.
long walk(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return -1;
  long items = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) == 0) ++items;
  }
  ::closedir(dir);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(((mode == "refresh" || mode == "list") && argc == 4) || (mode == "walk" && argc == 3))) {
    std::cerr << "usage: refresh_bench refresh|list PORT FOLDER | walk FOLDER\n";
    return 2;
  }
  const fs::path folder = fs::canonical(argv[argc - 1]);
  std::shared_ptr<cd::CloudDrive> drive;
  if (mode != "walk") {
    std::string secret;
    std::getline(std::cin, secret);
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    drive = std::make_shared<cd::CloudDrive>(folder, keltrove::platform::cloud_files::path_rules::root_key(folder),
                                             cd::make_dav_client(port, secret), nullptr,
                                             static_cast<std::uint32_t>(::getpid()), false);
  }
  const long rss_before = status_kib("VmRSS");
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  long items = 0;
  if (mode == "list") {
    auto listing = cd::dav_propfind_listing(drive->dav, {}, true);
    if (!listing) {
      std::cerr << listing.error().text() << "\n";
      return 1;
    }
    items = static_cast<long>(listing->entries.size());
  } else if (drive) {
    cd::refresh_folder(drive, folder, {}, true);
    std::string warning;
    if (auto last = drive->last_warning.lock()) warning = **last;
    if (!warning.empty()) {
      std::cerr << warning << "\n";
      return 1;
    }
    if (auto changed = drive->changed.lock()) items = static_cast<long>((*changed)->size());
  } else {
    items = walk(folder);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("{\"mode\":\"%s\",\"seconds\":%.4f,\"cpu\":%.4f,\"rssBeforeKiB\":%ld,\"peakRssKiB\":%ld,\"%s\":%ld}\n",
              mode.c_str(), seconds, cpu_seconds() - cpu_before, rss_before, status_kib("VmHWM"),
              mode == "refresh" ? "changed" : "items", items);
  return 0;
}
