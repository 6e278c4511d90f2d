#pragma once
// The one place where the cloud drive's Windows path rules become POSIX ones.
// The drive's logic is written against these helpers, so its rules read as
// they would on Windows while paths here stay POSIX paths:
//
// - Separator: "/" takes the place of "\". A "\" is an ordinary character in
//   a POSIX name.
// - Case: POSIX file systems tell "A" from "a", so a path is under the root
//   only when it begins with the root exactly (root_key), and the drive
//   matches a local item with a server entry, and remembers removed paths,
//   by their exact names: two server names that differ only in case are two
//   files here. Case is folded (fold_case) only where Windows compares a name
//   with a fixed one a program may write in any case (the names that are
//   never synchronised, such as "Thumbs.db").
// - Verbatim prefix ("\\?\"): POSIX has none; strip_verbatim_prefix returns
//   the path unchanged.
// - Drive letters: POSIX paths have no volume. The layer gives callbacks an
//   empty volume and the full path, and join_volume_path keeps an absolute
//   path as it is (the rule "already carries a drive letter").
// - Names Windows does not allow (the characters <>:"\|?* and controls, a
//   trailing space or period, the device names CON, PRN, AUX, NUL, COM0-9
//   and LPT0-9 as stem): ordinary names on POSIX, so a server item named
//   so ("a:b", "con.txt", "trail.") is shown as it is. A server name is
//   refused only where POSIX refuses it (is_valid_local_name). The Windows
//   rules stay available (is_windows_reserved_name) for what must hold on
//   Windows.
// - Unpaired surrogates: a POSIX path is bytes. Where Windows text would
//   replace an unpaired surrogate by U+FFFD, invalid UTF-8 is replaced
//   (path_text); where it would give the empty text, path_text_strict gives
//   none.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltrove::platform::cloud_files::path_rules {

inline constexpr char kSeparator = '/';

// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The path as UTF-8 text, or none when it is not valid UTF-8.
std::optional<std::string> path_text_strict(const std::filesystem::path& path);

// Unicode lower case, one scalar value for one (simple case mapping); invalid
// UTF-8 is replaced by U+FFFD first.
std::string fold_case(std::string_view text);
bool same_name(std::string_view a, std::string_view b);

// The comparison key of a drive root: its text without trailing separators
// ("/" stays "/"), case kept.
std::string root_key(const std::filesystem::path& root);

// The components of `path` below the root whose key is `root_key`: empty for
// the root itself (also with trailing separators), none when the path is not
// the root or below it. Empty components ("a//b") are dropped; components
// keep their case, and "." components are dropped too. A path holding ".."
// as a component gives none, so it can never name an item outside the root.
std::optional<std::vector<std::string>> components_below(std::string_view root_key, std::string_view path_text);

// A path handed back unchanged: POSIX paths carry no verbatim prefix.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The full path of a request: `normalized_path` when it is absolute,
// otherwise `volume` followed by it.
std::string join_volume_path(std::string_view volume, std::string_view normalized_path);

// Whether a file or folder here can carry this name: 1 to 255 bytes, not
// "." or "..", no "/" and no NUL.
bool is_valid_local_name(std::string_view name);

// True for CON, PRN, AUX, NUL and COM0-9 / LPT0-9 as the stem (the part
// before the first period), in any ASCII case.
bool is_windows_reserved_name(std::string_view name);

}  // namespace keltrove::platform::cloud_files::path_rules
