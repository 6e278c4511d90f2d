// A page that floods the bridge: thousands of calls sent at once, some with
// 10 MB arguments, through the same entry the web view uses. Every call gets
// exactly one reply and the right one, a second page is still answered while
// the flood is in flight, and the client gives back the memory the flood took.
//
// The size is a parameter, so a person can run the full drill by hand:
//   KT_DRILL_FLOOD_COMMANDS=10000 KT_DRILL_FLOOD_LARGE=24 ctest -R FloodedBridge
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "drills/drill_client.hpp"

namespace keltrove::drills {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::TempDir;

long setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atol(value) : fallback;
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

struct Memory {
  std::uint64_t rss = 0;
  std::uint64_t heap = 0;
};

Memory memory(DrillClient& client) {
  const Reply reply = client.call("#memory");
  return Memory{reply.value["rss"].get<std::uint64_t>(), reply.value["heap"].get<std::uint64_t>()};
}

TEST(FloodedBridge, EveryCallIsAnsweredOnceAndTheClientStaysResponsive) {
  // Smaller under the sanitizers, whose allocators make each large call slow.
  const long commands = setting("KT_DRILL_FLOOD_COMMANDS", kSanitized ? 2000 : 10000);
  const long large = setting("KT_DRILL_FLOOD_LARGE", kSanitized ? 2 : 4);
  const std::size_t large_bytes = static_cast<std::size_t>(setting("KT_DRILL_FLOOD_BYTES", 10 << 20)) / 4 * 4;
  ASSERT_GT(commands, large);

  TempDir dir;
  const fs::path second_page = dir.path() / "second-page";
  ASSERT_EQ(::mkfifo(second_page.c_str(), 0600), 0);
  // With a fixed threshold the allocator hands every large block straight
  // back to the system, so what stays resident is what the client still holds
  // rather than what the allocator keeps cached for later.
  DrillClient client(dir.path(), {{"KT_DRILL_SECOND_PAGE", second_page.string()},
                                  {"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072"}});
  std::ofstream second(second_page);
  ASSERT_TRUE(second.good());

  // What each kind of call answers when the client is idle.
  const std::string unprepared = (dir.path() / "never-prepared.bin").string();
  struct Kind {
    std::string command;
    Json args;
    Reply expected;
  };
  std::vector<Kind> kinds = {
      {"get_runtime_info", Json::object(), {}},
      {"get_preferences", Json::object(), {}},
      {"get_main_window_state", Json::object(), {}},
      {"write_download_chunk", {{"path", unprepared}, {"dataBase64", "aGk="}, {"append", "true"}}, {}},
      {"plugin:dialog|open", Json::object(), {}},
  };
  for (Kind& kind : kinds) kind.expected = client.call(kind.command, kind.args);
  ASSERT_TRUE(kinds[0].expected.ok);
  ASSERT_FALSE(kinds[3].expected.ok) << "a mistyped argument is refused";
  const std::string large_arg(large_bytes, 'A');
  const Reply large_expected = client.call("write_download_chunk", {{"path", unprepared}, {"dataBase64", "AAAA"}, {"append", true}});
  ASSERT_EQ(large_expected.value, "Target path was not prepared by the desktop client.");
  for (int i = 0; i < 20; ++i) (void)client.call("get_runtime_info");
  const Memory before = memory(client);
  const std::size_t answered_before = client.replies().size();

  // The flood, written as fast as the client takes it; the ids are 1000000 on.
  const long first_id = 1000000;
  const long every = commands / large;
  auto expected_for = [&](long i) -> const Reply& {
    return i % every == 0 ? large_expected : kinds[static_cast<std::size_t>(i) % kinds.size()].expected;
  };
  // The large call's text is made once; only its id changes.
  const std::string large_tail =
      ",\"cmd\":\"write_download_chunk\",\"args\":" +
      Json{{"path", unprepared}, {"dataBase64", large_arg}, {"append", true}}.dump() + "}";
  std::thread writer([&] {
    for (long i = 0; i < commands; ++i) {
      bool sent;
      if (i % every == 0) {
        sent = client.send_line("{\"id\":" + std::to_string(first_id + i) + large_tail);
      } else {
        const Kind& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
        sent = client.send(first_id + i, kind.command, kind.args);
      }
      if (!sent) return;
    }
  });

  // A call from the second page once a good part of the flood is on its way.
  ASSERT_TRUE(client.wait_replies(answered_before + static_cast<std::size_t>(commands / 4)));
  const long probe_id = client.next_id();
  const auto asked = Clock::now();
  second << Json{{"id", probe_id}, {"cmd", "get_runtime_info"}}.dump() << std::endl;
  const auto answer = client.wait_reply(probe_id);
  writer.join();
  ASSERT_TRUE(answer.has_value()) << "the second page is answered";
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, kinds[0].expected.value);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*client.replied_at(probe_id) - asked);
  // A figure for the report, not a check: tests assert no times.
  RecordProperty("second_page_reply_ms", static_cast<int>(latency.count()));
  std::printf("second page answered after %lld ms\n", static_cast<long long>(latency.count()));

  ASSERT_TRUE(client.wait_replies(answered_before + static_cast<std::size_t>(commands) + 1)) << "every call is answered";
  const auto replies = client.replies();
  std::size_t wrong = 0;
  for (long i = 0; i < commands; ++i) {
    auto it = replies.find(first_id + i);
    ASSERT_NE(it, replies.end()) << "no reply to call " << i;
    EXPECT_EQ(it->second.size(), 1u) << "call " << i << " was answered " << it->second.size() << " times";
    const Reply& want = expected_for(i);
    if (it->second.front().ok != want.ok || it->second.front().value != want.value) {
      if (++wrong <= 3) ADD_FAILURE() << "call " << i << " replied " << it->second.front().value.dump().substr(0, 200);
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(client.unparsable_lines(), 0u);

  // It still answers, and its memory comes back to where it started.
  EXPECT_EQ(client.call("get_runtime_info").value, kinds[0].expected.value);
  Memory after = memory(client);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!kSanitized && after.rss > before.rss + before.rss / 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = memory(client);
  }
  std::printf("resident %llu KiB before, %llu KiB after; heap %llu KiB before, %llu KiB after\n",
              static_cast<unsigned long long>(before.rss >> 10), static_cast<unsigned long long>(after.rss >> 10),
              static_cast<unsigned long long>(before.heap >> 10), static_cast<unsigned long long>(after.heap >> 10));
  // The sanitizers' allocators hold freed memory back on purpose.
  if (!kSanitized) {
    EXPECT_LE(after.rss, before.rss + before.rss / 5) << "resident memory returns to within 20%";
    EXPECT_LE(after.heap, before.heap + before.heap / 5 + (1u << 20)) << "the heap returns to where it was";
  }
}

}  // namespace
}  // namespace keltrove::drills
