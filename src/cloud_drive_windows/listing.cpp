/*
 * Parses a drive listing from JSON that arrives in pieces, through nlohmann's event (SAX) reader.
 * PullBuffer presents the pieces as one stream and counts lines and columns of what was taken.
 * ListingReader receives each event and keeps a stack of frames (the listing, an entry, the
 * entries array, or a skipped value) plus the field named by the last key, which the next value
 * event consumes. The first error is kept with PullBuffer's position at that moment. parse_listing
 * feeds a whole body as a single piece.
 */
#include "cloud_drive_windows/listing.hpp"

#include <cstdint>
#include <istream>
#include <limits>
#include <streambuf>

#include "base/json.hpp"

namespace keltrove::cloud_drive {
namespace {

using base::Json;

// Hands the pieces of a body to nlohmann's reader as one stream and keeps the
// line and column of what the reader has taken, so each event can be placed
// wherever the pieces were cut.
class PullBuffer final : public std::streambuf {
 public:
  // Held by reference, so the ListingPieces must outlive the buffer; parse_listing_pieces keeps
  // both in its own frame.
  explicit PullBuffer(const ListingPieces& next) : next_(next) {}

  bool read_failed() const { return failed_; }

  // Line (from 1) and column of the last character taken.
  std::pair<std::size_t, std::size_t> position() const {
    // Works on copies: the part of the current piece taken so far (eback to gptr) is added without
    // changing the stored counts.
    std::size_t line = line_;
    std::size_t column = column_;
    advance(eback(), gptr(), line, column);
    return {line, column};
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // A piece is valid only until the next call, so everything it held is counted into line_ and
    // column_ before it is dropped; underflow is reached only once gptr equals egptr.
    advance(eback(), gptr(), line_, column_);
    // Clears the get area so that after an end or a failure no pointer to the old piece remains.
    setg(nullptr, nullptr, nullptr);
    // Once ended_ is set, next_ is never called again and each later call returns eof.
    while (!ended_) {
      const auto piece = next_();
      if (!piece) {
        // A failed read looks like an early end to the JSON reader; parse_listing_pieces tells the
        // two apart through read_failed.
        failed_ = ended_ = true;
      } else if (piece->empty()) {
        ended_ = true;
      } else {
        // The reader only reads through the get area.
        char* data = const_cast<char*>(piece->data());
        setg(data, data, data + piece->size());
        return traits_type::to_int_type(*data);
      }
    }
    return traits_type::eof();
  }

 private:
  static void advance(const char* from, const char* to, std::size_t& line, std::size_t& column) {
    for (; from < to; ++from) {
      if (*from == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
  }

  const ListingPieces& next_;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// None means no key is pending (top level or an array element); Skip marks an unknown key, whose
// value is ignored. Every value fits a bit of the 32-bit seen mask.
enum class Field { None, Name, Kind, Id, Size, Created, Modified, Etag, Self, Entries, Skip };

struct Frame {
  enum class Type { Listing, Entry, Entries, Skip } type;
  Entry* entry = nullptr;
  // One bit per Field met; only named fields are recorded.
  std::uint32_t seen = 0;

  bool has(Field field) const { return (seen & bit(field)) != 0; }
  // False when the field was met before.
  bool mark(Field field) {
    if (has(field)) return false;
    seen |= bit(field);
    return true;
  }
  static std::uint32_t bit(Field field) { return std::uint32_t{1} << static_cast<unsigned>(field); }
};

// Builds the listing as the reader goes, with the errors a typed reader gives:
// unknown keys ignored, required keys checked at the end of their object, a
// key given twice refused, numbers checked against their type.
class ListingReader {
 public:
  explicit ListingReader(const PullBuffer& input) : input_(input) {}

  Listing& listing() { return listing_; }
  const std::string& error() const { return error_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(std::int64_t v) { return scalar(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return scalar(Json(v)); }
  bool number_float(double v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& v) {
    // The common case, a text member of an entry, without a JSON value between.
    if (!frames_.empty() && frames_.back().type == Frame::Type::Entry) {
      Entry& e = *frames_.back().entry;
      switch (pending_) {
        case Field::Name: pending_ = Field::None; e.name = std::move(v); return true;
        case Field::Kind: pending_ = Field::None; e.kind = std::move(v); return true;
        case Field::Etag: pending_ = Field::None; e.etag = std::move(v); return true;
        case Field::Id: pending_ = Field::None; e.id = std::move(v); return true;
        default: break;
      }
    }
    return scalar(Json(std::move(v)));
  }
  bool binary(std::vector<std::uint8_t>&) { return fail("invalid type: binary"); }

  bool start_object(std::size_t) {
    if (skipping()) return nest();
    if (frames_.empty()) {
      if (started_) return fail("trailing characters");
      started_ = true;
      frames_.push_back(Frame{Frame::Type::Listing});
      return true;
    }
    // An object taken as a value: under "self" it fills listing_.self, inside the entries array it
    // becomes a new entry, and under an unknown key it is skipped.
    const Field field = take_field();
    if (field == Field::Skip) return skip_nested();
    if (field == Field::Self) {
      frames_.push_back(Frame{Frame::Type::Entry, &listing_.self});
      return true;
    }
    if (field == Field::None && frames_.back().type == Frame::Type::Entries) {
      // The Entry frame points into the vector; emplace_back for the next element happens only
      // after that frame has ended, so a reallocation never leaves it dangling.
      listing_.entries.emplace_back();
      frames_.push_back(Frame{Frame::Type::Entry, &listing_.entries.back()});
      return true;
    }
    return wrong_type("map", field);
  }

  bool end_object() {
    if (skipping()) return end_nested();
    const Frame frame = frames_.back();
    frames_.pop_back();
    // Only Entry and Listing frames end with an object: Entries frames end in end_array and Skip
    // frames in end_nested.
    if (frame.type == Frame::Type::Entry) {
      if (!frame.has(Field::Name)) return fail("missing field `name`");
      if (!frame.has(Field::Kind)) return fail("missing field `kind`");
    } else {
      if (!frame.has(Field::Self)) return fail("missing field `self`");
      if (!frame.has(Field::Entries)) return fail("missing field `entries`");
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) return nest();
    // A top-level array is refused; any array under a known key other than "entries" fails, e.g.
    // "name": [] gives "invalid type: sequence, expected a string".
    if (frames_.empty()) return fail("invalid type: sequence, expected struct Listing");
    const Field field = take_field();
    if (field == Field::Skip) return skip_nested();
    if (field == Field::Entries) {
      frames_.push_back(Frame{Frame::Type::Entries});
      return true;
    }
    return wrong_type("sequence", field);
  }

  bool end_array() {
    if (skipping()) return end_nested();
    frames_.pop_back();
    return true;
  }

  bool key(std::string& name) {
    Frame& frame = frames_.back();
    // Inside a skipped value every key is ignored, since nested containers there push no frames.
    if (frame.type == Frame::Type::Skip) return true;
    const Field field = field_of(frame.type, name);
    // Only known fields are marked, so an unknown key may repeat while a second "name" fails.
    if (field != Field::Skip && !frame.mark(field)) return fail("duplicate field `" + name + "`");
    pending_ = field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Syntax errors come from nlohmann; an error already recorded by this reader wins, and
    // returning false stops the parse.
    if (error_.empty()) error_ = reader_message(ex.what());
    return false;
  }

 private:
  static Field field_of(Frame::Type type, std::string_view name) {
    if (type == Frame::Type::Listing) {
      if (name == "self") return Field::Self;
      if (name == "entries") return Field::Entries;
      return Field::Skip;
    }
    if (name == "name") return Field::Name;
    if (name == "kind") return Field::Kind;
    if (name == "id") return Field::Id;
    if (name == "size") return Field::Size;
    if (name == "created") return Field::Created;
    if (name == "modified") return Field::Modified;
    if (name == "etag") return Field::Etag;
    return Field::Skip;
  }

  static const char* expected_of(Field field) {
    switch (field) {
      case Field::Name: case Field::Kind: case Field::Id: case Field::Etag: return "a string";
      case Field::Size: return "u64";
      case Field::Created: case Field::Modified: return "i64";
      case Field::Entries: return "a sequence";
      // Self lands here, so "self": 5 reads "expected struct Entry", as does a scalar element of
      // the entries array (field None).
      default: return "struct Entry";
    }
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 5: what"
  // becomes "what at line 1 column 5".
  static std::string reader_message(std::string message) {
    if (!message.empty() && message[0] == '[') {
      // Drops the bracketed exception id; a message not of the expected shape is returned with
      // only that dropped.
      if (const auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    }
    constexpr std::string_view kHead = "parse error at line ";
    if (!message.starts_with(kHead)) return message;
    const auto comma = message.find(", column ");
    const auto colon = message.find(": ", kHead.size());
    if (comma == std::string::npos || colon == std::string::npos || comma > colon) return message;
    const std::string line = message.substr(kHead.size(), comma - kHead.size());
    // 9 is the length of ", column ".
    const std::string column = message.substr(comma + 9, colon - comma - 9);
    return message.substr(colon + 2) + " at line " + line + " column " + column;
  }

  bool skipping() const { return !frames_.empty() && frames_.back().type == Frame::Type::Skip; }

  // A skipped container gets one Skip frame; containers nested in it only raise skip_depth_, and
  // the frame goes when the depth is back to 0.
  bool skip_nested() {
    frames_.push_back(Frame{Frame::Type::Skip});
    skip_depth_ = 1;
    return true;
  }
  bool nest() {
    ++skip_depth_;
    return true;
  }
  bool end_nested() {
    if (--skip_depth_ == 0) frames_.pop_back();
    return true;
  }

  Field take_field() {
    const Field field = pending_;
    // Reset so the next value, without a key of its own, is taken as an array element.
    pending_ = Field::None;
    return field;
  }

  bool scalar(const Json& value) {
    if (skipping()) return true;
    if (frames_.empty()) return fail("invalid type: " + base::describe_unexpected(value) + ", expected struct Listing");
    const Field field = take_field();
    if (field == Field::Skip) return true;
    Frame& frame = frames_.back();
    // A scalar directly under the listing or in the entries array is the wrong type for its place.
    if (frame.type != Frame::Type::Entry) return wrong_type(base::describe_unexpected(value), field);
    Entry& e = *frame.entry;
    switch (field) {
      case Field::Name: case Field::Kind: case Field::Etag:
        if (!value.is_string()) return wrong_type(base::describe_unexpected(value), field);
        (field == Field::Name ? e.name : field == Field::Kind ? e.kind : e.etag) = value.get<std::string>();
        return true;
      case Field::Id:
        // An explicit null clears the id, as if it were absent.
        if (value.is_null()) {
          e.id.reset();
          return true;
        }
        if (!value.is_string()) return wrong_type(base::describe_unexpected(value), field);
        e.id = value.get<std::string>();
        return true;
      case Field::Size:
        if (value.is_number_unsigned()) {
          e.size = value.get<std::uint64_t>();
          return true;
        }
        // nlohmann stores negative integers as signed, so -1 for size is an invalid value for u64,
        // while 1.5 is an invalid type.
        if (value.is_number_integer()) return invalid_value(value, field);
        return wrong_type(base::describe_unexpected(value), field);
      case Field::Created: case Field::Modified: {
        std::int64_t v = 0;
        if (value.is_number_unsigned()) {
          // Non-negative integers come as unsigned; those above the int64 maximum are refused
          // rather than wrapped.
          if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid_value(value, field);
          }
          v = static_cast<std::int64_t>(value.get<std::uint64_t>());
        } else if (value.is_number_integer()) {
          v = value.get<std::int64_t>();
        } else {
          return wrong_type(base::describe_unexpected(value), field);
        }
        (field == Field::Created ? e.created : e.modified) = v;
        return true;
      }
      default:
        return wrong_type(base::describe_unexpected(value), field);
    }
  }

  bool wrong_type(const std::string& what, Field field) {
    return fail("invalid type: " + what + ", expected " + expected_of(field));
  }
  bool invalid_value(const Json& value, Field field) {
    return fail("invalid value: " + base::describe_unexpected(value) + ", expected " + expected_of(field));
  }

  bool fail(const std::string& what) {
    // Later errors, including the parse error nlohmann raises after a false return, never replace
    // the first.
    if (!error_.empty()) return false;
    const auto [line, column] = input_.position();
    error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  const PullBuffer& input_;
  Listing listing_;
  std::vector<Frame> frames_;
  Field pending_ = Field::None;
  int skip_depth_ = 0;
  bool started_ = false;
  std::string error_;
};

}  // namespace

std::expected<Listing, std::string> parse_listing_pieces(const ListingPieces& next) {
  PullBuffer buffer(next);
  std::istream input(&buffer);
  ListingReader reader(buffer);
  // Strict mode makes anything after the one top-level value an error.
  const bool ok = Json::sax_parse(input, &reader, nlohmann::detail::input_format_t::json, true);
  // Checked first: a failed read would otherwise surface as a misleading syntax error about the
  // truncated text.
  if (buffer.read_failed()) return std::unexpected(std::string(kListingReadFailed));
  if (!ok || !reader.error().empty()) {
    // The parse can stop without an error from this reader; the generic text covers that case.
    return std::unexpected(reader.error().empty() ? std::string("invalid listing") : reader.error());
  }
  return std::move(reader.listing());
}

std::expected<Listing, std::string> parse_listing(std::string_view body) {
  bool given = false;
  const ListingPieces whole = [&]() -> std::optional<std::string_view> {
    // The first call gives the whole body; every later call gives an empty view, which marks the
    // end.
    if (given) return std::string_view();
    given = true;
    return body;
  };
  return parse_listing_pieces(whole);
}

std::string placeholder_identity(const Entry& entry) {
  const std::string id = entry.id.value_or("");
  // Compared exactly to "dir", as is_dir does; a file with id "7" and etag "x" gives "f",
  // separator, "7", separator, "x".
  if (entry.kind == "dir") return std::string("d") + kIdentitySeparator + id;
  return std::string("f") + kIdentitySeparator + id + kIdentitySeparator + entry.etag;
}

}  // namespace keltrove::cloud_drive
