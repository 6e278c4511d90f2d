// The stand-in drive server, spoken to the way the cloud drive speaks to the
// real one: every request shape once, its guards and its test switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "drive_test_support.hpp"
#include "platform/process.hpp"
#include "support/stand_in_drive.hpp"
#include "support/test_support.hpp"

namespace keltrove::drive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http;

// Sent on each PROPFIND that should get the JSON listing; without it the server answers a plain
// WebDAV client with a 207 multistatus in XML, as the secret-prefix test checks.
constexpr char kListing[] = "Accept: application/vnd.keltrove.listing+json";

// Percent-encodes a text as one path component, as the cloud drive does.
std::string encode(const std::string& text) {
  // Each byte becomes itself or %XY, high nibble then low. For example, "b c.txt" gives
  // "b%20c.txt", because a space is 0x20. The two UTF-8 bytes C3 and A4 give "%C3%A4", since the
  // loop walks bytes, not characters.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // Only letters, digits and these marks pass through. '/' is escaped as well, so a whole local
    // path travels as one header value the server decodes back.
    if (std::isalnum(c) != 0 || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The stand-in on <dir>/local and <dir>/remote, its log and control file in <dir>.
class FakeDav : public testing::StandInDrive {
 public:
  // env adds variables to the server process's environment. The read-only and deletion switches
  // are passed this way.
  explicit FakeDav(const testing::TempDir& dir, std::map<std::string, std::string> env = {})
      : StandInDrive(dir / "local", dir / "remote", dir.path(), std::move(env)) {}
};

// The status and content-type checks are non-fatal. headers.at throws when the header is absent,
// and json::parse throws on a non-JSON body, so a wrong answer still ends the test here.
json listing(const test::HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.at("content-type"), "application/vnd.keltrove.listing+json");
  return json::parse(answer.body);
}

class DavServerTest : public ::testing::Test {
 protected:
  // The server reads the file itself from the source path header; the request has no body. It
  // answers 201 for a new name and 204 for a replaced one. The returned file id lets callers
  // compare ids across uploads.
  std::string put(FakeDav& dav, const std::string& url_path, const fs::path& source, const std::string& mtime,
                  long expect = 201) {
    auto answer = http("PUT", dav.base() + url_path,
                       {"X-Keltrove-Source-Path: " + encode(source.string()), "X-Keltrove-Mtime: " + mtime});
    EXPECT_EQ(answer.status, expect) << url_path;
    return answer.headers["x-keltrove-file-id"];
  }
  // Each test gets a fresh folder. FakeDav uses its local and remote subfolders and keeps its log
  // and control file at the top.
  testing::TempDir dir;
};

TEST_F(DavServerTest, EveryRequestShapeOfTheCloudDrive) {
  FakeDav dav(dir);
  // The secret is the first path segment of every served URL.
  EXPECT_GE(dav.ready().secret.size(), 32u);
  testing::write_file(dir / "local" / "b c.txt", "hello!");

  // Create folder, upload, item listing.
  EXPECT_EQ(http("MKCOL", dav.base() + "/A").status, 201);
  // MKCOL on a folder that already exists is refused with 405, not treated as success.
  EXPECT_EQ(http("MKCOL", dav.base() + "/A").status, 405) << "an existing folder";
  // The URL carries the encoded name, while the remote file gets the decoded "b c.txt".
  const std::string id = put(dav, "/A/b%20c.txt", dir / "local" / "b c.txt", "1700000000123");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(testing::read_file(dir / "remote" / "A" / "b c.txt"), "hello!");

  auto item = listing(http("PROPFIND", dav.base() + "/A/b%20c.txt",
                           {"Depth: 0", kListing, "X-Keltrove-Refresh: 1"}));
  EXPECT_EQ(item["entries"], json::array());
  const json self = item["self"];
  EXPECT_EQ(self["name"], "b c.txt");
  EXPECT_EQ(self["kind"], "file");
  EXPECT_EQ(self["id"], id);
  EXPECT_EQ(self["size"], 6);
  // modified comes from the X-Keltrove-Mtime header, in milliseconds, not from the file's time on
  // disk.
  EXPECT_EQ(self["modified"], 1700000000123LL) << "the time of X-Keltrove-Mtime";
  const std::string etag = self["etag"];
  // "hello!" is 6 bytes, so the tag begins with the size, then the sent mtime; the part after that
  // is not checked here.
  EXPECT_TRUE(etag.starts_with("6-1700000000123-")) << etag;

  // Root item, folder listing with and without refresh.
  auto root = listing(http("PROPFIND", dav.base() + "/", {"Depth: 0", kListing, "X-Keltrove-Refresh: 1"}));
  EXPECT_EQ(root["self"]["kind"], "dir");
  auto folder = listing(http("PROPFIND", dav.base() + "/A/", {"Depth: 1", kListing}));
  EXPECT_EQ(folder["self"]["name"], "A");
  ASSERT_EQ(folder["entries"].size(), 1u);
  // An entry in a folder listing equals the item's own self record, field for field.
  EXPECT_EQ(folder["entries"][0], self);
  auto top = listing(http("PROPFIND", dav.base() + "/", {"Depth: 1", kListing, "X-Keltrove-Refresh: 1"}));
  // The id table (.kt-dav-ids.json and its log) lives in the remote root, yet only the folder A
  // appears.
  ASSERT_EQ(top["entries"].size(), 1u) << "the server's own files are not listed";
  EXPECT_EQ(top["entries"][0]["name"], "A");

  // Ranged download: 206 with its range and the strong ETag of the listing.
  auto part = http("GET", dav.base() + "/A/b%20c.txt", {"Range: bytes=1-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ell");
  // The range is inclusive: bytes 1 to 3 of the 6-byte "hello!" are "ell", and /6 is the full
  // size.
  EXPECT_EQ(part.headers["content-range"], "bytes 1-3/6");
  // GET sends the listing's etag in quotes, so a client can compare the two.
  EXPECT_EQ(part.headers["etag"], "\"" + etag + "\"");
  auto whole = http("GET", dav.base() + "/A/b%20c.txt", {"Range: bytes=0-5"});
  // A range that covers the whole file is still answered 206, not 200.
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.body, "hello!");

  // Move keeps the id; Overwrite F refuses an existing target.
  EXPECT_EQ(http("MKCOL", dav.base() + "/B").status, 201);
  // %C3%A4 is decoded into a UTF-8 name on disk. The target does not exist, so Overwrite F lets
  // the move through.
  EXPECT_EQ(http("MOVE", dav.base() + "/A/b%20c.txt",
                 {"Destination: " + dav.base() + "/B/%C3%A4.txt", "Overwrite: F"}).status, 201);
  auto moved = listing(http("PROPFIND", dav.base() + "/B/%C3%A4.txt", {"Depth: 0", kListing}));
  EXPECT_EQ(moved["self"]["name"], "\xC3\xA4.txt");
  EXPECT_EQ(moved["self"]["id"], id);
  // The source has already moved away, and a missing source gives 404 before Overwrite is
  // considered.
  EXPECT_EQ(http("MOVE", dav.base() + "/A/b%20c.txt", {"Destination: " + dav.base() + "/B/x", "Overwrite: F"}).status,
            404);
  // A is still an existing folder, so Overwrite F refuses the move with 412.
  EXPECT_EQ(http("MOVE", dav.base() + "/B/", {"Destination: " + dav.base() + "/A/", "Overwrite: F"}).status, 412);
  EXPECT_EQ(http("MOVE", dav.base() + "/B/", {"Destination: " + dav.base() + "/C/", "Overwrite: F"}).status, 201);
  EXPECT_EQ(listing(http("PROPFIND", dav.base() + "/C/%C3%A4.txt", {"Depth: 0", kListing}))["self"]["id"], id)
      << "an item keeps its id when its folder moves";

  // Delete a file and a folder; a second delete is 404.
  EXPECT_EQ(http("DELETE", dav.base() + "/C/%C3%A4.txt").status, 204);
  // The second delete of the same path gives 404, not 204.
  EXPECT_EQ(http("DELETE", dav.base() + "/C/%C3%A4.txt").status, 404);
  EXPECT_EQ(http("DELETE", dav.base() + "/A/").status, 204);
  EXPECT_FALSE(fs::exists(dir / "remote" / "A"));

  // Every request reached the server with the headers it was sent with.
  const auto requests = dav.requests();
  // Index 0 and 1 are the two MKCOLs, 2 the PUT and 3 the first PROPFIND. The log keys headers by
  // short lower-case names.
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[2]["method"], "PUT");
  EXPECT_EQ(requests[2]["headers"]["mtime"], "1700000000123");
  EXPECT_EQ(requests[3]["headers"]["refresh"], "1");
  EXPECT_EQ(requests[3]["headers"]["depth"], "0");
}

// The ids live in the backing folder, so a server started again on it (after
// a clean end or a kill) gives every item the id it had, also after moves
// that rewrote many of them and a kill in the middle of a change.
TEST_F(DavServerTest, ItemsKeepTheirIdsAcrossRestartsAndKills) {
  constexpr int kMany = 5000;  // enough changes to have the table written anew
  fs::create_directories(dir / "remote" / "many");
  // Each of the 5000 files holds one byte. They start without ids, so the first listing assigns
  // them all.
  for (int i = 0; i < kMany; ++i) testing::write_file(dir / "remote" / "many" / ("f" + std::to_string(i)), "x");
  testing::write_file(dir / "remote" / "one.txt", "1");
  // Maps each name in a Depth 1 listing to its id. A missing id or name fails through the json
  // conversion.
  const auto ids_of = [](FakeDav& dav, const std::string& folder) {
    std::map<std::string, std::string> ids;
    const json answer = listing(http("PROPFIND", dav.base() + folder, {"Depth: 1", kListing}));
    for (const auto& e : answer["entries"]) {
      ids[e["name"]] = e["id"];
    }
    return ids;
  };
  std::map<std::string, std::string> many;
  std::string one;
  {
    FakeDav dav(dir);
    many = ids_of(dav, "/many/");
    ASSERT_EQ(many.size(), static_cast<std::size_t>(kMany));
    one = ids_of(dav, "/").at("one.txt");
    // With no Overwrite header, the move of a new destination answers 201.
    EXPECT_EQ(http("MOVE", dav.base() + "/many/", {"Destination: " + dav.base() + "/moved/"}).status, 201);
    EXPECT_EQ(ids_of(dav, "/moved/"), many) << "a moved folder's items keep their ids";
    // kill ends the server without a clean end, so its changes remain in the .log file beside the
    // table.
    dav.kill();
  }
  // A change whose line was cut short by the kill is only that change.
  {
    // Appends half a JSON line, as a kill during a write leaves it. The next start must drop only
    // that line and keep every complete change before it.
    std::ofstream log(dir / "remote" / ".kt-dav-ids.json.log", std::ios::app);
    log << "[\"set\",\"one.t";
  }
  // The first start reads the table and the cut log. The second sees whatever the first left
  // behind after its clean end at scope exit.
  for (int start = 0; start < 2; ++start) {
    FakeDav dav(dir);
    EXPECT_EQ(ids_of(dav, "/moved/"), many) << "start " << start;
    EXPECT_EQ(ids_of(dav, "/").at("one.txt"), one) << "start " << start;
    // The id log is never served, even while it exists.
    EXPECT_EQ(http("GET", dav.base() + "/.kt-dav-ids.json.log").status, 404);
  }
  // A clean end leaves the whole table in one file.
  EXPECT_FALSE(fs::exists(dir / "remote" / ".kt-dav-ids.json.log"));
  const json table = json::parse(testing::read_file(dir / "remote" / ".kt-dav-ids.json"));
  EXPECT_EQ(table.at("one.txt"), one);
  // Keys are paths relative to the remote root, so the moved folder's items sit under moved/ and
  // none remain under many/.
  EXPECT_EQ(table.at("moved/f7"), many.at("f7"));
  EXPECT_FALSE(table.contains("many/f7"));
}

TEST_F(DavServerTest, ServesOnlyBelowItsSecretAndAnswersDavClients) {
  testing::write_file(dir / "remote" / "f.txt", "x");
  FakeDav dav(dir);
  const std::string host = "http://127.0.0.1:" + std::to_string(dav.ready().port);
  // Without the secret as the first segment, a file that exists answers 404.
  EXPECT_EQ(http("GET", host + "/f.txt").status, 404);
  // A secret missing its first character is just as unknown.
  EXPECT_EQ(http("GET", host + "/" + dav.ready().secret.substr(1) + "/f.txt").status, 404);
  // An encoded slash or encoded dots must not climb out of the remote root. dav.log sits one level
  // above it, in the test folder.
  EXPECT_EQ(http("GET", dav.base() + "/..%2Ff.txt").status, 404);
  EXPECT_EQ(http("GET", dav.base() + "/%2E%2E/dav.log").status, 404);
  // The id table inside the root is hidden like the parent folder: 404.
  EXPECT_EQ(http("GET", dav.base() + "/.kt-dav-ids.json").status, 404);
  auto got = http("GET", dav.base() + "/f.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "x");
  // A plain WebDAV client (the system's drive mapping) gets a multistatus.
  auto dav_listing = http("PROPFIND", dav.base() + "/", {"Depth: 1"});
  EXPECT_EQ(dav_listing.status, 207);
  // hrefs in the multistatus carry the secret prefix, so a plain client's next request stays under
  // it.
  EXPECT_NE(dav_listing.body.find("<D:href>/" + dav.ready().secret + "/f.txt</D:href>"), std::string::npos)
      << dav_listing.body;
}

TEST_F(DavServerTest, UploadsReadOnlyFilesOfTheLocalRoot) {
  FakeDav dav(dir);
  testing::write_file(dir / "local" / "in.txt", "inside");
  testing::write_file(dir / "outside.txt", "outside");
  fs::create_symlink(dir / "outside.txt", dir / "local" / "link.txt");
  fs::create_directories(dir / "local2");
  testing::write_file(dir / "local2" / "x.txt", "sibling");

  put(dav, "/in.txt", dir / "local" / "in.txt", "1700000000000");
  // A source outside the local root, a symlink inside it that points out, and a ".." path are each
  // refused with 403 and write nothing.
  put(dav, "/o.txt", dir / "outside.txt", "1", 403);
  put(dav, "/l.txt", dir / "local" / "link.txt", "1", 403);
  put(dav, "/d.txt", dir / "local" / ".." / "outside.txt", "1", 403);
  // local2 begins with the same letters as local, so a check by string prefix alone would let it
  // through.
  put(dav, "/s.txt", dir / "local2" / "x.txt", "1", 403);
  // A missing source is 403 as well, not 404.
  put(dav, "/m.txt", dir / "local" / "missing.txt", "1", 403);
  // A PUT without a source header is a malformed request: 400.
  EXPECT_EQ(http("PUT", dav.base() + "/n.txt").status, 400) << "no source path";
  EXPECT_FALSE(fs::exists(dir / "remote" / "o.txt"));
  EXPECT_FALSE(fs::exists(dir / "remote" / "l.txt"));

  // A second upload of the same name replaces the content and keeps the id.
  const std::string first = listing(http("PROPFIND", dav.base() + "/in.txt", {"Depth: 0", kListing}))["self"]["id"];
  testing::write_file(dir / "local" / "in.txt", "inside, longer");
  // Same name again: 204 instead of 201, new content, same id.
  EXPECT_EQ(put(dav, "/in.txt", dir / "local" / "in.txt", "1700000005000", 204), first);
  EXPECT_EQ(testing::read_file(dir / "remote" / "in.txt"), "inside, longer");
}

TEST_F(DavServerTest, ReadOnlyAndDeletionSwitches) {
  testing::write_file(dir / "remote" / "keep.txt", "k");
  testing::write_file(dir / "local" / "up.txt", "u");
  {
    FakeDav dav(dir, {{"KT_DAV_READ_ONLY", "1"}});
    // With KT_DAV_READ_ONLY=1, every change (PUT, MKCOL, DELETE, MOVE) is refused with 403, while
    // reads still answer.
    put(dav, "/up.txt", dir / "local" / "up.txt", "1", 403);
    EXPECT_EQ(http("MKCOL", dav.base() + "/N").status, 403);
    EXPECT_EQ(http("DELETE", dav.base() + "/keep.txt").status, 403);
    EXPECT_EQ(http("MOVE", dav.base() + "/keep.txt", {"Destination: " + dav.base() + "/k2.txt"}).status, 403);
    EXPECT_EQ(http("GET", dav.base() + "/keep.txt").status, 200);
  }
  {
    // KT_DAV_ALLOW_DELETE=0 refuses only DELETE; creating folders and uploads still work.
    FakeDav dav(dir, {{"KT_DAV_ALLOW_DELETE", "0"}});
    EXPECT_EQ(http("DELETE", dav.base() + "/keep.txt").status, 403);
    EXPECT_EQ(http("MKCOL", dav.base() + "/N").status, 201);
    put(dav, "/up.txt", dir / "local" / "up.txt", "1");
  }
  // Neither server removed the file, so both refusals held.
  EXPECT_TRUE(fs::exists(dir / "remote" / "keep.txt"));
}

TEST_F(DavServerTest, PerRequestFaults) {
  testing::write_file(dir / "remote" / "f.bin", std::string(10000, 'z'));
  FakeDav dav(dir);
  // A fault with "times" is used up after that many matches; one without it matches every time.
  // The two PUT faults fire in list order: 507, then 423, then the real upload.
  dav.faults(json::array({
      {{"method", "PUT"}, {"status", 507}, {"times", 1}},
      {{"method", "PUT"}, {"status", 423}, {"times", 1}},
      {{"method", "GET"}, {"path", "/f.bin"}, {"shortBody", true}, {"times", 1}},
      {{"method", "GET"}, {"path", "/f.bin"}, {"wrongEtag", true}, {"times", 1}},
      {{"method", "GET"}, {"path", "/f.bin"}, {"ignoreRange", true}, {"times", 1}},
      {{"method", "PROPFIND"}, {"path", "/slow"}, {"delayMs", 200}},
      {{"method", "PROPFIND"}, {"path", "/stuck"}, {"hang", true}},
  }));
  testing::write_file(dir / "local" / "u.txt", "u");
  put(dav, "/u.txt", dir / "local" / "u.txt", "1", 507);
  put(dav, "/u.txt", dir / "local" / "u.txt", "1", 423);
  put(dav, "/u.txt", dir / "local" / "u.txt", "1", 201);

  auto short_body = http("GET", dav.base() + "/f.bin", {"Range: bytes=0-9999"});
  // shortBody announces the full length and ends early, so the client sees a transport error
  // rather than a status.
  EXPECT_FALSE(short_body.transport_error.empty()) << "the body ends before its announced length";
  EXPECT_LT(short_body.body.size(), 10000u);
  auto wrong = http("GET", dav.base() + "/f.bin", {"Range: bytes=0-9"});
  EXPECT_EQ(wrong.status, 206);
  const std::string etag = listing(http("PROPFIND", dav.base() + "/f.bin", {"Depth: 0", kListing}))["self"]["etag"];
  // wrongEtag answers the range normally but with a tag that differs from the listing's.
  EXPECT_NE(wrong.headers["etag"], "\"" + etag + "\"");
  auto full = http("GET", dav.base() + "/f.bin", {"Range: bytes=4096-8191"});
  // ignoreRange sends all 10000 bytes with 200, whatever range was asked.
  EXPECT_EQ(full.status, 200) << "the whole content, whatever the range";
  EXPECT_EQ(full.body.size(), 10000u);
  EXPECT_EQ(http("GET", dav.base() + "/f.bin", {"Range: bytes=4096-8191"}).status, 206) << "the fault was used up";

  // delayMs only delays; /slow does not exist, so the answer after 200 ms is still 404.
  EXPECT_EQ(http("PROPFIND", dav.base() + "/slow", {"Depth: 0", kListing}).status, 404);
  // hang never answers; a 500 ms client time-out gives status 0 and a "Timeout" transport error.
  auto stuck = http("PROPFIND", dav.base() + "/stuck", {"Depth: 0", kListing}, 500);
  EXPECT_EQ(stuck.status, 0);
  EXPECT_NE(stuck.transport_error.find("Timeout"), std::string::npos) << stuck.transport_error;
}

// What any WebDAV server does with conditional requests: a change whose
// condition fails changes nothing and is answered 412, but only where it
// would otherwise have been made.
TEST_F(DavServerTest, ConditionalChangesAreMadeOnlyWhileTheirConditionHolds) {
  testing::write_file(dir / "remote" / "f.txt", "version one");
  testing::write_file(dir / "remote" / "g.txt", "g");
  fs::create_directories(dir / "remote" / "D");
  FakeDav dav(dir);
  const auto etag = [&](const std::string& item) {
    return "\"" + listing(http("PROPFIND", dav.base() + item, {"Depth: 0", kListing}))["self"]["etag"].get<std::string>() +
           "\"";
  };
  const std::string f = etag("/f.txt");
  const std::string g = etag("/g.txt");
  // A well-formed tag that matches no version of any file here.
  const std::string stale = "\"11-0-x-1.0\"";
  testing::write_file(dir / "local" / "u.txt", "uploaded");
  const std::string source = "X-Keltrove-Source-Path: " + encode((dir / "local" / "u.txt").string());
  const auto put_with = [&](const std::string& item, const std::string& condition) {
    return http("PUT", dav.base() + item, {source, "X-Keltrove-Mtime: 1700000000000", condition}).status;
  };

  EXPECT_EQ(put_with("/f.txt", "If-Match: " + stale), 412);
  // W/ marks a weak tag, and If-Match compares strongly, so even f's own value fails.
  EXPECT_EQ(put_with("/f.txt", "If-Match: W/" + f), 412) << "a weak tag never matches strongly";
  // If-None-Match: * fails on an existing item, and If-Match: * fails on a missing one.
  EXPECT_EQ(put_with("/f.txt", "If-None-Match: *"), 412);
  EXPECT_EQ(put_with("/new.txt", "If-Match: *"), 412);
  EXPECT_EQ(testing::read_file(dir / "remote" / "f.txt"), "version one") << "a refused change changes nothing";
  EXPECT_FALSE(fs::exists(dir / "remote" / "new.txt"));
  // Where the request fails anyway, it fails as it would.
  EXPECT_EQ(put_with("/none/new.txt", "If-Match: " + stale), 409);
  EXPECT_EQ(http("DELETE", dav.base() + "/gone.txt", {"If-Match: " + stale}).status, 404);
  // An existing folder gives MKCOL its 405, whatever the condition would say.
  EXPECT_EQ(http("MKCOL", dav.base() + "/D", {"If-None-Match: *"}).status, 405);

  EXPECT_EQ(put_with("/new.txt", "If-None-Match: *"), 201);
  // If-Match holds when any listed tag matches, so the stale one beside f is harmless.
  EXPECT_EQ(put_with("/f.txt", "If-Match: " + stale + ", " + f), 204) << "one of the tags listed";
  EXPECT_EQ(testing::read_file(dir / "remote" / "f.txt"), "uploaded");
  // f is the tag of f.txt's first version and does not match new.txt's, so the delete is refused.
  EXPECT_EQ(http("DELETE", dav.base() + "/new.txt", {"If-Match: " + f}).status, 412) << "f.txt has a new version";
  EXPECT_EQ(http("DELETE", dav.base() + "/new.txt", {"If-Match: " + etag("/new.txt")}).status, 204);

  // The If header: lists ORed, conditions in a list ANDed, a tagged list
  // naming its resource, "Not", and lock tokens that never hold here.
  const std::string g_url = dav.base() + "/g.txt";
  // Overwrite T, so the condition in the If header is the only thing that can refuse the move onto
  // g.txt.
  const auto move_over_g = [&](const std::string& condition) {
    return http("MOVE", dav.base() + "/f.txt",
                {"Destination: " + g_url, "Overwrite: T", "If: " + condition}).status;
  };
  EXPECT_EQ(move_over_g("<" + g_url + "> ([" + stale + "])"), 412);
  // Conditions inside one list are ANDed, so the stale tag spoils the list even though g matches.
  EXPECT_EQ(move_over_g("<" + g_url + "> ([" + g + "] [" + stale + "])"), 412);
  // A lock token never holds, since no locks exist here.
  EXPECT_EQ(move_over_g("<" + g_url + "> (<urn:uuid:no-such-lock>)"), 412);
  // An untagged list tests the request's own item, f.txt, whose tag is not g.
  EXPECT_EQ(move_over_g("([" + g + "])"), 412) << "an untagged list speaks of the moved item";
  EXPECT_EQ(testing::read_file(dir / "remote" / "g.txt"), "g");
  // The first list fails and the second holds (Not of a stale tag), and lists are ORed. 204 means
  // g.txt was replaced.
  EXPECT_EQ(move_over_g("<" + g_url + "> ([" + stale + "]) (Not [" + stale + "])"), 204);
  EXPECT_EQ(testing::read_file(dir / "remote" / "g.txt"), "uploaded");
  EXPECT_FALSE(fs::exists(dir / "remote" / "f.txt"));
  // h.txt does not exist, so no tag condition on it can hold.
  EXPECT_EQ(http("MOVE", dav.base() + "/g.txt", {"Destination: " + dav.base() + "/h.txt", "Overwrite: F",
                                                 "If: <" + dav.base() + "/h.txt> ([" + g + "])"})
                .status,
            412)
      << "nothing there to be that version";
}

// Etags are strong: each version of a file has its own, and an item keeps
// its own when it moves. A folder's changes when an item arrives in it,
// leaves it or is renamed in it.
TEST_F(DavServerTest, EtagsChangeWithTheContentAndAFoldersWithItsItems) {
  fs::create_directories(dir / "remote" / "D");
  testing::write_file(dir / "remote" / "D" / "a.txt", "same size 1");
  // An hour in the past, so the later rewrite's time is known exactly and not taken from the
  // clock.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / "remote" / "D" / "a.txt", past);
  FakeDav dav(dir);
  const auto etag = [&](const std::string& item) {
    return listing(http("PROPFIND", dav.base() + item, {"Depth: 0", kListing}))["self"]["etag"].get<std::string>();
  };
  const std::string first = etag("/D/a.txt");
  // "same size 1" is 11 bytes; the tag begins with the size.
  EXPECT_TRUE(first.starts_with("11-")) << first;
  // The same size, written in place a moment later.
  testing::write_file(dir / "remote" / "D" / "a.txt", "same size 2");
  // Same 11 bytes, only 1.5 ms later, so the etag must tell versions apart at that scale.
  fs::last_write_time(dir / "remote" / "D" / "a.txt", past + std::chrono::microseconds(1500));
  const std::string second = etag("/D/a.txt");
  EXPECT_NE(second, first);

  // Records the folder's tag before each change. The loop at the end wants each to differ from the
  // one before.
  std::vector<std::string> folder{etag("/D")};
  EXPECT_FALSE(folder.back().empty());
  testing::write_file(dir / "local" / "u.txt", "u");
  put(dav, "/D/b.txt", dir / "local" / "u.txt", "1");
  folder.push_back(etag("/D"));
  ASSERT_EQ(http("MOVE", dav.base() + "/D/b.txt", {"Destination: " + dav.base() + "/D/c.txt"}).status, 201);
  folder.push_back(etag("/D"));
  ASSERT_EQ(http("MOVE", dav.base() + "/D/a.txt", {"Destination: " + dav.base() + "/e.txt"}).status, 201);
  folder.push_back(etag("/D"));
  // Moving out of D changes D's tag, but not the file's.
  EXPECT_EQ(etag("/e.txt"), second) << "a moved file keeps its etag";
  ASSERT_EQ(http("DELETE", dav.base() + "/D/c.txt").status, 204);
  folder.push_back(etag("/D"));
  ASSERT_EQ(http("MKCOL", dav.base() + "/D/sub").status, 201);
  folder.push_back(etag("/D"));
  for (std::size_t i = 1; i < folder.size(); ++i) EXPECT_NE(folder[i], folder[i - 1]) << "change " << i;
}

// A fault's "then" is another device's change, made right after the answer
// has gone out and before the next request is served.
TEST_F(DavServerTest, AnotherDevicesChangeLandsRightAfterTheAnswer) {
  testing::write_file(dir / "remote" / "a.txt", "mine");
  fs::create_directories(dir / "remote" / "D");
  testing::write_file(dir / "remote" / "old.txt", "old");
  FakeDav dav(dir);
  // Matches only a PROPFIND of /a.txt with Depth 0, once. The three "then" changes run after that
  // answer is sent.
  dav.faults(json::array({{{"method", "PROPFIND"},
                           {"path", "/a.txt"},
                           {"depth", "0"},
                           {"times", 1},
                           {"then", json::array({{{"write", "/a.txt"}, {"text", "theirs"}},
                                                 {{"mkdir", "/D/made"}},
                                                 {{"remove", "/old.txt"}}})}}}));
  // Depth 1 does not match the fault, so nothing changes yet.
  EXPECT_EQ(http("PROPFIND", dav.base() + "/a.txt", {"Depth: 1", kListing}).status, 200) << "another depth";
  EXPECT_EQ(testing::read_file(dir / "remote" / "a.txt"), "mine");
  const json looked = listing(http("PROPFIND", dav.base() + "/a.txt", {"Depth: 0", kListing}));
  // "mine" is 4 bytes; the changed file would show 6.
  EXPECT_EQ(looked["self"]["size"], 4) << "the answer is the state before the change";
  EXPECT_EQ(http("GET", dav.base() + "/a.txt").body, "theirs");
  EXPECT_TRUE(fs::is_directory(dir / "remote" / "D" / "made"));
  EXPECT_FALSE(fs::exists(dir / "remote" / "old.txt"));
  // The fault was used up, so a second matching request changes nothing.
  EXPECT_EQ(http("PROPFIND", dav.base() + "/a.txt", {"Depth: 0", kListing}).status, 200);
  EXPECT_EQ(http("GET", dav.base() + "/a.txt").body, "theirs") << "made once";
  // One other-device event per change in "then".
  EXPECT_EQ(dav.events("other-device").size(), 3u);
}

TEST_F(DavServerTest, CountsThePutsThatRunAtOnce) {
  FakeDav dav(dir);
  // Held PUTs stay in flight until the server ends, however slowly they arrive.
  dav.faults(json::array({{{"method", "PUT"}, {"hang", true}}}));
  for (int i = 0; i < 3; ++i) testing::write_file(dir / "local" / (std::to_string(i) + ".txt"), "p");
  std::vector<std::thread> uploads;
  std::atomic<int> unanswered{0};
  for (int i = 0; i < 3; ++i) {
    uploads.emplace_back([&, i] {
      const std::string name = std::to_string(i) + ".txt";
      auto answer = http("PUT", dav.base() + "/" + name,
                         {"X-Keltrove-Source-Path: " + encode((dir / "local" / name).string()), "X-Keltrove-Mtime: 1"},
                         120000);
      if (answer.status == 0) ++unanswered;
    });
  }
  std::vector<int> counts;
  // Polls every 25 ms, up to 2400 rounds (about a minute), until three PUTs are logged. counts is
  // rebuilt each round from the whole request log.
  for (int i = 0; i < 2400 && counts.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    counts.clear();
    for (const auto& r : dav.requests()) {
      if (r["method"] == "PUT") counts.push_back(r["putsInFlight"].get<int>());
    }
  }
  std::sort(counts.begin(), counts.end());
  // Each PUT logs the number in flight counting itself, so three concurrent ones log 1, 2 and 3 in
  // some order.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
  // Ending the server drops the held requests.
  dav.child().close_stdin();
  (void)dav.child().wait();
  for (auto& t : uploads) t.join();
  // Status 0 means no HTTP answer, so every held PUT was dropped, not answered.
  EXPECT_EQ(unanswered, 3);
}

TEST_F(DavServerTest, EndsWhenItsInputCloses) {
  FakeDav dav(dir);
  const int pid = dav.child().pid();
  // Closing stdin alone must end the process with exit code 0.
  dav.child().close_stdin();
  auto code = dav.child().wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(test::process_alive(pid));
}

}  // namespace
}  // namespace keltrove::drive
