#pragma once
// Shared by the drive suites: where the stand-ins are, their JSON-line logs,
// and a small blocking HTTP client on libcurl.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltrove::drive::test {

std::filesystem::path fixture(const std::string& name);
// Every JSON line of a stand-in's log; none when it does not exist yet.
std::vector<nlohmann::json> read_log(const std::filesystem::path& log);
// Running, not ended (a zombie counts as ended).
bool process_alive(int pid);
// Waits (bounded) until `pid` has gone; true when it has.
bool wait_gone(int pid);

struct HttpAnswer {
  long status = 0;
  // Names lower-cased.
  std::map<std::string, std::string> headers;
  std::string body;
  // Empty when an answer came; else libcurl's description.
  std::string transport_error;
};

HttpAnswer http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                long timeout_ms = 30000);

}  // namespace keltrove::drive::test
