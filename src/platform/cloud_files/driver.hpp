#pragma once
// The driver: the side of the cloud-files layer that the operating system
// plays on Windows. Tests and the FUSE front call it to act as the programs
// the user runs: open and read a placeholder (which raises FETCH_DATA for the
// bytes not on disk and waits for them), close it during a read
// (CANCEL_FETCH_DATA), list a folder (FETCH_PLACEHOLDERS when it is not
// populated), delete and rename (NOTIFY_DELETE / NOTIFY_RENAME, applied only
// after an acknowledgement of kStatusSuccess), pin and unpin, and dehydrate
// as the system would (NOTIFY_DEHYDRATE).
//
// Items outside every connected root are handled as plain files: nothing is
// raised. Callbacks run on the layer's threads, never on the caller's; the
// calls here block the caller until the provider has answered, the request
// was cancelled, or the connection ended.
//
// Every request raised and every layer call is written to the call log, in
// order. The pause hook lets a test stop a call at a known point: it runs on
// the thread making the call (for callbacks, the layer thread about to run
// the callback), after the call is logged and before it takes effect.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cloud_files/cloud_files.hpp"

namespace keltrove::platform::cloud_files::driver {

// A process id that is never this process: requests made "by another program".
inline constexpr std::uint32_t kForeignProcessId = 1;

// Who makes a request. The default is another program; pass own_process_id()
// to act as the client itself, or none for a request without process
// information.
struct Requester {
  std::optional<std::uint32_t> process_id = kForeignProcessId;
};
std::uint32_t own_process_id();

// ------------------------------------------------------------ open files

// An open file. Its id is the transfer key of every data request raised
// through it. Move-only; destroying it closes it.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  bool is_open() const { return key_ != 0; }
  TransferKey key() const { return key_; }

 private:
  friend Result<OpenFile> open_file(const std::filesystem::path&, Requester, bool);
  friend Status close_file(OpenFile&);
  explicit OpenFile(TransferKey key) : key_(key) {}
  TransferKey key_ = 0;
};

// Opens a file for reading (and, with `for_writing`, for writing, which
// counts as a writer for open_denying_writers). Opening does not fetch data.
Result<OpenFile> open_file(const std::filesystem::path& path, Requester requester = {}, bool for_writing = false);

// Another program's way in to change a file by name: an open for writing or
// a truncation. It waits while an upload keeps writers out of the file
// (WritersKeptOut), and from then on, until it goes, counts as a writer for
// open_denying_writers, so no upload starts between it and the open it
// makes way for.
class WriterEntry {
 public:
  WriterEntry() = default;
  WriterEntry(WriterEntry&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WriterEntry& operator=(WriterEntry&& other) noexcept;
  ~WriterEntry();
  WriterEntry(const WriterEntry&) = delete;
  WriterEntry& operator=(const WriterEntry&) = delete;

 private:
  friend Result<WriterEntry> enter_as_writer(const std::filesystem::path&, const std::function<bool()>&);
  explicit WriterEntry(std::filesystem::path path) : path_(std::move(path)) {}
  void leave();
  std::filesystem::path path_;  // empty: holds nothing
};
// Fails with kRequestCanceled when `interrupted` (asked now and then while
// it waits) says the program gave up.
Result<WriterEntry> enter_as_writer(const std::filesystem::path& path, const std::function<bool()>& interrupted);

// Closes the file. Reads still waiting on it return kRequestCanceled, and for
// each of their requests CANCEL_FETCH_DATA is raised with the request's
// range. Closing a closed file does nothing.
Status close_file(OpenFile& file);

struct ReadOptions {
  // Read-ahead asked of the provider beyond the read (the optional range of
  // FETCH_DATA); 0 asks for none.
  std::int64_t optional_length = 0;
  // The reader goes through the file in order: once it is within half of
  // `optional_length` of the end of what is on disk or on its way, the next
  // `optional_length` is asked for without waiting for it.
  bool fetch_ahead = false;
  // Polled while the read waits; true cancels it as cancel_reads does (an
  // interrupted reader).
  std::function<bool()> interrupted;
};

// Reads up to `length` bytes at `offset` (fewer at the end of the file).
// Bytes not on disk raise one FETCH_DATA whose required range is the missing
// part of the read, widened to kAlignment blocks and cut at the end of the
// file; the call then waits until every byte of the read is on disk. Errors:
// kCloudFileUnsuccessful when the provider fails the request,
// kRequestCanceled when the file is closed or cancel_reads is called
// meanwhile, kProviderNotRunning when the root is not connected or is
// disconnected meanwhile. Never returns bytes that are not on disk.
Result<std::string> read(const OpenFile& file, std::int64_t offset, std::int64_t length, ReadOptions options = {});

// As read, into `out`, which holds at least `length` bytes; gives how many
// bytes it read.
Result<std::int64_t> read_into(const OpenFile& file, std::int64_t offset, std::int64_t length, char* out,
                               ReadOptions options = {});

// Cancels the reads waiting on this file (an interrupted read): each returns
// kRequestCanceled and CANCEL_FETCH_DATA is raised for its request. The file
// stays open.
Status cancel_reads(const OpenFile& file);

// open_file, read and close_file in one.
Result<std::string> read_file(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                              Requester requester = {}, ReadOptions options = {});

// Writes through to the file as another program would; this clears in-sync.
Status write(const std::filesystem::path& path, std::int64_t offset, std::string_view bytes);

// True while the file is held open for writing through open_file.
bool has_writer(const std::filesystem::path& path);

// ------------------------------------------------------------ namespace

// The names in a folder, sorted. A placeholder folder that is not populated
// first raises FETCH_PLACEHOLDERS and waits for TRANSFER_PLACEHOLDERS; a
// failed listing gives kCloudFileUnsuccessful.
Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder, Requester requester = {});

// Deletes a file or an empty folder. Under a connected root NOTIFY_DELETE is
// raised (kDeleteFlagIsDirectory for a folder) and the item is removed only
// after an acknowledgement of kStatusSuccess; a refusal gives
// kCloudFileAccessDenied for kStatusCloudFileAccessDenied and
// kCloudFileUnsuccessful otherwise, and the item stays.
Status remove(const std::filesystem::path& path, Requester requester = {});

// Renames or moves an item; the target must not exist unless
// `replace_existing` (a save that renames a new file over the old one: the
// old item goes without a delete notification). NOTIFY_RENAME is
// raised on the connection of the source's root, or of the target's root when
// only the target lies in one, with kRenameFlagSourceInScope /
// kRenameFlagTargetInScope telling which ends lie under that root and
// kRenameFlagIsDirectory for a folder. Applied only after kStatusSuccess;
// refusals as for remove.
Status rename(const std::filesystem::path& from, const std::filesystem::path& to, Requester requester = {},
              bool replace_existing = false);

// The user's "always keep on this device" and "free up space".
Status pin(const std::filesystem::path& path);
Status unpin(const std::filesystem::path& path);

// Dehydration started by the system: NOTIFY_DEHYDRATE, then, after
// kStatusSuccess, the data is dropped as dehydrate_placeholder does.
Status dehydrate_by_system(const std::filesystem::path& path);

// The latest report_provider_progress figures of a transfer.
struct Progress {
  std::int64_t total = 0;
  std::int64_t completed = 0;
};
std::optional<Progress> last_progress(TransferKey transfer);

// ------------------------------------------------------------ call log and pause hook

struct LoggedCall {
  // A raised request: "FETCH_DATA", "CANCEL_FETCH_DATA", "FETCH_PLACEHOLDERS",
  // "NOTIFY_DELETE", "NOTIFY_RENAME", "NOTIFY_DEHYDRATE".
  // A provider call: "TRANSFER_DATA", "TRANSFER_PLACEHOLDERS", "ACK_DELETE",
  // "ACK_RENAME", "ACK_DEHYDRATE", "PROGRESS", "CONNECT", "DISCONNECT",
  // "CREATE_PLACEHOLDERS", "CONVERT", "UPDATE", "REVERT", "DEHYDRATE",
  // "HYDRATE", "SET_IN_SYNC", "SET_PIN", "REGISTER", "UNREGISTER".
  std::string kind;
  std::string path;  // the item's full path; empty where there is none
  // "key=value" pairs separated by blanks, e.g. "offset=4096 length=4096
  // status=0x00000000 pid=1"; the pairs are kind-specific.
  std::string detail;
  std::uint32_t caller_thread = 0;  // the kernel thread id that made the call
};

std::vector<LoggedCall> call_log();
void clear_call_log();
// Waits until a call of this kind has been logged since the last
// clear_call_log (true), or the wait gives up (false).
bool wait_for_call(std::string_view kind, std::chrono::milliseconds give_up_after = std::chrono::seconds(30));

// Replaces the pause hook; an empty function removes it. The hook may block
// (that is its point); it must not call back into the layer for the same file.
using PauseHook = std::function<void(const LoggedCall&)>;
void set_pause_hook(PauseHook hook);

// ------------------------------------------------------------ wall clock

// The clock a mount reads for the time stamp of conflict names
// (conflict_names.hpp); an empty function restores the system's.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void set_wall_clock(WallClock clock);

// ------------------------------------------------------------ step hook

// Steps inside the layer that must not be split, where a test can stop a
// thread to force an interleaving and see that nothing slips in between, or
// stop it for good (the hook throws) as a kill of the client would.
enum class Step {
  // A dehydration holds the item's lock, has found the file in sync and is
  // about to drop its data.
  DropData,
  // A write by a program holds the item's lock shared, with the file's data
  // on disk, and is about to land.
  WriteLands,
  // The thread is about to wait for an item's lock that another one holds.
  LockWaits,
  // The layer has stamped an item's record with its size and times and is
  // about to store it.
  RecordStamped,
  // An update has given a file its new size and is about to set its times.
  SizeChanged,
  // The removal of a file gone from the server holds the item's lock, has
  // found it in sync and held by no program, and is about to unlink it.
  RemoveChecked,
  // A program's open for writing waits while an upload keeps writers out.
  WriterWaits,
  // The provider has allowed a program's rename or delete of the item, and
  // the layer is about to carry it out.
  ChangeAllowed,
};
// Runs on the thread at the step, with the item's path in the backing folder
// (the path itself where the root is not mounted). It may block; it must not
// call into the layer for the same item.
using StepHook = std::function<void(Step, const std::filesystem::path& backing_path)>;
void set_step_hook(StepHook hook);

}  // namespace keltrove::platform::cloud_files::driver
