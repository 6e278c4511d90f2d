// The URL parser: any input parses or is refused, alone and against a base
// with every component; what parses serialises to a text that parses again to
// the same URL. The corpus is also replayed against Node's URL
// (tests/url/differential.mjs --corpus).
#include <string>

#include "base/url.hpp"
#include "fuzz_support.hpp"

namespace {

using keltrove::base::Url;
using keltrove::fuzz::check;

void check_parsed(const Url& url) {
  auto again = Url::parse(url.href());
  check(again.has_value(), "a serialised URL parses again");
  check(again->href() == url.href(), "serialisation is stable");
  check(again->origin() == url.origin(), "the origin survives a round trip");
  (void)url.port_or_default();
  (void)url.query();
  (void)url.fragment();
}

const Url& base_url() {
  static const Url base = *Url::parse("http://user:pw@h.example:8080/a/b/c?q#f");
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = keltrove::fuzz::as_text(data, size);
  if (auto url = Url::parse(input)) {
    check_parsed(*url);
    // The setters keep a URL a URL.
    Url copy = *url;
    copy.set_query(input.substr(0, input.size() / 2));
    copy.set_fragment(input.substr(input.size() / 2));
    check(Url::parse(copy.href()).has_value(), "a URL with a new query and fragment parses again");
  }
  if (auto relative = Url::parse(input, &base_url())) check_parsed(*relative);
  return 0;
}
