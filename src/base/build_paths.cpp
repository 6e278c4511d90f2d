/*
 * Returns the two build-time folders, each a view of a macro's string literal.
 */
#include "base/build_paths.hpp"

namespace keltrove::build {

std::string_view source_dir() { return KELTROVE_SOURCE_DIR; }
std::string_view installed_lib_dir() { return KELTROVE_INSTALLED_LIB_DIR; }

}  // namespace keltrove::build
