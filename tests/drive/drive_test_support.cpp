#include "drive_test_support.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/text.hpp"

namespace keltrove::drive::test {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KT_SOURCE_DIR) / "tests" / "fixtures" / name;
}

// A missing file opens in a failed state, so the first getline fails and the result is empty. A
// malformed non-empty line makes parse throw.
std::vector<nlohmann::json> read_log(const std::filesystem::path& log) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

bool process_alive(int pid) {
  // Signal 0 only tests whether the pid can be signalled. A pid of 0 or below would address
  // process groups, so it is rejected first.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // Ended but not yet collected is a zombie whose threads have all gone; a
  // zombie leader with threads still exiting cannot be collected yet.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool zombie = false;
  // If /proc cannot be read, zombie stays false and the pid counts as alive.
  int threads = 1;
  while (std::getline(status, line)) {
    // A status line such as "State:\tZ (zombie)" contains 'Z'; the other states' lines do not.
    if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
    // substr(8) drops "Threads:", and stoi skips the tab that follows it.
    if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
  }
  return !(zombie && threads <= 1);
}

bool wait_gone(int pid) {
  // Bounded at 1200 polls of 25 ms, about 30 seconds.
  for (int i = 0; i < 1200; ++i) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning less than size * count would make libcurl abort the transfer.
  return size * count;
}

// Called once per header line, including the status line and the closing blank line. Those have no
// colon and are skipped. A repeated header name keeps its last value.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    (*static_cast<std::map<std::string, std::string>*>(user))[base::ascii_lower(line.substr(0, colon))] =
        base::trim(line.substr(colon + 1));
  }
  return size * count;
}

}  // namespace

HttpAnswer http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                long timeout_ms) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST only renames the method; without NOBODY, libcurl would still wait for a
  // body after a HEAD.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Ignores proxy environment variables so the request goes straight to the local server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which matters in threaded test processes.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  const CURLcode rc = curl_easy_perform(curl);
  // With no response, status stays 0 and transport_error explains why.
  if (rc != CURLE_OK) answer.transport_error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // The header list must outlive curl_easy_perform, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace keltrove::drive::test
