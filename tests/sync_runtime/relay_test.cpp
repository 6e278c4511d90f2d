// The output relay: line reading, classification and delivery to the page.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "sync_fixture.hpp"

namespace keltrove::sync_runtime::test {
namespace {

// Relay limits for one test.
class LimitsGuard {
 public:
  explicit LimitsGuard(const RelayLimits& limits) { set_relay_limits(limits); }
  ~LimitsGuard() { set_relay_limits(RelayLimits{}); }
  LimitsGuard(const LimitsGuard&) = delete;
  LimitsGuard& operator=(const LimitsGuard&) = delete;
};

std::string numbered_records(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "progress={\"seq\":" + std::to_string(i) + "}\n";
  return lines;
}

// The "seq" of every received record that has one, in order.
std::vector<int> seqs(const std::vector<json>& records) {
  std::vector<int> out;
  for (const auto& r : records) {
    if (r.is_object() && r.contains("seq")) out.push_back(r["seq"]);
  }
  return out;
}

std::vector<int> up_to(int count) {
  std::vector<int> all(static_cast<std::size_t>(count));
  std::iota(all.begin(), all.end(), 0);
  return all;
}

class Relay : public SyncFixture {
 protected:
  // Feeds `bytes` to a reader body through a pipe and waits for it to end.
  void feed(void (*reader)(framework::App&, int), const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread thread([&, fd = fds[0]] { reader(app(), fd); });
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;  // the reader stopped reading
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    thread.join();
  }
};

TEST_F(Relay, StderrClassification) {
  struct Case {
    std::string line;
    std::optional<json> expected;
  };
  auto log = [](const char* level, const char* message) {
    return json{{"level", level}, {"message", message}, {"progress", 100}, {"type", "runtime-log"}};
  };
  const std::vector<Case> cases = {
      {"WARNING: disk almost full", log("warning", "WARNING: disk almost full")},
      {"  warning:x  ", log("warning", "warning:x")},
      {"Warning:", log("warning", "Warning:")},
      {"warn: close", log("error", "warn: close")},
      {"warning", log("error", "warning")},
      {"something broke", log("error", "something broke")},
      {"Progress={\"a\":1}", log("error", "Progress={\"a\":1}")},
      {"progress={\"a\":1}", json{{"a", 1}}},
      {"progress=not json", std::nullopt},
      {"     ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = received().size();
    feed(sync_stderr_reader, c.line + "\n");
    const auto got = received();
    if (c.expected) {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), *c.expected);
    } else {
      EXPECT_EQ(got.size(), before);
    }
  }
}

TEST_F(Relay, StdoutProgressRecords) {
  struct Case {
    std::string line;
    std::optional<std::string> script_argument;  // the exact text handed to the receiver
  };
  const std::vector<Case> cases = {
      {"progress=  {\"done\": 3, \"of\": 9}  ", "{\"done\": 3, \"of\": 9}"},
      {"progress={\"done\":3},", std::nullopt},
      {"progress=", std::nullopt},
      {"progress=   ", std::nullopt},
      {"done 3 of 9", std::nullopt},
      {"warning: not on this stream", std::nullopt},
      {"progress=[1,2]", "[1,2]"},
      {"progress=\"text\"", "\"text\""},
      {"progress=42", "42"},
      // Script around a value, or a second statement, never reaches the page.
      {"progress={\"a\":1});alert(document.cookie);(", std::nullopt},
      {"progress=1;fetch('/x')", std::nullopt},
      {"progress=(function(){return 1})()", std::nullopt},
      {"progress={\"a\":1}//", std::nullopt},
      {"progress={\"a\":\"</script><script>alert(1)</script>\"}", "{\"a\":\"</script><script>alert(1)</script>\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = evaluated().size();
    feed(sync_stdout_reader, c.line + "\n");
    const auto scripts = evaluated();
    if (c.script_argument) {
      ASSERT_EQ(scripts.size(), before + 1);
      EXPECT_EQ(scripts.back(), receiver_script(*c.script_argument));
    } else {
      EXPECT_EQ(scripts.size(), before);
    }
  }
  EXPECT_EQ(receiver_script("{}"),
            "(function(){try{window.__ktDesktopShellReceiveSyncProgress&&"
            "window.__ktDesktopShellReceiveSyncProgress({});}catch(_){}})();");
}

TEST_F(Relay, LineEndingsLongLinesAndInvalidUtf8) {
  const std::string big(1 << 20, 'x');
  feed(sync_stdout_reader,
       "progress=1\r\n"
       "progress=\"" + big + "\"\n"
       "progress=\"cr\r\"\r\n"  // only the CR before the LF goes
       "progress=2\n"
       "progress=\"\xC3\xA9\"\n"
       "progress=\"bad \xC3\"\n"
       "progress=3\n");
  // The line that is not UTF-8 is dropped and counted; reading goes on.
  const json dropped_one = {{"level", "warning"},
                            {"message", "warning: 1 line of sync runtime output was not valid UTF-8 and was dropped."},
                            {"progress", 100},
                            {"type", "runtime-log"}};
  auto got = received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], big);
  EXPECT_EQ(got[2], 2);
  EXPECT_EQ(got[3], "\xC3\xA9");
  EXPECT_EQ(got[4], dropped_one);
  EXPECT_EQ(got[5], 3);

  // The last line counts without a line feed; so does a count at the end.
  feed(sync_stdout_reader, "progress=4\nprogress=5\n\xFF\n\xFE");
  got = received();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[7], 5);
  EXPECT_EQ(got[8]["message"], "warning: 2 lines of sync runtime output were not valid UTF-8 and were dropped.");

  // A line past the limit is skipped whole; the next one still arrives.
  feed(sync_stdout_reader, "progress=\"" + std::string(kMaxRelayLine + 10, 'y') + "\"\nprogress=6\n");
  got = received();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[9], 6);
}

TEST_F(Relay, WithoutAMainWindowLinesAreDrained) {
  ASSERT_TRUE(app().window("main"));
  (void)app().window("main")->close();
  app().forget_window("main");
  // Far more than a pipe holds: the writer finishes only if the reader drains.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "progress={\"seq\":" + std::to_string(i) + "}\n";
  feed(sync_stdout_reader, lines);
  emit_runtime_log(app(), "error", "nobody listens");
  SUCCEED();
}

// A page that does not finish its scripts holds the reader back: the engine
// and the queue stay within their bounds and the child's writes block; once
// the page goes on, every record arrives, in order, each in a script of its
// own.
TEST_F(Relay, SlowPageHoldsTheReaderBackAndLosesNothing) {
  constexpr std::size_t kBound = 64 * 1024;
  LimitsGuard limits({kBound, 64u << 20, std::chrono::minutes(10)});
  // About 1.4 MB of lines: far more than the queue, the pipe and the
  // reader's buffer hold together.
  constexpr int kRecords = 60000;
  page().hold_completions(true);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::atomic<bool> read{false};
  std::thread reader([&, fd = fds[0]] {
    sync_stdout_reader(app(), fd);
    read = true;
  });
  std::atomic<bool> written{false};
  std::thread writer([&, fd = fds[1]] {
    const std::string bytes = numbered_records(kRecords);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    written = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::size_t in_flight = RelayLimits{}.in_flight_scripts;
  while ((relay_queue_state(app()).waiting_readers == 0 || page().held_completions() < in_flight) &&
         std::chrono::steady_clock::now() < deadline) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const RelayQueueState held = relay_queue_state(app());
  EXPECT_EQ(held.waiting_readers, 1u);
  EXPECT_EQ(held.in_flight, in_flight);
  EXPECT_EQ(page().held_completions(), in_flight) << "a bounded number of scripts in the engine";
  EXPECT_LE(held.cost, kBound);
  EXPECT_FALSE(written) << "the writer blocks on the full pipe";

  page().hold_completions(false);
  while (!read && std::chrono::steady_clock::now() < deadline) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  reader.join();
  EXPECT_EQ(seqs(received()), up_to(kRecords));
  std::size_t most = 0;
  for (const auto& script : evaluated()) most = std::max(most, records_in(script).size());
  EXPECT_EQ(most, 1u) << "one evaluation per line";
}

// Several scripts are with the engine at once, never more than the bounds
// allow: each finished script lets exactly the next record go, and the
// records arrive in the order they were pushed.
TEST_F(Relay, SeveralScriptsInFlightStayBoundedAndInOrder) {
  const std::string pad(1000, 'p');
  auto record = [&](int seq) { return R"({"seq":)" + std::to_string(seq) + R"(,"pad":")" + pad + "\"}"; };
  const std::size_t one = record(10).size() + 64;  // a record's text and its allowance
  struct Case {
    const char* name;
    std::size_t scripts;
    std::size_t bytes;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"bounded by count", 8, 1u << 20, 8},
      {"bounded by size", 64, one * 7 / 2, 3},
      {"a record larger than the size bound goes alone", 64, 16, 1},
      {"one at a time", 1, 1u << 20, 1},
  };
  constexpr std::size_t kRecords = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLimits limits;
    limits.in_flight_scripts = c.scripts;
    limits.in_flight_bytes = c.bytes;
    LimitsGuard guard(limits);
    const std::size_t before = evaluated().size();
    page().hold_completions(true);
    for (std::size_t i = 0; i < kRecords; ++i) push_sync_progress(app(), record(static_cast<int>(i)));
    pump();
    for (std::size_t sent = c.expected; sent < kRecords; ++sent) {
      ASSERT_EQ(evaluated().size(), before + sent);
      ASSERT_EQ(page().held_completions(), c.expected);
      const RelayQueueState state = relay_queue_state(app());
      ASSERT_EQ(state.in_flight, c.expected);
      ASSERT_EQ(state.records, kRecords - sent);
      if (c.expected > 1) {
        EXPECT_LE(state.in_flight_cost, c.bytes);
      }
      page().release_completions(1);
      pump();
    }
    page().hold_completions(false);
    pump();
    const auto all = evaluated();
    ASSERT_EQ(all.size(), before + kRecords);
    std::vector<int> got;
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto records = records_in(all[i]);
      ASSERT_EQ(records.size(), 1u);
      got.push_back(json::parse(records[0])["seq"]);
    }
    EXPECT_EQ(got, up_to(static_cast<int>(kRecords)));
    const RelayQueueState idle = relay_queue_state(app());
    EXPECT_EQ(idle.in_flight, 0u);
    EXPECT_EQ(idle.in_flight_cost, 0u);
    EXPECT_EQ(idle.records, 0u);
  }
}

// While the UI thread is held (a manual sync waits there for its child),
// the reader goes on reading, so the child can end; the records arrive
// once the UI thread is free. Past the larger bound they are dropped, and
// the page is told how many, in the place where they went missing.
TEST_F(Relay, HeldUiThreadNeverBlocksTheChild) {
  {
    LimitsGuard limits({16 * 1024, 64u << 20, std::chrono::milliseconds(20)});
    feed(sync_stdout_reader, numbered_records(20000));
    EXPECT_EQ(seqs(received()), up_to(20000));
  }
  const std::size_t before = received().size();
  LimitsGuard limits({16 * 1024, 256 * 1024, std::chrono::milliseconds(20)});
  feed(sync_stdout_reader, numbered_records(20000));
  const auto all = received();
  const std::vector<json> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_GE(got.size(), 2u);
  const auto kept = seqs(got);
  EXPECT_EQ(kept, up_to(static_cast<int>(kept.size())));
  EXPECT_LT(kept.size(), 20000u);
  const json& notice = got.back();
  EXPECT_EQ(got.size(), kept.size() + 1);
  EXPECT_EQ(notice["type"], "runtime-log");
  EXPECT_EQ(notice["level"], "warning");
  EXPECT_EQ(notice["message"], std::to_string(20000 - kept.size()) +
                                   " sync output records were dropped while the window was busy.");
}

// A record the engine cannot run is lost alone; the others arrive all the
// same, in order.
TEST_F(Relay, ARecordTheEngineRejectsCostsOnlyItself) {
  page().reject_scripts([](const std::string& script) { return script.find("\"bad\"") != std::string::npos; });
  page().hold_completions(true);
  for (int i = 0; i < 10; ++i) push_sync_progress(app(), i == 5 ? R"({"seq":"bad"})" : R"({"seq":)" + std::to_string(i) + "}");
  page().hold_completions(false);
  pump();
  EXPECT_EQ(seqs(received()), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
  std::vector<std::size_t> per_script;
  for (const auto& script : evaluated()) per_script.push_back(records_in(script).size());
  EXPECT_EQ(per_script, (std::vector<std::size_t>(9, 1)));
  EXPECT_EQ(relay_queue_state(app()).records, 0u);
}

TEST_F(Relay, RuntimeLogRecord) {
  EXPECT_EQ(runtime_log_record("error", "x"), R"({"level":"error","message":"x","progress":100,"type":"runtime-log"})");
  emit_runtime_log(app(), "error", "  x  ");
  emit_runtime_log(app(), "warning", "   ");
  emit_runtime_log(app(), "drive", "quote \" and \\ and \xE2\x80\xA8 line");
  const auto scripts = evaluated();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], receiver_script(R"({"level":"error","message":"x","progress":100,"type":"runtime-log"})"));
  EXPECT_EQ(received()[1]["message"], "quote \" and \\ and \xE2\x80\xA8 line");
}

TEST_F(Relay, FloodingDaemonLeavesTheClientResponsive) {
  // Long lines, CRLF and progress records on both streams, then a line that
  // is not UTF-8 on the error stream, which is dropped and counted, and a
  // line after it, which still arrives.
  testing::EnvGuard flood("CLI_STUB_FLOOD_BOTH", "1");
  ASSERT_EQ(reply("start_sync_runtime", start_payload()), "true");
  // Commands answer while the flood goes on.
  for (int i = 0; i < 5; ++i) EXPECT_NE(reply("get_sync_connection").find("\"running\":true"), std::string::npos);
  wait_received([](const std::vector<json>& r) {
    const bool out = std::any_of(r.begin(), r.end(), [](const json& v) { return v.value("type", "") == "out-done"; });
    const bool err = std::any_of(r.begin(), r.end(), [](const json& v) {
      return v.value("type", "") == "err" && v["seq"] == 39;
    });
    return out && err;
  }, 120);
  wait_received([](const std::vector<json>& r) {
    return std::any_of(r.begin(), r.end(), [](const json& v) { return v.value("message", "") == "warning: after the invalid line"; });
  });
  const auto got = received();
  std::vector<int> out_seq, err_seq;
  std::size_t warnings = 0;
  std::vector<std::string> tail;
  bool out_done = false;
  for (const auto& v : got) {
    const std::string type = v.value("type", "");
    if (type == "out") out_seq.push_back(v["seq"]);
    if (type == "err") err_seq.push_back(v["seq"]);
    if (type == "out-done") out_done = true;
    if (type == "runtime-log") {
      EXPECT_EQ(v["level"], "warning");
      const std::string message = v["message"];
      if (message.size() == 9u + 200 * 1024) ++warnings;
      else tail.push_back(message);
    }
  }
  EXPECT_TRUE(out_done);
  std::vector<int> all(40);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(out_seq, all) << "every output record, in order";
  EXPECT_EQ(err_seq, all) << "every error-stream record, in order";
  EXPECT_EQ(warnings, 40u);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "warning: 1 line of sync runtime output was not valid UTF-8 and was dropped.",
                      "warning: after the invalid line"}));
  EXPECT_EQ(reply("stop_sync_runtime"), "true");
}

}  // namespace
}  // namespace keltrove::sync_runtime::test
