#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected values were produced by Node's `new URL(input)`; search and hash are
// Node's forms ("" for an absent or empty query).
struct golden {
  const char* input;
  const char* href;
  const char* scheme;
  const char* username;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* search;
  const char* hash;
};

const golden golden_table[] = {
    {"https://example.net", "https://example.net/", "https", "", "", "example.net", "", "/", "", ""},
    {"https://example.net:443", "https://example.net/", "https", "", "", "example.net", "", "/", "", ""},
    {"https://example.net:443/", "https://example.net/", "https", "", "", "example.net", "", "/", "", ""},
    {"HTTPS://EXAMPLE.Net:8443/A/b?Q=1#F", "https://example.net:8443/A/b?Q=1#F", "https", "", "", "example.net", "8443", "/A/b", "?Q=1", "#F"},
    {"http://example.net:80/x", "http://example.net/x", "http", "", "", "example.net", "", "/x", "", ""},
    {"http://example.net:81", "http://example.net:81/", "http", "", "", "example.net", "81", "/", "", ""},
    {"ws://h:80/", "ws://h/", "ws", "", "", "h", "", "/", "", ""},
    {"wss://h:443", "wss://h/", "wss", "", "", "h", "", "/", "", ""},
    {"wss://h:444/endpoint/v3", "wss://h:444/endpoint/v3", "wss", "", "", "h", "444", "/endpoint/v3", "", ""},
    {"ftp://h:21/", "ftp://h/", "ftp", "", "", "h", "", "/", "", ""},
    {"http://user:p%40ss@127.0.0.1:3128", "http://user:p%40ss@127.0.0.1:3128/", "http", "user", "p%40ss", "127.0.0.1", "3128", "/", "", ""},
    {"http://user@host", "http://user@host/", "http", "user", "", "host", "", "/", "", ""},
    {"http://user:@host", "http://user@host/", "http", "user", "", "host", "", "/", "", ""},
    {"http://:pw@host", "http://:pw@host/", "http", "", "pw", "host", "", "/", "", ""},
    {"http://@host/", "http://host/", "http", "", "", "host", "", "/", "", ""},
    {"socks5://u:p@127.0.0.1:1080", "socks5://u:p@127.0.0.1:1080", "socks5", "u", "p", "127.0.0.1", "1080", "", "", ""},
    {"socks5://U:P@Proxy.Example:1080/", "socks5://U:P@Proxy.Example:1080/", "socks5", "U", "P", "Proxy.Example", "1080", "/", "", ""},
    {"socks5://127.0.0.1", "socks5://127.0.0.1", "socks5", "", "", "127.0.0.1", "", "", "", ""},
    {"http://[::1]:8080/", "http://[::1]:8080/", "http", "", "", "[::1]", "8080", "/", "", ""},
    {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/", "http", "", "", "[::1]", "", "/", "", ""},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http", "", "", "[2001:db8::1:0:0:1]", "", "/", "", ""},
    {"http://[::ffff:192.0.2.128]/", "http://[::ffff:c000:280]/", "http", "", "", "[::ffff:c000:280]", "", "/", "", ""},
    {"http://127.1/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", "", "/", "", ""},
    {"http://0x7f.0.0.1/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", "", "/", "", ""},
    {"http://2130706433/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", "", "/", "", ""},
    {"http://h/a/./b/../c", "http://h/a/c", "http", "", "", "h", "", "/a/c", "", ""},
    {"http://h/a/b/..", "http://h/a/", "http", "", "", "h", "", "/a/", "", ""},
    {"http://h/%2e%2E/x", "http://h/x", "http", "", "", "h", "", "/x", "", ""},
    {"http://h/a b", "http://h/a%20b", "http", "", "", "h", "", "/a%20b", "", ""},
    {"http://h?x", "http://h/?x", "http", "", "", "h", "", "/", "?x", ""},
    {"http://h/?", "http://h/?", "http", "", "", "h", "", "/", "", ""},
    {"http://h/#", "http://h/#", "http", "", "", "h", "", "/", "", ""},
    {"  https://example.net/  ", "https://example.net/", "https", "", "", "example.net", "", "/", "", ""},
    {"http:example.net/p", "http://example.net/p", "http", "", "", "example.net", "", "/p", "", ""},
    {"http:\\\\example.net\\a\\b", "http://example.net/a/b", "http", "", "", "example.net", "", "/a/b", "", ""},
    {"https://ex%41mple.net/", "https://example.net/", "https", "", "", "example.net", "", "/", "", ""},
    {"file:///tmp/x", "file:///tmp/x", "file", "", "", "", "", "/tmp/x", "", ""},
    {"mailto:someone@example.net", "mailto:someone@example.net", "mailto", "", "", "", "", "someone@example.net", "", ""},
    {"custom://Host:5/Path", "custom://Host:5/Path", "custom", "", "", "Host", "5", "/Path", "", ""},
    {"http://h:/", "http://h/", "http", "", "", "h", "", "/", "", ""},
    // Hosts that only start like an IPv4 address, and "@" inside the credentials.
    {"https://192.168.1.1.nip.io/", "https://192.168.1.1.nip.io/", "https", "", "", "192.168.1.1.nip.io", "", "/", "", ""},
    {"https://10.0.0.1abc/", "https://10.0.0.1abc/", "https", "", "", "10.0.0.1abc", "", "/", "", ""},
    {"http://1.2.3.4./", "http://1.2.3.4/", "http", "", "", "1.2.3.4", "", "/", "", ""},
    {"http://user:p@ss@127.0.0.1:3128", "http://user:p%40ss@127.0.0.1:3128/", "http", "user", "p%40ss", "127.0.0.1", "3128", "/", "", ""},
    {"socks5://user:p@ss@127.0.0.1:1080", "socks5://user:p%40ss@127.0.0.1:1080", "socks5", "user", "p%40ss", "127.0.0.1", "1080", "", "", ""},
    {"http://a:b:c@h/", "http://a:b%3Ac@h/", "http", "a", "b%3Ac", "h", "", "/", "", ""},
    {"http://u;x=y@h/", "http://u%3Bx%3Dy@h/", "http", "u%3Bx%3Dy", "", "h", "", "/", "", ""},
    // International domain names become punycode (UTS 46, non-transitional: "ß" is kept).
    {"https://münchen.de/", "https://xn--mnchen-3ya.de/", "https", "", "", "xn--mnchen-3ya.de", "", "/", "", ""},
    {"https://ёлка.рф/", "https://xn--80atc1g.xn--p1ai/", "https", "", "", "xn--80atc1g.xn--p1ai", "", "/", "", ""},
    {"https://ЁЛКА.РФ/", "https://xn--80atc1g.xn--p1ai/", "https", "", "", "xn--80atc1g.xn--p1ai", "", "/", "", ""},
    {"https://Ёлка.Рф:8443/x", "https://xn--80atc1g.xn--p1ai:8443/x", "https", "", "", "xn--80atc1g.xn--p1ai", "8443", "/x", "", ""},
    {"https://XN--80ATC1G.xn--P1AI/", "https://xn--80atc1g.xn--p1ai/", "https", "", "", "xn--80atc1g.xn--p1ai", "", "/", "", ""},
    {"http://tok@ёлка.рф/", "http://tok@xn--80atc1g.xn--p1ai/", "http", "tok", "", "xn--80atc1g.xn--p1ai", "", "/", "", ""},
    {"https://%D0%81%D0%9B%D0%9A%D0%90.%D0%A0%D0%A4/", "https://xn--80atc1g.xn--p1ai/", "https", "", "", "xn--80atc1g.xn--p1ai", "", "/", "", ""},
    {"https://faß.de/", "https://xn--fa-hia.de/", "https", "", "", "xn--fa-hia.de", "", "/", "", ""},
    {"https://ａｂｃ.com/", "https://abc.com/", "https", "", "", "abc.com", "", "/", "", ""},
    {"https://ex\u00ADample.com/", "https://example.com/", "https", "", "", "example.com", "", "/", "", ""},
    {"https://ёлка\u3002рф/", "https://xn--80atc1g.xn--p1ai/", "https", "", "", "xn--80atc1g.xn--p1ai", "", "/", "", ""},
    {"https://ёлка.рф./", "https://xn--80atc1g.xn--p1ai./", "https", "", "", "xn--80atc1g.xn--p1ai.", "", "/", "", ""},
    {"https://r3---sn-abc.ёлка.рф/", "https://r3---sn-abc.xn--80atc1g.xn--p1ai/", "https", "", "", "r3---sn-abc.xn--80atc1g.xn--p1ai", "", "/", "", ""},
    {"https://192.168.0.1.ёлка/", "https://192.168.0.1.xn--80atc1g/", "https", "", "", "192.168.0.1.xn--80atc1g", "", "/", "", ""},
    {"socks5://ёлка.рф:1080", "socks5://%D1%91%D0%BB%D0%BA%D0%B0.%D1%80%D1%84:1080", "socks5", "", "", "%D1%91%D0%BB%D0%BA%D0%B0.%D1%80%D1%84", "1080", "", "", ""},
};

std::string node_form(std::optional<std::string_view> part, char prefix) {
  if (!part || part->empty()) return "";
  return prefix + std::string(*part);
}

TEST(Url, MatchesBrowserParsing) {
  for (const auto& g : golden_table) {
    SCOPED_TRACE(g.input);
    auto parsed = qvx::url::parse(g.input);
    ASSERT_TRUE(parsed) << parsed.error().joined();
    const auto& u = *parsed;
    EXPECT_EQ(u.href(), g.href);
    EXPECT_EQ(u.scheme(), g.scheme);
    EXPECT_EQ(u.username(), g.username);
    EXPECT_EQ(u.password(), g.password);
    EXPECT_EQ(u.host(), g.host);
    EXPECT_EQ(u.port() ? std::to_string(*u.port()) : "", g.port);
    EXPECT_EQ(u.path(), g.path);
    EXPECT_EQ(node_form(u.query(), '?'), g.search);
    EXPECT_EQ(node_form(u.fragment(), '#'), g.hash);
    // The serialization is a fixed point.
    auto again = qvx::url::parse(u.href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), u.href());
  }
}

TEST(Url, RejectsWhatBrowsersReject) {
  const char* bad[] = {"example.net",      "/path",        "",
                       "http://",          "http://h:65536/", "http://h:port/",
                       "http://[::1/",     "https://a b/", "http://1.2.3.256/",
                       "https://h:-1/",    "http://1.2.3.4.5/", "http://[::1]x/",
                       "http://u@/",
                       // Invalid international names: bad punycode, a joiner out of
                       // context, bytes that are not UTF-8, a NUL inside a label.
                       "https://xn--a.de/", "https://xn--.de/", "https://x.xn--zz/",
                       "https://a\u200Cb.de/", "https://%ff.com/", "https://\u00e9%00x.com/"};
  for (const char* input : bad) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(qvx::url::parse(input));
  }
  EXPECT_EQ(qvx::url::parse("example.net").error().message(), "relative URL without a base");
  EXPECT_EQ(qvx::url::parse("http://h:65536/").error().message(), "invalid port number");
  EXPECT_EQ(qvx::url::parse("https://xn--a.de/").error().message(),
            "invalid international domain name: domain label has character forbidden in "
            "non-transitional mode (TR46)");
}

TEST(Url, KnownDefaultPorts) {
  struct {
    const char* input;
    std::optional<std::uint16_t> port;
  } cases[] = {{"https://h/", 443}, {"http://h/", 80},    {"wss://h", 443},
               {"ws://h", 80},      {"http://h:8080", 8080}, {"socks5://h:1080", 1080},
               {"socks5://h", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = qvx::url::parse(c.input);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->port_or_known_default(), c.port);
  }
}

TEST(Url, EqualityFollowsSerialization) {
  EXPECT_EQ(*qvx::url::parse("HTTPS://Example.net:443"), *qvx::url::parse("https://example.net/"));
  EXPECT_FALSE(*qvx::url::parse("https://example.net/a") == *qvx::url::parse("https://example.net/b"));
}

}  // namespace

namespace {

// Every form in which a reader (libcurl, a proxy setting) finds a password keeps it
// out; texts without credentials come out unchanged.
TEST(UrlMasking, PasswordsInEveryFormTheyAreReadIn) {
  struct row {
    const char* text;
    const char* shown;
    bool masked;
  };
  const row rows[] = {
      {"http://alice:PASS@host:3128/x", "http://alice:MASKED@host:3128/x", true},
      {"http:/alice:PASS@host/x", "http://alice:MASKED@host/x", true},
      {"http:\\\\alice:PASS@host/x", "http://alice:MASKED@host/x", true},
      {"http:alice:PASS@host", "http://alice:MASKED@host/", true},
      {"socks5://alice:PASS@10.0.0.1:1080", "socks5://alice:MASKED@10.0.0.1:1080", true},
      {"https://alice:P@SS@host/", "https://alice:MASKED@host/", true},
      {"alice:PASS@host:3128", "MASKED", true},
      {"socks5:alice:PASS@host:1080", "MASKED", true},
      {"socks5:/alice:PASS@host:1080", "MASKED", true},
      {"http://al ice:PASS@[bad", "MASKED", true},
      {"http://alice@host:3128", "http://alice@host:3128", false},
      {"http://host:3128", "http://host:3128", false},
      {"https://host/a@b", "https://host/a@b", false},
      {"not a url", "not a url", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto m = qvx::mask_url_secrets(r.text);
    EXPECT_EQ(m.text, r.shown);
    EXPECT_EQ(m.masked, r.masked);
    EXPECT_EQ(m.text.find("PASS"), std::string::npos);
  }
  EXPECT_EQ(qvx::mask_url_secrets("http://a:b@h/", "***").text, "http://a:***@h/");
}

TEST(UrlMasking, DebugFormOfAUrlWithoutAHostHidesWhatFollowsTheScheme) {
  const auto u = qvx::url::parse("socks5:alice:PASS@host:1080?q#f");
  ASSERT_TRUE(u);
  const auto text = qvx::debug_url(*u);
  EXPECT_EQ(text.find("PASS"), std::string::npos) << text;
  EXPECT_NE(text.find("path: \"MASKED\""), std::string::npos) << text;
  const auto plain = qvx::url::parse("mailto:support");
  ASSERT_TRUE(plain);
  EXPECT_NE(qvx::debug_url(*plain).find("path: \"support\""), std::string::npos);
}

}  // namespace
