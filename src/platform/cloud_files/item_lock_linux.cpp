// The per-item lock between the layer's own changes and programs' writes.
#include <sys/stat.h>

#include <array>
#include <functional>
#include <memory>

#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

namespace {

// Items whose backing paths hash to the same stripe share one lock, one change count and one drop
// count, so a change to one also holds back writes to the others. The stripe's number plus one
// goes in the low byte of a WholeSeen mark, which keeps every mark non-zero; a fresh memo of 0
// never matches.
constexpr std::size_t kStripes = 64;
static_assert(kStripes < 256, "a stripe's number fits in the low byte of WholeSeen");

// A dehydration that keeps coming back between a writer's fetch and its
// write would otherwise hold the writer for ever.
constexpr int kMaxFetches = 8;

// Made on first use and never deleted, so the stripes stay valid for calls made while the program
// shuts down.
std::array<detail::ItemLock, kStripes>& stripes() {
  static auto* s = new std::array<detail::ItemLock, kStripes>;
  return *s;
}

std::size_t stripe_of(const std::string& native) { return std::hash<std::string>{}(native) % kStripes; }
std::size_t stripe_of(const fs::path& path) { return stripe_of(path.native()); }

std::atomic<bool> g_step_on{false};
std::mutex g_step_mu;
// The hook is shared, so one replaced or cleared meanwhile stays alive for a call that is already
// running it.
std::shared_ptr<driver::StepHook>& step_hook() {
  static auto* h = new std::shared_ptr<driver::StepHook>;
  return *h;
}

// False while the file has a placeholder's data missing. A file that cannot
// be looked at counts as whole: the write goes to the open file as before.
bool data_on_disk(const fs::path& backing_path, bool& known) {
  // `known` is set only once the record was read, so lock_for_write remembers only an answer
  // backed by the record; a file that cannot be stat'ed or is not regular reads whole, with
  // `known` false.
  known = false;
  struct stat st{};
  if (::lstat(detail::SysPath(backing_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  auto rec = detail::read_record(backing_path);
  if (!rec) return true;
  known = true;
  if (!*rec || (*rec)->kind != 'f') return true;
  return detail::covers(detail::current_ranges(**rec, st), 0, st.st_size);
}

}  // namespace

namespace driver {

// g_step_on is set under the mutex and lets step skip the mutex entirely while no hook is set.
void set_step_hook(StepHook hook) {
  auto shared = hook ? std::make_shared<StepHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> guard(g_step_mu);
  step_hook() = std::move(shared);
  g_step_on = step_hook() != nullptr;
}

}  // namespace driver

namespace detail {

void step(driver::Step at, const fs::path& backing_path) {
  if (!g_step_on.load(std::memory_order_relaxed)) return;
  std::shared_ptr<driver::StepHook> hook;
  {
    std::lock_guard<std::mutex> guard(g_step_mu);
    hook = step_hook();
  }
  if (hook && *hook) (*hook)(at, backing_path);
}

// Sequentially consistent, so a reader's count before and after its read is ordered against the
// increment made before data goes.
std::uint64_t data_drops(const fs::path& backing_path) {
  return stripes()[stripe_of(backing_path)].drops.load(std::memory_order_seq_cst);
}

void note_data_drop(const fs::path& backing_path) {
  stripes()[stripe_of(backing_path)].drops.fetch_add(1, std::memory_order_seq_cst);
}

std::shared_lock<std::shared_mutex> hold_against_changes(const fs::path& backing_path) {
  return hold_against_changes_of(backing_path.native());
}

std::shared_lock<std::shared_mutex> hold_against_changes_of(const std::string& backing_native) {
  return std::shared_lock<std::shared_mutex>(stripes()[stripe_of(backing_native)].mu);
}

// The lock is tried first so a test's LockWaits step runs only when the open really has to wait.
std::shared_lock<std::shared_mutex> hold_for_open(const fs::path& backing_path) {
  std::shared_lock<std::shared_mutex> lock(stripes()[stripe_of(backing_path)].mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    step(driver::Step::LockWaits, backing_path);
    lock.lock();
  }
  return lock;
}

ItemGuard::ItemGuard(const fs::path& backing_path) : item_(stripes()[stripe_of(backing_path)]) {
  if (!item_.mu.try_lock()) {
    step(driver::Step::LockWaits, backing_path);
    item_.mu.lock();
  }
}

// The count grows while the lock is still held exclusively, so every WholeSeen mark of this stripe
// taken before stops matching.
ItemGuard::~ItemGuard() {
  ++item_.changes;
  item_.mu.unlock();
}

Status clear_in_sync_mark(const fs::path& backing_path, WholeSeen* memo) {
  const std::size_t index = stripe_of(backing_path);
  // For stripe 5 after 3 exclusive holds the mark is (3 << 8) | 6 = 774; it is stored only after
  // the record was cleared, so a failure is tried again next time.
  const std::uint64_t mark = (stripes()[index].changes << 8) | (index + 1);
  if (memo && memo->load(std::memory_order_relaxed) == mark) return {};
  if (auto r = clear_in_sync_record(backing_path); !r) return r;
  if (memo) memo->store(mark, std::memory_order_relaxed);
  return {};
}

Result<std::shared_lock<std::shared_mutex>> lock_for_write(const fs::path& user_path, const fs::path& backing_path,
                                                           WholeSeen* seen, bool bring_data) {
  const std::size_t index = stripe_of(backing_path);
  ItemLock& item = stripes()[index];
  for (int fetches = 0;; ++fetches) {
    std::shared_lock<std::shared_mutex> lock(item.mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      step(driver::Step::LockWaits, backing_path);
      lock.lock();
    }
    // Writes that bring no data, by the client itself, take the lock with no look at the record.
    if (!bring_data) return lock;
    const std::uint64_t mark = (item.changes << 8) | (index + 1);
    if (seen && seen->load(std::memory_order_relaxed) == mark) {
      step(driver::Step::WriteLands, backing_path);
      return lock;
    }
    bool known = false;
    // When the record could not be read the write goes on, but nothing is remembered, so the next
    // write looks again.
    if (data_on_disk(backing_path, known)) {
      if (seen && known) seen->store(mark, std::memory_order_relaxed);
      step(driver::Step::WriteLands, backing_path);
      return lock;
    }
    // The fetch takes this lock exclusively to write the data.
    lock.unlock();
    // With kMaxFetches of 8, eight fetches happen and the ninth look that still finds data missing
    // fails.
    if (fetches == kMaxFetches)
      return std::unexpected(Error{kCloudFileUnsuccessful, "The data of " + path_rules::path_text(user_path) +
                                                               " keeps being dropped while a program writes to it"});
    if (auto r = hydrate_placeholder(user_path, 0, -1, kHydrateFlagNone); !r) return std::unexpected(r.error());
  }
}

}  // namespace detail

}  // namespace keltrove::platform::cloud_files
