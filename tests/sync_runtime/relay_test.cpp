// The output relay: line reading, classification and delivery to the page.
#include <fcntl.h>
#include <unistd.h>

#include <numeric>

#include "sync_fixture.hpp"

namespace keltrove::sync_runtime::test {
namespace {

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
    const std::size_t before = evaluated().size();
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
  auto got = received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], big);
  EXPECT_EQ(got[2], 2);
  EXPECT_EQ(got[3], "\xC3\xA9");

  // The last line counts without a line feed.
  feed(sync_stdout_reader, "progress=4\nprogress=5");
  got = received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], 5);

  // A line past the limit is skipped whole; the next one still arrives.
  feed(sync_stdout_reader, "progress=\"" + std::string(kMaxRelayLine + 10, 'y') + "\"\nprogress=6\n");
  got = received();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[6], 6);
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
  // is not UTF-8 on the error stream, which ends that stream's reader only.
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
  // After its reader ended, the error stream's later lines are not read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto got = received();
  std::vector<int> out_seq, err_seq;
  std::size_t warnings = 0;
  bool out_done = false;
  for (const auto& v : got) {
    const std::string type = v.value("type", "");
    if (type == "out") out_seq.push_back(v["seq"]);
    if (type == "err") err_seq.push_back(v["seq"]);
    if (type == "out-done") out_done = true;
    if (type == "runtime-log") {
      EXPECT_EQ(v["level"], "warning");
      EXPECT_EQ(v["message"].get<std::string>().size(), 9u + 200 * 1024);
      ++warnings;
    }
  }
  EXPECT_TRUE(out_done);
  std::vector<int> all(40);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(out_seq, all) << "every output record, in order";
  EXPECT_EQ(err_seq, all) << "every error-stream record before the invalid line, in order";
  EXPECT_EQ(warnings, 40u);
  EXPECT_EQ(reply("stop_sync_runtime"), "true");
}

}  // namespace
}  // namespace keltrove::sync_runtime::test
