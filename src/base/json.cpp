#include "base/json.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace keltrove::base {
namespace {

// Builds the DOM like nlohmann's own callback parser, but notes duplicate keys
// of the top-level object before the later value replaces the earlier one.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  StrictSax(Json& root, std::set<std::string>& duplicates)
      : Base(root, false), duplicates_(duplicates) {}

  bool start_object(std::size_t n) {
    if (too_deep()) return false;
    seen_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    seen_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& name) {
    if (seen_.size() == 1 && !seen_.back().insert(name).second) duplicates_.insert(name);
    return Base::key(name);
  }
  bool start_array(std::size_t n) {
    if (too_deep()) return false;
    seen_.emplace_back();
    return Base::start_array(n);
  }
  bool end_array() {
    seen_.pop_back();
    return Base::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  // A text of nothing but opening brackets would otherwise cost tens of bytes
  // of memory per byte read, gigabytes for a damaged file of a few megabytes.
  bool too_deep() {
    if (seen_.size() < kMaxJsonDepth) return false;
    message_ = "parse error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return true;
  }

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
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("parse error at line 1, column 1: unexpected byte-order mark"));
  }
  StrictParse out;
  StrictSax sax(out.value, out.duplicate_top_level_keys);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    std::string message = sax.message().empty() ? std::string("invalid JSON") : sax.message();
    return std::unexpected(clean_reader_message(std::move(message)));
  }
  return out;
}

std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}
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
      if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case J::value_t::string:
      return "string " + J(value.template get<std::string>()).dump(-1, ' ', false, J::error_handler_t::replace);
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string describe_unexpected(const Json& value) { return describe_value(value); }
std::string describe_unexpected(const OrderedJson& value) { return describe_value(value); }

}  // namespace keltrove::base
