// The sync runtime's config.json as the client reads and patches it: any file
// reads or is refused; a patch of the first root leaves a file that reads
// again, with the id set or removed and every other member as it was.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "sync_runtime/data_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keltrove;

fs::path config_path() {
  static const fs::path path = [] {
    char dir[] = "/tmp/kt-fuzz-sync-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fuzz::fail("mkdtemp");
    ::setenv("USERPROFILE", dir, 1);
    fs::create_directories(sync_runtime::sync_data_dir());
    return sync_runtime::sync_config_path();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const fs::path path = config_path();
  // The first byte picks the folder id the patch sets (or none).
  std::string id;
  if (size > 0) {
    static constexpr const char* kIds[] = {"", "  ", " folder-1 ", "f\xC3\xBC", "x"};
    id = kIds[data[0] % 5];
    ++data;
    --size;
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  auto config = sync_runtime::read_sync_config();
  if (!config) {
    fuzz::check(!config.error().empty(), "a refusal carries a text");
    return 0;
  }
  (void)sync_runtime::first_sync_root(*config);
  if (config->is_object() && config->contains("interval")) {
    (void)sync_runtime::json_unsigned((*config)["interval"]);
  }

  auto patched = sync_runtime::patch_sync_config_root(id);
  if (!patched) return 0;
  auto after = sync_runtime::read_sync_config();
  fuzz::check(after.has_value(), "a patched config reads again");
  if (!config->is_object() || !config->contains("roots") || (*config)["roots"].empty()) {
    fuzz::check(*after == *config, "nothing to patch leaves the document as it was");
    return 0;
  }
  base::Json want = *config;
  base::Json& first = want["roots"][0];
  const std::string trimmed = std::string(base::trim_view(id));
  if (trimmed.empty()) {
    first.erase("remote_folder_id");
  } else {
    first["remote_folder_id"] = trimmed;
  }
  fuzz::check(*after == want, "the patch changes the first root's folder id only");
  return 0;
}
