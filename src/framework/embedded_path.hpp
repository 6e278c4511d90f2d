#pragma once
// The path of a request to the embedded origin, as the serving rule looks it
// up. The engine hands the address over as the page wrote it.
#include <string>
#include <string_view>

namespace keltrove::framework {

// Every "%" followed by two hexadecimal digits becomes that byte; anything
// else, a lone or short "%" among it, stays as it is.
std::string decode_embedded_path(std::string_view text);

}  // namespace keltrove::framework
