/*
 * Checks the sync-start, sync-now and drive-start payload readers, which turn JSON into records
 * and pin each error text. An object is read member by member in its own order, and the first
 * refused member stops the read. Missing required fields are reported in the record's field order,
 * but only after every present member passes. An array is read by position with its length
 * checked, and any other value is refused with the record's name.
 */
#include <gtest/gtest.h>

#include "lib/payloads.hpp"

namespace keltrove::lib {
namespace {

using json = base::OrderedJson;

TEST(Payloads, SyncStartObjectFormReportsTheFirstMissingFieldInTableOrder) {
  EXPECT_EQ(read_sync_start_payload(json::object()).error(), "missing field `accountKey`");
  // An empty string counts as present: the read moves on to report the next missing field.
  EXPECT_EQ(read_sync_start_payload(json{{"accountKey", ""}}).error(), "missing field `localFolder`");
  EXPECT_EQ(read_sync_start_payload(json{{"accountKey", ""}, {"localFolder", "/f"}}).error(),
            "missing field `direction`");
  // This payload succeeds even though direction "  " stays untrimmed and interval 0 is accepted. A
  // null apiToken reads as absent, and unknown keys are ignored, including "AccountKey", which
  // differs only by case.
  auto ok = read_sync_start_payload(json{{"accountKey", ""},
                                         {"localFolder", "/f"},
                                         {"direction", "  "},
                                         {"intervalSeconds", 0},
                                         {"uploadConcurrency", 20},
                                         {"apiToken", nullptr},
                                         {"AccountKey", 5},
                                         {"extra", json::array()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->direction, "  ");
  EXPECT_EQ(ok->interval_seconds, 0u);
  EXPECT_EQ(ok->upload_concurrency, 20u);
  EXPECT_FALSE(ok->api_token);
  EXPECT_FALSE(ok->download_concurrency);
}

TEST(Payloads, TheFirstRefusedMemberInTheObjectsOwnOrderEndsTheRead) {
  EXPECT_EQ(read_sync_start_payload(json::parse(R"({"localFolder": 5, "accountKey": 1})")).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_sync_now_payload(json::parse(R"({"umkBase64": [], "accountKey": 1})")).error(),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(read_drive_start_payload(json::parse(R"({"readOnly": "yes", "accountKey": 1})")).error(),
            "invalid type: string \"yes\", expected a boolean");
  // A refused member ends the read before a missing one is looked for.
  EXPECT_EQ(read_drive_start_payload(json::parse(R"({"allowDelete": 0})")).error(),
            "invalid type: integer `0`, expected a boolean");
}

TEST(Payloads, MemberKindsRefuseWhatTheyDoNotAccept) {
  struct Case {
    json member;
    std::string error;
  };
  // Unsigned members refuse a negative number as an invalid value. They refuse floats, even an
  // integral 3e2 printed as 300.0, strings and booleans as invalid types.
  const Case cases[] = {
      {{"intervalSeconds", -5}, "invalid value: integer `-5`, expected u64"},
      {{"intervalSeconds", 30.5}, "invalid type: floating point `30.5`, expected u64"},
      {{"intervalSeconds", json::parse("3e2")}, "invalid type: floating point `300.0`, expected u64"},
      {{"intervalSeconds", "300"}, "invalid type: string \"300\", expected u64"},
      {{"uploadConcurrency", true}, "invalid type: boolean `true`, expected u64"},
      {{"cloudFolderId", 12}, "invalid type: integer `12`, expected a string"},
      {{"localFolder", nullptr}, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // Each case starts from a payload that is otherwise valid, so the replaced member alone
    // decides the error.
    json payload{{"accountKey", "a"}, {"localFolder", "/f"}, {"direction", "upload"}};
    // c.member is a two-element array: the key is at [0] and the value at [1].
    payload[c.member[0].get<std::string>()] = c.member[1];
    EXPECT_EQ(read_sync_start_payload(payload).error(), c.error) << c.member.dump();
  }
}

TEST(Payloads, ArrayFormIsReadByPositionAndItsLengthChecked) {
  // The array form has nine positions in field order: accountKey at 0, localFolder at 2 and
  // direction at 3, with the optional ones null.
  const json nine = json::array({"acct", nullptr, "/f", "upload", nullptr, nullptr, nullptr, nullptr, nullptr});
  auto ok = read_sync_start_payload(nine);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->account_key, "acct");
  EXPECT_EQ(ok->local_folder, "/f");

  json eight = nine;
  eight.erase(eight.end() - 1);
  // A short array names the expected element count, while a long array reports "expected fewer
  // elements". Sync-now expects four elements.
  EXPECT_EQ(read_sync_start_payload(eight).error(), "invalid length 8, expected struct SyncStartPayload with 9 elements");
  json ten = nine;
  ten.push_back(1);
  EXPECT_EQ(read_sync_start_payload(ten).error(), "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(read_sync_now_payload(json::array()).error(), "invalid length 0, expected struct SyncNowPayload with 4 elements");
  // Position 1 of the drive-start array is a required string, so null there is refused as a type
  // error.
  EXPECT_EQ(read_drive_start_payload(json::array({"a", nullptr, nullptr, nullptr, nullptr})).error(),
            "invalid type: null, expected a string");
}

TEST(Payloads, NonObjectValuesNameTheRecord) {
  EXPECT_EQ(read_sync_start_payload(nullptr).error(), "invalid type: null, expected struct SyncStartPayload");
  EXPECT_EQ(read_sync_now_payload("x").error(), "invalid type: string \"x\", expected struct SyncNowPayload");
  EXPECT_EQ(read_drive_start_payload(3).error(), "invalid type: integer `3`, expected struct DriveStartPayload");
}

TEST(Payloads, SyncNowIsAllOptionalAndDriveSwitchesTreatNullAsAbsent) {
  // Every sync-now field is optional, so an empty object yields a record with all fields absent.
  auto now = read_sync_now_payload(json::object());
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->account_key);
  EXPECT_FALSE(now->direction);

  // A null readOnly reads the same as a missing allowDelete: both are absent. An empty umkBase64
  // is accepted, but leaving umkBase64 out is refused.
  auto drive = read_drive_start_payload(json{{"accountKey", "a"}, {"umkBase64", ""}, {"readOnly", nullptr}});
  ASSERT_TRUE(drive);
  EXPECT_FALSE(drive->read_only);
  EXPECT_FALSE(drive->allow_delete);
  EXPECT_EQ(read_drive_start_payload(json{{"accountKey", "a"}}).error(), "missing field `umkBase64`");
  EXPECT_EQ(read_drive_start_payload(json{{"accountKey", "a"}, {"umkBase64", "k"}, {"allowDelete", "no"}}).error(),
            "invalid type: string \"no\", expected a boolean");
}

}  // namespace
}  // namespace keltrove::lib
