// The drive HTTP client: URL forms, listing records, and every request shape
// against the stand-in drive server, with its failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cloud_drive_windows/dav_client.hpp"
#include "support/stand_in_drive.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- encoding and URLs ------------------------------------------------------

TEST(DavUrl, PercentEncodingKeepsOnlyTheUnreservedSet) {
  // Each pair is an input and its expected encoding. `%`, `/`, `:`, `\`, `+`, `&`, `=`, `?` and
  // `#` are all escaped, so `"50%/x"` becomes `"50%25%2Fx"`. The marks `-_.!~*'()` and letters and
  // digits pass unchanged. Non-ASCII and control bytes are escaped one byte at a time, and the
  // empty text stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b.txt", "a%20b.txt"},
      {"\xC3\xA4", "%C3%A4"},
      {"C:\\x", "C%3A%5Cx"},
      {"50%/x", "50%25%2Fx"},
      {"a+b&c=d?e#f", "a%2Bb%26c%3Dd%3Fe%23f"},
      {"-_.!~*'()", "-_.!~*'()"},
      {"AZaz09", "AZaz09"},
      {"", ""},
      {std::string("\x1F\x7F", 2), "%1F%7F"},
  };
  // The input text is streamed into the failure message so a failing case names itself.
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode_component(text), encoded) << text;
}

// `dav_url` joins the encoded components under the base URL. An empty component list is the root,
// which ends in a slash whether or not it is flagged as a folder. Any other folder gains a
// trailing slash, and a file never does.
TEST(DavUrl, RootAndFoldersEndInASlash) {
  // The base URL puts the loopback host and port first, then the secret as the first path segment,
  // so every request path starts with that segment.
  const DavClient client = make_dav_client(4242, "s3cret");
  EXPECT_EQ(client.base_url, "http://127.0.0.1:4242/s3cret");
  EXPECT_EQ(client.port, 4242);
  // Each case ties a component list and a folder flag to the exact URL expected.
  const struct {
    RemoteComponents components;
    bool folder;
    std::string url;
  } cases[] = {
      {{}, false, "http://127.0.0.1:4242/s3cret/"},
      {{}, true, "http://127.0.0.1:4242/s3cret/"},
      {{"A", "b c.txt"}, false, "http://127.0.0.1:4242/s3cret/A/b%20c.txt"},
      {{"A"}, true, "http://127.0.0.1:4242/s3cret/A/"},
      {{"50%/x"}, false, "http://127.0.0.1:4242/s3cret/50%25%2Fx"},
  };
  // The last case shows a component holding `/` staying one segment, since the slash is encoded as
  // `%2F`.
  for (const auto& c : cases) EXPECT_EQ(dav_url(client, c.components, c.folder), c.url);
}

// ---- listing records --------------------------------------------------------

std::string listing_with(const std::string& entry) {
  // Wraps one entry's text in a listing whose self is a root folder. Passing an empty text gives a
  // listing with no entries.
  return R"({"self": {"name": "", "kind": "dir"}, "entries": [)" + entry + "]}";
}

// `parse_listing` reads a whole body. Unknown fields, even with nested arrays and objects, are
// skipped. Optional fields that are absent or null take their defaults: no id, zero for the three
// numbers, and an empty etag.
TEST(ListingRecords, EntriesReadWithTheirDefaults) {
  // `created` is signed, so -5 is accepted here, while `size` is unsigned, as the malformed cases
  // below show.
  auto full = parse_listing(listing_with(
      R"({"name": "a.txt", "kind": "file", "id": "x1", "size": 12, "created": -5, "modified": 1700000000000,)"
      R"( "etag": "12-1700000000000-x1", "extra": {"nested": [1, {"a": 2}]}, "more": [[]]})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_EQ(full->entries.size(), 1u);
  // Entry's fields are compared in order: name, kind, id, size, created, modified, etag.
  EXPECT_EQ(full->entries[0], (Entry{"a.txt", "file", "x1", 12, -5, 1700000000000, "12-1700000000000-x1"}));
  EXPECT_TRUE(full->self.is_dir());

  // A null id reads as no id, but a null etag is an error (see the cases below), so only `id`
  // accepts null.
  auto sparse = parse_listing(listing_with(R"({"name": "b", "kind": "dir", "id": null})"));
  ASSERT_TRUE(sparse.has_value()) << sparse.error();
  EXPECT_EQ(sparse->entries[0], (Entry{"b", "dir", std::nullopt, 0, 0, 0, ""}));

  // Surrounding whitespace, any field order and unknown top-level fields are all accepted.
  auto empty = parse_listing(" \n{\"entries\": [], \"other\": 1, \"self\": {\"kind\": \"Dir\", \"name\": \"x\"}}\n ");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->entries.empty());
  // Only the exact kind `"dir"` makes a folder, so `"Dir"` is not one.
  EXPECT_FALSE(empty->self.is_dir()) << "kind compares case-sensitively";
}

// A single bad entry fails the whole listing, with no partial result. Each expected text stops
// before the column number because that depends on the body's length, so the loop compares by
// prefix. `9223372036854775808` is one past the largest i64, so it fails as a value rather than a
// type.
TEST(ListingRecords, MalformedListingsFailAsAWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {listing_with(R"({"name": "a"})"), "missing field `kind` at line 1 column "},
      {listing_with(R"({"kind": "file"})"), "missing field `name` at line 1 column "},
      {listing_with(R"({"name": "a", "kind": "file", "name": "b"})"), "duplicate field `name` at line 1 column "},
      {listing_with(R"({"name": "a", "kind": "file", "size": -1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column "},
      {listing_with(R"({"name": "a", "kind": "file", "size": 1.5})"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column "},
      {listing_with(R"({"name": "a", "kind": "file", "created": 2.5})"),
       "invalid type: floating point `2.5`, expected i64 at line 1 column "},
      {listing_with(R"({"name": "a", "kind": "file", "modified": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column "},
      {listing_with(R"({"name": 5, "kind": "file"})"), "invalid type: integer `5`, expected a string at line 1 column "},
      {listing_with(R"({"name": "a", "kind": "file", "id": 7})"),
       "invalid type: integer `7`, expected a string at line 1 column "},
      {listing_with(R"({"name": "a", "kind": "file", "etag": null})"),
       "invalid type: null, expected a string at line 1 column "},
      {listing_with(R"({"name": "a", "kind": ["file"]})"), "invalid type: sequence, expected a string at line 1 column "},
      {listing_with(R"("a")"), "invalid type: string \"a\", expected struct Entry at line 1 column "},
      {R"({"entries": []})", "missing field `self` at line 1 column "},
      {R"({"self": {"name": "", "kind": "dir"}})", "missing field `entries` at line 1 column "},
      {R"({"self": {"name": "", "kind": "dir"}, "entries": {}})", "invalid type: map, expected a sequence at line 1 column "},
      {R"({"self": {"name": "", "kind": "dir"}, "self": {"name": "", "kind": "dir"}, "entries": []})",
       "duplicate field `self` at line 1 column "},
      {"[]", "invalid type: sequence, expected struct Listing at line 1 column "},
      {listing_with("") + R"({"self": 1})", "syntax error while parsing value - unexpected '{'; expected end of input"},
      {listing_with("") + " x", "syntax error while parsing value - invalid literal; last read: '"},
      {"", "syntax error while parsing value - unexpected end of input"},
  };
  // `starts_with` is used rather than equality so the trailing column number is not pinned.
  for (const auto& [body, error] : cases) {
    auto parsed = parse_listing(body);
    ASSERT_FALSE(parsed.has_value()) << body;
    // On failure, the message shows the body and the full error text side by side.
    EXPECT_TRUE(parsed.error().starts_with(error)) << body << "\n -> " << parsed.error();
  }
  // The position is where the reader stood.
  auto multi_line = parse_listing("{\n\"self\": {\"name\": \"a\"},\n\"entries\": []}");
  // Here the position is checked exactly, because the body is fixed.
  ASSERT_FALSE(multi_line.has_value());
  EXPECT_EQ(multi_line.error(), "missing field `kind` at line 2 column 21");
}

// The body in pieces cut at `cuts` (each inside it, ascending); none in place
// of piece number `fail_after`, as a broken connection would give.
ListingPieces pieces_of(const std::string& body, std::vector<std::size_t> cuts, std::size_t fail_after = SIZE_MAX) {
  // Adding the body's end as the final cut makes the last piece run to the end. For example, cuts
  // {4} on a 10-byte body become {4, 10}.
  cuts.push_back(body.size());
  // The counter lives behind a shared pointer so every copy of the returned callable advances one
  // position. This also lets the non-mutable lambda increment it, since only the pointer is const.
  auto next = std::make_shared<std::size_t>(0);
  return [=]() -> std::optional<std::string_view> {
    // Post-increment gives this call's piece index and moves the counter for the next call.
    const std::size_t i = (*next)++;
    // Returning no value stands for a failed read. The default of SIZE_MAX is never reached, so by
    // default no read fails.
    if (i == fail_after) return std::nullopt;
    // After the last piece, each further call returns an empty view, which marks the end of the
    // body.
    if (i >= cuts.size()) return std::string_view();
    const std::size_t from = i == 0 ? 0 : cuts[i - 1];
    // Piece i spans from cut i-1 (or 0) up to cut i. With cuts {4, 10}, call 0 gives bytes [0,4),
    // call 1 gives [4,10), and call 2 gives an empty view.
    return std::string_view(body).substr(from, cuts[i] - from);
  };
}

TEST(ListingRecords, PiecesCutAnywhereReadAsTheWholeBody) {
  const std::string bodies[] = {
      listing_with(R"({"name": "a.txt", "kind": "file", "id": "x1", "size": 12, "created": -5, "modified": 17,)"
                   R"( "etag": "12-17-x1", "extra": {"n": [1, {"a": "b"}]}},)"
                   "\n" R"({"name": "\u00e9 d", "kind": "dir", "id": null})"),
      " \n{\"entries\": [], \"other\": \"\xC3\xA9\", \"self\": {\"kind\": \"Dir\", \"name\": \"x\"}}\n ",
      "{\n\"self\": {\"name\": \"a\"},\n\"entries\": []}",
      listing_with("{\"name\": \"a\",\n \"kind\": \"file\", \"name\": \"b\"}"),
      listing_with(R"({"name": "a", "kind": "file", "size": -1})"),
      listing_with(R"({"name": 5, "kind": "file"})"),
      listing_with("") + "\n x",
      R"({"self": {"name": "", "kind": "dir"}, "entries": [)",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const auto whole = parse_listing(body);
    // A failure must match the whole error text, including line and column. So positions must be
    // counted across piece boundaries, not within a single piece.
    const auto same = [&](const std::expected<Listing, std::string>& got) {
      // When the presence of a result differs, the received error text (if any) is shown.
      ASSERT_EQ(got.has_value(), whole.has_value()) << (got ? "" : got.error());
      if (!whole) {
        EXPECT_EQ(got.error(), whole.error());
        return;
      }
      EXPECT_EQ(got->self, whole->self);
      EXPECT_EQ(got->entries, whole->entries);
    };
    // Cuts run from 1 to size-1 so both pieces are non-empty, and every split point is tried once.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      SCOPED_TRACE(cut);
      same(parse_listing_pieces(pieces_of(body, {cut})));
    }
    // Every cut at once gives one-byte pieces, which splits every token and every multi-byte
    // sequence.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);
    same(parse_listing_pieces(pieces_of(body, every_byte)));
  }
  // A read that fails is that failure, not a listing cut short.
  const std::string body = bodies[0];
  // The three pieces are cut at a third and at half of the body. Failing the first, second or last
  // read must each give `kListingReadFailed`, never a parse error about a body cut short.
  for (const std::size_t fail_after : {0u, 1u, 2u}) {
    auto got = parse_listing_pieces(pieces_of(body, {body.size() / 3, body.size() / 2}, fail_after));
    ASSERT_FALSE(got.has_value());
    // This holds even when the read that fails is the last one, after most of the body has
    // arrived.
    EXPECT_EQ(got.error(), kListingReadFailed);
  }
}

// `placeholder_identity` joins its parts with the separator byte held in `us`. The exact kind
// `"dir"` gives `"d"` plus the id, with the etag ignored. Any other kind gives `"f"`, the id, then
// the etag. A missing id leaves an empty part, so separators stay in place.
TEST(ListingRecords, IdentityTexts) {
  // This is the one-byte separator expected between the parts of each identity.
  const std::string us(1, '\x1F');
  const struct {
    Entry entry;
    std::string identity;
  } cases[] = {
      {{"a", "dir", "id1", 0, 0, 0, "ignored"}, "d" + us + "id1"},
      {{"a", "Dir", "id1", 0, 0, 0, "e"}, "f" + us + "id1" + us + "e"},
      {{"a", "file", std::nullopt, 0, 0, 0, "12-1700000000000-x"}, "f" + us + us + "12-1700000000000-x"},
      {{"a", "dir", std::nullopt, 0, 0, 0, ""}, "d" + us},
  };
  // The kind is printed on failure because it decides which form is expected.
  for (const auto& c : cases) EXPECT_EQ(placeholder_identity(c.entry), c.identity) << c.entry.kind;
}

// ---- against the stand-in drive server --------------------------------------

class DavClientTest : public ::testing::Test {
 protected:
  // The server's three directories live under the temporary dir. `dir` is declared before
  // `server`, so it is built first, and that order must be kept.
  DavClientTest() : server(dir / "local", dir / "remote", dir / "work") {}

  // Both timeout sets default to the library's own, and tests override them only where limits are
  // exercised.
  DavClient client(const HttpTimeouts& metadata = kMetadataTimeouts, const HttpTimeouts& transfer = kTransferTimeouts) {
    return make_dav_client(server.port(), server.secret(), metadata, transfer);
  }
  // The next request the server logged after the one seen last.
  json next_request() {
    // Asks the log for seen + 1 entries. If fewer come back, it returns a null json and leaves
    // `seen` as it was, so a later call can still find the entry.
    auto all = server.requests(seen + 1);
    return all.size() > seen ? all[seen++] : json();
  }
  // This is the request path as the server logs it: the secret segment followed by the
  // already-encoded rest.
  std::string raw(const std::string& rest) { return "/" + server.secret() + rest; }

  testing::TempDir dir;
  testing::StandInDrive server;
  // Counts the log entries already consumed. Tests reset it to skip requests they don't inspect.
  std::size_t seen = 0;
};

TEST_F(DavClientTest, MetadataRequestsHaveTheirShapes) {
  fs::create_directories(dir / "remote" / "A");
  testing::write_file(dir / "remote" / "A" / "b c.txt", "hello");
  fs::create_directories(dir / "remote" / "A" / "sub");
  const DavClient dav = client();

  // Fetching one item's properties sends PROPFIND with Depth 0, the listing media type, a refresh
  // header of "1", and no body.
  auto entry = dav_propfind_entry(dav, {"A", "b c.txt"});
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  EXPECT_EQ(entry->name, "b c.txt");
  EXPECT_EQ(entry->size, 5u);
  // The etag begins with the byte size, here 5 for `"hello"`.
  EXPECT_TRUE(entry->etag.starts_with("5-")) << entry->etag;
  json r = next_request();
  EXPECT_EQ(r["method"], "PROPFIND");
  EXPECT_EQ(r["rawPath"], raw("/A/b%20c.txt"));
  EXPECT_EQ(r["headers"]["depth"], "0");
  EXPECT_EQ(r["headers"]["accept"], kListingMediaType);
  EXPECT_EQ(r["headers"]["refresh"], "1");
  EXPECT_EQ(r["bodyBytes"], 0);

  auto folder_self = dav_propfind_entry(dav, {"A"});
  ASSERT_TRUE(folder_self.has_value());
  // The item URL for a folder lacks the trailing slash that a listing's URL has.
  EXPECT_EQ(next_request()["rawPath"], raw("/A")) << "an item's own URL has no trailing slash";
  ASSERT_TRUE(dav_propfind_entry(dav, {}).has_value());
  EXPECT_EQ(next_request()["rawPath"], raw("/")) << "the root keeps its slash";

  // A listing uses Depth 1 on the folder URL with its trailing slash. The refresh header appears
  // only when refresh is asked for.
  for (const bool refresh : {false, true}) {
    auto listing = dav_propfind_listing(dav, {"A"}, refresh);
    ASSERT_TRUE(listing.has_value()) << listing.error().text();
    ASSERT_EQ(listing->entries.size(), 2u);
    // The file is expected first and the sub folder second, in the order the server answered.
    EXPECT_EQ(listing->entries[0].name, "b c.txt");
    EXPECT_TRUE(listing->entries[1].is_dir());
    r = next_request();
    EXPECT_EQ(r["rawPath"], raw("/A/"));
    EXPECT_EQ(r["headers"]["depth"], "1");
    EXPECT_EQ(r["headers"]["accept"], kListingMediaType);
    EXPECT_EQ(r["headers"].contains("refresh"), refresh) << r.dump();
  }

  // `dav_move` sends the Destination header as an absolute URL under the server base, with each
  // part encoded. Passing false gives an Overwrite header of "F".
  ASSERT_TRUE(dav_move(dav, {"A", "b c.txt"}, {"A", "sub", "\xC3\xA4.txt"}, false).has_value());
  r = next_request();
  EXPECT_EQ(r["method"], "MOVE");
  EXPECT_EQ(r["rawPath"], raw("/A/b%20c.txt"));
  EXPECT_EQ(r["headers"]["destination"], server.base() + "/A/sub/%C3%A4.txt");
  EXPECT_EQ(r["headers"]["overwrite"], "F");
  EXPECT_EQ(testing::read_file(dir / "remote" / "A" / "sub" / "\xC3\xA4.txt"), "hello");

  // Moving a folder puts a trailing slash on both the request path and the Destination.
  ASSERT_TRUE(dav_move(dav, {"A", "sub"}, {"B"}, true).has_value());
  r = next_request();
  EXPECT_EQ(r["rawPath"], raw("/A/sub/"));
  EXPECT_EQ(r["headers"]["destination"], server.base() + "/B/");

  // A folder delete targets the slashed URL, removes the whole tree, and sends no body.
  ASSERT_TRUE(dav_delete(dav, {"B"}, true).has_value());
  r = next_request();
  EXPECT_EQ(r["method"], "DELETE");
  EXPECT_EQ(r["rawPath"], raw("/B/"));
  EXPECT_FALSE(fs::exists(dir / "remote" / "B"));
  EXPECT_EQ(r["bodyBytes"], 0);
}

// A change names the version it was checked against, and the server makes
// it only while that version is still there.
TEST(DavPrecondition, AnEtagIsQuotedOrLeftOffWhenNoHeaderCanNameIt) {
  // `header_entity_tag` wraps a plain tag in quotes and keeps a tag that is already quoted. It
  // gives nothing for an empty or quoted-empty tag, a weak tag, or one with a quote, space, CR/LF
  // or non-ASCII byte, so no such text ever reaches a header.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"6-1700000000123-id-7.8", "\"6-1700000000123-id-7.8\""},
      {"\"quoted\"", "\"quoted\""},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      // A weak tag never matches strongly: it would refuse every change.
      {"W/\"weak\"", std::nullopt},
      {"a\"b", std::nullopt},
      {"a b", std::nullopt},
      {"a\r\nX-Injected: 1", std::nullopt},
      {"\xC3\xA4", std::nullopt},
  };
  for (const auto& [etag, tag] : cases) EXPECT_EQ(header_entity_tag(etag), tag) << etag;
  // An empty precondition sends no headers. `absent()` becomes `If-None-Match: *`. A version
  // becomes `If-Match` with the quoted tag. A version no header can carry adds no header, and the
  // change goes ahead unguarded.
  EXPECT_EQ(precondition_headers({}), HttpHeaders{});
  EXPECT_EQ(precondition_headers(Precondition::absent()), (HttpHeaders{{"If-None-Match", "*"}}));
  EXPECT_EQ(precondition_headers(Precondition::version("1-2-x")), (HttpHeaders{{"If-Match", "\"1-2-x\""}}));
  EXPECT_EQ(precondition_headers(Precondition::version("W/\"1-2-x\"")), HttpHeaders{}) << "the look alone guards";
}

TEST_F(DavClientTest, ChangesNameTheVersionTheyWereCheckedAgainst) {
  const fs::path remote = dir / "remote";
  testing::write_file(remote / "a.txt", "version one");
  testing::write_file(remote / "b.txt", "b, version one");
  testing::write_file(remote / "moved.txt", "moved");
  fs::create_directories(remote / "empty");
  // Dated in the past, so the saves below move each time, whatever the
  // tick of the file system's clock.
  for (const char* item : {"a.txt", "b.txt", "empty"})
    fs::last_write_time(remote / item, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const DavClient dav = client();
  // `.value()` throws if the lookup fails, which ends the test, so every checked etag came from a
  // real answer.
  const auto etag_of = [&](const RemoteComponents& item) { return dav_propfind_entry(dav, item).value().etag; };
  const std::string a_checked = etag_of({"a.txt"});
  const std::string b_checked = etag_of({"b.txt"});
  const std::string empty_checked = etag_of({"empty"});
  // The folder's own etag is checked later, after a file is added inside the folder.
  EXPECT_FALSE(empty_checked.empty()) << "a folder has a version too";
  // Another device's saves after the look.
  testing::write_file(remote / "a.txt", "version two");
  testing::write_file(remote / "b.txt", "b, version two, longer");
  testing::write_file(remote / "empty" / "arrived.txt", "arrived");
  // Skips every request so far, including the etag lookups, so the next one read is the delete.
  seen = server.requests().size();

  // The file changed after it was looked at, so the If-Match sent with the old tag gets 412, and
  // the file keeps its newer content.
  auto stale = dav_delete(dav, {"a.txt"}, false, Precondition::version(a_checked));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is_status(412));
  EXPECT_EQ(next_request()["headers"]["ifMatch"], "\"" + a_checked + "\"");
  EXPECT_EQ(testing::read_file(remote / "a.txt"), "version two");
  // Adding a file inside changes the folder's etag, so the delete guarded by the old one is
  // refused and the new file survives.
  auto folder = dav_delete(dav, {"empty"}, true, Precondition::version(empty_checked));
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().is_status(412)) << "the folder is no longer the empty one looked at";
  (void)next_request();
  EXPECT_TRUE(fs::exists(remote / "empty" / "arrived.txt"));

  // The arguments after the two paths are: folder flag, overwrite, the target's precondition, then
  // the source's precondition (compare the call below). The target is guarded with an `If` header
  // tagged with the destination URL. `If-Match` would apply to the request URL, which is the
  // source.
  auto replaced = dav_move(dav, {"moved.txt"}, {"b.txt"}, false, true, Precondition::version(b_checked));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().is_status(412));
  json r = next_request();
  EXPECT_EQ(r["headers"]["overwrite"], "T");
  // The tagged list has the form `<destination URL> (["etag"])`, and here it names the stale
  // version of b.txt, so the move is refused.
  EXPECT_EQ(r["headers"]["if"], "<" + server.base() + "/b.txt> ([\"" + b_checked + "\"])");
  EXPECT_FALSE(r["headers"].contains("ifMatch")) << "If-Match would name the moved item";
  EXPECT_EQ(testing::read_file(remote / "b.txt"), "b, version two, longer");
  EXPECT_EQ(testing::read_file(remote / "moved.txt"), "moved");

  // Checked against the versions there now, they go ahead.
  ASSERT_TRUE(dav_delete(dav, {"a.txt"}, false, Precondition::version(etag_of({"a.txt"}))).has_value());
  EXPECT_FALSE(fs::exists(remote / "a.txt"));
  // The expected result is tested through its bool conversion. With fresh etags, both guarded
  // changes succeed.
  ASSERT_TRUE(dav_move(dav, {"moved.txt"}, {"b.txt"}, false, true, Precondition::version(etag_of({"b.txt"}))));
  EXPECT_EQ(testing::read_file(remote / "b.txt"), "moved");
  // Without overwriting, the target's version is never named.
  ASSERT_TRUE(dav_move(dav, {"b.txt"}, {"c.txt"}, false, false, Precondition::version("1-2-x")).has_value());
  // Sets the counter one below the log size so the next read returns only this move.
  seen = server.requests().size() - 1;
  EXPECT_FALSE(next_request()["headers"].contains("if"));
  // The moved item itself, when its version is named, moves only while it is
  // that version.
  const std::string c_checked = etag_of({"c.txt"});
  testing::write_file(remote / "c.txt", "c, saved elsewhere");
  seen = server.requests().size();
  // A source precondition goes out as If-Match on the request URL, which is the moved item itself.
  auto moved_stale = dav_move(dav, {"c.txt"}, {"d.txt"}, false, false, {}, Precondition::version(c_checked));
  ASSERT_FALSE(moved_stale.has_value());
  EXPECT_TRUE(moved_stale.error().is_status(412));
  EXPECT_EQ(next_request()["headers"]["ifMatch"], "\"" + c_checked + "\"");
  EXPECT_FALSE(fs::exists(remote / "d.txt"));
  ASSERT_TRUE(dav_move(dav, {"c.txt"}, {"d.txt"}, false, false, {}, Precondition::version(etag_of({"c.txt"}))));
  EXPECT_EQ(testing::read_file(remote / "d.txt"), "c, saved elsewhere");
  // A version no header can name is left off, and the change goes on the look alone.
  ASSERT_TRUE(dav_delete(dav, {"d.txt"}, false, Precondition::version("W/\"weak\"")).has_value());
  EXPECT_FALSE(next_request()["headers"].contains("ifMatch"));
}

// Any status of 400 or more comes back as an error that carries its code. Only the status itself
// appears in the text, e.g. "HTTP 404".
TEST_F(DavClientTest, StatusesOfFourHundredAndMoreAreErrors) {
  fs::create_directories(dir / "remote" / "A");
  testing::write_file(dir / "remote" / "x.txt", "x");
  const DavClient dav = client();

  auto missing_delete = dav_delete(dav, {"gone.txt"}, false);
  ASSERT_FALSE(missing_delete.has_value());
  EXPECT_TRUE(missing_delete.error().is_status(404));
  EXPECT_EQ(missing_delete.error().text(), "HTTP 404");

  // Moving onto an existing folder without overwrite is refused with 412.
  auto exists = dav_move(dav, {"x.txt"}, {"A"}, false);
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().is_status(412));

  // `send_and_drain` sends any method and discards the answer body. MKCOL on a folder that already
  // exists is answered with 405.
  auto mkcol = dav.metadata_agent->send_and_drain("MKCOL", dav_url(dav, {"A"}, false));
  ASSERT_FALSE(mkcol.has_value());
  EXPECT_TRUE(mkcol.error().is_status(405));

  // Each loop pass sets a fault that forces this status on the next PROPFIND, and the listing must
  // surface that same code.
  for (const int status : {403, 423, 500, 507}) {
    server.faults(json::array({{{"method", "PROPFIND"}, {"status", status}}}));
    auto listing = dav_propfind_listing(dav, {"A"}, false);
    ASSERT_FALSE(listing.has_value());
    EXPECT_TRUE(listing.error().is_status(static_cast<std::uint16_t>(status))) << listing.error().text();
  }
  // A forced 207 is below 400, so it counts as success and the raw status is returned.
  server.faults(json::array({{{"method", "MKCOL"}, {"status", 207}}}));
  auto multi = dav.metadata_agent->send_and_drain("MKCOL", dav_url(dav, {"B"}, false));
  ASSERT_TRUE(multi.has_value()) << "any status below 400 is a success";
  EXPECT_EQ(*multi, 207);
}

// A PROPFIND answer whose body does not parse as a listing fails as a Transport error, carrying
// the parser's text. The cases are an entry missing its name, trailing data, and non-JSON.
TEST_F(DavClientTest, AnswerThatIsNoListingIsATransportError) {
  const DavClient dav = client();
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"self": {"name": "", "kind": "dir"}, "entries": [{"kind": "file"}]})", "missing field `name`"},
      {R"({"self": {"name": "", "kind": "dir"}, "entries": []} {})", "syntax error"},
      {"<multistatus/>", "syntax error"},
  };
  for (const auto& c : cases) {
    server.faults(json::array({{{"method", "PROPFIND"}, {"body", c.body}}}));
    auto listing = dav_propfind_listing(dav, {}, true);
    ASSERT_FALSE(listing.has_value()) << c.body;
    EXPECT_EQ(listing.error().kind, DavError::Kind::Transport);
    EXPECT_TRUE(listing.error().text().starts_with(c.error)) << listing.error().text();
  }
}

TEST_F(DavClientTest, TransfersStreamTheirBodies) {
  // The 3 MiB plus 17 bytes have values that vary with position, so a misplaced or dropped chunk
  // shows up as a mismatch.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  testing::write_file(dir / "remote" / "big.bin", content);
  const DavClient dav = client();

  // Small reads, with pauses, as a slow consumer reads (the body arrives in
  // larger steps than it is read); and reads larger than anything the
  // connection hands over at once, which the body fills directly.
  for (const std::size_t size : {std::size_t{7000}, std::size_t{4 << 20}}) {
    // A ranged GET from byte 4096 to the last byte must answer 206, with a Content-Range naming
    // that span and the total size.
    auto response = dav.transfer_agent->send("GET", dav_url(dav, {"big.bin"}, false),
                                             {{"Range", "bytes=4096-" + std::to_string(content.size() - 1)}});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status(), 206);
    auto etag = response->header("ETag");
    ASSERT_TRUE(etag.has_value());
    // The ETag header is quoted and begins with the full file size.
    EXPECT_TRUE(etag->starts_with("\"" + std::to_string(content.size()) + "-")) << *etag;
    EXPECT_EQ(response->header("content-range"),
              "bytes 4096-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));
    std::string got;
    std::string piece(size, '\0');
    // Reads until a read returns 0. Every hundredth read pauses 5 ms so data piles up between
    // reads.
    for (int i = 0;; ++i) {
      auto n = response->read(piece.data(), piece.size());
      ASSERT_TRUE(n.has_value()) << n.error().text();
      if (*n == 0) break;
      got.append(piece.data(), *n);
      if (i % 100 == 0) std::this_thread::sleep_for(5ms);
    }
    // The strings are compared with `==` inside EXPECT_TRUE so a failure prints only the size, not
    // megabytes of bytes.
    EXPECT_TRUE(got == content.substr(4096)) << "read in pieces of " << size << ": " << got.size() << " bytes";
    EXPECT_EQ(next_request()["headers"]["range"], "bytes=4096-" + std::to_string(content.size() - 1));
  }

  // Upload: no body; the server reads the named file itself.
  testing::write_file(dir / "local" / "up load.txt", "uploaded");
  // The PUT sends no body. The source path is percent-encoded so its spaces and separators fit in
  // a header, and the mtime is in milliseconds.
  const std::string source = (dir / "local" / "up load.txt").string();
  auto put = dav.transfer_agent->send("PUT", dav_url(dav, {"up load.txt"}, false),
                                      {{"X-Keltrove-Source-Path", percent_encode_component(source)},
                                       {"X-Keltrove-Mtime", "1700000000123"}});
  ASSERT_TRUE(put.has_value()) << put.error().text();
  EXPECT_EQ(put->status(), 201);
  // A successful upload answers 201 with a file id header.
  EXPECT_TRUE(put->header("x-keltrove-file-id").has_value());
  const json r = next_request();
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["headers"]["sourcePath"], percent_encode_component(source));
  EXPECT_EQ(r["headers"]["mtime"], "1700000000123");
  EXPECT_EQ(r["bodyBytes"], 0);
  EXPECT_EQ(testing::read_file(dir / "remote" / "up load.txt"), "uploaded");
}

// Four lookups, a failed delete, and one more lookup all run over a single opened connection. All
// six logged requests share one client port.
TEST_F(DavClientTest, ConnectionsAreReusedAndSharedBetweenThreads) {
  fs::create_directories(dir / "remote" / "A");
  const DavClient dav = client();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(dav_propfind_entry(dav, {"A"}).has_value());
  // A failing status keeps its connection too.
  ASSERT_FALSE(dav_delete(dav, {"missing"}, false).has_value());
  ASSERT_TRUE(dav_propfind_entry(dav, {"A"}).has_value());
  EXPECT_EQ(dav.metadata_agent->connections_opened(), 1u);
  std::set<int> ports;
  // The log should hold six requests at this point, and their ports are collected to check they
  // match.
  for (const auto& r : server.requests(6)) ports.insert(r["remotePort"].get<int>());
  EXPECT_EQ(ports.size(), 1u);

  // A slow request does not hold up another one on the same agent.
  server.faults(json::array({{{"method", "PROPFIND"}, {"path", "/A"}, {"delayMs", 800}, {"times", 1}}}));
  // This starts as an error so the check below fails if the worker never assigns a result.
  std::expected<Entry, DavError> slow = std::unexpected(DavError::transport("not run"));
  // The worker sends the delayed request first. The main thread waits 100 ms, and its own listing
  // must finish while the slow request is still in flight.
  std::thread worker([&] { slow = dav_propfind_entry(dav, {"A"}); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dav_propfind_listing(dav, {}, false).has_value());
  worker.join();
  EXPECT_TRUE(slow.has_value());
  // The eighth logged request is the delayed one, so it completed after the listing sent later.
  EXPECT_EQ(server.requests(8).back()["path"], "/A") << "the slow answer came last";
}

// Every failure text of a request, none of which may name the URL or the secret.
void expect_clean(const DavError& error, const testing::StandInDrive& server) {
  // The check for the first 8 secret characters after a slash also catches a URL cut short in the
  // text.
  EXPECT_EQ(error.kind, DavError::Kind::Transport);
  EXPECT_FALSE(error.text().empty());
  EXPECT_EQ(error.text().find(server.secret()), std::string::npos) << error.text();
  // The full error text is printed on failure so any leaked part can be seen.
  EXPECT_EQ(error.text().find("/" + server.secret().substr(0, 8)), std::string::npos) << error.text();
}

TEST_F(DavClientTest, HungServerRunsIntoTheTimeOuts) {
  fs::create_directories(dir / "remote" / "A");
  testing::write_file(dir / "remote" / "f.bin", std::string(100'000, 'x'));
  // Each agent gets its 400 ms limit in a different slot, with the other slot left unset. Per the
  // comment below, the transfer agent's limit is its wait for each read.
  const DavClient dav = client(HttpTimeouts{1000ms, 400ms, std::nullopt}, HttpTimeouts{1000ms, std::nullopt, 400ms});

  // The hang fault stops the server from answering, so the listing ends on the time limit.
  server.faults(json::array({{{"hang", true}}}));
  auto listing = dav_propfind_listing(dav, {"A"}, false);
  ASSERT_FALSE(listing.has_value());
  expect_clean(listing.error(), server);
  EXPECT_TRUE(listing.error().text().starts_with("Timeout was reached")) << listing.error().text();

  // The transfer agent's GET under the same fault also ends in a timeout before any response comes
  // back.
  auto get = dav.transfer_agent->send("GET", dav_url(dav, {"f.bin"}, false), {{"Range", "bytes=0-99999"}});
  ASSERT_FALSE(get.has_value());
  expect_clean(get.error(), server);
  EXPECT_TRUE(get.error().text().starts_with("Timeout was reached")) << get.error().text();

  // A body that stops halfway: the transfer agent's wait for each read ends it.
  server.faults(json::array({{{"method", "GET"}, {"stallBody", true}}}));
  // Here the headers arrive, so `send` succeeds. The stall shows up only when the body is read.
  auto stalled = dav.transfer_agent->send("GET", dav_url(dav, {"f.bin"}, false), {{"Range", "bytes=0-99999"}});
  ASSERT_TRUE(stalled.has_value()) << stalled.error().text();
  auto body = stalled->read_all();
  ASSERT_FALSE(body.has_value());
  expect_clean(body.error(), server);
  EXPECT_TRUE(body.error().text().starts_with("Timeout was reached")) << body.error().text();

  // A broken connection in the middle of a body.
  server.faults(json::array({{{"method", "GET"}, {"shortBody", true}}}));
  // A body cut off mid-way also fails on read, with a clean text, but no particular wording is
  // required.
  auto short_body = dav.transfer_agent->send("GET", dav_url(dav, {"f.bin"}, false), {{"Range", "bytes=0-99999"}});
  ASSERT_TRUE(short_body.has_value());
  auto broken = short_body->read_all();
  ASSERT_FALSE(broken.has_value());
  expect_clean(broken.error(), server);
}

TEST_F(DavClientTest, StoppedServerIsRefusedAtOnceWithoutNamingTheUrl) {
  const DavClient dav = client();
  // Killing the server leaves nothing listening, so connecting fails right away rather than after
  // a timeout.
  server.kill();
  auto listing = dav_propfind_listing(dav, {"A"}, false);
  ASSERT_FALSE(listing.has_value());
  expect_clean(listing.error(), server);
  EXPECT_TRUE(listing.error().text().starts_with("Couldn't connect to server")) << listing.error().text();
  // The move must fail the same way and also keep the URL and secret out of its text.
  auto moved = dav_move(dav, {"a"}, {"b"}, false);
  ASSERT_FALSE(moved.has_value());
  expect_clean(moved.error(), server);
}

TEST_F(DavClientTest, NoProxyIsEverAsked) {
  // A proxy that would refuse every connection.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind picks a free loopback port, which getsockname reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket is closed without listening, so any connection to this proxy address is refused.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(s);
  // The guards set both proxy variables and clear both no-proxy variables for this test. The
  // lookup can only succeed if the client never uses a proxy taken from the environment.
  testing::EnvGuard http_proxy("http_proxy", proxy);
  testing::EnvGuard all_proxy("ALL_PROXY", proxy);
  testing::EnvGuard no_proxy("no_proxy", std::nullopt);
  testing::EnvGuard no_proxy_upper("NO_PROXY", std::nullopt);
  // Success here means the request went directly to the drive server.
  EXPECT_TRUE(dav_propfind_entry(client(), {}).has_value());
}

}  // namespace
}  // namespace keltrove::cloud_drive
