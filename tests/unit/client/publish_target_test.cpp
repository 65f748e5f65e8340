// Publish targets as users type them, and the checks before a connection.

#include "client/dispatch/publish_target.hpp"
#include "client/l10n/l10n.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qvx::client {
namespace {

using proto::protocol;

std::string loc(l10n::message_key k) { return l10n::localize_plain(k); }

auto parse(protocol proto, const std::string& address) {
  publish_args a;
  a.protocol = proto;
  a.address = address;
  return parse_publish_target(a);
}

TEST(PublishTarget, Forms) {
  struct {
    protocol proto;
    std::string address;
    protocol want_proto;
    std::string addr;
    std::uint32_t port;
    std::string path;
  } cases[] = {
      {protocol::http, "http://localhost:8080/app?x=1#top", protocol::http, "localhost", 8080, "/app?x=1"},
      {protocol::https, "https://localhost", protocol::https, "localhost", 443, "/"},
      {protocol::http, "https://localhost", protocol::https, "localhost", 80, "/"},
      {protocol::http, "HTTP://LocalHost:81", protocol::http, "localhost", 81, "/"},
      {protocol::tcp, "ssh://[::1]:2222", protocol::ssh, "[::1]", 2222, ""},
      {protocol::tcp, "tcp://127.0.0.1:9000/x", protocol::tcp, "127.0.0.1", 9000, "/x"},
      {protocol::tcp, "8080", protocol::tcp, "localhost", 8080, ""},
      {protocol::tcp, "+8080", protocol::tcp, "localhost", 8080, ""},
      {protocol::udp, "0", protocol::udp, "localhost", 0, ""},
      {protocol::http, "65536", protocol::http, "65536", 80, ""},  // not a port: a (numeric) host
      {protocol::http, "localhost/app", protocol::http, "localhost", 80, "/app"},
      {protocol::ssh, "127.0.0.1", protocol::ssh, "127.0.0.1", 22, ""},
      {protocol::tcp, "127.0.0.1:5000/a/b", protocol::tcp, "127.0.0.1", 5000, "/a/b"},
      {protocol::tcp, "[::1]:8080", protocol::tcp, "[::1]", 8080, ""},
      {protocol::http, "[::1]", protocol::http, "[::1]", 80, ""},
      {protocol::webdav, "/srv/share dir", protocol::webdav, "/srv/share dir", 0, ""},
      {protocol::one_c, "C:\\bases\\demo", protocol::one_c, "C:\\bases\\demo", 0, ""},
      {protocol::minecraft, "/opt/mc/server.jar", protocol::minecraft, "/opt/mc/server.jar", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ep = parse(c.proto, c.address);
    ASSERT_TRUE(ep.has_value()) << ep.error().joined();
    EXPECT_EQ(ep->local_proto, c.want_proto);
    EXPECT_EQ(ep->local_addr, c.addr);
    EXPECT_EQ(ep->local_port, c.port);
    EXPECT_EQ(ep->local_path, c.path);
    EXPECT_EQ(ep->nodelay, std::optional<bool>(true));
    EXPECT_FALSE(ep->proxy_protocol);
  }
}

// The server keeps the folder for every later start, from whatever directory: a
// relative one is made absolute where it is published. Other kinds keep their text.
TEST(PublishTarget, RelativeWebdavFolderIsMadeAbsolute) {
  const std::string here = std::filesystem::current_path().string();
  struct {
    protocol proto;
    std::string address;
    std::string addr;
  } cases[] = {
      {protocol::webdav, "rel share", here + "/rel share"},
      {protocol::webdav, "./a/../b/", here + "/b"},
      {protocol::webdav, ".", here},
      {protocol::webdav, "${PWD}", here + "/${PWD}"},
      {protocol::webdav, "/srv/./x/", "/srv/./x/"},
      {protocol::one_c, "bases/demo", "bases/demo"},
      {protocol::minecraft, "mc/server.jar", "mc/server.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ep = parse(c.proto, c.address);
    ASSERT_TRUE(ep.has_value()) << ep.error().joined();
    EXPECT_EQ(ep->local_addr, c.addr);
  }
}

TEST(PublishTarget, Errors) {
  const auto bad_address = [](std::string error, std::string address) {
    return l10n::localize(l10n::key::invalid_address_error, {{"error", error}, {"address", address}});
  };
  const auto invalid = [](std::string address) {
    return l10n::localize(l10n::key::invalid_address, {{"address", address}});
  };
  struct {
    protocol proto;
    std::string address;
    std::vector<std::string> chain;
  } cases[] = {
      {protocol::tcp, "http://localhost", {loc(l10n::key::port_required)}},
      {protocol::tcp, "https://localhost:443", {loc(l10n::key::port_required)}},  // the default port is none
      {protocol::tcp, "gopher://x:1", {loc(l10n::key::invalid_protocol), "Invalid protocol: gopher"}},
      {protocol::tcp, "tcp:///x", {loc(l10n::key::invalid_url), "URL has no host"}},
      {protocol::tcp, "localhost", {bad_address("invalid socket address", "localhost")}},
      {protocol::tcp, "localhost:99999", {bad_address("invalid port value", "localhost:99999")}},
      {protocol::tcp, "::1", {invalid("::1")}},
      {protocol::tcp, "fe80::1:8080", {invalid("fe80::1:8080")}},
      {protocol::tcp, "[::1", {invalid("[::1")}},
      {protocol::tcp, "[::1]x", {invalid("[::1]x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ep = parse(c.proto, c.address);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().chain(), c.chain);
  }
  // A name that does not resolve: the resolver's words depend on the machine.
  {
    auto ep = parse(protocol::tcp, "no-such-host.invalid:80");
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().message().rfind("Неправильно указан адрес (failed to lookup address information: ", 0), 0u)
        << ep.error().message();
    EXPECT_NE(ep.error().message().find("): no-such-host.invalid:80"), std::string::npos);
  }
  // The URL parser's own error is the cause.
  publish_args a;
  a.address = "http://[zz]:1";
  auto ep = parse_publish_target(a);
  ASSERT_FALSE(ep.has_value());
  ASSERT_EQ(ep.error().chain().size(), 2u);
  EXPECT_EQ(ep.error().message(), loc(l10n::key::invalid_url));
}

TEST(PublishTarget, OptionsAndCredentials) {
  publish_args a;
  a.protocol = protocol::http;
  a.address = "http://us%20er:p%40ss@localhost:8080/";
  a.username = "ignored";
  a.password = "ignored";
  a.name = "site";
  a.auth = proto::auth::basic;
  a.acl = {{"bob", proto::role::admin}};
  a.headers = {{"X-A", "1"}};
  a.rules = {proto::filter_rule{}, proto::filter_rule{}, proto::filter_rule{}};
  a.rules[0].order = 7;
  a.rules[2].data = "x";
  auto ep = parse_publish_target(a);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->username, std::optional<std::string>("us%20er"));
  EXPECT_EQ(ep->password, std::optional<std::string>("p%40ss"));
  EXPECT_EQ(ep->description, std::optional<std::string>("site"));
  EXPECT_EQ(ep->auth, std::optional<proto::auth>(proto::auth::basic));
  EXPECT_EQ(ep->acl, a.acl);
  EXPECT_EQ(ep->headers, a.headers);
  ASSERT_EQ(ep->filter_rules.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ep->filter_rules[i].order, i);
  EXPECT_EQ(ep->filter_rules[2].data, "x");

  // A user name with an empty password gives no password.
  a.address = "http://user:@localhost:8080/";
  ep = parse_publish_target(a);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->username, std::optional<std::string>("user"));
  EXPECT_FALSE(ep->password);

  // Without a URL the arguments are used; absent stays absent.
  a.address = "8080";
  ep = parse_publish_target(a);
  EXPECT_EQ(ep->username, std::optional<std::string>("ignored"));
  a.username.reset();
  a.password.reset();
  a.name.reset();
  a.auth.reset();
  ep = parse_publish_target(a);
  EXPECT_FALSE(ep->username);
  EXPECT_FALSE(ep->password);
  EXPECT_FALSE(ep->description);
  EXPECT_FALSE(ep->auth);
}

TEST(ConnectionCheck, OrderAndTexts) {
  auto base = default_client_config().value();
  base.token = "";
  EXPECT_TRUE(check_connection_options(base).has_value()) << "an empty token passes";

  struct {
    const char* name;
    std::function<void(client_config&)> change;
    std::string error;  // empty: passes
  } cases[] = {
      {"no proxy, websocket", [](client_config&) {}, ""},
      {"tcp without a tls table", [](client_config& c) { c.transport.transport_type = transport_type::tcp; c.transport.tls.reset(); }, ""},
      {"socks5 proxy", [](client_config& c) { c.transport.tcp.proxy = url::parse("socks5://127.0.0.1:1080").value(); }, ""},
      {"http proxy", [](client_config& c) { c.transport.tcp.proxy = url::parse("http://127.0.0.1:3128").value(); }, ""},
      {"https proxy", [](client_config& c) { c.transport.tcp.proxy = url::parse("https://127.0.0.1:3128").value(); },
       "Unknown proxy scheme: https"},
      {"socks5h proxy", [](client_config& c) { c.transport.tcp.proxy = url::parse("socks5h://127.0.0.1:1").value(); },
       "Unknown proxy scheme: socks5h"},
      {"tls without its table",
       [](client_config& c) { c.transport.transport_type = transport_type::tls; c.transport.tls.reset(); },
       "Missing TLS configuration"},
      {"no token comes first",
       [](client_config& c) {
         c.token.reset();
         c.transport.tcp.proxy = url::parse("https://127.0.0.1:3128").value();
         c.transport.transport_type = transport_type::tls;
         c.transport.tls.reset();
       },
       loc(l10n::key::error_auth_missing)},
      {"proxy before tls",
       [](client_config& c) {
         c.transport.tcp.proxy = url::parse("https://127.0.0.1:3128").value();
         c.transport.transport_type = transport_type::tls;
         c.transport.tls.reset();
       },
       "Unknown proxy scheme: https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = base;
    c.change(cfg);
    auto r = check_connection_options(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().joined();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error});
    }
  }
}

}  // namespace
}  // namespace qvx::client
