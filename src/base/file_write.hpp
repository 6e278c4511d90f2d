#pragma once
// Files the client rewrites are replaced whole: written to a temporary file in
// the same folder, flushed to disk and renamed over the old one, so a crash
// never leaves a half-written file behind.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace keltrove::base {

// The error is the OS error text of the step that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace keltrove::base
