#pragma once
// Writing a whole buffer to a file descriptor.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

namespace keltrove::base {

inline constexpr char kShortWriteText[] = "failed to write whole buffer";

using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes every byte, repeating writes that a signal interrupted. A write that
// accepts no bytes ends the loop with kShortWriteText rather than spinning;
// any other failure gives the OS error text. `write_call` is ::write except
// in tests.
std::expected<void, std::string> write_whole(int fd, const void* data, std::size_t size,
                                             WriteCall write_call = nullptr);

}  // namespace keltrove::base
