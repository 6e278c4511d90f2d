#pragma once
// The stand-in drive server for the drive and cloud-drive suites: started on a fresh
// remote folder and a local folder, with its request log and its fault switch.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/server_output.hpp"
#include "platform/process.hpp"

namespace keltrove::testing {

class StandInDrive {
 public:
  // `local` is the client's folder (the server's local root), `remote` its
  // backing folder; both are created. `env` adds or overrides switches.
  StandInDrive(const std::filesystem::path& local, const std::filesystem::path& remote,
               const std::filesystem::path& work, std::map<std::string, std::string> env = {});
  ~StandInDrive();
  StandInDrive(const StandInDrive&) = delete;
  StandInDrive& operator=(const StandInDrive&) = delete;

  std::uint16_t port() const { return ready_.port; }
  const std::string& secret() const { return ready_.secret; }
  // What the ready line said.
  const drive::DavReady& ready() const { return ready_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/" + secret(); }
  platform::ChildProcess& child() { return child_; }
  const std::filesystem::path& remote() const { return remote_; }

  // Replaces the fault list (read by the server at every request).
  void faults(const nlohmann::json& faults);
  // The logged requests so far, oldest first. A whole answer is logged
  // before it goes out, but a streamed file only once it has gone, so a
  // client may see that first: with `at_least`, waits (bounded) until that
  // many are logged.
  std::vector<nlohmann::json> requests(std::size_t at_least = 0) const;
  // The same for another kind of log line ("arrived": held by a delay).
  std::vector<nlohmann::json> events(const std::string& event, std::size_t at_least = 0) const;
  // Ends the server at once (a server that dies).
  void kill();

 private:
  platform::ChildProcess child_;
  std::filesystem::path remote_;
  std::filesystem::path log_;
  std::filesystem::path control_;
  drive::DavReady ready_;
};

}  // namespace keltrove::testing
