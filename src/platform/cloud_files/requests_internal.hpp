#pragma once
// Shared by the files of the driver's requests to the provider (the
// connections, the data requests, the namespace changes, the provider's
// operations and the call log): one process-wide state behind one mutex and
// one condition variable. Waiters re-check their own condition on every
// change. The mutex is never held across file-system work, a callback or the
// pause hook.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/internal.hpp"

namespace keltrove::platform::cloud_files::requests {

namespace fs = std::filesystem;
using detail::Range;

// A provider that neither answers nor reports progress within this time
// fails the request, as the native platform does, so a reader never hangs
// for ever behind a stuck provider.
inline constexpr auto kRequestTimeout = std::chrono::seconds(60);
// How long a read waits on another reader's request for bytes of its optional
// range once the provider has sent the asked-for bytes and then nothing more,
// neither data nor progress: a provider may stop short of the read-ahead.
inline constexpr auto kJoinIdle = std::chrono::seconds(1);
// An interrupt is only seen by asking: how often a waiting read asks.
inline constexpr auto kInterruptPoll = std::chrono::milliseconds(100);
// A dehydration that keeps coming back between the data's arrival and the
// read would otherwise hold the reader for ever.
inline constexpr int kMaxRereads = 8;

inline Error fail(HResult code, std::string message) { return Error{code, std::move(message)}; }

// Superseded: the file took another identity (a newer version) while the
// data request was open; its reader asks again for the new one.
enum class ReqState { Waiting, Done, Failed, Cancelled, Disconnected, Superseded };

struct Conn {
  fs::path root;
  std::string root_key;
  std::vector<CallbackRegistration> table;
  std::uint32_t flags = 0;
  bool connected = true;
  int running = 0;
};

struct Req {
  ConnectionKey conn = 0;
  TransferKey transfer = 0;
  CallbackType type = CallbackType::None;
  fs::path path;
  ReqState state = ReqState::Waiting;
  NtStatus status = kStatusSuccess;
  std::string identity;    // FETCH_DATA: the placeholder's identity it was raised for
  std::int64_t first = 0;  // FETCH_DATA: the required range
  std::int64_t end = 0;
  std::int64_t reach = 0;    // FETCH_DATA: the end of the optional range asked for
  std::int64_t sent_to = 0;  // FETCH_DATA: the end of the furthest transfer so far
  bool complete = false;     // FETCH_DATA: the reader has its bytes
  std::chrono::steady_clock::time_point activity = std::chrono::steady_clock::now();
};

struct OpenRec {
  fs::path path;
  driver::Requester requester;
  bool writing = false;
  std::set<RequestKey> requests;
  // The layer's own, to bring a file's data: no program holds the file.
  bool internal = false;
  // The file opened, which keeps these across a rename.
  dev_t dev = 0;
  ino_t ino = 0;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<ConnectionKey, Conn> conns;
  std::set<ConnectionKey> dead;
  std::map<RequestKey, Req> reqs;
  std::map<TransferKey, OpenRec> files;
  std::map<TransferKey, driver::Progress> progress;
  // Files an upload reads (WritersKeptOut), and the programs on their way to
  // change one by name (driver::WriterEntry), by path; both counted.
  std::map<fs::path, int> kept_out;
  std::map<fs::path, int> writers_entering;
  std::condition_variable writers_let_in;
  std::int64_t next_key = 0x10000;
  std::uint64_t generation = 0;
};

// Leaked on purpose: callback threads may outlive static destruction.
State& state();

// ---------------------------------------------------------------- call log (call_log_linux.cpp)

driver::LoggedCall record_call(std::string kind, std::string path, std::string detail);
void run_pause_hook(const driver::LoggedCall& call);

// ---------------------------------------------------------------- raising and waiting (requests_linux.cpp)

// The connection whose callback the calling thread runs, if any.
extern thread_local ConnectionKey t_in_callback_of;
Callback find_callback(const Conn& c, CallbackType type);
// Logs the request on the caller's thread (so the log keeps the callers'
// order) and runs its callback on a layer thread, unless the connection has
// ended by then.
void raise(ConnectionKey conn, CallbackType type, CallbackInfo info, CallbackParameters params, std::string detail);
fs::path normal_path(const fs::path& p);
// The connected root a path lies in (the root itself included). Lock held.
std::optional<ConnectionKey> connection_for_locked(State& s, const fs::path& path);
CallbackInfo make_info(const Conn& c, ConnectionKey conn, TransferKey transfer, RequestKey request,
                       const fs::path& path, const driver::Requester& who);
Error outcome_error(const Req& r);
// Waits until the request leaves Waiting (or, with `until`, until that
// returns true), failing it when the provider stays silent too long.
void wait_request(std::unique_lock<std::mutex>& lock, State& s, RequestKey key,
                  const std::function<bool()>& until = nullptr, bool poll = false);
Result<struct stat> lstat_of(const fs::path& path);
// Asks the provider about a namespace change or dehydration and waits for
// its acknowledgement. No connection or no callback: go ahead.
Status ask(const fs::path& path, CallbackType type, const driver::Requester& who,
           const std::function<void(CallbackInfo&, CallbackParameters&, std::string&)>& fill,
           std::optional<ConnectionKey> conn_override = std::nullopt);

// ---------------------------------------------------------------- data (data_requests_linux.cpp)

// `internal`: the layer's own open, to bring the file's data.
Result<TransferKey> open_internal(const fs::path& path, driver::Requester who, bool writing,
                                  bool internal = false);
// Brings [offset, end) of a file onto disk through the open file `transfer`:
// one FETCH_DATA for the missing part, then waits until it is all there.
Status fetch_range(TransferKey transfer, const fs::path& path, std::int64_t offset, std::int64_t end,
                   std::int64_t optional_length, const std::function<bool()>& interrupted = nullptr);
void fetch_ahead(TransferKey transfer, const fs::path& path, std::int64_t from, std::int64_t read_ahead);
// Cancels the waiting data requests of an open file; raises
// CANCEL_FETCH_DATA for each. With `all`, every request of the file is
// cancelled, so later transfers for it fail (the file is being closed).
void cancel_requests(TransferKey transfer, bool all);

// ---------------------------------------------------------------- namespace (namespace_changes_linux.cpp)

std::string identity_of(const fs::path& path);
// Lists a folder that is not populated yet through the provider and waits
// for its placeholders.
Status populate(const fs::path& p, const driver::Requester& requester);
// populate() for a folder a program acts in: one outside every connected
// root is a plain folder, whatever file system it lies on.
Status populate_in_root(const fs::path& p, const driver::Requester& requester);
// Brings every partial file at or below `path` onto disk.
Status hydrate_tree(const fs::path& path);
Status forget_tree(const fs::path& path);

}  // namespace keltrove::platform::cloud_files::requests
