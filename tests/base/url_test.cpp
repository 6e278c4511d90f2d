#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using keltrove::base::default_port;
using keltrove::base::form_urlencoded_parse;
using keltrove::base::form_urlencoded_serialize;
using keltrove::base::HostKind;
using keltrove::base::is_special_scheme;
using keltrove::base::Url;

Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  EXPECT_TRUE(url.has_value()) << input << ": " << (url ? "" : url.error());
  return url ? *url : *Url::parse("invalid:");
}

struct Serialization {
  const char* input;
  const char* base;
  const char* href;
  const char* origin;
  const char* host;
  HostKind kind;
};

// The forms the client compares and stores; each href must also be what the
// engine shows for the same input.
TEST(Url, SerializesTheFormsTheClientReliesOn) {
  const Serialization cases[] = {
      {"https://app.keltrove.example", nullptr, "https://app.keltrove.example/", "https://app.keltrove.example",
       "app.keltrove.example", HostKind::Domain},
      {"https://app.keltrove.example/", nullptr, "https://app.keltrove.example/", "https://app.keltrove.example",
       "app.keltrove.example", HostKind::Domain},
      {"HTTPS://APP.Keltrove.Example/Some/Path", nullptr, "https://app.keltrove.example/Some/Path",
       "https://app.keltrove.example", "app.keltrove.example", HostKind::Domain},
      {"https://app.keltrove.example:443/", nullptr, "https://app.keltrove.example/", "https://app.keltrove.example",
       "app.keltrove.example", HostKind::Domain},
      {"http://h.example:80/", nullptr, "http://h.example/", "http://h.example", "h.example", HostKind::Domain},
      {"wss://h.example:443/s", nullptr, "wss://h.example/s", "wss://h.example", "h.example", HostKind::Domain},
      {"https://app.keltrove.example:8443/", nullptr, "https://app.keltrove.example:8443/",
       "https://app.keltrove.example:8443", "app.keltrove.example", HostKind::Domain},
      {"https:\\\\evil.example", nullptr, "https://evil.example/", "https://evil.example", "evil.example",
       HostKind::Domain},
      {"https:\\\\evil.example\\a\\b", nullptr, "https://evil.example/a/b", "https://evil.example", "evil.example",
       HostKind::Domain},
      {"https:evil.example", nullptr, "https://evil.example/", "https://evil.example", "evil.example",
       HostKind::Domain},
      {"//evil.example/x", "https://app.keltrove.example/a", "https://evil.example/x", "https://evil.example",
       "evil.example", HostKind::Domain},
      {"\\\\evil.example", "https://app.keltrove.example/a", "https://evil.example/", "https://evil.example",
       "evil.example", HostKind::Domain},
      {"http://good.example@evil.example/", nullptr, "http://good.example@evil.example/", "http://evil.example",
       "evil.example", HostKind::Domain},
      {"http://good.example\\@evil.example/", nullptr, "http://good.example/@evil.example/", "http://good.example",
       "good.example", HostKind::Domain},
      {"http://127.0.0.1:8000/x", nullptr, "http://127.0.0.1:8000/x", "http://127.0.0.1:8000", "127.0.0.1",
       HostKind::Ipv4},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", HostKind::Ipv4},
      {"http://2130706433/", nullptr, "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", HostKind::Ipv4},
      {"http://0177.0.0.01./", nullptr, "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", HostKind::Ipv4},
      {"http://localhost:3000/", nullptr, "http://localhost:3000/", "http://localhost:3000", "localhost",
       HostKind::Domain},
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "http://[::1]:8080", "[::1]", HostKind::Ipv6},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", "http://[::1]", "[::1]", HostKind::Ipv6},
      {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/", "http://[1::2:0:0:3:0]", "[1::2:0:0:3:0]",
       HostKind::Ipv6},
      {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]",
       "[::ffff:7f00:1]", HostKind::Ipv6},
      {"http://bücher.example/", nullptr, "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example",
       "xn--bcher-kva.example", HostKind::Domain},
      {"http://ex%41mple.com/", nullptr, "http://example.com/", "http://example.com", "example.com",
       HostKind::Domain},
      {"  https://h.example/\t\n ", nullptr, "https://h.example/", "https://h.example", "h.example",
       HostKind::Domain},
      {"ht\ttp://h.exa\nmple/p\ra", nullptr, "http://h.example/pa", "http://h.example", "h.example",
       HostKind::Domain},
      {"blob:https://app.keltrove.example/0b3e", nullptr, "blob:https://app.keltrove.example/0b3e",
       "https://app.keltrove.example", "", HostKind::None},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)", "null", "", HostKind::None},
      {"file:///C:/a/../../b", nullptr, "file:///C:/b", "null", "", HostKind::Empty},
      {"file://localhost/etc", nullptr, "file:///etc", "null", "", HostKind::Empty},
      {"sc://Mixed.Case/p", nullptr, "sc://Mixed.Case/p", "null", "Mixed.Case", HostKind::Opaque},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base != nullptr) base = must_parse(c.base);
    const Url url = must_parse(c.input, base ? &*base : nullptr);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_EQ(url.origin(), c.origin);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.host_kind(), c.kind);
  }
}

TEST(Url, SplitsUserinfoPortPathQueryAndFragment) {
  const Url url = must_parse("https://us er:p@ss:w@h.example:8443/a b/c?q=1 2'\"#frag `x`");
  EXPECT_EQ(url.href(), "https://us%20er:p%40ss%3Aw@h.example:8443/a%20b/c?q=1%202%27%22#frag%20%60x%60");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "us%20er");
  EXPECT_EQ(url.password(), "p%40ss%3Aw");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.port_or_default(), 8443);
  EXPECT_EQ(url.path(), "/a%20b/c");
  EXPECT_EQ(url.query(), "q=1%202%27%22");
  EXPECT_EQ(url.fragment(), "frag%20%60x%60");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());

  // A non-special query keeps the apostrophe; an empty query and fragment
  // stay present but empty.
  const Url other = must_parse("sc://h/?'#");
  EXPECT_EQ(other.query(), "'");
  EXPECT_EQ(other.fragment(), "");
  const Url bare = must_parse("https://h.example");
  EXPECT_EQ(bare.port(), std::nullopt);
  EXPECT_EQ(bare.port_or_default(), 443);
  EXPECT_EQ(bare.query(), std::nullopt);
  EXPECT_EQ(bare.fragment(), std::nullopt);
}

TEST(Url, OpaquePathsCanBeRecognisedAndRefused) {
  for (const char* input : {"mailto:someone@example.com", "javascript:alert(1)", "data:text/html,<b>x</b>",
                            "blob:https://h/1", "about:blank"}) {
    SCOPED_TRACE(input);
    const Url url = must_parse(input);
    EXPECT_TRUE(url.has_opaque_path());
    EXPECT_FALSE(url.is_special());
    EXPECT_EQ(url.host_kind(), HostKind::None);
  }
  EXPECT_EQ(must_parse(" JavaScript:alert(1)").scheme(), "javascript");
  EXPECT_EQ(must_parse("java\nscript:alert(1)").scheme(), "javascript");
  EXPECT_EQ(must_parse("data:,a b").path(), ",a b");
}

struct Failure {
  const char* input;
  const char* base;
  const char* error;
};

TEST(Url, RefusesWithTheMatchingError) {
  const Failure cases[] = {
      {"http://", nullptr, "empty host"},
      {"https://user@/", nullptr, "empty host"},
      {"https://:443/", nullptr, "empty host"},
      {"https://h:65536/", nullptr, "invalid port number"},
      {"https://h:8a/", nullptr, "invalid port number"},
      {"https://h:-1/", nullptr, "invalid port number"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://256.0.0.1/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.09/", nullptr, "invalid IPv4 address"},
      {"http://foo.0x/", nullptr, "invalid IPv4 address"},
      {"http://4294967296/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", nullptr, "invalid IPv6 address"},
      {"http://a b/", nullptr, "invalid domain character"},
      {"http://a%00b/", nullptr, "invalid domain character"},
      {"http://a%25b/", nullptr, "invalid domain character"},
      {"http://a<b/", nullptr, "invalid domain character"},
      {"sc://a b/", nullptr, "invalid domain character"},
      {"http://xn--a/", nullptr, "invalid international domain name"},
      {"http://\xC2\xAD/", nullptr, "empty host"},
      {"foo/bar", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"foo", "mailto:x@y", "relative URL with a cannot-be-a-base base"},
      {"x#y", "sc:opaque", "relative URL with a cannot-be-a-base base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base != nullptr) base = must_parse(c.base);
    const auto url = Url::parse(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), c.error);
  }
}

// A NUL after a percent-decode must not cut the host short inside ICU.
TEST(Url, NulInAnInternationalHostIsRefused) {
  EXPECT_FALSE(Url::parse("http://ex\xC2\xAD" "ample%00.com/").has_value());
  EXPECT_FALSE(Url::parse("http://b\xC3\xBC" "cher%00.evil/").has_value());
}

TEST(Url, ResolvesRelativeReferences) {
  const Url base = must_parse("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},           {"//g", "http://g/"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},    {"#s", "http://a/b/c/d;p?q#s"},  {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},      {"", "http://a/b/c/d;p?q"},      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},          {"../g", "http://a/b/g"},        {"../..", "http://a/"},
      {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},          {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},      {"..g", "http://a/b/c/..g"},     {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},   {"%2e%2E/g", "http://a/b/g"},    {".%2e/%2e/g", "http://a/b/g"},
      {"\\g\\h", "http://a/g/h"},     {"http:g", "http://a/b/c/g"},    {"https:g", "https://g/"},
      {"sc:g", "sc:g"},               {"//h:81", "http://h:81/"},      {"\t/x \n", "http://a/x"},
  };
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(must_parse(input, &base).href(), href);
  }
}

TEST(Url, KeepsWindowsDriveLettersInFileUrls) {
  const Url base = must_parse("file:///C:/dir/file");
  const std::pair<const char*, const char*> cases[] = {
      {"..", "file:///C:/"},
      {"../../..", "file:///C:/"},
      {"/x", "file:///C:/x"},
      {"/D:/x", "file:///D:/x"},
      {"D|/x", "file:///D:/x"},
      {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
      {"file://C:/x", "file:///C:/x"},
      {"//server/share", "file://server/share"},
      {"?q", "file:///C:/dir/file?q"},
  };
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(must_parse(input, &base).href(), href);
  }
  // Only a two-character segment is a drive letter.
  EXPECT_EQ(must_parse("file:///ab:/../x").href(), "file:///x");
}

TEST(Url, NonSpecialUrlsKeepTheirPathReadable) {
  EXPECT_EQ(must_parse("web+demo:/.//p").href(), "web+demo:/.//p");
  EXPECT_EQ(must_parse("web+demo:/.//p").path(), "//p");
  EXPECT_EQ(must_parse("web+demo:/a/..//p").href(), "web+demo:/.//p");
  EXPECT_EQ(must_parse("sc://h/..").href(), "sc://h/");
  EXPECT_EQ(must_parse("sc://h").path(), "");
  EXPECT_EQ(must_parse("sc://").host_kind(), HostKind::Empty);
  EXPECT_EQ(must_parse("sc://%C3%B1/").host(), "%C3%B1");
  EXPECT_EQ(must_parse("sc://\xC3\xB1/").host(), "%C3%B1");
}

TEST(Url, QueryAndFragmentSetters) {
  Url url = must_parse("https://h.example/p?old#frag");
  url.set_query("a=b c&d='\"#");
  EXPECT_EQ(url.href(), "https://h.example/p?a=b%20c&d=%27%22%23#frag");
  url.set_fragment("x y`");
  EXPECT_EQ(url.href(), "https://h.example/p?a=b%20c&d=%27%22%23#x%20y%60");
  url.set_query("");
  EXPECT_EQ(url.href(), "https://h.example/p?#x%20y%60");
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://h.example/p");
  EXPECT_EQ(url.query(), std::nullopt);

  // Once nothing follows an opaque path its trailing spaces go, so that the
  // href reads back as the same URL.
  Url opaque = must_parse("sc:path  #f");
  opaque.set_fragment(std::nullopt);
  EXPECT_EQ(opaque.href(), "sc:path");
  EXPECT_EQ(Url::parse(opaque.href())->href(), opaque.href());
}

TEST(Url, PathnameSetter) {
  Url url = must_parse("https://h.example/old?q");
  url.set_pathname("/a b/../c?d#e");
  EXPECT_EQ(url.href(), "https://h.example/c%3Fd%23e?q");
  url.set_pathname("x\\y");
  EXPECT_EQ(url.path(), "/x/y");
  Url opaque = must_parse("mailto:x@y");
  opaque.set_pathname("/z");
  EXPECT_EQ(opaque.href(), "mailto:x@y");
}

TEST(Url, SchemeSetter) {
  Url url = must_parse("http://h.example:443/");
  EXPECT_TRUE(url.set_scheme("HTTPS"));
  EXPECT_EQ(url.href(), "https://h.example/");
  EXPECT_EQ(url.port(), std::nullopt);
  EXPECT_TRUE(url.set_scheme("wss:ignored"));
  EXPECT_EQ(url.scheme(), "wss");
  EXPECT_FALSE(url.set_scheme("sc"));  // special to non-special
  EXPECT_FALSE(url.set_scheme("1http"));
  EXPECT_FALSE(url.set_scheme(""));
  EXPECT_EQ(url.href(), "wss://h.example/");

  Url with_port = must_parse("http://h.example:8080/");
  EXPECT_FALSE(with_port.set_scheme("file"));
  Url opaque = must_parse("mailto:x@y");
  EXPECT_FALSE(opaque.set_scheme("https"));
  EXPECT_TRUE(opaque.set_scheme("news"));
  EXPECT_EQ(opaque.href(), "news:x@y");
}

TEST(Url, HostAndPortSetters) {
  Url url = must_parse("https://u:p@h.example:8443/p?q#f");
  EXPECT_TRUE(url.set_host("Other.Example"));
  EXPECT_EQ(url.href(), "https://u:p@other.example:8443/p?q#f");
  EXPECT_TRUE(url.set_host("third.example:443"));
  EXPECT_EQ(url.href(), "https://u:p@third.example/p?q#f");
  EXPECT_TRUE(url.set_host("[::1]:9000/ignored"));
  EXPECT_EQ(url.href(), "https://u:p@[::1]:9000/p?q#f");
  EXPECT_EQ(url.host_kind(), HostKind::Ipv6);

  // Refused values leave the URL untouched, a good host before a bad port
  // included.
  for (const char* bad : {"", "a b", "a:99999", "[::1", "xn--a", "1.2.3.4.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(url.set_host(bad));
    EXPECT_EQ(url.href(), "https://u:p@[::1]:9000/p?q#f");
  }
  // A special URL's host setter stops at the first '@'-free delimiter.
  EXPECT_TRUE(url.set_host("evil.example\\x"));
  EXPECT_EQ(url.host(), "evil.example");

  url.set_port(443);
  EXPECT_EQ(url.port(), std::nullopt);
  url.set_port(1);
  EXPECT_EQ(url.href(), "https://u:p@evil.example:1/p?q#f");
  url.set_port(std::nullopt);
  EXPECT_EQ(url.href(), "https://u:p@evil.example/p?q#f");

  Url file = must_parse("file:///x");
  file.set_port(8080);
  EXPECT_EQ(file.href(), "file:///x");
  EXPECT_TRUE(file.set_host("localhost"));
  EXPECT_EQ(file.href(), "file:///x");
  EXPECT_TRUE(file.set_host("server"));
  EXPECT_EQ(file.href(), "file://server/x");
  Url opaque = must_parse("mailto:x@y");
  EXPECT_FALSE(opaque.set_host("h"));
}

TEST(Url, SchemeTables) {
  for (const char* scheme : {"http", "https", "ws", "wss", "ftp", "file"}) EXPECT_TRUE(is_special_scheme(scheme));
  for (const char* scheme : {"HTTP", "sc", "blob", "", "https:"}) EXPECT_FALSE(is_special_scheme(scheme));
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("sc"), std::nullopt);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Parses) {
  EXPECT_EQ(form_urlencoded_parse("a=b&c=d+e&&f&=g&h=%zz&%E2%82%AC=1&x==y&%FF=z"),
            (Pairs{{"a", "b"}, {"c", "d e"}, {"f", ""}, {"", "g"}, {"h", "%zz"}, {"\xE2\x82\xAC", "1"},
                   {"x", "=y"}, {"\xEF\xBF\xBD", "z"}}));
  EXPECT_EQ(form_urlencoded_parse(""), Pairs{});
  EXPECT_EQ(form_urlencoded_parse("%2B=%26"), (Pairs{{"+", "&"}}));
}

TEST(FormUrlencoded, SerializesAndRoundTrips) {
  const Pairs pairs{{"a b", "c&d=e"}, {"\xC3\xBC", "*-._~!'()"}, {"", ""}, {"redirect", "https://h/?x=1#y"}};
  const std::string text = form_urlencoded_serialize(pairs);
  EXPECT_EQ(text, "a+b=c%26d%3De&%C3%BC=*-._%7E%21%27%28%29&=&redirect=https%3A%2F%2Fh%2F%3Fx%3D1%23y");
  EXPECT_EQ(form_urlencoded_parse(text), pairs);
  EXPECT_EQ(form_urlencoded_serialize({}), "");
  EXPECT_EQ(form_urlencoded_serialize({{"k", "+ %"}}), "k=%2B+%25");
}

}  // namespace
