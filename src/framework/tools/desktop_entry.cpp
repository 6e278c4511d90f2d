// Writes the launcher entry that installation puts into the applications
// folder: desktop_entry --exec <installed executable> --out <file>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_write.hpp"
#include "base/identity.hpp"
#include "framework/desktop_entry.hpp"

int main(int argc, char** argv) {
  std::string exec;
  std::string out;
  // Flags are read in pairs, so a last flag with no value is dropped, an unknown flag is skipped
  // together with its value, and a repeated flag keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--exec") exec = argv[i + 1];
    if (flag == "--out") out = argv[i + 1];
  }
  // Exit code 2 marks a usage error, kept apart from the write failure's 1.
  if (exec.empty() || out.empty()) {
    std::fprintf(stderr, "usage: %s --exec <installed executable> --out <file>\n", argv[0]);
    return 2;
  }
  namespace kt = keltrove;
  const std::string text = kt::framework::desktop_entry::launcher_entry(
      std::string(kt::identity::kProductName), std::string(kt::identity::kIdentifier), exec);
  std::error_code ec;
  // The error code is ignored on purpose: if the folder could not be made, the write below fails
  // and reports it.
  std::filesystem::create_directories(std::filesystem::path(out).parent_path(), ec);
  if (auto written = kt::base::write_file_atomically(out, text); !written) {
    std::fprintf(stderr, "%s: %s\n", out.c_str(), written.error().c_str());
    return 1;
  }
  return 0;
}
