#pragma once
// Conflict names. An item saved in the bare folder while the drive was not
// mounted may find its name taken in the drive when it moves in at the next
// mount; it is then kept beside the other item as
// "name (conflict YYYY-MM-DD HHMMSS).ext", in the local time of the mount.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keltrove::platform::cloud_files {

// The conflict name of `name` at the local time `at`. Attempt 1 gives the
// plain form; 2 and up add " 2", " 3", … inside the parentheses, for when the
// plain one is taken too. A file's extension (after its last dot, unless
// that dot leads the name) stays at the end; a folder or a name without one
// gets the suffix at the end. A long stem is cut at a character boundary so
// the name still fits in 255 bytes.
std::string conflict_name(std::string_view name, bool folder, const std::tm& at, unsigned attempt = 1);

// The name a conflict name was made from (its stem and extension); none for
// any other name.
std::optional<std::string> name_before_conflict(std::string_view name);

// Moves `from` to `to` without ever replacing what is there: 0, or the
// errno of the rename, EEXIST when `to` exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace keltrove::platform::cloud_files
