#pragma once
// Cloud files: sync roots, placeholders and the provider's side of data and
// namespace requests, as the cloud drive needs them. This header is the
// platform-neutral contract; cloud_files_linux.cpp implements it on Linux.
//
// How it is kept on Linux
// - Sync-root registrations live in one registry file shared by every process
//   of the user (registry_file_path). Each change takes an flock on a lock file
//   beside it, reads the file, writes a temporary file and renames it over.
// - A placeholder is a real file or folder under a registered root. Its state
//   (identity bytes, pin state, in-sync flag, populated flag for folders, the
//   byte ranges of data on disk, and a size/mtime/ctime stamp) is one user
//   extended attribute, "user.keltrove.cf". Data that is not on disk is a hole
//   in a sparse file. Nothing else is kept in memory beyond connections and
//   requests in flight, so a new process sees the same placeholders.
// - In sync means: marked in sync, and the file's size, mtime and ctime still
//   match the stamp taken when the layer last changed it. Any write by any
//   program therefore clears it, without the layer seeing the write.
// - A file system without user extended attributes (tmpfs) is refused with
//   kUserXattrsUnsupported and a text that says so.
//
// Requests and callbacks
// - Data and namespace requests are raised by the driver (driver.hpp): the
//   seam through which tests and the FUSE front play the operating system and
//   the programs the user runs. The layer runs each callback on one of its own
//   threads ("kt-cf-callback"), never on the thread that raised the request.
//   A callback must return quickly; it answers later through execute().
// - After disconnect_sync_root no callback of that connection starts, every
//   request still waiting for an answer fails (the waiting reader gets
//   kProviderNotRunning), and execute() with its keys fails the same way.
//
// Errors are Error values carrying an HRESULT and a message; text() gives the
// platform error text that warnings and replies show. No exception leaves
// this header's functions.
//
// Threads: every function may be called from any thread at once. No lock of
// the layer is held while a callback runs or while a caller waits for data.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keltrove::platform::cloud_files {

// ---------------------------------------------------------------- errors

using HResult = std::int32_t;
using NtStatus = std::int32_t;

struct Error {
  HResult code = 0;
  std::string message;  // one sentence, may be empty
  // "message (0x8007018E)", or "0x8007018E" alone when there is no message.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// HRESULTs this layer returns. Failures of the file system are
// 0x80070000 | the Win32 code closest to errno (os_error_hresult).
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001);  // E_NOTIMPL
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);            // E_FAIL
inline constexpr HResult kInvalidArgument = static_cast<HResult>(0x80070057);
inline constexpr HResult kNotFound = static_cast<HResult>(0x80070490);            // no such registration
inline constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005);
inline constexpr HResult kAlreadyExists = static_cast<HResult>(0x800700B7);
inline constexpr HResult kSharingViolation = static_cast<HResult>(0x80070020);
inline constexpr HResult kNotSupported = static_cast<HResult>(0x80070032);
inline constexpr HResult kUserXattrsUnsupported = static_cast<HResult>(0x8007017B);  // cloud file not supported
inline constexpr HResult kProviderNotRunning = static_cast<HResult>(0x8007016A);
inline constexpr HResult kNotACloudFile = static_cast<HResult>(0x80070178);
inline constexpr HResult kNotInSync = static_cast<HResult>(0x80070179);
inline constexpr HResult kAlreadyConnected = static_cast<HResult>(0x8007017A);
inline constexpr HResult kInvalidRequest = static_cast<HResult>(0x8007017C);
inline constexpr HResult kCloudFileUnsuccessful = static_cast<HResult>(0x80070185);
inline constexpr HResult kNotUnderSyncRoot = static_cast<HResult>(0x80070186);
inline constexpr HResult kCloudFileInUse = static_cast<HResult>(0x80070187);
inline constexpr HResult kCloudFileAccessDenied = static_cast<HResult>(0x8007018B);
// The request was cancelled: the reader closed the file or was interrupted.
// Providers look for "0x8007018E" in the text to end quietly.
inline constexpr HResult kRequestCanceled = static_cast<HResult>(0x8007018E);
inline constexpr HResult kDirectoryNotEmpty = static_cast<HResult>(0x80070091);
// ERROR_OPERATION_ABORTED: the program saving a file was cut off before it
// closed it (the client stopped or died, or the connection was lost), or a
// change of its save failed.
inline constexpr HResult kSaveCutOff = static_cast<HResult>(0x800703E3);

// Completion statuses a provider hands back in execute().
inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusCloudFileUnsuccessful = static_cast<NtStatus>(0xC000CF12);
inline constexpr NtStatus kStatusCloudFileAccessDenied = static_cast<NtStatus>(0xC000CF18);
// A folder delete or replace the provider refuses because the folder still
// holds items on its side; the caller gets kDirectoryNotEmpty.
inline constexpr NtStatus kStatusDirectoryNotEmpty = static_cast<NtStatus>(0xC0000101);

// The HRESULT and text of an errno value.
Error os_error(int errno_value, std::string_view what = {});

// ---------------------------------------------------------------- sync-root registry

enum class HydrationPolicy : std::uint32_t { Partial = 0, Progressive = 1, Full = 2, AlwaysFull = 3 };
enum HydrationPolicyModifier : std::uint32_t {
  kHydrationModifierNone = 0,
  kHydrationModifierValidationRequired = 1,
  kHydrationModifierStreamingAllowed = 2,
  kHydrationModifierAutoDehydrationAllowed = 4,
  kHydrationModifierAllowFullRestartHydration = 8,
};
enum class PopulationPolicy : std::uint32_t { Full = 1, AlwaysFull = 2 };
enum class InSyncPolicy : std::uint32_t { Default = 0 };
enum class HardlinkPolicy : std::uint32_t { None = 0, Allowed = 1 };
enum class ProtectionMode : std::uint32_t { Unknown = 0, Personal = 1 };

// One registration, with every property the registration carries.
struct SyncRootInfo {
  std::string id;
  std::filesystem::path path;  // absolute
  std::string display_name;
  std::string icon_resource;
  std::string version;
  HydrationPolicy hydration_policy = HydrationPolicy::Partial;
  std::uint32_t hydration_policy_modifier = kHydrationModifierNone;
  PopulationPolicy population_policy = PopulationPolicy::Full;
  InSyncPolicy in_sync_policy = InSyncPolicy::Default;
  HardlinkPolicy hardlink_policy = HardlinkPolicy::None;
  bool show_siblings_as_group = false;
  ProtectionMode protection_mode = ProtectionMode::Personal;
  bool allow_pinning = false;
  std::string context;  // opaque bytes, kept exactly
};

// The registry file: $KELTROVE_CLOUD_FILES_REGISTRY when set (tests), else
// sync-roots.json in $XDG_STATE_HOME/keltrove-cloud-files (else
// ~/.local/state/keltrove-cloud-files), a folder private to the user; empty
// when neither variable nor HOME is set, and every registry call then fails.
// Every process of the user that reads the same variables sees the same roots.
std::filesystem::path registry_file_path();

// Adds the registration, or replaces the one with the same id. The folder
// must exist and be a folder (kFileNotFound / kInvalidArgument), have a
// UTF-8 path (kInvalidArgument), and lie on a file system with user extended
// attributes (kUserXattrsUnsupported). A folder that lies inside, or holds,
// another id's root is refused (kInvalidArgument). The path is stored in
// canonical form. Registering does not touch the folder's content.
Status register_sync_root(const SyncRootInfo& info);
// Removes the registration with this id: kNotFound when there is none.
// The folder and its placeholders are left as they are.
Status unregister_sync_root(std::string_view id);
// Removes the registration whose path is `root` (compared after
// canonicalisation; kNotFound when none). Connections of that root are
// disconnected first. Placeholders stay.
Status unregister_sync_root_path(const std::filesystem::path& root);
// kNotFound when there is no such id.
Result<SyncRootInfo> sync_root_info_for_id(std::string_view id);
// Every registration, in the order they were first registered.
Result<std::vector<SyncRootInfo>> current_sync_roots();

// ---------------------------------------------------------------- callbacks

using ConnectionKey = std::int64_t;
using TransferKey = std::int64_t;
using RequestKey = std::int64_t;

enum class CallbackType : std::uint32_t {
  FetchData = 0,
  ValidateData = 1,  // never raised here
  CancelFetchData = 2,
  FetchPlaceholders = 3,
  CancelFetchPlaceholders = 4,
  NotifyDelete = 9,
  NotifyRename = 11,
  NotifyDehydrate = 7,
  None = 0xffffffff,
};

// What a callback learns of the request. Valid only during the call: copy
// what you keep.
struct CallbackInfo {
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;  // the open file the request belongs to; 0 for namespace requests
  RequestKey request_key = 0;
  std::string volume_dos_name;   // always empty here: paths carry no volume
  std::string normalized_path;   // the item's full absolute path (UTF-8, POSIX form)
  std::string file_identity;     // the placeholder's identity bytes; empty for none
  std::int64_t file_size = 0;
  // The requesting process; none when it is unknown.
  std::optional<std::uint32_t> process_id;
};

inline constexpr std::uint32_t kDeleteFlagIsDirectory = 0x1;
inline constexpr std::uint32_t kDeleteFlagIsUndelete = 0x2;
inline constexpr std::uint32_t kRenameFlagIsDirectory = 0x1;
inline constexpr std::uint32_t kRenameFlagSourceInScope = 0x2;
inline constexpr std::uint32_t kRenameFlagTargetInScope = 0x4;
// This layer's own: the rename replaces an item that exists at the target
// (a save that renames a new file over the old one, mv -f). The provider
// lets it go ahead only once its side was replaced too.
inline constexpr std::uint32_t kRenameFlagReplacesTarget = 0x100;

// The member that belongs to the callback's type is filled; the rest are zero.
struct CallbackParameters {
  struct FetchData {
    std::int64_t required_file_offset = 0;
    std::int64_t required_length = 0;
    std::int64_t optional_file_offset = 0;
    std::int64_t optional_length = 0;  // 0: no read-ahead is wanted
  } fetch_data;
  struct Cancel {
    struct {
      std::int64_t file_offset = 0;
      std::int64_t length = 0;
    } fetch_data;
  } cancel;
  struct Delete {
    std::uint32_t flags = 0;
  } delete_;
  struct Rename {
    std::uint32_t flags = 0;
    std::string target_path;  // full absolute path of the new name
  } rename;
};

// A callback may get null pointers only when the layer has nothing to give;
// it runs on a layer thread "kt-cf-callback" and must not block for long.
using Callback = void (*)(const CallbackInfo* info, const CallbackParameters* params);

struct CallbackRegistration {
  CallbackType type = CallbackType::None;
  Callback callback = nullptr;
};

inline constexpr std::uint32_t kConnectFlagRequireProcessInfo = 0x2;
inline constexpr std::uint32_t kConnectFlagRequireFullFilePath = 0x4;

// Connects a provider to a registered root. The table is read up to the first
// entry of type None (or its end) and must stay valid until disconnect.
// Data and listing requests of a type without a callback fail at once;
// deletes, renames and dehydrations then go ahead without asking. Without
// kConnectFlagRequireProcessInfo, CallbackInfo::process_id is always none.
// Errors: kNotUnderSyncRoot when `root` is not registered, kAlreadyConnected
// when it is connected already, kUserXattrsUnsupported on tmpfs.
Result<ConnectionKey> connect_sync_root(const std::filesystem::path& root, std::span<const CallbackRegistration> table,
                                        std::uint32_t flags);
// Stops the connection: callbacks already running finish, none starts after
// this returns, waiting requests fail with kProviderNotRunning. kInvalidArgument
// for an unknown key.
Status disconnect_sync_root(ConnectionKey key);

// ---------------------------------------------------------------- placeholders

// Times are FILETIME values (100 ns since 1601-01-01 UTC).
struct FsMetadata {
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t file_attributes = 0;  // kFileAttributeDirectory marks a folder
  std::int64_t file_size = 0;          // ignored for folders
};

inline constexpr std::size_t kMaxFileIdentityLength = 4096;

inline constexpr std::uint32_t kPlaceholderCreateFlagNone = 0x0;
inline constexpr std::uint32_t kPlaceholderCreateFlagDisableOnDemandPopulation = 0x1;
inline constexpr std::uint32_t kPlaceholderCreateFlagMarkInSync = 0x2;

struct PlaceholderCreateInfo {
  std::string relative_file_name;  // one name: no "/", not "." or ".."
  FsMetadata fs_metadata;
  std::string file_identity;  // at most kMaxFileIdentityLength bytes
  std::uint32_t flags = kPlaceholderCreateFlagNone;
  HResult result = 0;            // set per entry by the call
  std::int64_t create_usn = 0;   // always 0 here
};

// Placeholder calls work on any path on a file system with user extended
// attributes; they do not look the root up. Files not on such a file system
// give kUserXattrsUnsupported.
//
// Creates one placeholder per entry in `base_dir`: files get their size as a sparse file with no data on
// disk, folders are created unpopulated (populated with
// kPlaceholderCreateFlagDisableOnDemandPopulation). An existing name fails
// that entry with kAlreadyExists. Each entry's `result` is set; the call
// fails with the first entry's error and `entries_processed` (when given)
// counts the entries handled before it.
inline constexpr std::uint32_t kCreateFlagNone = 0x0;
inline constexpr std::uint32_t kCreateFlagStopOnError = 0x1;
Status create_placeholders(const std::filesystem::path& base_dir, std::span<PlaceholderCreateInfo> infos,
                           std::uint32_t flags, std::uint32_t* entries_processed = nullptr);

// What a caller saw of a file, so that a change is made only while nothing
// has written to it since (the native calls' USN check): its size and last
// write time. A file found otherwise fails the call with kNotInSync and is
// left as it is.
struct SeenVersion {
  std::int64_t size = 0;
  std::int64_t last_write_ns = 0;  // since 1970
  // Its change time, which no program can set back: a write that put the
  // size and last write time back still moved it. 0 leaves it unchecked.
  std::int64_t change_ns = 0;
};

// Turns a plain file or folder into a placeholder with this identity. Its data
// stays on disk (the whole file counts as present); with kConvertFlagDehydrate
// a file's data is dropped. A folder becomes populated.
inline constexpr std::uint32_t kConvertFlagNone = 0x0;
inline constexpr std::uint32_t kConvertFlagMarkInSync = 0x1;
inline constexpr std::uint32_t kConvertFlagDehydrate = 0x2;
inline constexpr std::uint32_t kConvertFlagEnableOnDemandPopulation = 0x4;
Status convert_to_placeholder(const std::filesystem::path& path, std::string_view file_identity, std::uint32_t flags,
                              const SeenVersion* unchanged_since = nullptr);

// A byte range; length -1 means up to the end of the file.
struct FileRange {
  std::int64_t offset = 0;
  std::int64_t length = -1;
};

// Updates a placeholder: new metadata (size and times; a smaller size drops
// the data past it, a larger one adds a hole), a new identity, dropping the
// listed ranges, and the flags below. `metadata` and `file_identity` may be
// null to keep them. With kUpdateFlagVerifyInSync the update fails with
// kNotInSync when the file is not in sync. Dropping data of a file that is
// not in sync is refused with kNotInSync: the local changes would be lost.
// A root's own folder takes kUpdateFlagDisableOnDemandPopulation alone.
inline constexpr std::uint32_t kUpdateFlagNone = 0x0;
inline constexpr std::uint32_t kUpdateFlagVerifyInSync = 0x1;
inline constexpr std::uint32_t kUpdateFlagMarkInSync = 0x2;
inline constexpr std::uint32_t kUpdateFlagDehydrate = 0x4;
// A folder (a root's own folder too) counts as populated from now on: the
// provider has shown its items another way.
inline constexpr std::uint32_t kUpdateFlagDisableOnDemandPopulation = 0x10;
inline constexpr std::uint32_t kUpdateFlagClearInSync = 0x40;
// A change of a file's size, times or data is refused with kCloudFileInUse
// while a program holds the file open, as an update through an exclusive
// handle would be: the program keeps the version it opened. The check and
// the change are one step against opens.
inline constexpr std::uint32_t kUpdateFlagFailWhenOpen = 0x10000000;
Status update_placeholder(const std::filesystem::path& path, const FsMetadata* metadata,
                          const std::string* file_identity, std::span<const FileRange> dehydrate_ranges,
                          std::uint32_t flags, const SeenVersion* unchanged_since = nullptr);

// Turns a placeholder back into a plain file or folder: the attribute goes.
// A file whose data is not all on disk is refused (kInvalidRequest): reverting
// it would leave holes that read as zeros.
inline constexpr std::uint32_t kRevertFlagNone = 0x0;
Status revert_placeholder(const std::filesystem::path& path, std::uint32_t flags);

// Drops the data of a file placeholder in the range (holes are punched; size,
// times and in-sync state stay). A file that is not in sync is refused
// (kNotInSync): its local changes would be lost.
inline constexpr std::uint32_t kDehydrateFlagNone = 0x0;
Status dehydrate_placeholder(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                             std::uint32_t flags);

// Brings the range of a file placeholder onto disk: raises FETCH_DATA on the
// connected provider as a request of this process and blocks until the data
// is there, the provider fails it (kCloudFileUnsuccessful) or the connection
// ends (kProviderNotRunning). A range already on disk returns at once.
inline constexpr std::uint32_t kHydrateFlagNone = 0x0;
Status hydrate_placeholder(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                           std::uint32_t flags);

enum class InSyncState : std::uint32_t { NotInSync = 0, InSync = 1 };
inline constexpr std::uint32_t kSetInSyncFlagNone = 0x0;
// Marks a placeholder in sync (taking a new stamp) or not in sync. `usn` is
// accepted and ignored. kNotACloudFile for a plain item.
Status set_in_sync_state(const std::filesystem::path& path, InSyncState state, std::uint32_t flags,
                         std::int64_t* usn = nullptr);

enum class PinState : std::uint32_t { Unspecified = 0, Pinned = 1, Unpinned = 2, Excluded = 3, Inherit = 4 };
inline constexpr std::uint32_t kSetPinFlagNone = 0x0;
// Sets the pin state. It changes no data and does not clear in-sync; the
// provider decides what to do about it (hydrate a pinned file, free an
// unpinned one).
Status set_pin_state(const std::filesystem::path& path, PinState state, std::uint32_t flags);

// Win32 file attributes, as the layer reports them for an item.
inline constexpr std::uint32_t kFileAttributeReadonly = 0x1;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kFileAttributeSparseFile = 0x200;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kFileAttributeOffline = 0x1000;
inline constexpr std::uint32_t kFileAttributePinned = 0x80000;
inline constexpr std::uint32_t kFileAttributeUnpinned = 0x100000;
inline constexpr std::uint32_t kFileAttributeRecallOnDataAccess = 0x400000;
// Reparse tags: a symbolic link, and a placeholder. A tag with
// kReparseTagNameSurrogate names another item (links).
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagCloud = 0x9000001A;
// The cloud tags of this layer carry the placeholder's state in bits 12-14
// (in sync 0x1000, partial 0x2000, partially on disk 0x4000: some data of a
// partial file is there; root folder 0x8000), the range of
// tags the native API reserves for cloud variants.
inline constexpr std::uint32_t kReparseTagCloudMask = 0xFFFF0FFF;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

// Attributes and reparse tag of an item, without following a final link and
// without reading data. A placeholder has kFileAttributeReparsePoint and
// kReparseTagCloud; a file with data missing also has
// kFileAttributeRecallOnDataAccess and kFileAttributeOffline; the pin state
// shows as kFileAttributePinned / kFileAttributeUnpinned.
struct AttributeTagInfo {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
};
Result<AttributeTagInfo> get_attribute_tag_info(const std::filesystem::path& path);

inline constexpr std::uint32_t kPlaceholderStateNoStates = 0x0;
inline constexpr std::uint32_t kPlaceholderStatePlaceholder = 0x1;
inline constexpr std::uint32_t kPlaceholderStateSyncRoot = 0x2;
inline constexpr std::uint32_t kPlaceholderStateEssentialPropExists = 0x4;
inline constexpr std::uint32_t kPlaceholderStateInSync = 0x8;
inline constexpr std::uint32_t kPlaceholderStatePartial = 0x10;
inline constexpr std::uint32_t kPlaceholderStatePartiallyOnDisk = 0x20;
inline constexpr std::uint32_t kPlaceholderStateInvalid = 0xffffffff;
// The placeholder state flags carried by attributes and tag from
// get_attribute_tag_info: kPlaceholderStateNoStates for a plain item, never
// kPlaceholderStateInvalid here (a foreign reparse tag gives NoStates).
std::uint32_t placeholder_state_from_attribute_tag(std::uint32_t file_attributes, std::uint32_t reparse_tag);

struct PlaceholderBasicInfo {
  PinState pin_state = PinState::Unspecified;
  InSyncState in_sync_state = InSyncState::NotInSync;
  std::int64_t file_id = 0;           // the inode number
  std::int64_t sync_root_file_id = 0; // the root's inode number
  std::string file_identity;
};
// kNotACloudFile for a plain item.
Result<PlaceholderBasicInfo> get_placeholder_info(const std::filesystem::path& path);

// One look at an item, for walks over many items: what get_attribute_tag_info
// and get_placeholder_info tell (without the file and root ids), with the
// size and last write time, all from one lstat and one read of the
// placeholder state, so they agree with each other.
struct ItemState {
  std::int64_t size = 0;           // 0 for anything but a regular file
  // Since 1970, held at the ends of its range outside 1677..2262, as every
  // nanosecond time of the layer is; the milliseconds have no such limit.
  std::int64_t last_write_ns = 0;
  std::int64_t last_write_ms = 0;
  AttributeTagInfo tag;
  // NotInSync and empty for a plain item.
  InSyncState in_sync_state = InSyncState::NotInSync;
  // Nothing has changed the item since it was last in sync, not even a
  // write that put its size and last write time back (its change time,
  // which no program can set, tells); false for a plain item.
  bool unwritten_since_in_sync = false;
  std::int64_t change_ns = 0;  // its change time, since 1970
  std::string file_identity;
};
Result<ItemState> get_item_state(const std::filesystem::path& path);

// The ranges of a file placeholder's data that are on disk, sorted and
// merged; a plain file is wholly on disk.
Result<std::vector<FileRange>> ranges_on_disk(const std::filesystem::path& path);

// ---------------------------------------------------------------- execute

enum class OperationType : std::uint32_t {
  TransferData = 0,
  RetrieveData = 1,          // not supported here
  AckData = 2,               // not supported here
  RestartHydration = 3,      // not supported here
  TransferPlaceholders = 4,
  AckDehydrate = 5,
  AckDelete = 6,
  AckRename = 7,
};

// The record sizes of the native API, checked so that callers fill them as
// they would there: struct_size must be kOperationInfoSize and param_size
// must be operation_param_size(type), else kInvalidArgument.
inline constexpr std::uint32_t kOperationInfoSize = 48;
// 40 for TransferData and TransferPlaceholders, 32 for AckDehydrate, 16 for
// AckDelete and AckRename; 0 for types this layer does not support.
std::uint32_t operation_param_size(OperationType type);

struct OperationInfo {
  std::uint32_t struct_size = kOperationInfoSize;
  OperationType type = OperationType::TransferData;
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
};

inline constexpr std::uint32_t kTransferPlaceholdersFlagNone = 0x0;
inline constexpr std::uint32_t kTransferPlaceholdersFlagStopOnError = 0x1;
inline constexpr std::uint32_t kTransferPlaceholdersFlagDisableOnDemandPopulation = 0x2;
inline constexpr std::uint32_t kAlignment = 4096;

struct OperationParameters {
  std::uint32_t param_size = 0;
  struct TransferData {
    std::uint32_t flags = 0;
    NtStatus completion_status = kStatusSuccess;
    const void* buffer = nullptr;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  } transfer_data;
  struct TransferPlaceholders {
    std::uint32_t flags = 0;
    NtStatus completion_status = kStatusSuccess;
    std::int64_t placeholder_total_count = 0;
    PlaceholderCreateInfo* placeholder_array = nullptr;
    std::uint32_t placeholder_count = 0;
    std::uint32_t entries_processed = 0;  // set by the call
  } transfer_placeholders;
  struct AckDehydrate {
    std::uint32_t flags = 0;
    NtStatus completion_status = kStatusSuccess;
    const void* file_identity = nullptr;
    std::uint32_t file_identity_length = 0;
  } ack_dehydrate;
  struct AckDelete {
    std::uint32_t flags = 0;
    NtStatus completion_status = kStatusSuccess;
  } ack_delete;
  struct AckRename {
    std::uint32_t flags = 0;
    NtStatus completion_status = kStatusSuccess;
  } ack_rename;
};

// Answers a request raised through a callback. The keys must be those of
// the callback's CallbackInfo.
//
// TransferData with kStatusSuccess writes `length` bytes at `offset` into the
// file and marks them on disk; waiting readers whose bytes are now all there
// return. offset must be a multiple of kAlignment, and so must length unless
// offset + length is the file's size; offset + length must not pass the size
// and the buffer must not be null (kInvalidArgument otherwise). Pieces may be
// sent one after another for the same request. It does not change the file's
// times or its in-sync state. With a failure status (no buffer needed) the
// request fails: its reader gets kCloudFileUnsuccessful.
// Once the file the request belongs to was closed, or its reader cancelled,
// the call fails with kRequestCanceled; after disconnect, kProviderNotRunning;
// unknown keys, kInvalidRequest.
//
// TransferPlaceholders creates the placeholders in the request's folder (as
// create_placeholders, each entry's result set; entries_processed counted)
// and, with kTransferPlaceholdersFlagDisableOnDemandPopulation, marks the
// folder populated. A failure status fails the listing.
//
// AckDelete / AckRename with kStatusSuccess let the delete or rename go ahead;
// any other status refuses it. AckDehydrate with kStatusSuccess lets a system
// dehydration go ahead. Each request takes exactly one answer; a later one
// fails (kInvalidRequest, or kRequestCanceled once the request is gone).
Status execute(const OperationInfo& info, OperationParameters& params);

// Provider progress of one transfer; the driver shows the latest figures
// (driver::last_progress). Fails like execute() for keys no longer valid.
Status report_provider_progress(ConnectionKey connection, TransferKey transfer, std::int64_t total,
                                std::int64_t completed);

// Opens a file for reading the way an upload must, as a share mode that
// denies writers would: kSharingViolation while a program holds it open for
// writing through the driver (and so through the FUSE mount). It does not
// keep later writers out; callers compare size and time after reading. The
// descriptor (O_RDONLY | O_CLOEXEC) is the caller's to close.
// kSaveCutOff for a file whose last save through the mount never ended with
// a close (its program was cut off by a stop, a crash or a lost connection),
// or in which a write, truncation or fsync failed (a full disk): it may hold
// part of that save. It stays so until a program saves it again
// through the mount and closes it.
Result<int> open_denying_writers(const std::filesystem::path& path);

// While it is held, other programs' opens of the file for writing and its
// truncations by name through the mount wait (driver::WriterEntry): the
// server reads the file for an upload meanwhile, and must get one state of
// it, never the start of one save and the end of the next. Taken before
// open_denying_writers, so that no writer slips in between. Writes through
// files already open go on: a file open for writing is not uploaded.
class WritersKeptOut {
 public:
  explicit WritersKeptOut(const std::filesystem::path& path);
  ~WritersKeptOut() { release(); }
  WritersKeptOut(const WritersKeptOut&) = delete;
  WritersKeptOut& operator=(const WritersKeptOut&) = delete;
  // Lets the waiting writers in; nothing more after the first call.
  void release();

 private:
  std::filesystem::path path_;
  bool held_ = true;
};

// Removes a file placeholder gone from the server if it is still in sync
// and no program holds it open. The checks and the removal happen under the
// item's lock, so a program's open or write lands before them (and the file
// stays) or after the removal (and the open fails). True when removed.
Result<bool> remove_if_in_sync(const std::filesystem::path& path);

// Whether a program holds the file open (the layer's own opens to bring data
// aside); false when the file cannot be looked at. A file that is removed
// while a program holds it takes what the program writes next with it.
bool is_held_open(const std::filesystem::path& path);

// ---------------------------------------------------------------- file times

// FILETIME of 1970-01-01 UTC.
inline constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;
// The current time as a FILETIME.
std::int64_t current_file_time();

}  // namespace keltrove::platform::cloud_files
