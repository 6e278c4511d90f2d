#pragma once
// Argument readers of the framework's own commands, with the argument-error
// texts the page receives for every command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.hpp"

namespace keltrove::framework::args {

class Reader {
 public:
  Reader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> optional_text(const char* key) const;
  Result<std::vector<std::string>> texts(const char* key) const;
  // A whole number in [0, max].
  Result<std::uint64_t> count(const char* key, std::uint64_t max) const;
  Result<std::int64_t> integer(const char* key) const;
  // The value under `key`, or none when absent or null.
  const Json* optional(const char* key) const;
  std::string invalid(const char* key, std::string_view detail) const;
  std::string invalid_type(const char* key, const Json& value, std::string_view expected) const;

 private:
  Result<const Json*> required(const char* key) const;
  std::string_view command_;
  const Json& args_;
};

}  // namespace keltrove::framework::args
