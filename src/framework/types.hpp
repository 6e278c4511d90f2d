#pragma once
// Basic types of the desktop web-view framework. Nothing here names GTK or
// WebKit: subsystem code sees only these types.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltrove::framework {

// Page JSON keeps its members in the order the page wrote them, from the
// bridge to the readers of the arguments, and replies keep theirs as built.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// The framework's failures are one text each; they reach the page unchanged.
template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// An RGBA image, rows top to bottom.
struct Icon {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace keltrove::framework
