#pragma once
// Sync-root registration of the cloud-drive folder: the program's id, the
// folder choice, and registering, finding and removing registrations in the
// cloud-files layer's registry.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace keltrove::cloud_drive {

// Every id of the program begins with this.
inline constexpr std::string_view kSyncRootIdPrefix = "Keltrove!";

// "Keltrove!" + the user's SID + "!" + the sanitised account. The SID here is
// the form that maps a POSIX user: "S-1-22-1-" and the uid in decimal, so it
// is stable for the user and differs between users.
std::expected<std::string, std::string> sync_root_id(std::string_view account);

struct SyncRootRegistration {
  std::string id;
  std::filesystem::path path;
  std::string display_name;
  std::string icon_resource;
  std::string version;
};

// The folder the cloud drive uses (and the drive server serves): the one
// registered for the account "default", else the first free candidate under
// the user's profile folder. Never fails.
std::filesystem::path choose_drive_folder();
// The folder registered for the id of the account "default", looked up on a
// short-lived thread of its own; none without one.
std::optional<std::filesystem::path> registered_drive_path();
std::optional<std::filesystem::path> sync_root_path_for_id(std::string_view id);
// Errors are the platform error text of the refused step.
std::expected<void, std::string> register_sync_root(const SyncRootRegistration& registration);
std::expected<void, std::string> unregister_sync_root(std::string_view id);
// Removes every registration whose id begins with "Keltrove!", of every
// account; other programs' registrations, the folders and their placeholders
// stay. Reports nothing.
void unregister_product_sync_roots();

// Runs `body` on a short-lived thread of its own and waits for it, as every
// registration call is made; none when the thread cannot be started.
template <class F>
std::optional<std::invoke_result_t<F>> on_registration_thread(F body) {
  using R = std::invoke_result_t<F>;
  std::optional<R> result;
  try {
    std::thread worker([&] { result.emplace(body()); });
    worker.join();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return result;
}

}  // namespace keltrove::cloud_drive
