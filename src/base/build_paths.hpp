#pragma once
// Folders fixed when the client is built. They live in one source file so
// that the checkout's own path reaches no header, and a build in another
// clone compiles everything else from the compiler cache.
#include <string_view>

namespace keltrove::build {

// The source tree this build was made from (development builds only).
std::string_view source_dir();
// Where the installed client's own programs lie:
// ${CMAKE_INSTALL_FULL_LIBDIR}/keltrove-desktop.
std::string_view installed_lib_dir();

}  // namespace keltrove::build
