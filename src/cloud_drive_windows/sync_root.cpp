/*
 * Builds the program's sync-root id from the uid and a sanitised account name, chooses the drive
 * folder, and wraps the cloud-files registry calls. Both registered_drive_path and
 * choose_drive_folder use the id for the account "default", so a folder already registered wins
 * over any fresh candidate. Registration and unregistration errors come back as the platform's
 * error text, while unregister_product_sync_roots ignores them.
 */
#include "cloud_drive_windows/sync_root.hpp"

#include <unistd.h>

#include <system_error>

#include "base/text.hpp"
#include "base/user_dirs.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;

namespace {

// Each character that is an ASCII letter, digit or "-" is kept, every other
// one (non-ASCII included) becomes "_"; at most 64 characters are taken.
std::string sanitise_account(std::string_view account) {
  const std::string text = base::utf8_lossy(account);
  std::string out;
  std::size_t taken = 0;
  // taken counts characters rather than bytes, so the output is at most 64 bytes, one per
  // character.
  for (std::size_t pos = 0; pos < text.size() && taken < 64; ++taken) {
    const auto c = static_cast<unsigned char>(text[pos]);
    // The byte length of a UTF-8 sequence, read from its lead byte: "é" (lead byte 0xC3) counts as
    // one character of two bytes and becomes a single "_".
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? static_cast<char>(c) : '_');
    pos += len;
  }
  // When no character was taken, "default" stands in.
  return out.empty() ? "default" : out;
}

}  // namespace

std::expected<std::string, std::string> sync_root_id(std::string_view account) {
  // Built from the uid alone, so this never returns an error.
  const std::string sid = "S-1-22-1-" + std::to_string(::getuid());
  return std::string(kSyncRootIdPrefix) + sid + "!" + sanitise_account(account);
}

std::optional<fs::path> sync_root_path_for_id(std::string_view id) {
  auto info = cf::sync_root_info_for_id(id);
  if (!info) return std::nullopt;
  return info->path;
}

std::optional<fs::path> registered_drive_path() {
  auto id = sync_root_id("default");
  if (!id) return std::nullopt;
  // found is empty only when the thread could not start; the optional inside it is empty when no
  // root has that id.
  auto found = on_registration_thread([&] { return sync_root_path_for_id(*id); });
  if (!found) return std::nullopt;  // the registration thread failed
  return *found;
}

fs::path choose_drive_folder() {
  if (auto registered = registered_drive_path()) return *registered;
  std::error_code ec;
  // When no profile folder is known, the temp directory is the base.
  const fs::path base = base::user_profile_dir().value_or(fs::temp_directory_path(ec));
  for (const char* name : {"Keltrove", "Keltrove Drive", "Keltrove Drive 2", "Keltrove Drive 3"}) {
    const fs::path candidate = base / name;
    // An existing folder is taken only when it is empty; one that holds anything moves the search
    // on to the next name.
    if (fs::is_directory(candidate, ec)) {
      fs::directory_iterator it(candidate, ec);
      if (!ec && it == fs::directory_iterator()) return candidate;
      continue;
    }
    // Metadata that cannot be read means nothing is there.
    const auto st = fs::symlink_status(candidate, ec);
    if (ec || st.type() == fs::file_type::not_found) return candidate;
  }
  // When all four names are in use, the process id makes a fifth.
  return base / ("Keltrove " + std::to_string(::getpid()));
}

std::expected<void, std::string> register_sync_root(const SyncRootRegistration& registration) {
  cf::SyncRootInfo info;
  info.id = registration.id;
  info.path = registration.path;
  info.display_name = registration.display_name;
  info.icon_resource = registration.icon_resource;
  info.hydration_policy = cf::HydrationPolicy::Partial;
  info.hydration_policy_modifier = cf::kHydrationModifierAutoDehydrationAllowed;
  info.population_policy = cf::PopulationPolicy::Full;
  info.in_sync_policy = cf::InSyncPolicy::Default;
  info.hardlink_policy = cf::HardlinkPolicy::None;
  info.show_siblings_as_group = false;
  info.version = registration.version;
  info.protection_mode = cf::ProtectionMode::Personal;
  info.allow_pinning = true;
  info.context = registration.id;  // the id's UTF-8 bytes, no terminator
  auto done = cf::register_sync_root(info);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

std::expected<void, std::string> unregister_sync_root(std::string_view id) {
  auto done = cf::unregister_sync_root(id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

void unregister_product_sync_roots() {
  auto roots = cf::current_sync_roots();
  if (!roots) return;
  for (const cf::SyncRootInfo& root : *roots)
    if (root.id.starts_with(kSyncRootIdPrefix)) (void)cf::unregister_sync_root(root.id);
}

}  // namespace keltrove::cloud_drive
