#include "cloud_drive_windows/listing.hpp"

#include <iterator>
#include <limits>
#include <set>

#include "base/json.hpp"

namespace keltrove::cloud_drive {
namespace {

using base::Json;

// Walks the text for nlohmann's reader and keeps how far it has read, so each
// event can be placed.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* begin = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    *consumed = static_cast<std::size_t>(at - begin);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

enum class Field { None, Name, Kind, Id, Size, Created, Modified, Etag, Self, Entries, Skip };

struct Frame {
  enum class Type { Listing, Entry, Entries, Skip } type;
  Entry* entry = nullptr;
  std::set<std::string> seen;
};

// Builds the listing as the reader goes, with the errors a typed reader gives:
// unknown keys ignored, required keys checked at the end of their object, a
// key given twice refused, numbers checked against their type.
class ListingReader {
 public:
  ListingReader(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  Listing& listing() { return listing_; }
  const std::string& error() const { return error_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(std::int64_t v) { return scalar(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return scalar(Json(v)); }
  bool number_float(double v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& v) { return scalar(Json(std::move(v))); }
  bool binary(std::vector<std::uint8_t>&) { return fail("invalid type: binary"); }

  bool start_object(std::size_t) {
    if (skipping()) return nest();
    if (frames_.empty()) {
      if (started_) return fail("trailing characters");
      started_ = true;
      frames_.push_back(Frame{Frame::Type::Listing});
      return true;
    }
    const Field field = take_field();
    if (field == Field::Skip) return skip_nested();
    if (field == Field::Self) {
      frames_.push_back(Frame{Frame::Type::Entry, &listing_.self});
      return true;
    }
    if (field == Field::None && frames_.back().type == Frame::Type::Entries) {
      listing_.entries.emplace_back();
      frames_.push_back(Frame{Frame::Type::Entry, &listing_.entries.back()});
      return true;
    }
    return wrong_type("map", field);
  }

  bool end_object() {
    if (skipping()) return end_nested();
    const Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.type == Frame::Type::Entry) {
      for (const char* required : {"name", "kind"}) {
        if (!frame.seen.contains(required)) return fail(std::string("missing field `") + required + "`");
      }
    } else {
      for (const char* required : {"self", "entries"}) {
        if (!frame.seen.contains(required)) return fail(std::string("missing field `") + required + "`");
      }
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) return nest();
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
    if (frame.type == Frame::Type::Skip) return true;
    const Field field = field_of(frame.type, name);
    if (field != Field::Skip && !frame.seen.insert(name).second) return fail("duplicate field `" + name + "`");
    pending_ = field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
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
      default: return "struct Entry";
    }
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 5: what"
  // becomes "what at line 1 column 5".
  static std::string reader_message(std::string message) {
    if (!message.empty() && message[0] == '[') {
      if (const auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    }
    constexpr std::string_view kHead = "parse error at line ";
    if (!message.starts_with(kHead)) return message;
    const auto comma = message.find(", column ");
    const auto colon = message.find(": ", kHead.size());
    if (comma == std::string::npos || colon == std::string::npos || comma > colon) return message;
    const std::string line = message.substr(kHead.size(), comma - kHead.size());
    const std::string column = message.substr(comma + 9, colon - comma - 9);
    return message.substr(colon + 2) + " at line " + line + " column " + column;
  }

  bool skipping() const { return !frames_.empty() && frames_.back().type == Frame::Type::Skip; }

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
    pending_ = Field::None;
    return field;
  }

  bool scalar(const Json& value) {
    if (skipping()) return true;
    if (frames_.empty()) return fail("invalid type: " + base::describe_unexpected(value) + ", expected struct Listing");
    const Field field = take_field();
    if (field == Field::Skip) return true;
    Frame& frame = frames_.back();
    if (frame.type != Frame::Type::Entry) return wrong_type(base::describe_unexpected(value), field);
    Entry& e = *frame.entry;
    switch (field) {
      case Field::Name: case Field::Kind: case Field::Etag:
        if (!value.is_string()) return wrong_type(base::describe_unexpected(value), field);
        (field == Field::Name ? e.name : field == Field::Kind ? e.kind : e.etag) = value.get<std::string>();
        return true;
      case Field::Id:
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
        if (value.is_number_integer()) return invalid_value(value, field);
        return wrong_type(base::describe_unexpected(value), field);
      case Field::Created: case Field::Modified: {
        std::int64_t v = 0;
        if (value.is_number_unsigned()) {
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
    if (!error_.empty()) return false;
    std::size_t line = 1;
    std::size_t column = 0;
    const std::size_t upto = std::min(consumed_, text_.size());
    for (std::size_t i = 0; i < upto; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  Listing listing_;
  std::vector<Frame> frames_;
  Field pending_ = Field::None;
  int skip_depth_ = 0;
  bool started_ = false;
  std::string error_;
};

}  // namespace

std::expected<Listing, std::string> parse_listing(std::string_view body) {
  std::size_t consumed = 0;
  ListingReader reader(body, consumed);
  CountingIterator first{body.data(), body.data(), &consumed};
  CountingIterator last{body.data() + body.size(), body.data(), &consumed};
  const bool ok = Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok || !reader.error().empty()) {
    return std::unexpected(reader.error().empty() ? std::string("invalid listing") : reader.error());
  }
  return std::move(reader.listing());
}

std::string placeholder_identity(const Entry& entry) {
  const std::string id = entry.id.value_or("");
  if (entry.kind == "dir") return std::string("d") + kIdentitySeparator + id;
  return std::string("f") + kIdentitySeparator + id + kIdentitySeparator + entry.etag;
}

}  // namespace keltrove::cloud_drive
