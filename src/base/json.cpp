/*
 * Parses JSON through a SAX handler that builds the DOM itself, which lets it cap nesting depth
 * and record repeated keys of the top-level object, and serializes or describes values for
 * messages. parse_json_strict refuses a leading byte-order mark, feeds the text to StrictSax, and
 * on failure strips the library's bracketed tag from the message. StrictSax keeps a stack of open
 * containers and, in step with it, a stack of key sets, one per open container.
 */
#include "base/json.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace keltrove::base {
namespace {

// Builds the DOM as nlohmann's own parser does (a later equal key replaces
// the earlier value), on its public SAX interface, and notes the duplicate
// keys of the top-level object.
class StrictSax final : public nlohmann::json_sax<Json> {
 public:
  StrictSax(Json& root, std::set<std::string>& duplicates) : root_(root), duplicates_(duplicates) {}

  // add returns the slot it filled, and a non-null slot lets the parse continue.
  bool null() override { return add(nullptr) != nullptr; }
  bool boolean(bool value) override { return add(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return add(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return add(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return add(value) != nullptr; }
  bool string(string_t& value) override { return add(std::move(value)) != nullptr; }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))) != nullptr; }

  // Depth is checked before pushing: seen_ grows by one per open container, so with kMaxJsonDepth
  // at 512 the 513th nested bracket is refused.
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    seen_.emplace_back();
    // The container is placed in its parent first and its address kept; the pointer stays valid
    // because the parent receives nothing else until this container closes.
    open_.push_back(add(Json::value_t::object));
    return true;
  }
  bool key(string_t& name) override {
    // seen_ holds exactly one set only while the root object is open, so nested keys are not
    // checked; a failed insert means the name was seen before, e.g. {"a":1,"a":2} records "a".
    if (seen_.size() == 1 && !seen_.back().insert(name).second) duplicates_.insert(name);
    // operator[] creates the member or returns the existing one, so a later equal key overwrites
    // the earlier value in place.
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    seen_.emplace_back();
    open_.push_back(add(Json::value_t::array));
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) override {
    message_ = ex.what();
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  // Places a value where the text has it: the root, the open array's end or
  // the member of the last key.
  template <class Value>
  Json* add(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<Value>(value));
      return &parent.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }
  bool close() {
    // Both stacks pop together, keeping exactly one key set per open container.
    seen_.pop_back();
    open_.pop_back();
    return true;
  }
  // A text of nothing but opening brackets would otherwise cost tens of bytes
  // of memory per byte read, gigabytes for a damaged file of a few megabytes.
  bool too_deep() {
    if (seen_.size() < kMaxJsonDepth) return false;
    message_ = "parse error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::vector<std::set<std::string>> seen_;
  std::set<std::string>& duplicates_;
  std::string message_;
};

std::string clean_reader_message(std::string message) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> drop the tag.
  if (!message.empty() && message[0] == '[') {
    const auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

}  // namespace

std::expected<StrictParse, std::string> parse_json_strict(std::string_view text) {
  // Refused before the parser sees it, with a message in the same form as the reader's own.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("parse error at line 1, column 1: unexpected byte-order mark"));
  }
  StrictParse out;
  StrictSax sax(out.value, out.duplicate_top_level_keys);
  // The final true asks for strict parsing, so anything but white space after the one value is an
  // error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  if (!ok) {
    // When the handler stored no message, a fixed text stands in.
    std::string message = sax.message().empty() ? std::string("invalid JSON") : sax.message();
    return std::unexpected(clean_reader_message(std::move(message)));
  }
  return out;
}

// error_handler_t::replace substitutes invalid UTF-8 in strings instead of throwing, and
// ensure_ascii false leaves non-ASCII characters unescaped.
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}
// An indent of -1 gives the single-line form with no spaces or line breaks added.
std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

template <class J>
std::string describe_value(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return std::string("boolean `") + (value.template get<bool>() ? "true" : "false") + "`";
    case J::value_t::number_unsigned:
      return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case J::value_t::number_integer:
      return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case J::value_t::number_float: {
      const double d = value.template get<double>();
      std::string text = J(d).dump();
      // Adds ".0" when the printed form has no point or exponent, so the text reads as a floating
      // point number, e.g. 3 becomes `3.0`; infinities and NaN, which the library prints as null,
      // are left alone.
      if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case J::value_t::string:
      // The string is dumped as JSON, so it appears quoted and escaped, e.g. a becomes "a".
      return "string " + J(value.template get<std::string>()).dump(-1, ' ', false, J::error_handler_t::replace);
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    // Binary and discarded values fall here.
    default:
      return "value";
  }
}

}  // namespace

std::string describe_unexpected(const Json& value) { return describe_value(value); }
std::string describe_unexpected(const OrderedJson& value) { return describe_value(value); }

}  // namespace keltrove::base
