// Folders' listings through the FUSE front.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cloud_files/fuse_front_internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

namespace {

// The names of an open folder, as its listing gave them; read on from an
// offset into them, so the kernel can be handed each item's attributes.
struct DirHandle {
  std::vector<std::string> names;
  bool fresh = false;  // listed at the open and not read yet
  bool own = false;    // opened by the client itself
};

Result<std::vector<std::string>> list_names(const char* path, const Caller& c) {
  if (!c.own) return driver::list_folder(user_path(path), c.requester);
  std::vector<std::string> names;
  std::error_code ec;
  const detail::SysPath folder(back_path(path));
  for (fs::directory_iterator it(fs::path(folder.c_str()), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(back_path(path))));
  return names;
}

}  // namespace

int op_opendir(const char* path, struct fuse_file_info* fi) {
  const Caller c = caller();
  // A folder that is not populated is listed by the provider first.
  auto names = list_names(path, c);
  if (!names) return -to_errno(names.error());
  if (c.own) {
    std::lock_guard<std::mutex> lock(front().own_folders_mu);
    ++front().own_folders;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(new DirHandle{std::move(*names), true, c.own});
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  // Reading from the start again (rewinddir) shows the folder as it is now.
  if (offset == 0 && !d->fresh) {
    auto names = list_names(path, caller());
    if (!names) return -to_errno(names.error());
    d->names = std::move(*names);
  }
  d->fresh = false;
  // A listing that asks for attributes gets them with the names, so a
  // program that looks at every item (ls -l) makes no round trip per item.
  // Only entries given with their offsets reach the kernel with them.
  const bool wants_attributes = (flags & FUSE_READDIR_PLUS) != 0;
  std::string item = wants_attributes ? back_path(path).native() + '/' : std::string();
  const std::size_t folder_length = item.size();
  const int dir = wants_attributes ? ::open(detail::SysPath(fs::path(item)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  const off_t count = static_cast<off_t>(d->names.size()) + 2;
  for (off_t at = std::max<off_t>(offset, 0); at < count; ++at) {
    if (at < 2) {
      if (filler(buf, at == 0 ? "." : "..", nullptr, at + 1, none) != 0) break;
      continue;
    }
    const std::string& name = d->names[static_cast<std::size_t>(at - 2)];
    struct stat st{};
    bool plus = false;
    if (dir >= 0) {
      item.resize(folder_length);
      item += name;
      auto held = detail::hold_against_changes_of(item);
      plus = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (filler(buf, name.c_str(), plus ? &st : nullptr, at + 1, plus ? FUSE_FILL_DIR_PLUS : none) != 0) break;
  }
  if (dir >= 0) ::close(dir);
  return 0;
}

int op_releasedir(const char*, struct fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  if (d->own) {
    std::lock_guard<std::mutex> lock(front().own_folders_mu);
    --front().own_folders;
    front().own_folders_released.notify_all();
  }
  delete d;
  return 0;
}

}  // namespace keltrove::platform::cloud_files::fuse_front
