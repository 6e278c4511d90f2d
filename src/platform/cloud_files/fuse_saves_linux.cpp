// Saves through the FUSE front: the writing mark a file carries while other
// programs change it, and what a mark left behind says.
#include <sys/xattr.h>

#include <map>
#include <mutex>

#include "platform/cloud_files/fuse_front_internal.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

namespace {

struct Saves {
  // Held across the one attribute call that goes with a first begin, a last
  // end or a look, and nothing else, so a look never finds a mark between
  // its save's end and its removal.
  std::mutex mu;
  struct Open {
    int count = 0;
    bool cut = false;  // one of them ended without finishing
  };
  std::map<SaveKey, Open> open;
};

Saves& saves() {
  static auto* s = new Saves;
  return *s;
}

}  // namespace

// Counts a save of the file (by its descriptor, or by its path when it is
// not open yet) and marks it first; 0 or a negated errno.
int begin_save(int fd, const fs::path& path, SaveKey& key) {
  struct stat st{};
  const detail::SysPath call(path);
  if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat(call.c_str(), &st)) != 0) return neg_errno();
  key = {st.st_dev, st.st_ino};
  Saves& s = saves();
  std::lock_guard<std::mutex> lock(s.mu);
  int& n = s.open[key].count;
  if (n == 0) {
    const int r = fd >= 0 ? ::fsetxattr(fd, detail::kWritingAttr, "1", 1, 0)
                          : ::lsetxattr(call.c_str(), detail::kWritingAttr, "1", 1, 0);
    if (r != 0) {
      const int e = errno;
      s.open.erase(key);
      return -e;
    }
  }
  ++n;
  return 0;
}

void end_save(const SaveKey& key, int fd, bool finished) {
  Saves& s = saves();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.open.find(key);
  if (it == s.open.end()) return;
  it->second.cut = it->second.cut || !finished;
  if (--it->second.count > 0) return;
  const bool whole = !it->second.cut;
  s.open.erase(it);
  if (whole && fd >= 0) (void)::fremovexattr(fd, detail::kWritingAttr);
}

// Before a program's first change through an open file: the save begins.
int note_save(Handle* h) {
  if (h->own || h->saving.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(h->save_mu);
  if (h->saving.load(std::memory_order_relaxed)) return 0;
  if (const int e = begin_save(h->fd, fs::path(), h->save)) return e;
  h->saving.store(true, std::memory_order_release);
  return 0;
}

}  // namespace keltrove::platform::cloud_files::fuse_front

namespace keltrove::platform::cloud_files::detail {

SaveState save_state(int fd) {
  using namespace fuse_front;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return SaveState::None;
  Saves& s = saves();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.open.contains(SaveKey{st.st_dev, st.st_ino})) return SaveState::UnderWay;
  if (::fgetxattr(fd, kWritingAttr, nullptr, 0) >= 0) return SaveState::CutOff;
  // A mark that cannot be read may still be there.
  return errno == ENODATA || errno == ENOTSUP ? SaveState::None : SaveState::CutOff;
}

}  // namespace keltrove::platform::cloud_files::detail

namespace keltrove::platform::cloud_files::fuse_front {

}  // namespace keltrove::platform::cloud_files::fuse_front
