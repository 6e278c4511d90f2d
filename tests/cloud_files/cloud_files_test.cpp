// The cloud-files layer's contract, played through the driver as the
// operating system and a small provider that answers from the test thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "support/test_support.hpp"

namespace keltrove::platform::cloud_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One callback as the test saw it: its type, the info and parameters stored by value, and the name
// and kernel id of the thread it arrived on, so tests can check which thread the layer raised it
// from.
struct Seen {
  CallbackType type = CallbackType::None;
  CallbackInfo info;
  CallbackParameters params;
  std::string thread_name;
  pid_t thread = 0;
};

// Records every callback; the test answers them.
class Provider {
 public:
  // The one process-wide Provider that the plain-function callbacks forward to, held in a
  // function-local static. While it is null, callbacks are dropped; TearDown sets it back to null
  // only after disconnecting.
  static Provider*& current() {
    static Provider* p = nullptr;
    return p;
  }
  // Runs on the layer's callback thread. It stores the callback by value, notes the thread,
  // appends it under the mutex, and then wakes every waiter in next(), which rescans the queue for
  // its own type.
  void push(CallbackType type, const CallbackInfo* info, const CallbackParameters* params) {
    Seen s;
    s.type = type;
    s.info = *info;
    s.params = *params;
    char name[32] = {};
    // Linux thread names are at most 16 bytes with the terminator, so 32 bytes is enough. The
    // zeroed buffer keeps the string terminated even if the call fails.
    pthread_getname_np(pthread_self(), name, sizeof name);
    s.thread_name = name;
    s.thread = ::gettid();
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // The next callback of this type, waiting for it.
  std::optional<Seen> next(CallbackType type) {
    // The predicate scans oldest first, so of two pending callbacks of one type the earlier is
    // returned. Callbacks of other types stay queued for their own next() call. After 30 seconds
    // with no match `out` stays empty, and the callers' ASSERT_TRUE turns a missing callback into
    // a failure instead of a hang.
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Seen> out;
    cv_.wait_for(lock, 30s, [&] {
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->type == type) {
          out = std::move(*it);
          // The iterator is erased and the predicate returns at once, so the invalidated iterator
          // is never touched. A claimed callback leaves the queue, so count() shows only unclaimed
          // ones.
          seen_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // Counts callbacks of one type that are recorded but not yet claimed by next(). Tests read 0 as
  // "this step raised no request", which holds for callbacks already delivered when it is called.
  std::size_t count(CallbackType type) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.type == type; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Seen> seen_;
};

// One instantiation per callback type, so a plain function pointer in the table still knows which
// type it records. Callbacks that arrive while current() is null are ignored.
template <CallbackType T>
void record(const CallbackInfo* info, const CallbackParameters* params) {
  if (Provider::current()) Provider::current()->push(T, info, params);
}

// The registration table passed to connect_sync_root. Each listed type goes to record, and the
// final None entry with a null function ends the list.
constexpr CallbackRegistration kTable[] = {
    {CallbackType::FetchData, record<CallbackType::FetchData>},
    {CallbackType::CancelFetchData, record<CallbackType::CancelFetchData>},
    {CallbackType::FetchPlaceholders, record<CallbackType::FetchPlaceholders>},
    {CallbackType::NotifyDelete, record<CallbackType::NotifyDelete>},
    {CallbackType::NotifyRename, record<CallbackType::NotifyRename>},
    {CallbackType::NotifyDehydrate, record<CallbackType::NotifyDehydrate>},
    {CallbackType::None, nullptr},
};

// Builds the header for answering a recorded callback. Copying its connection, transfer and
// request keys ties the answer to that one request; the tests show answers to finished or
// cancelled requests being refused through these keys.
OperationInfo op(const Seen& s, OperationType type) {
  OperationInfo info;
  info.type = type;
  info.connection_key = s.info.connection_key;
  info.transfer_key = s.info.transfer_key;
  info.request_key = s.info.request_key;
  return info;
}

// Answers a fetch with `bytes` at `offset`. A failure status sends a null buffer but still reports
// bytes.size() as the length, so failing a range takes a string of that range's length
// (answer_data passes 'x's).
Status transfer(const Seen& s, std::int64_t offset, const std::string& bytes, NtStatus status = kStatusSuccess) {
  OperationParameters p;
  // param_size must match the operation, or execute refuses it with kInvalidArgument, as the
  // "parameter size" case below shows.
  p.param_size = operation_param_size(OperationType::TransferData);
  p.transfer_data.completion_status = status;
  p.transfer_data.buffer = status == kStatusSuccess ? bytes.data() : nullptr;
  p.transfer_data.offset = offset;
  p.transfer_data.length = static_cast<std::int64_t>(bytes.size());
  return execute(op(s, OperationType::TransferData), p);
}

// One helper for delete, rename and dehydrate acknowledgements. The status is written into all
// three ack fields, so the one that the operation type selects holds it.
Status ack(const Seen& s, OperationType type, NtStatus status) {
  OperationParameters p;
  p.param_size = operation_param_size(type);
  p.ack_delete.completion_status = status;
  p.ack_rename.completion_status = status;
  p.ack_dehydrate.completion_status = status;
  return execute(op(s, type), p);
}

// n letters cycling a..z, starting `from` places in. Any slice of a file's pattern is therefore
// pattern(len, offset): pattern(3, 25) gives "zab". Reads compare against this to prove the bytes
// came from the right offset.
std::string pattern(std::size_t n, std::size_t from = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) % 26);
  return out;
}

FsMetadata file_meta(std::int64_t size) {
  FsMetadata m;
  // All four times are one fixed instant: 1,700,000,000 seconds after the Unix epoch, at
  // 10,000,000 ticks per second, added to kUnixEpochFileTime.
  m.creation_time = m.last_access_time = m.last_write_time = m.change_time = kUnixEpochFileTime + 10'000'000LL * 1'700'000'000;
  m.file_attributes = kFileAttributeNormal;
  m.file_size = size;
  return m;
}

// Placeholder state bits derived from the path's attribute tag. A failed lookup records a failure
// with the error text and yields 0, which equals no state the tests expect.
std::uint32_t state_of(const fs::path& p) {
  auto tag = get_attribute_tag_info(p);
  EXPECT_TRUE(tag) << (tag ? "" : tag.error().text());
  return tag ? placeholder_state_from_attribute_tag(tag->file_attributes, tag->reparse_tag) : 0;
}

// Each test gets a fresh sync root in a private temp folder, connected with kTable. provider_
// collects every callback, and the test answers them from its own thread.
class CloudFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    fs::create_directories(root_);
    // Made canonical so that root-based paths equal the normalized paths the layer reports in
    // callbacks, which tests compare with file.string().
    root_ = fs::canonical(root_);
    SyncRootInfo info;
    info.id = "Test!root";
    info.path = root_;
    ASSERT_TRUE(register_sync_root(info));
    // Installed before connecting, so no callback raised right after the connect is dropped.
    Provider::current() = &provider_;
    auto key = connect_sync_root(root_, kTable, kConnectFlagRequireProcessInfo | kConnectFlagRequireFullFilePath);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    // Cleared after setup so each test sees only its own calls; ThePauseHook test expects
    // CREATE_PLACEHOLDERS from make_file as its first entry.
    driver::clear_call_log();
  }
  void TearDown() override {
    // The hooks and the connection go first; current() is cleared only after disconnect_sync_root,
    // so callbacks raised while disconnecting still reach provider_.
    driver::set_pause_hook(nullptr);
    if (key_) disconnect_sync_root(key_);
    Provider::current() = nullptr;
  }

  // Creates one placeholder of the given size and identity, marked in sync and with no data on
  // disk. The path is returned even if creation failed; that failure is recorded by the EXPECT.
  fs::path make_file(const std::string& name, std::int64_t size, std::string identity = "f\x1f" "id\x1f" "etag") {
    PlaceholderCreateInfo info;
    info.relative_file_name = name;
    info.fs_metadata = file_meta(size);
    info.file_identity = std::move(identity);
    info.flags = kPlaceholderCreateFlagMarkInSync;
    std::array<PlaceholderCreateInfo, 1> infos{info};
    auto r = create_placeholders(root_, infos, kCreateFlagNone);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return root_ / name;
  }

  testing::TempDir tmp_;
  // Members are built in declaration order, so tmp_ exists before registry_ points the registry
  // file inside it. They are destroyed in reverse, so the variable is restored before the folder
  // goes.
  testing::EnvGuard registry_{"KELTROVE_CLOUD_FILES_REGISTRY", (tmp_ / "registry" / "sync-roots.json").string()};
  fs::path root_;
  Provider provider_;
  ConnectionKey key_ = 0;
};

TEST_F(CloudFiles, ReadRaisesAlignedFetchOnALayerThreadAndReturnsTheProvidersBytes) {
  const fs::path file = make_file("a.bin", 1'000'000);
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync | kPlaceholderStatePartial);
  // The callback must not run on the test's own thread; the layer has threads of its own for
  // callbacks.
  const pid_t reader_thread = ::gettid();
  // The read runs on another thread because it blocks until the provider answers, and answering is
  // this thread's job.
  auto reading = std::async(std::launch::async, [&] { return driver::read_file(file, 5000, 100); });
  auto fetch = provider_.next(CallbackType::FetchData);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->thread_name, "kt-cf-callback");
  EXPECT_NE(fetch->thread, reader_thread);
  // A 100-byte read at 5000 is widened to whole 4096-byte pages: 5000 rounds down to 4096 and 5100
  // rounds up to 8192, which gives one page at 4096.
  EXPECT_EQ(fetch->params.fetch_data.required_file_offset, 4096);
  EXPECT_EQ(fetch->params.fetch_data.required_length, 4096);
  EXPECT_EQ(fetch->info.normalized_path, file.string());
  EXPECT_EQ(fetch->info.file_identity, "f\x1f" "id\x1f" "etag");
  EXPECT_EQ(fetch->info.file_size, 1'000'000);
  // read_file acts as another program, so the requester is the driver's foreign process id, not
  // this process.
  EXPECT_EQ(fetch->info.process_id, driver::kForeignProcessId);
  // The provider answers the whole widened page, not just the 100 bytes, so the page counts as
  // present on disk.
  ASSERT_TRUE(transfer(*fetch, 4096, pattern(4096, 4096)));
  auto bytes = reading.get();
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The read returns only the slice it asked for, pattern(100, 5000), cut from the page delivered
  // at 4096.
  EXPECT_EQ(*bytes, pattern(100, 5000));
  // The provider's bytes are on disk, in sync, and the file is still partial.
  auto ranges = ranges_on_disk(file);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_EQ((*ranges)[0].offset, 4096);
  EXPECT_EQ((*ranges)[0].length, 4096);
  // With one page of the million bytes present, PartiallyOnDisk joins the state while Partial
  // stays.
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync | kPlaceholderStatePartial |
                                kPlaceholderStatePartiallyOnDisk);
  // A second read of the same bytes raises nothing.
  ASSERT_TRUE(driver::read_file(file, 4096, 4096));
  // Nothing was claimed after the first fetch, so 0 shows that the second read was served from
  // disk.
  EXPECT_EQ(provider_.count(CallbackType::FetchData), 0u);
}

TEST_F(CloudFiles, TransferDataChecksRecordSizesAlignmentAndBounds) {
  // 10,000 bytes: two whole pages and a short last one of 1808 bytes.
  const fs::path file = make_file("b.bin", 10'000);
  auto reading = std::async(std::launch::async, [&] { return driver::read_file(file, 0, 10'000); });
  auto fetch = provider_.next(CallbackType::FetchData);
  ASSERT_TRUE(fetch);
  // Not rounded up to 12288: the required range stops at the file's end.
  EXPECT_EQ(fetch->params.fetch_data.required_length, 10'000);
  const std::string block = pattern(8192);
  struct Case {
    const char* what;
    std::uint32_t struct_size;
    std::uint32_t param_size;
    std::int64_t offset;
    std::int64_t length;
    bool null_buffer;
    HResult error;  // 0: accepted
  };
  // Each case sends one TransferData with one field wrong; the table shows 48 and 40 as the
  // accepted header and parameter sizes. A piece must start on a 4096 boundary and be a multiple
  // of 4096 unless it ends exactly at the file's end: 8192 + 1808 = 10000 is accepted, 8192 + 4096
  // is past it.
  const Case cases[] = {
      {"record size", 40, 40, 0, 4096, false, kInvalidArgument},
      {"parameter size", 48, 32, 0, 4096, false, kInvalidArgument},
      {"unaligned offset", 48, 40, 100, 4096, false, kInvalidArgument},
      {"unaligned length before the end", 48, 40, 0, 5000, false, kInvalidArgument},
      {"past the end", 48, 40, 8192, 4096, false, kInvalidArgument},
      {"no buffer", 48, 40, 0, 4096, true, kInvalidArgument},
      {"unaligned length at the end", 48, 40, 8192, 1808, false, 0},
      {"aligned", 48, 40, 0, 8192, false, 0},
  };
  // The refused cases must leave the pending read untouched. The two accepted ones, tail first and
  // then head, together cover all 10,000 bytes and complete it.
  for (const Case& c : cases) {
    OperationInfo info = op(*fetch, OperationType::TransferData);
    info.struct_size = c.struct_size;
    OperationParameters p;
    p.param_size = c.param_size;
    p.transfer_data.buffer = c.null_buffer ? nullptr : block.data();
    p.transfer_data.offset = c.offset;
    p.transfer_data.length = c.length;
    auto r = execute(info, p);
    if (c.error == 0) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.error) << c.what;
    }
  }
  auto bytes = reading.get();
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The tail case sent the first 1808 bytes of `block` at 8192, so the read sees block's start
  // repeated there.
  EXPECT_EQ(bytes->substr(0, 8192), block);
  EXPECT_EQ(bytes->substr(8192), block.substr(0, 1808));
  // Every byte is now on disk, so Partial is gone and only placeholder and in-sync remain.
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync);
}

TEST_F(CloudFiles, AFailedOrCancelledRequestNeverReadsAsZeros) {
  const fs::path file = make_file("c.bin", 8192);
  {
    auto reading = std::async(std::launch::async, [&] { return driver::read_file(file, 0, 8192); });
    auto fetch = provider_.next(CallbackType::FetchData);
    ASSERT_TRUE(fetch);
    // The provider fails the fetch. The read must end with the matching cloud error and must not
    // return the unfilled range as zeros.
    ASSERT_TRUE(transfer(*fetch, 0, "", kStatusCloudFileUnsuccessful));
    auto bytes = reading.get();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, kCloudFileUnsuccessful);
  }
  {
    // Closing the file during the read cancels it; later pieces are refused
    // with the cancellation error providers recognise.
    auto file_handle = driver::open_file(file);
    ASSERT_TRUE(file_handle);
    auto reading = std::async(std::launch::async, [&] { return driver::read(*file_handle, 0, 8192); });
    auto fetch = provider_.next(CallbackType::FetchData);
    ASSERT_TRUE(fetch);
    // Closing the handle while its read waits is what cancels the request.
    ASSERT_TRUE(driver::close_file(*file_handle));
    auto bytes = reading.get();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, kRequestCanceled);
    // The cancel notice carries the fetch's transfer key and range, so the provider can match it
    // to the request it should stop.
    auto cancel = provider_.next(CallbackType::CancelFetchData);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->info.transfer_key, fetch->info.transfer_key);
    EXPECT_EQ(cancel->params.cancel.fetch_data.file_offset, 0);
    EXPECT_EQ(cancel->params.cancel.fetch_data.length, 8192);
    auto late = transfer(*fetch, 0, pattern(8192));
    ASSERT_FALSE(late);
    // Error text carries the code in hex (see the CloudFilesErrors test); this is the code of
    // kRequestCanceled.
    EXPECT_NE(late.error().text().find("0x8007018E"), std::string::npos) << late.error().text();
  }
  {
    // An interrupted read cancels the same way, and the file stays usable.
    auto file_handle = driver::open_file(file);
    ASSERT_TRUE(file_handle);
    auto reading = std::async(std::launch::async, [&] { return driver::read(*file_handle, 0, 4096); });
    auto fetch = provider_.next(CallbackType::FetchData);
    ASSERT_TRUE(fetch);
    // Only the pending read is interrupted; the handle stays open and the file usable.
    ASSERT_TRUE(driver::cancel_reads(*file_handle));
    EXPECT_EQ(reading.get().error().code, kRequestCanceled);
    EXPECT_TRUE(provider_.next(CallbackType::CancelFetchData));
  }
  auto ranges = ranges_on_disk(file);
  ASSERT_TRUE(ranges);
  // None of the three requests left bytes behind: the failure sent none, the late piece was
  // refused, and the interrupted read was never answered.
  EXPECT_TRUE(ranges->empty());
}

// A read whose bytes lie in another read's read-ahead waits for that request
// instead of asking for them again, however long the provider takes to start;
// once the provider has sent what it was asked for and stops short of the
// read-ahead, the waiting read asks for its own bytes.
TEST_F(CloudFiles, AReadInsideAnotherReadsReadAheadWaitsForItsProviderThenAsksOnlyWhenItStopsShort) {
  const fs::path file = make_file("joined.bin", 1 << 20);
  auto first_handle = driver::open_file(file);
  auto second_handle = driver::open_file(file);
  auto third_handle = driver::open_file(file);
  ASSERT_TRUE(first_handle && second_handle && third_handle);
  driver::ReadOptions ahead;
  ahead.optional_length = 64 * 1024;
  // Required 0..4096 plus optional read-ahead from 4096 for 64 KiB, so the request covers
  // 0..69632.
  auto first = std::async(std::launch::async, [&] { return driver::read(*first_handle, 0, 4096, ahead); });
  auto fetch = provider_.next(CallbackType::FetchData);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->params.fetch_data.required_length, 4096);
  EXPECT_EQ(fetch->params.fetch_data.optional_file_offset, 4096);
  EXPECT_EQ(fetch->params.fetch_data.optional_length, 64 * 1024);

  // 8192..12288 lies inside that read-ahead, so this read joins the first request instead of
  // raising a fetch.
  auto second = std::async(std::launch::async, [&] { return driver::read(*second_handle, 8192, 4096); });
  // A provider slow to send its first bytes is waited for past the idle time
  // a provider that stopped sending gets.
  std::this_thread::sleep_for(1500ms);
  // After 1.5 seconds the joined read has still raised no fetch of its own.
  EXPECT_EQ(provider_.count(CallbackType::FetchData), 0u);

  // A joined read that is interrupted ends at once.
  std::atomic<bool> stop{false};
  driver::ReadOptions interruptible;
  interruptible.interrupted = [&] { return stop.load(); };
  // 16384..20480 is inside the read-ahead too, so this read joins and waits as well.
  auto third = std::async(std::launch::async, [&] { return driver::read(*third_handle, 16384, 4096, interruptible); });
  std::this_thread::sleep_for(200ms);
  stop = true;
  // The provider has not answered, so only the `interrupted` callback can end this read; 10
  // seconds bounds the wait.
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  auto interrupted = third.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().code, kRequestCanceled);

  // The provider sends the asked-for bytes and none of the read-ahead.
  ASSERT_TRUE(transfer(*fetch, 0, pattern(4096)));
  auto bytes = first.get();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, pattern(4096));
  auto own = provider_.next(CallbackType::FetchData);
  ASSERT_TRUE(own);
  // The second read's own request: its transfer key is the key of the handle it read through.
  EXPECT_EQ(own->info.transfer_key, second_handle->key());
  EXPECT_EQ(own->params.fetch_data.required_file_offset, 8192);
  EXPECT_EQ(own->params.fetch_data.required_length, 4096);
  ASSERT_TRUE(transfer(*own, 8192, pattern(4096, 8192)));
  bytes = second.get();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, pattern(4096, 8192));
  // The interrupted third read raised nothing, and no fetch is left unclaimed.
  EXPECT_EQ(provider_.count(CallbackType::FetchData), 0u);
}

TEST_F(CloudFiles, DisconnectFailsAPendingReadAndStartsNoMoreCallbacks) {
  const fs::path file = make_file("d.bin", 4096);
  auto reading = std::async(std::launch::async, [&] { return driver::read_file(file, 0, 4096); });
  auto fetch = provider_.next(CallbackType::FetchData);
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(disconnect_sync_root(key_));
  // key_ is zeroed so TearDown does not disconnect again, and the old key is kept to show that a
  // second disconnect fails.
  const ConnectionKey old = std::exchange(key_, 0);
  auto bytes = reading.get();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, kProviderNotRunning);
  auto late = transfer(*fetch, 0, pattern(4096));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, kProviderNotRunning);
  // With no provider, new reads fail at once with the same code instead of waiting.
  EXPECT_EQ(driver::read_file(file, 0, 1).error().code, kProviderNotRunning);
  EXPECT_FALSE(disconnect_sync_root(old));
  // The disconnect raised no new callbacks.
  EXPECT_EQ(provider_.count(CallbackType::FetchData), 0u);
}

// An update asked not to happen under a program (the refresh's) leaves a
// file that programs hold open as they opened it, until the last one closes
// it; changes that leave the file's bytes as they are go ahead at once.
TEST_F(CloudFiles, AnUpdateNotForOpenFilesWaitsForTheLastClose) {
  // The identity every case except the size-and-times one asks the file to take.
  const std::string new_identity = "f\x1fid\x1f" "new-etag";
  const FsMetadata newer = file_meta(4);
  struct Case {
    const char* what;
    const FsMetadata* metadata;
    const std::string* identity;
    std::uint32_t flags;
    bool waits;
    // When set, the file is renamed while held and the case targets it under its new name.
    bool renamed = false;  // while the programs hold it
  };
  const Case cases[] = {
      {"a new version, its data dropped", &newer, &new_identity,
       kUpdateFlagMarkInSync | kUpdateFlagDehydrate | kUpdateFlagFailWhenOpen, true},
      {"a new version of a file renamed while open", &newer, &new_identity,
       kUpdateFlagMarkInSync | kUpdateFlagDehydrate | kUpdateFlagFailWhenOpen, true, true},
      {"new size and times alone", &newer, nullptr, kUpdateFlagFailWhenOpen, true},
      {"the data dropped alone", nullptr, nullptr, kUpdateFlagDehydrate | kUpdateFlagFailWhenOpen, true},
      {"a new identity for the same bytes", nullptr, &new_identity, kUpdateFlagMarkInSync | kUpdateFlagFailWhenOpen,
       false},
      {"an update that does not ask", &newer, &new_identity, kUpdateFlagMarkInSync | kUpdateFlagDehydrate, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case uses a fresh file, held-0.txt, held-1.txt and so on, so no case sees another's
    // handles.
    fs::path file = root_ / ("held-" + std::to_string(n++) + ".txt");
    testing::write_file(file, "version one");
    ASSERT_TRUE(convert_to_placeholder(file, "f\x1fid\x1f" "old-etag", kConvertFlagMarkInSync)) << c.what;
    auto reader = driver::open_file(file);
    // Two handles, a reader and a writer; the update must wait for the last of them to close.
    auto writer = driver::open_file(file, {}, true);
    ASSERT_TRUE(reader && writer) << c.what;
    if (c.renamed) {
      const fs::path moved = file.string() + ".moved";
      fs::rename(file, moved);
      // Another file takes the name: nothing holds it.
      testing::write_file(file, "another");
      ASSERT_TRUE(convert_to_placeholder(file, "f\x1fid\x1f" "other-etag", kConvertFlagMarkInSync)) << c.what;
      // Nothing holds the file that now has the name, so its update goes ahead at once even with
      // FailWhenOpen. The rest of the case targets the moved file, which the handles still hold.
      EXPECT_TRUE(update_placeholder(file, &newer, &new_identity, {}, c.flags)) << c.what;
      file = moved;
    }
    auto update = [&] { return update_placeholder(file, c.metadata, c.identity, {}, c.flags); };
    // Cases that leave the file's bytes alone, or that do not pass FailWhenOpen, must succeed
    // despite the open handles.
    if (!c.waits) {
      EXPECT_TRUE(update()) << c.what;
      continue;
    }
    // Two rounds: the update is refused with both handles open and again with only the writer
    // left. Each round checks the file was not touched: same text, all 11 bytes of "version one"
    // on disk as one range, and the old identity.
    for (driver::OpenFile* closing : {&*reader, &*writer}) {
      auto refused = update();
      ASSERT_FALSE(refused) << c.what;
      EXPECT_EQ(refused.error().code, kCloudFileInUse) << c.what;
      EXPECT_EQ(testing::read_file(file), "version one") << c.what;
      auto on_disk = ranges_on_disk(file);
      ASSERT_TRUE(on_disk) << c.what;
      ASSERT_EQ(on_disk->size(), 1u) << c.what << ": its data was dropped";
      EXPECT_EQ(on_disk->front().offset, 0) << c.what;
      EXPECT_EQ(on_disk->front().length, 11) << c.what;
      EXPECT_EQ(get_placeholder_info(file).value().file_identity, "f\x1fid\x1f" "old-etag") << c.what;
      driver::close_file(*closing);
    }
    // With both handles closed the same update now succeeds.
    auto done = update();
    ASSERT_TRUE(done) << c.what << ": " << done.error().text();
    if (c.metadata) {
      // Cases that pass metadata take file_meta(4)'s size, 4 bytes.
      EXPECT_EQ(fs::file_size(file), 4u) << c.what;
    }
  }
}

TEST_F(CloudFiles, AWriteByAnotherProgramClearsInSync) {
  const fs::path file = root_ / "plain.txt";
  testing::write_file(file, "hello");
  ASSERT_TRUE(convert_to_placeholder(file, "f\x1fid\x1f" "5-1-x", kConvertFlagMarkInSync));
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync);
  {
    // A write from outside the layer, with std::ofstream in append mode.
    std::ofstream out(file, std::ios::app);
    out << " world";
  }
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder);
  // Data that is not in sync is never dropped.
  EXPECT_EQ(dehydrate_placeholder(file, 0, -1, kDehydrateFlagNone).error().code, kNotInSync);
  const std::string* no_identity = nullptr;
  // An update that asks to dehydrate is refused the same way.
  EXPECT_EQ(update_placeholder(file, nullptr, no_identity, {}, kUpdateFlagMarkInSync | kUpdateFlagDehydrate).error().code,
            kNotInSync);
  EXPECT_EQ(testing::read_file(file), "hello world");

  // A same-size rewrite that puts the old mtime back is still caught (ctime).
  ASSERT_TRUE(set_in_sync_state(file, InSyncState::InSync, kSetInSyncFlagNone));
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Waiting 200 ms puts the next change past the stamp's ctime slack, so ctime alone can reveal
  // it.
  std::this_thread::sleep_for(200ms);  // past the stamp's ctime slack
  {
    std::fstream out(file, std::ios::in | std::ios::out);
    out << "HELLO";
  }
  // "hello" becomes "HELLO", so the size is the same, and the old atime and mtime are put back.
  // Only ctime differs, and that is what must clear in-sync.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder);

  // The layer's own changes keep it in sync: marking, pinning, dehydrating.
  ASSERT_TRUE(set_in_sync_state(file, InSyncState::InSync, kSetInSyncFlagNone));
  // Pinning and dehydrating are the layer's own changes and must not clear the in-sync state set
  // just before.
  ASSERT_TRUE(driver::pin(file));
  ASSERT_TRUE(dehydrate_placeholder(file, 0, -1, kDehydrateFlagNone));
  // Dehydration adds Partial but keeps InSync.
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync | kPlaceholderStatePartial);
  auto tag = get_attribute_tag_info(file);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->file_attributes & kFileAttributePinned);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The size stays 11 ("hello world") with the data dropped, and the mtime equals the one taken
  // before the rewrite.
  EXPECT_EQ(after.st_size, 11);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(CloudFiles, StateSurvivesANewProcess) {
  // The identity is built with an explicit length of 4, so its zero byte is not cut off and its
  // 0xff byte is kept.
  const fs::path file = make_file("kept.bin", 10'000, std::string("f\x1f\x00\xff", 4));
  ASSERT_TRUE(driver::unpin(file));
  // A 10-byte read fetches only the first page, 0..4096.
  auto reading = std::async(std::launch::async, [&] { return driver::read_file(file, 0, 10); });
  auto fetch = provider_.next(CallbackType::FetchData);
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(transfer(*fetch, 0, pattern(4096)));
  ASSERT_TRUE(reading.get());
  // The probe is a separate executable, so the state is read by another process. The path is
  // single-quoted for the shell.
  const std::string command = std::string(KT_CLOUD_FILES_PROBE) + " state '" + file.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_EQ(::pclose(out), 0);
  // The identity is printed in hex byte for byte, followed by the in-sync flag, the pin state as
  // the probe prints it, and the one page fetched.
  EXPECT_EQ(std::string(line), "identity=661f00ff insync=1 pin=2 ranges=0-4096\n");
}

TEST_F(CloudFiles, AFolderIsPopulatedOnceThroughTheProvider) {
  PlaceholderCreateInfo folder;
  folder.relative_file_name = "docs";
  folder.fs_metadata = file_meta(0);
  folder.fs_metadata.file_attributes = kFileAttributeDirectory;
  folder.file_identity = "d\x1f" "1";
  folder.flags = kPlaceholderCreateFlagMarkInSync;
  std::array<PlaceholderCreateInfo, 1> one{folder};
  ASSERT_TRUE(create_placeholders(root_, one, kCreateFlagNone));
  const fs::path docs = root_ / "docs";
  // A new folder placeholder is Partial until the provider has populated it.
  EXPECT_EQ(state_of(docs), kPlaceholderStatePlaceholder | kPlaceholderStateInSync | kPlaceholderStatePartial);

  // A refused listing fails and leaves the folder to be asked again.
  {
    auto listing = std::async(std::launch::async, [&] { return driver::list_folder(docs); });
    auto fetch = provider_.next(CallbackType::FetchPlaceholders);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->info.file_identity, "d\x1f" "1");
    OperationParameters p;
    p.param_size = operation_param_size(OperationType::TransferPlaceholders);
    p.transfer_placeholders.completion_status = kStatusCloudFileUnsuccessful;
    // execute accepts the failure answer itself; it is the listing waiting on it that fails.
    ASSERT_TRUE(execute(op(*fetch, OperationType::TransferPlaceholders), p));
    EXPECT_EQ(listing.get().error().code, kCloudFileUnsuccessful);
  }
  // The folder is still Partial, so listing it again raises a new fetch.
  auto listing = std::async(std::launch::async, [&] { return driver::list_folder(docs); });
  auto fetch = provider_.next(CallbackType::FetchPlaceholders);
  ASSERT_TRUE(fetch);
  std::array<PlaceholderCreateInfo, 2> items{};
  items[0].relative_file_name = "x.txt";
  items[0].fs_metadata = file_meta(3);
  // Neither item sets MarkInSync, so "sub" shows no InSync below.
  items[0].file_identity = "f\x1fx\x1f" "3-1";
  items[1].relative_file_name = "sub";
  items[1].fs_metadata = file_meta(0);
  items[1].fs_metadata.file_attributes = kFileAttributeDirectory;
  items[1].file_identity = "d\x1fsub";
  OperationParameters p;
  p.param_size = operation_param_size(OperationType::TransferPlaceholders);
  // With this flag the answer counts as the folder's whole contents, so docs loses Partial. "sub"
  // stays Partial, since nothing has listed it yet.
  p.transfer_placeholders.flags = kTransferPlaceholdersFlagDisableOnDemandPopulation;
  // The total and the array count are both 2; execute writes back in entries_processed how many
  // items it took.
  p.transfer_placeholders.placeholder_total_count = 2;
  p.transfer_placeholders.placeholder_array = items.data();
  p.transfer_placeholders.placeholder_count = 2;
  ASSERT_TRUE(execute(op(*fetch, OperationType::TransferPlaceholders), p));
  EXPECT_EQ(p.transfer_placeholders.entries_processed, 2u);
  auto names = listing.get();
  ASSERT_TRUE(names) << names.error().text();
  // Both names come back from the listing, "sub" before "x.txt".
  EXPECT_EQ(*names, (std::vector<std::string>{"sub", "x.txt"}));
  EXPECT_EQ(state_of(docs), kPlaceholderStatePlaceholder | kPlaceholderStateInSync);
  EXPECT_EQ(state_of(docs / "sub"), kPlaceholderStatePlaceholder | kPlaceholderStatePartial);
  ASSERT_TRUE(driver::list_folder(docs));
  // A populated folder is listed without asking the provider.
  EXPECT_EQ(provider_.count(CallbackType::FetchPlaceholders), 0u);
  // A second answer to a request that is done is refused.
  EXPECT_EQ(execute(op(*fetch, OperationType::TransferPlaceholders), p).error().code, kRequestCanceled);
}

TEST_F(CloudFiles, DeletesAndRenamesHappenOnlyAfterTheProviderAgrees) {
  struct Case {
    NtStatus answer;
    HResult error;  // 0: done
  };
  // Each case maps the provider's answer to the error the driver call returns, with 0 for success.
  const Case cases[] = {{kStatusSuccess, 0},
                        {kStatusCloudFileAccessDenied, kCloudFileAccessDenied},
                        {kStatusCloudFileUnsuccessful, kCloudFileUnsuccessful}};
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = make_file("del" + std::to_string(n) + ".txt", 10);
    const fs::path moved = root_ / ("moved" + std::to_string(n++) + ".txt");
    // The rename blocks until the provider acknowledges it, so it runs on another thread.
    auto renaming = std::async(std::launch::async, [&] { return driver::rename(file, moved); });
    auto rename = provider_.next(CallbackType::NotifyRename);
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->params.rename.flags, kRenameFlagSourceInScope | kRenameFlagTargetInScope);
    EXPECT_EQ(rename->params.rename.target_path, moved.string());
    // While the notice is pending the file is still at its old name: nothing moves before the
    // answer.
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(ack(*rename, OperationType::AckRename, c.answer));
    auto renamed = renaming.get();
    EXPECT_EQ(renamed ? 0 : renamed.error().code, c.error);
    // A refused rename leaves the file at its old name, and the delete below acts on whichever
    // name it has.
    const fs::path now = c.error == 0 ? moved : file;
    EXPECT_TRUE(fs::exists(now));

    // A Requester with no process id: the delete notice must carry none.
    auto removing = std::async(std::launch::async, [&] { return driver::remove(now, driver::Requester{std::nullopt}); });
    auto del = provider_.next(CallbackType::NotifyDelete);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params.delete_.flags, 0u);
    EXPECT_FALSE(del->info.process_id.has_value());
    ASSERT_TRUE(ack(*del, OperationType::AckDelete, c.answer));
    auto removed = removing.get();
    EXPECT_EQ(removed ? 0 : removed.error().code, c.error);
    // The file exists afterwards exactly when the provider refused.
    EXPECT_EQ(fs::exists(now), c.error != 0);
    // A second ack for a finished delete is refused.
    EXPECT_EQ(ack(*del, OperationType::AckDelete, kStatusSuccess).error().code, kRequestCanceled);
  }
  // A folder carries the folder flag; a move out of the root only names the source.
  const fs::path folder = root_ / "dir";
  fs::create_directory(folder);
  const fs::path outside = tmp_ / "outside";
  // A plain folder, not a placeholder, moved to a target outside the root, with this process as
  // requester.
  auto moving = std::async(std::launch::async, [&] { return driver::rename(folder, outside, driver::Requester{driver::own_process_id()}); });
  auto rename = provider_.next(CallbackType::NotifyRename);
  ASSERT_TRUE(rename);
  // The target is outside the root, so only SourceInScope is set, plus IsDirectory.
  EXPECT_EQ(rename->params.rename.flags, kRenameFlagIsDirectory | kRenameFlagSourceInScope);
  EXPECT_EQ(rename->info.process_id, driver::own_process_id());
  ASSERT_TRUE(ack(*rename, OperationType::AckRename, kStatusSuccess));
  EXPECT_TRUE(moving.get());
  EXPECT_TRUE(fs::is_directory(outside));
}

TEST_F(CloudFiles, MovingAPlaceholderOutOfTheRootBringsItsDataFirst) {
  const fs::path file = make_file("away.bin", 5000);
  const fs::path outside = tmp_ / "away.bin";
  auto moving = std::async(std::launch::async, [&] { return driver::rename(file, outside); });
  // The data is fetched before the rename notice. The process id is this process's own, since the
  // move is made by the driver itself.
  auto fetch = provider_.next(CallbackType::FetchData);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->info.process_id, driver::own_process_id());
  // A 5000-byte piece from 0 ends at the file's end, so its unaligned length is accepted.
  ASSERT_TRUE(transfer(*fetch, 0, pattern(5000)));
  auto rename = provider_.next(CallbackType::NotifyRename);
  ASSERT_TRUE(rename);
  ASSERT_TRUE(ack(*rename, OperationType::AckRename, kStatusSuccess));
  ASSERT_TRUE(moving.get());
  EXPECT_EQ(testing::read_file(outside), pattern(5000));
  // Outside the root the file is a plain file with every byte, no longer a placeholder.
  EXPECT_EQ(get_placeholder_info(outside).error().code, kNotACloudFile);
}

TEST_F(CloudFiles, ThePauseHookStopsACallBeforeItTakesEffect) {
  const fs::path file = make_file("paused.txt", 10);
  bool existed_at_ack = false;
  // The hook sees each logged call before it takes effect. Here it records whether the file still
  // existed when ACK_DELETE was about to apply.
  driver::set_pause_hook([&](const driver::LoggedCall& call) {
    if (call.kind == "ACK_DELETE") existed_at_ack = fs::exists(file);
  });
  auto removing = std::async(std::launch::async, [&] { return driver::remove(file); });
  auto del = provider_.next(CallbackType::NotifyDelete);
  ASSERT_TRUE(del);
  ASSERT_TRUE(ack(*del, OperationType::AckDelete, kStatusSuccess));
  ASSERT_TRUE(removing.get());
  EXPECT_TRUE(existed_at_ack);
  std::vector<std::string> kinds;
  for (const auto& call : driver::call_log()) kinds.push_back(call.kind);
  // The call log, in order: the placeholder's creation, the delete notice, and the ack.
  EXPECT_EQ(kinds, (std::vector<std::string>{"CREATE_PLACEHOLDERS", "NOTIFY_DELETE", "ACK_DELETE"}));
}

TEST_F(CloudFiles, SystemDehydrationAsksTheProviderWithTheIdentity) {
  const fs::path file = root_ / "full.txt";
  testing::write_file(file, pattern(6000));
  ASSERT_TRUE(convert_to_placeholder(file, "f\x1fq\x1f" "e", kConvertFlagMarkInSync));
  // System dehydration raises NotifyDehydrate carrying the identity and goes on only after the
  // ack.
  auto dehydrating = std::async(std::launch::async, [&] { return driver::dehydrate_by_system(file); });
  auto notify = provider_.next(CallbackType::NotifyDehydrate);
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->info.file_identity, "f\x1fq\x1f" "e");
  ASSERT_TRUE(ack(*notify, OperationType::AckDehydrate, kStatusSuccess));
  ASSERT_TRUE(dehydrating.get());
  EXPECT_TRUE(ranges_on_disk(file)->empty());
  // Reverting a file whose data is not all on disk would leave holes.
  EXPECT_EQ(revert_placeholder(file, kRevertFlagNone).error().code, kInvalidRequest);
}

TEST(CloudFilesRegistry, IsSharedBetweenProcessesAndKeepsEveryProperty) {
  testing::TempDir tmp;
  testing::EnvGuard registry("KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "reg" / "sync-roots.json").string());
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  SyncRootInfo info;
  info.id = "Keltrove!S-1!default";
  info.path = tmp / "a";
  info.display_name = "Keltrove";
  info.icon_resource = "/usr/bin/keltrove-desktop,0";
  info.version = "1.1.3";
  info.hydration_policy_modifier = kHydrationModifierAutoDehydrationAllowed;
  info.allow_pinning = true;
  // 11 bytes including a zero and a 0xff byte, given with an explicit length so the zero does not
  // end the string.
  info.context = std::string("Keltrove!\0\xff", 11);
  ASSERT_TRUE(register_sync_root(info));
  const std::string command =
      std::string(KT_CLOUD_FILES_PROBE) + " register 'Other!x' '" + (tmp / "b").string() + "'";
  // The probe registers a second root from another process, so both processes must use the same
  // registry file.
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto roots = current_sync_roots();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 2u);
  // Our root comes back first and the probe's second.
  const SyncRootInfo& back = (*roots)[0];
  EXPECT_EQ(back.id, info.id);
  // The stored path is canonical.
  EXPECT_EQ(back.path, fs::canonical(tmp / "a"));
  EXPECT_EQ(back.display_name, "Keltrove");
  EXPECT_EQ(back.icon_resource, info.icon_resource);
  EXPECT_EQ(back.version, "1.1.3");
  EXPECT_EQ(back.hydration_policy_modifier, kHydrationModifierAutoDehydrationAllowed);
  EXPECT_TRUE(back.allow_pinning);
  EXPECT_EQ(back.context, info.context);
  EXPECT_EQ((*roots)[1].id, "Other!x");
  // Registering an id again replaces it; a nested folder is refused.
  info.version = "1.1.4";
  // Registering the same id again replaces its entry; the version read back is the new one.
  ASSERT_TRUE(register_sync_root(info));
  EXPECT_EQ(sync_root_info_for_id(info.id)->version, "1.1.4");
  SyncRootInfo nested;
  nested.id = "Nested!x";
  nested.path = tmp / "a";
  fs::create_directories(tmp / "a" / "inner");
  nested.path = tmp / "a" / "inner";
  // A folder inside a registered root is refused with kInvalidArgument.
  EXPECT_EQ(register_sync_root(nested).error().code, kInvalidArgument);
  ASSERT_TRUE(unregister_sync_root("Other!x"));
  // A second unregister of the same id finds nothing: kNotFound.
  EXPECT_EQ(unregister_sync_root("Other!x").error().code, kNotFound);
  EXPECT_EQ(sync_root_info_for_id("Other!x").error().code, kNotFound);
}

TEST(CloudFilesRegistry, AFileSystemWithoutUserXattrsIsRefusedWithAClearText) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm on this machine";
  testing::TempDir tmp;
  testing::EnvGuard registry("KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "sync-roots.json").string());
  // The folder name includes the pid, so concurrent runs do not collide.
  const fs::path shm = fs::path("/dev/shm") / ("kt-cf-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  SyncRootInfo info;
  info.id = "Tmp!x";
  info.path = shm;
  auto r = register_sync_root(info);
  std::array<PlaceholderCreateInfo, 1> one{};
  one[0].relative_file_name = "a";
  // Both calls are made before the cleanup, so the folder is removed before any skip or assertion
  // can return early.
  auto made = create_placeholders(shm, one, kCreateFlagNone);
  fs::remove_all(shm);
  // Where tmpfs keeps user extended attributes the refusal cannot be shown, so the test is
  // skipped.
  if (r) GTEST_SKIP() << "this kernel's tmpfs keeps user extended attributes";
  EXPECT_EQ(r.error().code, kUserXattrsUnsupported);
  EXPECT_NE(r.error().text().find("without user extended attributes"), std::string::npos) << r.error().text();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, kUserXattrsUnsupported);
}

TEST(CloudFilesErrors, TextCarriesTheCodeInHex) {
  // The code follows the text in parentheses as 0x plus eight hex digits. An empty text gives the
  // code alone, and ENOENT maps to kFileNotFound.
  EXPECT_EQ((Error{kRequestCanceled, "The cloud operation was cancelled"}).text(),
            "The cloud operation was cancelled (0x8007018E)");
  EXPECT_EQ((Error{kRequestCanceled, ""}).text(), "0x8007018E");
  EXPECT_EQ(os_error(ENOENT).code, kFileNotFound);
}

TEST(CloudFilesConflictNames, KeepTheExtensionAndReadBack) {
  std::tm at{};
  // tm_year counts from 1900 and tm_mon from 0; conflict_name formats these fields into the
  // marker.
  at.tm_year = 2026 - 1900;
  at.tm_mon = 11;
  at.tm_mday = 6;
  at.tm_hour = 9;
  at.tm_min = 5;
  at.tm_sec = 7;
  struct Case {
    std::string name;
    bool folder;
    unsigned attempt;
    std::string kept;
  };
  // The marker goes before the last extension. Names with no extension, only a leading dot, a
  // trailing dot, and folders get it at the end. Attempt 2 adds " 2" inside the parentheses. Each
  // name must read back to its original with name_before_conflict.
  const Case cases[] = {
      {"report.txt", false, 1, "report (conflict 2026-12-06 090507).txt"},
      {"archive.tar.gz", false, 1, "archive.tar (conflict 2026-12-06 090507).gz"},
      {"README", false, 1, "README (conflict 2026-12-06 090507)"},
      {".bashrc", false, 1, ".bashrc (conflict 2026-12-06 090507)"},
      {"trail.", false, 1, "trail. (conflict 2026-12-06 090507)"},
      {"Photos.2024", true, 1, "Photos.2024 (conflict 2026-12-06 090507)"},
      {"report.txt", false, 2, "report (conflict 2026-12-06 090507 2).txt"},
      {".~lock.a.odt#", false, 1, ".~lock.a (conflict 2026-12-06 090507).odt#"},
  };
  for (const Case& c : cases) {
    const std::string kept = conflict_name(c.name, c.folder, at, c.attempt);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(name_before_conflict(kept), c.name) << kept;
  }
  // A long name is cut, never past 255 bytes and never inside a character.
  std::string wide;
  // 127 two-byte characters make 254 bytes; with ".txt" the name is 258 bytes before the marker,
  // so it must be cut, and only between characters.
  for (int i = 0; i < 127; ++i) wide += "\xC3\xA4";  // 254 bytes of "ä"
  const std::string kept = conflict_name(wide + ".txt", false, at);
  EXPECT_LE(kept.size(), 255u);
  EXPECT_TRUE(kept.ends_with(" (conflict 2026-12-06 090507).txt")) << kept;
  // path_text_strict returns text only for valid UTF-8 (it refuses a lone 0xff below), so getting
  // `kept` back proves no character was split.
  EXPECT_EQ(path_rules::path_text_strict(fs::path(kept)), kept) << "cut inside a character";
  // Near misses that must not parse: no marker, a date without a time, a letter in the time, a
  // trailing space, and a missing closing parenthesis.
  for (const char* other : {"report.txt", "report (conflict 2026-12-06).txt", "a (conflict 2026-12-06 0905x7)",
                            "a (conflict 2026-12-06 090507 )", "a (conflict 2026-12-06 090507"}) {
    EXPECT_FALSE(name_before_conflict(other).has_value()) << other;
  }
}

TEST(CloudFilesPathRules, MapWindowsRulesToPosix) {
  using path_rules::components_below;
  using V = std::vector<std::string>;
  struct Case {
    const char* root;
    const char* path;
    std::optional<V> parts;
  };
  // Cases for components_below: exact root, trailing and doubled slashes, a sibling that only
  // shares a prefix, a case difference, "..", a backslash kept as part of a name, and "/" as root.
  const Case cases[] = {
      {"/home/u/Keltrove", "/home/u/Keltrove/A/b.txt", V{"A", "b.txt"}},
      {"/home/u/Keltrove", "/home/u/Keltrove", V{}},
      {"/home/u/Keltrove", "/home/u/Keltrove/", V{}},
      {"/home/u/Keltrove", "/home/u/Keltrove//A/", V{"A"}},
      {"/home/u/Keltrove", "/home/u/KeltroveX/a", std::nullopt},
      {"/home/u/Keltrove", "/home/u/keltrove/a", std::nullopt},  // POSIX paths keep their case
      {"/home/u/Keltrove", "/home/u/Keltrove/../x", std::nullopt},
      {"/home/u/Keltrove", "/home/u/Keltrove/a\\b", V{"a\\b"}},
      {"/", "/a/b", V{"a", "b"}},
  };
  // Each root goes through root_key first, which drops trailing slashes, as the next line shows.
  for (const Case& c : cases) EXPECT_EQ(components_below(path_rules::root_key(c.root), c.path), c.parts) << c.path;
  EXPECT_EQ(path_rules::root_key("/home/u/Keltrove//"), "/home/u/Keltrove");
  // Case folding covers non-ASCII letters, and same_name compares names without regard to case.
  EXPECT_EQ(path_rules::fold_case("ÄBC.TXT"), "äbc.txt");
  EXPECT_TRUE(path_rules::same_name("Straße", "STRAßE"));
  // path_text replaces an invalid byte with the UTF-8 replacement character, EF BF BD;
  // path_text_strict refuses such a path instead.
  EXPECT_EQ(path_rules::path_text(fs::path(std::string("a\xff" "b"))), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(path_rules::path_text_strict(fs::path(std::string("a\xff"))));
  EXPECT_EQ(path_rules::join_volume_path("", "/a/b"), "/a/b");
  // join_volume_path concatenates its two parts without adding a separator.
  EXPECT_EQ(path_rules::join_volume_path("/mnt", "a"), "/mnta");
  EXPECT_EQ(path_rules::strip_verbatim_prefix("/a/b"), fs::path("/a/b"));
  // A name counts as reserved when its part before the first dot, in any case, is a device name;
  // COM and LPT take exactly one digit, so COM10 and bare COM do not count.
  for (const char* name : {"CON", "nul.txt", "com7.tar.gz", "LPT0", "Aux"}) EXPECT_TRUE(path_rules::is_windows_reserved_name(name)) << name;
  for (const char* name : {"CONSOLE", "COM10", ".con", "conx", "COM"}) EXPECT_FALSE(path_rules::is_windows_reserved_name(name)) << name;
  const std::string longest(255, 'n');
  // Characters that Windows forbids are accepted here, since only POSIX limits apply. Names up to
  // 255 bytes pass; empty, ".", "..", a slash, a NUL byte and 256 bytes are refused.
  for (const char* name : {"a:b", "con.txt", "trail.", "tail ", "q?*<>|\"\\", "..x", longest.c_str()})
    EXPECT_TRUE(path_rules::is_valid_local_name(name)) << name;
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3),
                           std::string(256, 'n')})
    EXPECT_FALSE(path_rules::is_valid_local_name(name)) << name;
}

}  // namespace
}  // namespace keltrove::platform::cloud_files

// ---------------------------------------------------------------- the FUSE front

namespace keltrove::platform::cloud_files {
namespace {

// A provider that answers at once from the callback thread.
std::mutex g_mu;
// The bytes answer_data serves, keyed by full path; placeholder() fills it, and tests can change
// an entry later to model an upload.
std::map<std::string, std::string> g_content;  // path -> bytes
// The status answer_delete returns; tests change it under g_mu, and TearDown resets it.
NtStatus g_delete_status = kStatusSuccess;
// When set, answer_data fails every fetch.
bool g_fail_data = false;

// Answers a fetch at once, on the callback thread. The shared state is read under g_mu and copied
// out, so the transfer runs without the lock.
void answer_data(const CallbackInfo* info, const CallbackParameters* params) {
  std::string bytes;
  bool fail_it = false;
  {
    std::lock_guard<std::mutex> g(g_mu);
    fail_it = g_fail_data;
    bytes = g_content[info->normalized_path];
  }
  // A Seen is used only to carry the callback's info, from which op() copies the keys.
  Seen s;
  s.info = *info;
  const auto off = params->fetch_data.required_file_offset;
  const auto len = params->fetch_data.required_length;
  if (fail_it) {
    transfer(s, off, std::string(static_cast<std::size_t>(len), 'x'), kStatusCloudFileUnsuccessful);
    return;
  }
  // substr stops at the content's end, so a last short page sends only the bytes left: for 10,000
  // bytes and a fetch at 8192, that is 1808.
  transfer(s, off, bytes.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len)));
}

// Every folder fetch gets one empty, in-sync child, "listed.txt", with the flag that marks the
// folder populated after this one answer.
void answer_listing(const CallbackInfo* info, const CallbackParameters*) {
  Seen s;
  s.info = *info;
  std::array<PlaceholderCreateInfo, 1> items{};
  items[0].relative_file_name = "listed.txt";
  items[0].fs_metadata = file_meta(0);
  items[0].file_identity = "f\x1f" "l\x1f" "0-0";
  items[0].flags = kPlaceholderCreateFlagMarkInSync;
  OperationParameters p;
  p.param_size = operation_param_size(OperationType::TransferPlaceholders);
  p.transfer_placeholders.flags = kTransferPlaceholdersFlagDisableOnDemandPopulation;
  p.transfer_placeholders.placeholder_total_count = 1;
  p.transfer_placeholders.placeholder_array = items.data();
  p.transfer_placeholders.placeholder_count = 1;
  execute(op(s, OperationType::TransferPlaceholders), p);
}

// Acknowledges the delete with the status the test last set.
void answer_delete(const CallbackInfo* info, const CallbackParameters*) {
  Seen s;
  s.info = *info;
  NtStatus status;
  {
    std::lock_guard<std::mutex> g(g_mu);
    status = g_delete_status;
  }
  ack(s, OperationType::AckDelete, status);
}

// Renames are always agreed to.
void answer_rename(const CallbackInfo* info, const CallbackParameters*) {
  Seen s;
  s.info = *info;
  ack(s, OperationType::AckRename, kStatusSuccess);
}

// The answering table has no entries for cancel or dehydrate notices; the None entry ends it.
constexpr CallbackRegistration kAnswering[] = {
    {CallbackType::FetchData, answer_data},
    {CallbackType::FetchPlaceholders, answer_listing},
    {CallbackType::NotifyDelete, answer_delete},
    {CallbackType::NotifyRename, answer_rename},
    {CallbackType::None, nullptr},
};

using testing::quoted;
using testing::sh;

// The probe mounts `root` in a child of its own, to be killed as a crashed
// client would be; its pid and its first line ("mounted" once the mount is up).
std::pair<pid_t, std::string> probe_mount(const char* sync_root_id, const fs::path& root) {
  // A pipe carries the child's standard output back to the caller.
  int out[2];
  // Thrown, so that no caller ever kills pid -1.
  if (::pipe(out) != 0) throw std::runtime_error("no pipe for the probe");
  // The returned pid belongs to the caller, who ends the child through a ChildGuard.
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("no child for the probe");
  // In the child, stdout becomes the pipe and the probe is executed. If exec fails, _exit(127)
  // keeps the child from running any of the test's code.
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(KT_CLOUD_FILES_PROBE, KT_CLOUD_FILES_PROBE, "mount", sync_root_id, root.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char chunk[256];
  // Reads until a newline arrives or the pipe ends: "mounted\n" on success, or the probe's error
  // text.
  for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    said.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  return {child, said};
}

// Looks for the path as a space-delimited field in this process's mount table.
bool mounted(const fs::path& p) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + p.string() + " ") != std::string::npos) return true;
  return false;
}

// Counts logged calls of one kind; the second overload also requires the logged path.
std::size_t logged(const std::string& kind) {
  std::size_t n = 0;
  for (const auto& c : driver::call_log()) n += c.kind == kind;
  return n;
}

std::size_t logged(const std::string& kind, const fs::path& path) {
  std::size_t n = 0;
  for (const auto& c : driver::call_log()) n += c.kind == kind && c.path == path.string();
  return n;
}

// The same contract through the FUSE front: the root is mounted, and ordinary programs reach it
// through the kernel. Tests are skipped where FUSE or mounting is not available.
class CloudFilesFuse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto ok = fuse_available(); !ok) GTEST_SKIP() << ok.error();
    root_ = tmp_ / "Keltrove";
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    // A file that was in the folder before its first mount stays visible.
    testing::write_file(root_ / "before.txt", "kept");
    SyncRootInfo info;
    info.id = "Test!fuse";
    info.path = root_;
    ASSERT_TRUE(register_sync_root(info));
    // The FUSE front is switched on only around connect and disconnect, and switched off again
    // after each.
    use_fuse_front(true);
    auto key = connect_sync_root(root_, kAnswering, kConnectFlagRequireProcessInfo | kConnectFlagRequireFullFilePath);
    use_fuse_front(false);
    // Where mounting is refused with kAccessDenied the test is skipped instead of failed.
    if (!key && key.error().code == kAccessDenied) GTEST_SKIP() << "mounting is not permitted here: " << key.error().text();
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    ASSERT_TRUE(mounted(root_));
    driver::clear_call_log();
  }
  void TearDown() override {
    if (key_) {
      use_fuse_front(true);
      disconnect_sync_root(key_);
      use_fuse_front(false);
    }
    // Provider globals are reset under g_mu for the next test.
    std::lock_guard<std::mutex> g(g_mu);
    g_content.clear();
    g_delete_status = kStatusSuccess;
    g_fail_data = false;
  }

  // Records the bytes for answer_data under the full path, then creates an in-sync placeholder of
  // that size with an identity built from the name.
  fs::path placeholder(const std::string& name, const std::string& bytes) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_content[(root_ / name).string()] = bytes;
    }
    PlaceholderCreateInfo info;
    info.relative_file_name = name;
    info.fs_metadata = file_meta(static_cast<std::int64_t>(bytes.size()));
    info.file_identity = "f\x1f" + name + "\x1f" "e";
    info.flags = kPlaceholderCreateFlagMarkInSync;
    std::array<PlaceholderCreateInfo, 1> one{info};
    auto r = create_placeholders(root_, one, kCreateFlagNone);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return root_ / name;
  }

  testing::TempDir tmp_;
  testing::EnvGuard registry_{"KELTROVE_CLOUD_FILES_REGISTRY", (tmp_ / "registry" / "sync-roots.json").string()};
  // The mount's files are kept in this backing folder; backing_folder_for reaches it.
  testing::EnvGuard backing_{"KELTROVE_CLOUD_FILES_BACKING", (tmp_ / "backing").string()};
  fs::path root_;
  ConnectionKey key_ = 0;
};

TEST_F(CloudFilesFuse, OrdinaryProgramsHydrateOnRead) {
  EXPECT_EQ(testing::read_file(root_ / "before.txt"), "kept");
  const std::string bytes = pattern(300'000);
  const fs::path file = placeholder("big.bin", bytes);
  const fs::path out = tmp_ / "copy.bin";
  // cat is another process, reading through the mount.
  ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0);
  EXPECT_EQ(testing::read_file(out), bytes);
  // Every byte was read, so the file is fully on disk and no longer Partial.
  EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync);
  const std::size_t fetches = logged("FETCH_DATA");
  EXPECT_GE(fetches, 1u);
  // Two more programs read the whole file.
  ASSERT_EQ(sh("sha256sum " + quoted(file) + " > /dev/null && cp " + quoted(file) + " " + quoted(out)), 0);
  EXPECT_EQ(logged("FETCH_DATA"), fetches) << "the second read comes from disk";
  // The requester is the reading program, not the client.
  for (const auto& c : driver::call_log())
    if (c.kind == "FETCH_DATA") {
      // The pid in each fetch's detail is the reading program's, never this test process's.
      EXPECT_EQ(c.detail.find(" pid=" + std::to_string(::getpid())), std::string::npos);
    }
}

TEST_F(CloudFilesFuse, AReadFromTheMiddleFetchesOnlyFromThere) {
  const fs::path file = placeholder("mid.bin", pattern(1 << 20));
  // skip=100 pages of 4096 bytes: the read starts at 409600.
  ASSERT_EQ(sh("dd if=" + quoted(file) + " of=/dev/null bs=4096 skip=100 count=1 status=none"), 0);
  bool first = true;
  for (const auto& c : driver::call_log()) {
    if (c.kind != "FETCH_DATA") continue;
    if (first) {
      // Only the first fetch must start there; later read-ahead fetches are not checked.
      EXPECT_NE(c.detail.find("offset=409600 "), std::string::npos) << c.detail;
    }
    first = false;
  }
  EXPECT_FALSE(first) << "no data was fetched";
  auto ranges = ranges_on_disk(file);
  ASSERT_TRUE(ranges);
  ASSERT_FALSE(ranges->empty());
  // The first range on disk starts at 409600: nothing before it was fetched.
  EXPECT_EQ((*ranges)[0].offset, 409600);
}

TEST_F(CloudFilesFuse, AFailedFetchIsAnIoErrorNeverZeros) {
  const fs::path file = placeholder("fails.bin", pattern(8192));
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_fail_data = true;
  }
  const fs::path out = tmp_ / "out.bin";
  // cat must exit with an error.
  EXPECT_NE(sh("cat " + quoted(file) + " > " + quoted(out) + " 2>/dev/null"), 0);
  // The output holds no zero byte: a failed fetch yields no bytes to read.
  EXPECT_EQ(testing::read_file(out).find(std::string(1, '\0')), std::string::npos);
  // The size is still reported, although the data could not be fetched.
  EXPECT_EQ(fs::file_size(file), 8192u);
}

TEST_F(CloudFilesFuse, ListingPopulatesAFolder) {
  PlaceholderCreateInfo folder;
  folder.relative_file_name = "docs";
  folder.fs_metadata = file_meta(0);
  folder.fs_metadata.file_attributes = kFileAttributeDirectory;
  folder.file_identity = "d\x1f" "docs";
  std::array<PlaceholderCreateInfo, 1> one{folder};
  // The folder is created without MarkInSync.
  ASSERT_TRUE(create_placeholders(root_, one, kCreateFlagNone));
  const fs::path out = tmp_ / "ls.txt";
  // Listing through the mount raises the folder's fetch.
  ASSERT_EQ(sh("ls " + quoted(root_ / "docs") + " > " + quoted(out)), 0);
  EXPECT_EQ(testing::read_file(out), "listed.txt\n");
  EXPECT_EQ(logged("FETCH_PLACEHOLDERS", root_ / "docs"), 1u);
  // The root, mounted for the first time, was listed too on the way.
  EXPECT_EQ(logged("FETCH_PLACEHOLDERS", root_), 1u);
  // Listing both folders again raises nothing more; the total stays at 2.
  ASSERT_EQ(sh("ls " + quoted(root_ / "docs") + " " + quoted(root_) + " > /dev/null"), 0);
  EXPECT_EQ(logged("FETCH_PLACEHOLDERS"), 2u);
}

TEST_F(CloudFilesFuse, DeletesAndRenamesAskTheProvider) {
  const fs::path kept = placeholder("kept.txt", "k");
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_delete_status = kStatusCloudFileAccessDenied;
  }
  // The provider refuses, so rm fails and the file stays.
  EXPECT_NE(sh("rm " + quoted(kept) + " 2>/dev/null"), 0);
  EXPECT_TRUE(fs::exists(kept));
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_delete_status = kStatusSuccess;
  }
  ASSERT_EQ(sh("mv " + quoted(kept) + " " + quoted(root_ / "renamed.txt")), 0);
  EXPECT_TRUE(fs::exists(root_ / "renamed.txt"));
  bool saw_rename = false;
  for (const auto& c : driver::call_log())
    if (c.kind == "NOTIFY_RENAME") saw_rename = c.detail.find("flags=0x00000006") != std::string::npos;
  EXPECT_TRUE(saw_rename);
  ASSERT_EQ(sh("rm " + quoted(root_ / "renamed.txt")), 0);
  EXPECT_FALSE(fs::exists(root_ / "renamed.txt"));
  // An editor's save: a new file renamed over the old one.
  const fs::path doc = placeholder("doc.txt", "old");
  // A new file renamed over an existing placeholder must replace it.
  ASSERT_EQ(sh("printf new > " + quoted(root_ / ".doc.txt.swp") + " && mv " + quoted(root_ / ".doc.txt.swp") + " " +
               quoted(doc)),
            0);
  EXPECT_EQ(testing::read_file(doc), "new");
}

TEST_F(CloudFilesFuse, ThePinStateIsAnAttributeOnTheMount) {
  const fs::path file = placeholder("pin.txt", "p");
  // An attribute set through the mount by another program is what the layer reports as the pin
  // state.
  ASSERT_EQ(sh("python3 -c \"import os; os.setxattr('" + file.string() + "', 'user.keltrove.pinned', b'1')\""), 0);
  EXPECT_EQ(get_placeholder_info(file)->pin_state, PinState::Pinned);
  char value[4] = {};
  // getxattr returns the value's length, 1 byte.
  EXPECT_EQ(::getxattr(file.c_str(), kPinnedAttr, value, sizeof value), 1);
  EXPECT_EQ(value[0], '1');
  // The layer's own attribute cannot be read or written through the mount.
  EXPECT_LT(::getxattr(file.c_str(), "user.keltrove.cf", value, sizeof value), 0);
  EXPECT_NE(sh("python3 -c \"import os; os.setxattr('" + file.string() + "', 'user.keltrove.cf', b'x')\" 2>/dev/null"), 0);
}

// A listing program (ls -l) asks every item for its security label and its
// access list. The mount keeps neither and says so, which such a program
// remembers for the whole mount; the user's own attributes stay.
TEST_F(CloudFilesFuse, TheMountKeepsUserAttributesButNoLabelsOrAccessLists) {
  const fs::path file = placeholder("attrs.txt", "a");
  const std::string note = "a note";
  // A user attribute is stored and read back through the mount.
  ASSERT_EQ(::setxattr(file.c_str(), "user.comment", note.data(), note.size(), 0), 0);
  char value[64] = {};
  ASSERT_EQ(::getxattr(file.c_str(), "user.comment", value, sizeof value), static_cast<ssize_t>(note.size()));
  EXPECT_EQ(std::string(value, note.size()), note);
  // A label the backing file happens to carry is not shown through the mount.
  const fs::path backing = backing_folder_for(root_) / "attrs.txt";
  // Setting a security label can fail without permission; the result is used only in the message
  // below.
  const bool labelled = ::lsetxattr(backing.c_str(), "security.kt-test", "x", 1, 0) == 0;
  for (const char* name : {"security.selinux", "security.capability", "security.kt-test", "system.posix_acl_access",
                           "system.posix_acl_default"}) {
    // errno is reset before each call, so a stale value cannot pass the check.
    errno = 0;
    EXPECT_LT(::getxattr(file.c_str(), name, value, sizeof value), 0) << name;
    EXPECT_EQ(errno, ENOTSUP) << name;
  }
  errno = 0;
  EXPECT_LT(::setxattr(file.c_str(), "security.kt-test", "y", 1, 0), 0);
  EXPECT_EQ(errno, ENOTSUP);
  std::string names(1024, '\0');
  // listxattr returns the names separated by NUL bytes; the string is cut to the length it
  // reports.
  const ssize_t n = ::listxattr(file.c_str(), names.data(), names.size());
  ASSERT_GE(n, 0);
  names.resize(static_cast<std::size_t>(n));
  EXPECT_NE(names.find("user.comment"), std::string::npos);
  EXPECT_EQ(names.find("security."), std::string::npos) << (labelled ? "labelled" : "not labelled");
  // No mark after the mode for a label (".") or an access list ("+").
  const fs::path out = tmp_ / "ls-attrs.txt";
  ASSERT_EQ(sh("ls -l " + quoted(file) + " > " + quoted(out)), 0);
  const std::string line = testing::read_file(out);
  ASSERT_GT(line.size(), 10u);
  // The mode string of ls -l has 10 characters, so index 10 is the place right after it.
  EXPECT_EQ(line[10], ' ') << line;
}

TEST_F(CloudFilesFuse, StoppingWithAFileHeldOpenUnmountsAndKeepsTheFiles) {
  const fs::path file = root_ / "plain.txt";
  ASSERT_EQ(sh("printf data > " + quoted(file)), 0);
  // The child opens the file, keeps the descriptor, and sleeps 30 seconds; holder.reset() ends it.
  testing::ChildGuard holder(::fork());
  if (holder.get() == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    (void)fd;
    ::sleep(30);
    ::_exit(0);
  }
  // Gives the child time to open the file before the disconnect.
  std::this_thread::sleep_for(200ms);
  use_fuse_front(true);
  // Disconnecting must succeed and unmount even with a file held open.
  ASSERT_TRUE(disconnect_sync_root(key_));
  use_fuse_front(false);
  key_ = 0;
  EXPECT_FALSE(mounted(root_));
  holder.reset();
  // Unregistering the root brings its items back into the folder.
  ASSERT_TRUE(unregister_sync_root_path(root_));
  EXPECT_EQ(testing::read_file(root_ / "plain.txt"), "data");
  EXPECT_EQ(testing::read_file(root_ / "before.txt"), "kept");
}

// ---------------------------------------------------------------- writes against dehydration

// Another program: a child process that holds one file of the mount open and
// opens, writes or truncates it when told. Each command answers 0 or an errno.
// The child uses only system calls, as a child of a threaded process must.
class OtherProgram {
 public:
  // Both pipes are close-on-exec. The child runs serve() and never returns; the parent keeps the
  // write end of the commands and the read end of the answers.
  OtherProgram() {
    if (::pipe2(to_, O_CLOEXEC) != 0 || ::pipe2(from_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve();
    ::close(to_[0]);
    ::close(from_[1]);
  }
  // Closing the command pipe gives the child end of input, so it exits and waitpid can return.
  ~OtherProgram() {
    ::close(to_[1]);  // the child ends at the end of its input
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(from_[0]);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  // Each call only sends a command; its 0 or errno is collected later with answer().
  void open(const fs::path& path, int flags) { send('o', flags, path.string()); }
  void write(std::int64_t offset, const std::string& bytes) { send('w', offset, bytes); }
  void truncate(std::int64_t size) { send('t', size, ""); }
  // Whether the last command has answered, waiting at most `wait`.
  bool answered(std::chrono::milliseconds wait) {
    // poll returns 1 once an answer can be read and 0 when `wait` runs out.
    struct pollfd p{from_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  int answer() {
    int result = -1;
    // -1 on timeout or short read, a value distinct from 0 and from any errno.
    if (!answered(60s) || ::read(from_[0], &result, sizeof result) != sizeof result) return -1;
    return result;
  }

 private:
  // Fixed-size header followed by `length` payload bytes. Parent and child run the same binary, so
  // both sides read the layout the same way.
  struct Command {
    char op;
    std::int64_t value;
    std::uint32_t length;
  };
  // The ASSERTs can only return from send; a failed send shows up as a missing answer.
  void send(char op, std::int64_t value, const std::string& payload) {
    const Command c{op, value, static_cast<std::uint32_t>(payload.size())};
    ASSERT_EQ(::write(to_[1], &c, sizeof c), static_cast<ssize_t>(sizeof c));
    ASSERT_EQ(::write(to_[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  }
  [[noreturn]] void serve() {
    // The other ends are the parent's: holding them, the child would never
    // see the end of its input.
    ::close(to_[1]);
    ::close(from_[0]);
    // A payload must be shorter than the buffer, so its terminator fits.
    static char payload[1 << 16];
    int fd = -1;
    // Loops over partial reads. End of input or an error exits the child, which is how the
    // parent's close ends it.
    auto read_all = [&](void* into, std::size_t n) {
      for (std::size_t done = 0; done < n;) {
        const ssize_t r = ::read(to_[0], static_cast<char*>(into) + done, n - done);
        if (r <= 0) ::_exit(0);
        done += static_cast<std::size_t>(r);
      }
    };
    for (;;) {
      Command c{};
      read_all(&c, sizeof c);
      // A payload too long for the buffer ends the child with status 2.
      if (c.length >= sizeof payload) ::_exit(2);
      read_all(payload, c.length);
      // The terminator lets the payload serve as the path for open.
      payload[c.length] = '\0';
      int result = 0;
      if (c.op == 'o') {
        // A mode with every open: one that creates needs it, and a
        // hardened build refuses O_CREAT without one.
        fd = ::open(payload, static_cast<int>(c.value), 0644);
      } else if (c.op == 'w') {
        // A short write answers its errno, or EIO if errno is 0.
        if (::pwrite(fd, payload, c.length, c.value) != static_cast<ssize_t>(c.length)) result = errno ? errno : EIO;
      } else if (c.op == 't') {
        if (::ftruncate(fd, c.value) != 0) result = errno;
      }
      // A failed open answers its errno.
      if (c.op == 'o' && fd < 0) result = errno;
      // If the answer cannot be written, the child ends with status 3.
      if (::write(from_[1], &result, sizeof result) != sizeof result) ::_exit(3);
    }
  }

  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A stop while another program saves a large file through the mount: new
// opens no longer reach it, but the save under way finishes, the file holds
// every byte written, and, closed, it is no cut-off save.
TEST_F(CloudFilesFuse, AStopLetsASaveUnderWayFinish) {
  const fs::path file = root_ / "save.bin";
  ASSERT_EQ(sh("printf old > " + quoted(file)), 0);
  // Two halves of 60,000 bytes each; the second is written after the stop has begun.
  const std::string first = pattern(60000);
  const std::string second(60000, 's');
  std::optional<OtherProgram> writer(std::in_place);
  writer->open(file, O_WRONLY | O_TRUNC);
  ASSERT_EQ(writer->answer(), 0);
  writer->write(0, first);
  ASSERT_EQ(writer->answer(), 0);
  // While the writer holds the file, an open that denies writers fails with kSharingViolation.
  auto under_way = open_denying_writers(file);
  ASSERT_FALSE(under_way);
  EXPECT_EQ(under_way.error().code, kSharingViolation);
  // The disconnect runs on its own thread because it waits for the save under way to finish.
  std::thread stopping([&] {
    use_fuse_front(true);
    EXPECT_TRUE(disconnect_sync_root(key_));
  });
  // Polls for up to 3000 × 10 ms, 30 seconds.
  for (int i = 0; i < 3000 && mounted(root_); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(mounted(root_)) << "detached for new opens";
  // After the unmount, the write goes through the handle the program already holds.
  writer->write(60000, second);
  EXPECT_EQ(writer->answer(), 0) << "the save goes on";
  // Destroying the OtherProgram closes its input; the child exits and its file is closed.
  writer.reset();  // the program closes its file
  stopping.join();
  use_fuse_front(false);
  key_ = 0;
  const fs::path held = backing_folder_for(root_) / "save.bin";
  // The backing file holds all 120,000 bytes: `first` at 0 and `second` at 60,000.
  EXPECT_TRUE(testing::read_file(held) == first + second);
  // Now opening it denying writers succeeds, so no cut-off save is recorded.
  auto fd = open_denying_writers(held);
  ASSERT_TRUE(fd) << fd.error().text();
  ::close(*fd);
}

// Stops the first thread that reaches `stop_at` for one file until released,
// and notes whether any thread had to wait for that file's lock.
class Interleaving {
 public:
  // Installs a step hook that acts only on the named file. LockWaits records that some thread
  // waited; the first thread to reach stop_at blocks inside the hook until release(), and later
  // arrivals pass.
  Interleaving(std::string name, driver::Step stop_at) : name_(std::move(name)), stop_at_(stop_at) {
    driver::set_step_hook([this](driver::Step at, const fs::path& path) {
      if (path.filename() != name_) return;
      std::unique_lock<std::mutex> lock(mu_);
      if (at == driver::Step::LockWaits) {
        waited_ = true;
        cv_.notify_all();
      } else if (at == stop_at_ && !stopped_) {
        stopped_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    });
  }
  // Releases first so a stopped thread is not left blocked, then removes the hook.
  ~Interleaving() {
    release();
    driver::set_step_hook(nullptr);
  }
  // Waits up to 60 seconds for a thread to reach the stop; false if none did.
  bool wait_stopped() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return stopped_; });
  }
  // Until a thread waits for the lock (true) or `done` says the other side
  // finished without waiting (false).
  bool wait_for_waiter(const std::function<bool()>& done) {
    // Up to 3000 passes, each costing whatever done() itself waits, so callers pass a done() that
    // waits briefly.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (waited_) return true;
      }
      if (done()) return false;
    }
    return false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string name_;
  driver::Step stop_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool released_ = false;
  bool waited_ = false;
};

// A refresh gives a file the server's new version while a download of the
// old one is still sending pieces. No piece of the old version may land in
// the new placeholder: the file would read as a mixture, marked in sync, and
// a later edit would upload it. The reader gets the new version instead.
TEST_F(CloudFiles, APieceOfAnOlderVersionNeverLandsInTheNewOne) {
  struct Case {
    const char* what;
    bool piece_waits_for_the_update;  // else it comes after the update
  };
  const Case cases[] = {
      {"a piece waiting for the update's lock", true},
      {"a piece after the update", false},
  };
  const std::string old_identity = "f\x1fid\x1f" "old-etag";
  const std::string new_identity = "f\x1fid\x1f" "new-etag";
  // The new version is 8192 bytes, one page shorter than the old one.
  const FsMetadata newer = file_meta(2 * 4096);
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "versions-" + std::to_string(n++) + ".bin";
    // The old version is 12288 bytes.
    const fs::path file = make_file(name, 3 * 4096, old_identity);
    auto reading = std::async(std::launch::async, [&] { return driver::read_file(file, 0, 3 * 4096); });
    auto fetch = provider_.next(CallbackType::FetchData);
    ASSERT_TRUE(fetch) << c.what;
    EXPECT_EQ(fetch->info.file_identity, old_identity);
    const std::string old_bytes = pattern(3 * 4096, 7);
    // The first page of the old version lands before the update starts.
    ASSERT_TRUE(transfer(*fetch, 0, old_bytes.substr(0, 4096))) << c.what;

    Status late;
    {
      // Stops the update at SizeChanged for this file, holding its lock.
      Interleaving held(name, driver::Step::SizeChanged);
      auto updating = std::async(std::launch::async, [&] {
        return update_placeholder(file, &newer, &new_identity, {}, kUpdateFlagMarkInSync | kUpdateFlagDehydrate);
      });
      std::future<Status> piece;
      if (c.piece_waits_for_the_update) {
        ASSERT_TRUE(held.wait_stopped()) << c.what;
        // The second old piece is sent while the update holds the file, so it must wait for the
        // lock.
        piece = std::async(std::launch::async, [&] { return transfer(*fetch, 4096, old_bytes.substr(4096, 4096)); });
        EXPECT_TRUE(held.wait_for_waiter([&] { return piece.wait_for(10ms) == std::future_status::ready; }))
            << c.what << ": the piece did not wait for the update";
      }
      held.release();
      auto updated = updating.get();
      ASSERT_TRUE(updated) << c.what << ": " << updated.error().text();
      // In the second case the piece is sent only after the update has finished.
      late = c.piece_waits_for_the_update ? piece.get() : transfer(*fetch, 4096, old_bytes.substr(4096, 4096));
    }
    ASSERT_FALSE(late) << c.what << ": a piece of the old version landed in the new one";
    EXPECT_NE(late.error().text().find("0x8007018E"), std::string::npos) << late.error().text();
    auto on_disk = ranges_on_disk(file);
    ASSERT_TRUE(on_disk);
    // No range is on disk: the update dropped the first page, and the late piece did not land.
    EXPECT_TRUE(on_disk->empty()) << c.what;

    // The reader asks again, for the version the file now holds.
    auto again = provider_.next(CallbackType::FetchData);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(again->info.file_identity, new_identity);
    EXPECT_EQ(again->info.file_size, 2 * 4096);
    EXPECT_EQ(again->params.fetch_data.required_file_offset, 0);
    // The whole new file, 0..8192, since the new size ends there.
    EXPECT_EQ(again->params.fetch_data.required_length, 2 * 4096);
    const std::string new_bytes = pattern(2 * 4096, 3);
    ASSERT_TRUE(transfer(*again, 0, new_bytes));
    auto bytes = reading.get();
    ASSERT_TRUE(bytes) << c.what << ": " << bytes.error().text();
    EXPECT_EQ(*bytes, new_bytes) << c.what;
    // The read filled every byte, so the file is complete and in sync.
    EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync) << c.what;
  }
}

// On a loaded machine the layer can be held up between stamping an item's
// record and storing it, longer than the stamp's change-time slack. What it
// marked in sync stays in sync; a program's write in that time still counts.
TEST_F(CloudFiles, ALayerWriteHeldUpBeforeItsRecordLandsKeepsTheItemInSync) {
  struct Case {
    const char* what;
    std::function<Status(const fs::path&)> mark;
  };
  const Case cases[] = {
      {"marking in sync", [](const fs::path& f) { return set_in_sync_state(f, InSyncState::InSync, kSetInSyncFlagNone); }},
      {"pinning", [](const fs::path& f) { return driver::pin(f); }},
      {"dehydrating", [](const fs::path& f) { return dehydrate_placeholder(f, 0, -1, kDehydrateFlagNone); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each way of marking runs twice, once with a program's write while the layer is held and once
    // without.
    for (const bool program_writes : {false, true}) {
      const std::string name = "held-" + std::to_string(n++) + ".txt";
      const fs::path file = root_ / name;
      testing::write_file(file, "hello");
      ASSERT_TRUE(convert_to_placeholder(file, "f\x1fid\x1f" "5-1-x", kConvertFlagMarkInSync));
      // Stops the layer after stamping the record and before storing it.
      Interleaving held(name, driver::Step::RecordStamped);
      auto marking = std::async(std::launch::async, [&] { return c.mark(file); });
      ASSERT_TRUE(held.wait_stopped()) << c.what;
      // Longer than the stamp's ctime slack.
      std::this_thread::sleep_for(200ms);  // past the slack
      if (program_writes) {
        std::ofstream out(file, std::ios::app);
        out << " world";
      }
      held.release();
      auto r = marking.get();
      // With a write under it, the layer may refuse; otherwise it must succeed.
      if (program_writes && !r) continue;  // the layer may refuse a file that changed under it
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      // In sync exactly when no program wrote.
      const bool in_sync = state_of(file) & kPlaceholderStateInSync;
      EXPECT_EQ(in_sync, !program_writes) << c.what << (program_writes ? ", with a write" : "");
    }
  }
}

// The client can be killed in the middle of the layer's own change of a file
// that is in sync: a refresh bringing a new version, or a dehydration. What
// it leaves must never read as a local change with all its data on disk, or
// the work loop would upload the old bytes cut to the new size, or holes as
// zeros, over the server's file. Each kill point is a step where the layer
// stops for good (the hook throws); a later update finishes the change.
TEST_F(CloudFiles, AChangeOfTheLayerCutShortLeavesAPlaceholderThatFetchesItsData) {
  // Thrown from the step hook, it unwinds out of the layer call, stopping the change at that step
  // as a killed process would.
  struct Killed {};
  struct Case {
    const char* what;
    bool refresh;  // else a dehydration
    driver::Step at;
    int nth;  // the step's nth visit
  };
  // RecordStamped is hit on its second visit for these cases; the labels place that visit after
  // the data went.
  const Case cases[] = {
      {"refresh, after the new size, before the times", true, driver::Step::SizeChanged, 1},
      {"refresh, after the new size and times, before the data goes", true, driver::Step::DropData, 1},
      {"refresh, after the data went, before the record", true, driver::Step::RecordStamped, 2},
      {"dehydration, before the data goes", false, driver::Step::DropData, 1},
      {"dehydration, after the data went, before the record", false, driver::Step::RecordStamped, 2},
  };
  const std::string new_identity = "f\x1fid\x1f" "new-etag";
  // 5000 bytes, smaller than the 12,388 on disk.
  const FsMetadata newer = file_meta(5000);  // the server's new version: smaller, other times
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "cut-" + std::to_string(n++) + ".bin";
    const fs::path file = root_ / name;
    testing::write_file(file, pattern(3 * 4096 + 100));
    ASSERT_TRUE(convert_to_placeholder(file, "f\x1fid\x1f" "old-etag", kConvertFlagMarkInSync));
    int visits = 0;
    driver::set_step_hook([&](driver::Step at, const fs::path& path) {
      // Counts visits of this file to this step and throws on the nth.
      if (path.filename() == name && at == c.at && ++visits == c.nth) throw Killed{};
    });
    bool killed = false;
    try {
      if (c.refresh) {
        (void)update_placeholder(file, &newer, &new_identity, {}, kUpdateFlagMarkInSync | kUpdateFlagDehydrate);
      } else {
        (void)dehydrate_placeholder(file, 0, -1, kDehydrateFlagNone);
      }
    } catch (const Killed&) {
      killed = true;
    }
    // The hook is removed before the checks, so the follow-up update runs uninterrupted.
    driver::set_step_hook(nullptr);
    ASSERT_TRUE(killed) << c.what;

    // Left in sync but Partial, so reads fetch the data again instead of trusting the disk.
    EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync | kPlaceholderStatePartial)
        << c.what;
    auto info = get_placeholder_info(file);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->in_sync_state, InSyncState::InSync) << c.what;
    auto on_disk = ranges_on_disk(file);
    ASSERT_TRUE(on_disk) << c.what;
    // No range counts as on disk.
    EXPECT_TRUE(on_disk->empty()) << c.what << ": data that may be gone still counts as on disk";

    // The next refresh finds it in sync with the old identity and updates it.
    auto done = update_placeholder(file, &newer, &new_identity, {}, kUpdateFlagMarkInSync | kUpdateFlagDehydrate);
    ASSERT_TRUE(done) << c.what << ": " << done.error().text();
    EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync | kPlaceholderStatePartial);
    // The new size, 5000.
    EXPECT_EQ(fs::file_size(file), 5000u) << c.what;
    info = get_placeholder_info(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file_identity, new_identity) << c.what;
  }
}

class CloudFilesFuseWrites : public CloudFilesFuse {
 protected:
  // A placeholder whose data is all on disk and in sync.
  fs::path hydrated(const std::string& name, const std::string& bytes) {
    // cat reads the whole file through the mount, fetching every byte.
    const fs::path file = placeholder(name, bytes);
    EXPECT_EQ(sh("cat " + quoted(file) + " > /dev/null"), 0);
    EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder | kPlaceholderStateInSync);
    return file;
  }
  // What another program reads now (missing data comes from the provider),
  // and that it is all on disk and not in sync.
  void expect_changed(const fs::path& file, const std::string& expected, const std::string& what) {
    // Reads through the mount with cat, so any missing range is fetched, then compares it with
    // what was written.
    const fs::path out = tmp_ / "read-back.bin";
    ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0) << what;
    EXPECT_TRUE(testing::read_file(out) == expected) << what << ": the written bytes were lost";
    // A changed file must show only Placeholder, with InSync cleared.
    EXPECT_EQ(state_of(file), kPlaceholderStatePlaceholder) << what << ": a changed file counts as in sync";
  }
};

// Overwrites patch.size() bytes at `at` without shifting the rest: with("abcdef", 2, "XY") gives
// "abXYef".
std::string with(std::string bytes, std::size_t at, const std::string& patch) {
  return bytes.replace(at, patch.size(), patch);
}

// A dehydration holds the file between finding it in sync and dropping its
// data. A write that arrives meanwhile waits, then brings the data back and
// lands on it: it is neither punched away nor left among holes.
TEST_F(CloudFilesFuseWrites, AWriteDuringADehydrationWaitsAndLandsOnTheDataBroughtBack) {
  struct Case {
    const char* what;
    std::function<Status(const fs::path&)> dehydrate;
    int flags;  // of the writer's open
    std::int64_t offset;
  };
  const std::string* no_identity = nullptr;
  const Case cases[] = {
      {"dehydrate, write in place", [](const fs::path& f) { return dehydrate_placeholder(f, 0, -1, kDehydrateFlagNone); },
       O_WRONLY, 5000},
      {"update with dehydrate, write in place",
       [&](const fs::path& f) { return update_placeholder(f, nullptr, no_identity, {}, kUpdateFlagDehydrate); },
       O_WRONLY, 5000},
      {"dehydrate, truncating open", [](const fs::path& f) { return dehydrate_placeholder(f, 0, -1, kDehydrateFlagNone); },
       O_WRONLY | O_TRUNC, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "race-" + std::to_string(n++) + ".bin";
    const std::string bytes = pattern(3 * 4096 + 100);
    const fs::path file = hydrated(name, bytes);
    // Stops the dehydration at DropData, after it has found the file in sync.
    Interleaving between(name, driver::Step::DropData);
    auto dehydrating = std::async(std::launch::async, [&] { return c.dehydrate(file); });
    ASSERT_TRUE(between.wait_stopped()) << c.what;
    OtherProgram other;
    // Another program opens the file while the dehydration holds it.
    other.open(file, c.flags);
    bool opened = false;
    // The first answer is the open: it is recorded and the write sent, and the loop goes on. A
    // second answer means the write finished without waiting, which ends the loop with false. A
    // truncating open may itself be the one that waits.
    const bool waited = between.wait_for_waiter([&] {
      if (!other.answered(20ms)) return false;
      if (opened) return true;
      EXPECT_EQ(other.answer(), 0) << c.what;
      opened = true;
      other.write(c.offset, "NEW");
      return false;
    });
    EXPECT_TRUE(waited) << c.what << ": the write went on while the data was being dropped";
    between.release();
    ASSERT_TRUE(dehydrating.get()) << c.what;
    // If the open waited, its answer and the write come only after the release.
    if (!opened) {
      EXPECT_EQ(other.answer(), 0) << c.what;
      other.write(c.offset, "NEW");
    }
    EXPECT_EQ(other.answer(), 0) << c.what;
    // A truncating open leaves just "NEW"; otherwise "NEW" lands at 5000 on the bytes brought
    // back.
    expect_changed(file, (c.flags & O_TRUNC) ? std::string("NEW") : with(bytes, 5000, "NEW"), c.what);
  }
}

// A write already landing holds the file: a dehydration waits for it, then
// finds the file changed and keeps its data.
TEST_F(CloudFilesFuseWrites, ADehydrationDuringAWriteWaitsAndThenRefuses) {
  const std::string bytes = pattern(3 * 4096 + 100);
  const fs::path file = hydrated("landing.bin", bytes);
  OtherProgram other;
  other.open(file, O_WRONLY);
  ASSERT_EQ(other.answer(), 0);
  // Stops the write at WriteLands, holding the file.
  Interleaving between("landing.bin", driver::Step::WriteLands);
  other.write(5000, "NEW");
  ASSERT_TRUE(between.wait_stopped());
  // The dehydration starts while the write is held, and must wait for it.
  auto dehydrating = std::async(std::launch::async, [&] { return dehydrate_placeholder(file, 0, -1, kDehydrateFlagNone); });
  EXPECT_TRUE(between.wait_for_waiter(
      [&] { return dehydrating.wait_for(20ms) == std::future_status::ready; }))
      << "the data was dropped under a landing write";
  between.release();
  EXPECT_EQ(other.answer(), 0);
  auto r = dehydrating.get();
  ASSERT_FALSE(r);
  // The landed write made the file not in sync, so the dehydration is refused with kNotInSync.
  EXPECT_EQ(r.error().code, kNotInSync);
  expect_changed(file, with(bytes, 5000, "NEW"), "a landing write");
}

// A program keeps a file open across its upload and a dehydration (a refresh
// or an unpin): its next write or truncation through the same handle first
// brings the data back, instead of landing among holes that a later fetch
// would fill over.
TEST_F(CloudFilesFuseWrites, AWriteThroughAHandleOpenAcrossADehydrationBringsTheDataBackFirst) {
  struct Case {
    const char* what;
    std::function<void(OtherProgram&)> change;
    std::function<std::string(const std::string&)> expected;
  };
  const Case cases[] = {
      {"write in place", [](OtherProgram& p) { p.write(5000, "BBBB"); },
       [](const std::string& b) { return with(b, 5000, "BBBB"); }},
      {"truncate and write a shorter text",
       [](OtherProgram& p) {
         p.truncate(0);
         ASSERT_EQ(p.answer(), 0);
         p.write(0, "short");
       },
       [](const std::string&) { return std::string("short"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "held-" + std::to_string(n++) + ".bin";
    const fs::path file = hydrated(name, pattern(3 * 4096 + 100));
    OtherProgram other;
    other.open(file, O_WRONLY);
    ASSERT_EQ(other.answer(), 0) << c.what;
    other.write(0, "AAAA");
    ASSERT_EQ(other.answer(), 0) << c.what;
    // The change is uploaded and marked in sync (with the old time put back,
    // so the later write's time surely differs), then dropped.
    const std::string uploaded = with(pattern(3 * 4096 + 100), 0, "AAAA");
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_content[file.string()] = uploaded;
    }
    // The same instant as file_meta's times, so the later write's time differs from it.
    const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << c.what;
    ASSERT_TRUE(set_in_sync_state(file, InSyncState::InSync, kSetInSyncFlagNone)) << c.what;
    // The data is dropped while the program's handle stays open.
    ASSERT_TRUE(dehydrate_placeholder(file, 0, -1, kDehydrateFlagNone)) << c.what;
    ASSERT_TRUE(ranges_on_disk(file)->empty()) << c.what;
    // The change goes through that same handle, so the data must come back first.
    c.change(other);
    EXPECT_EQ(other.answer(), 0) << c.what;
    // The expected content is derived from the uploaded bytes, so the "AAAA" at 0 must survive
    // alongside the change.
    expect_changed(file, c.expected(uploaded), c.what);
  }
}

// A client that crashed leaves its mount behind, answering nothing; the next
// connect detaches it and the folder works again with the same items.
TEST(CloudFilesFuseStale, AMountLeftByAKilledClientIsDetachedAtTheNextConnect) {
  if (auto ok = fuse_available(); !ok) GTEST_SKIP() << ok.error();
  testing::TempDir tmp;
  testing::EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "registry" / "sync-roots.json").string()};
  testing::EnvGuard backing{"KELTROVE_CLOUD_FILES_BACKING", (tmp / "backing").string()};
  fs::create_directories(tmp / "Keltrove");
  const fs::path root = fs::canonical(tmp / "Keltrove");
  testing::write_file(root / "before.txt", "kept");

  const auto [crashed, said] = probe_mount("Test!stale", root);
  testing::ChildGuard probe(crashed);
  // Ending the probe leaves its mount with nobody answering.
  probe.reset();
  if (said.find("no permission to mount") != std::string::npos) GTEST_SKIP() << "mounting is not permitted here: " << said;
  ASSERT_EQ(said, "mounted\n");
  ASSERT_TRUE(mounted(root));
  struct stat st{};
  // On a mount whose server is gone, lstat fails with ENOTCONN.
  EXPECT_NE(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);

  use_fuse_front(true);
  // The connect must detach the stale mount and mount the folder again.
  auto key = connect_sync_root(root, kAnswering, kConnectFlagRequireProcessInfo | kConnectFlagRequireFullFilePath);
  use_fuse_front(false);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(mounted(root));
  EXPECT_EQ(sh("test \"$(cat " + quoted(root / "before.txt") + ")\" = kept"), 0);
  // A new file is written and listed through the new mount.
  EXPECT_EQ(sh("printf new > " + quoted(root / "after.txt") + " && ls " + quoted(root) + " | grep -qx after.txt"), 0);
  use_fuse_front(true);
  EXPECT_TRUE(disconnect_sync_root(*key));
  use_fuse_front(false);
  EXPECT_FALSE(mounted(root));
  ASSERT_TRUE(unregister_sync_root_path(root));
  // Unregistering brings both files back into the folder.
  EXPECT_EQ(testing::read_file(root / "before.txt"), "kept");
  EXPECT_EQ(testing::read_file(root / "after.txt"), "new");
}

// A client that stopped answering (stopped, or hung on its way out) leaves a
// mount on which every look waits. The next connect finds it silent within a
// bound, detaches it and mounts the folder again with the same items.
TEST(CloudFilesFuseStale, AMountThatAnswersNothingIsDetachedInBoundedTime) {
  if (auto ok = fuse_available(); !ok) GTEST_SKIP() << ok.error();
  testing::TempDir tmp;
  testing::EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "registry" / "sync-roots.json").string()};
  testing::EnvGuard backing{"KELTROVE_CLOUD_FILES_BACKING", (tmp / "backing").string()};
  fs::create_directories(tmp / "Keltrove");
  const fs::path root = fs::canonical(tmp / "Keltrove");
  testing::write_file(root / "before.txt", "kept");

  const auto [silent, said] = probe_mount("Test!silent", root);
  testing::ChildGuard probe(silent);
  if (said.find("no permission to mount") != std::string::npos) GTEST_SKIP() << "mounting is not permitted here: " << said;
  ASSERT_EQ(said, "mounted\n");
  // Stopped, the probe is still alive but answers nothing, so any look at the mount waits.
  ASSERT_EQ(::kill(silent, SIGSTOP), 0);

  // On a thread of its own, so a connect that waits on the silent mount
  // fails the test instead of holding it up; killing the probe lets it go.
  using Connected = Result<ConnectionKey>;
  // Held by shared_ptr so the detached thread can still set the value after the test has returned.
  auto promise = std::make_shared<std::promise<Connected>>();
  auto connected = promise->get_future();
  use_fuse_front(true);
  // root is captured by value, since the thread may outlive this scope.
  std::thread([root, promise] {
    promise->set_value(connect_sync_root(root, kAnswering, kConnectFlagRequireProcessInfo | kConnectFlagRequireFullFilePath));
  }).detach();
  const bool in_time = connected.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the connect waits on the silent mount";
  // Ending the probe frees a connect stuck on the mount; it then gets another 60 seconds.
  if (!in_time) {
    probe.reset();
    ASSERT_EQ(connected.wait_for(60s), std::future_status::ready);
  }
  use_fuse_front(false);
  auto key = connected.get();
  ASSERT_TRUE(key) << key.error().text();
  std::size_t at_root = 0;
  // Counts mounts exactly at root: only the new one must remain.
  for (const std::string& m : testing::mounts_below(root)) at_root += fs::path(m) == root;
  EXPECT_EQ(at_root, 1u) << "the silent mount is detached";
  EXPECT_EQ(sh("test \"$(cat " + quoted(root / "before.txt") + ")\" = kept"), 0);
  use_fuse_front(true);
  EXPECT_TRUE(disconnect_sync_root(*key));
  use_fuse_front(false);
  EXPECT_FALSE(mounted(root));
  ASSERT_TRUE(unregister_sync_root_path(root));
  EXPECT_EQ(testing::read_file(root / "before.txt"), "kept");
}

// Programs saving files through the mount when the client dies: each file
// keeps what its program wrote, and however its save began it is refused
// for upload, also after the next connect, while a file only opened for
// writing is not. Reading it or opening it for writing without a change
// leaves it so; a save that ends with a close releases it.
TEST(CloudFilesFuseStale, ASaveCutOffByACrashIsRefusedForUploadUntilSavedAgain) {
  if (auto ok = fuse_available(); !ok) GTEST_SKIP() << ok.error();
  testing::TempDir tmp;
  testing::EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "registry" / "sync-roots.json").string()};
  testing::EnvGuard backing{"KELTROVE_CLOUD_FILES_BACKING", (tmp / "backing").string()};
  fs::create_directories(tmp / "Keltrove");
  const fs::path root = fs::canonical(tmp / "Keltrove");
  struct Case {
    const char* name;
    int flags;
    char op;  // 'w' writes "part" at 0, 't' truncates to 2, 'z' to nothing, 0 changes nothing
    const char* left;
    bool cut;
  };
  // Each case: how its program opened the file, what it did, what the file must hold afterwards,
  // and whether the file must be refused as a cut-off save.
  const Case cases[] = {
      {"truncated.txt", O_WRONLY | O_TRUNC, 0, "", true},
      {"new.txt", O_WRONLY | O_CREAT | O_EXCL, 'w', "part", true},
      {"in-place.txt", O_RDWR, 'w', "partfile", true},
      {"shortened.txt", O_RDWR, 't', "ol", true},
      {"emptied.txt", O_RDWR, 'z', "", true},
      {"untouched.txt", O_RDWR, 0, "old file", false},
  };
  for (const Case& c : cases) {
    // Each file but new.txt exists beforehand; the O_CREAT | O_EXCL open creates new.txt.
    if (c.name != std::string("new.txt")) testing::write_file(root / c.name, "old file");
  }

  const auto [crashed, said] = probe_mount("Test!cut", root);
  testing::ChildGuard probe(crashed);
  if (said.find("no permission to mount") != std::string::npos) {
    GTEST_SKIP() << "mounting is not permitted here: " << said;
  }
  ASSERT_EQ(said, "mounted\n");
  std::vector<std::unique_ptr<OtherProgram>> writers;
  for (const Case& c : cases) {
    auto& w = writers.emplace_back(std::make_unique<OtherProgram>());
    w->open(root / c.name, c.flags);
    ASSERT_EQ(w->answer(), 0) << c.name;
    if (c.op == 'w') w->write(0, "part");
    // 't' keeps 2 bytes, "ol"; 'z' keeps none.
    if (c.op == 't' || c.op == 'z') w->truncate(c.op == 't' ? 2 : 0);
    if (c.op) {
      ASSERT_EQ(w->answer(), 0) << c.name;
    }
  }
  // The probe is ended while every program still holds its file.
  probe.reset();
  // Each program holds the ends of the ones before it: the last goes first.
  while (!writers.empty()) writers.pop_back();

  use_fuse_front(true);
  auto key = connect_sync_root(root, kAnswering, kConnectFlagRequireProcessInfo | kConnectFlagRequireFullFilePath);
  use_fuse_front(false);
  ASSERT_TRUE(key) << key.error().text();
  for (const Case& c : cases) {
    // Each file keeps exactly what its program left.
    EXPECT_EQ(testing::read_file(root / c.name), c.left) << c.name;
    auto fd = open_denying_writers(root / c.name);
    if (fd) ::close(*fd);
    // An open denying writers fails with kSaveCutOff exactly for the cut cases.
    EXPECT_EQ(!fd && fd.error().code == kSaveCutOff, c.cut) << c.name;
  }
  const fs::path file = root / "in-place.txt";
  // Reading the file does not end its cut-off state.
  ASSERT_EQ(sh("cat " + quoted(file) + " > /dev/null"), 0);
  {
    // An open for writing without a change, closed at the end of this scope.
    OtherProgram looks;
    looks.open(file, O_RDWR);
    ASSERT_EQ(looks.answer(), 0);
  }
  // The kernel sends a release a little after the close.
  const auto once_released = [&] {
    // Retries for up to 3000 × 10 ms while the close's release has not arrived.
    auto fd = open_denying_writers(file);
    for (int i = 0; i < 3000 && !fd && fd.error().code == kSharingViolation; ++i) {
      std::this_thread::sleep_for(10ms);
      fd = open_denying_writers(file);
    }
    if (fd) ::close(*fd);
    return fd;
  };
  auto still = once_released();
  // Still refused as cut off.
  ASSERT_FALSE(still) << "neither a read nor an open without a change ends it";
  EXPECT_EQ(still.error().code, kSaveCutOff);
  // A complete save, ending with a close, releases the file.
  ASSERT_EQ(sh("printf saved > " + quoted(file)), 0);
  auto saved = once_released();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(testing::read_file(file), "saved");
  use_fuse_front(true);
  EXPECT_TRUE(disconnect_sync_root(*key));
  use_fuse_front(false);
  ASSERT_TRUE(unregister_sync_root_path(root));
}

// Permission bits of the path, or 0xFFFF when lstat fails, a value no mode masked with 07777 can
// take.
std::uint32_t mode_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// The layer's folders hold the user's decrypted files and their names: they
// are the user's alone, looser ones are tightened, and without a home for
// them nothing falls back to a shared folder.
TEST(CloudFilesPrivacy, TheLayersFoldersAreTheUsersAloneAndNeedAHome) {
  testing::TempDir tmp;
  // Unset, so the layer derives its folders from XDG_STATE_HOME and XDG_DATA_HOME.
  testing::EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", std::nullopt};
  testing::EnvGuard backing{"KELTROVE_CLOUD_FILES_BACKING", std::nullopt};
  testing::EnvGuard state{"XDG_STATE_HOME", (tmp / "state").string()};
  testing::EnvGuard data{"XDG_DATA_HOME", (tmp / "data").string()};
  const fs::path state_folder = tmp / "state" / "keltrove-cloud-files";
  const fs::path data_folder = tmp / "data" / "keltrove-cloud-files";
  fs::create_directories(state_folder);
  fs::create_directories(data_folder / "backing");
  // Loosened to 0755 first, so the tightening can be observed.
  for (const fs::path& p : {state_folder, data_folder, data_folder / "backing"}) ::chmod(p.c_str(), 0755);
  fs::create_directories(tmp / "Keltrove");
  const fs::path root = fs::canonical(tmp / "Keltrove");
  SyncRootInfo info;
  info.id = "Test!private";
  info.path = root;
  ASSERT_TRUE(register_sync_root(info));
  // Registering tightens the registration's folder to 0700.
  EXPECT_EQ(mode_of(state_folder), 0700u) << "the registration's folder is tightened";

  std::array<PlaceholderCreateInfo, 2> items{};
  items[0].relative_file_name = "secret.txt";
  items[0].fs_metadata = file_meta(6);
  items[0].file_identity = "f\x1f" "s\x1f" "6-0";
  items[1].relative_file_name = "folder";
  items[1].fs_metadata = file_meta(0);
  items[1].fs_metadata.file_attributes = kFileAttributeDirectory;
  items[1].file_identity = "d\x1f" "folder";
  if (fuse_available()) {
    use_fuse_front(true);
    auto key = connect_sync_root(root, kAnswering, kConnectFlagRequireProcessInfo | kConnectFlagRequireFullFilePath);
    use_fuse_front(false);
    if (key) {
      const fs::path held = backing_folder_for(root);
      // The backing folder sits two levels below data_folder.
      EXPECT_EQ(held.parent_path().parent_path(), data_folder);
      for (const fs::path& p : {data_folder, data_folder / "backing", held}) EXPECT_EQ(mode_of(p), 0700u) << p;
      ASSERT_TRUE(create_placeholders(root, items, kCreateFlagNone));
      // Files are 0600 and folders 0700 in the backing folder.
      EXPECT_EQ(mode_of(held / "secret.txt"), 0600u);
      EXPECT_EQ(mode_of(held / "folder"), 0700u);
      use_fuse_front(true);
      EXPECT_TRUE(disconnect_sync_root(*key));
      use_fuse_front(false);
    } else {
      // Without a mount, only an access refusal is accepted.
      EXPECT_EQ(key.error().code, kAccessDenied) << key.error().text();
    }
  }
  // Without a mount, the placeholders are created in the root folder itself, with the same modes.
  if (!fs::exists(root / "secret.txt")) {
    // Without a mount the placeholders live in the folder itself.
    ASSERT_TRUE(create_placeholders(root, items, kCreateFlagNone));
    EXPECT_EQ(mode_of(root / "secret.txt"), 0600u);
    EXPECT_EQ(mode_of(root / "folder"), 0700u);
  }

  // No home for the layer's data: a clear failure, never /tmp.
  {
    // With HOME and both XDG variables unset, the layer has no home for its data.
    testing::EnvGuard home{"HOME", std::nullopt};
    testing::EnvGuard no_state{"XDG_STATE_HOME", std::nullopt};
    testing::EnvGuard no_data{"XDG_DATA_HOME", std::nullopt};
    // Both paths come back empty; no fallback folder is used.
    EXPECT_TRUE(registry_file_path().empty());
    EXPECT_TRUE(backing_folder_for(root).empty());
    info.id = "Test!homeless";
    auto refused = register_sync_root(info);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("neither XDG_STATE_HOME nor HOME is set"), std::string::npos)
        << refused.error().text();
    if (fuse_available()) {
      // The registry is placed elsewhere so registration succeeds, and the connect must still fail
      // for want of a backing folder.
      testing::EnvGuard elsewhere{"KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "registry.json").string()};
      info.id = "Test!homeless";
      ASSERT_TRUE(register_sync_root(info));
      use_fuse_front(true);
      auto key = connect_sync_root(root, kAnswering, kConnectFlagRequireProcessInfo | kConnectFlagRequireFullFilePath);
      use_fuse_front(false);
      ASSERT_FALSE(key);
      EXPECT_NE(key.error().text().find("neither XDG_DATA_HOME nor HOME is set"), std::string::npos) << key.error().text();
    }
  }
}

}  // namespace
}  // namespace keltrove::platform::cloud_files
