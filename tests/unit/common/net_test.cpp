/*
 * Tests host:port parsing and its exact error texts, and the parsing of the default port and
 * domain overrides. It checks that defaults are read once and checks the platform name. It runs
 * address resolution and free-port lookup, both awaitables, through a run helper that gives each
 * one its own io_context.
 */
#include "common/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qvx {
namespace {
namespace asio = boost::asio;

// Runs one awaitable to completion on a private io_context; nothing is left behind.
template <class T>
T run(asio::awaitable<T> op) {
  // A fresh context per call means no work or handlers carry over between checks.
  asio::io_context ctx;
  std::optional<T> out;
  // Rethrowing in the completion handler lets an exception from the awaitable propagate out of
  // ctx.run() into the test.
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  ctx.run();
  // stopped() after run() confirms the context ran out of work.
  EXPECT_TRUE(ctx.stopped());
  return std::move(*out);
}

// The split happens at the last colon: "a:b:7" gives host "a:b", and "[::1]" keeps its brackets. A
// leading '+' is accepted, while '-' and a space are rejected. "99999x" reports too large because
// the value overflows before the 'x' is reached; "7000x0" is still in range at the 'x', so it
// reports an invalid digit.
TEST(Net, SplitHostPort) {
  struct row {
    std::string text;
    std::string host;
    int port;           // -1: error
    std::string error;  // when port is -1
  };
  const std::vector<row> rows = {
      {"example:443", "example", 443, ""},
      {"[::1]:8443", "[::1]", 8443, ""},
      {"a:b:7", "a:b", 7, ""},
      {"host:+80", "host", 80, ""},
      {":0", "", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"host:", "", -1, "cannot parse integer from empty string"},
      {"host", "", -1, "missing semicolon"},
      {"host:x", "", -1, "invalid digit found in string"},
      {"host:-1", "", -1, "invalid digit found in string"},
      {"host:+", "", -1, "invalid digit found in string"},
      {"host: 80", "", -1, "invalid digit found in string"},
      {"host:65536", "", -1, "number too large to fit in target type"},
      {"host:99999999999999999999", "", -1, "number too large to fit in target type"},
      {"host:99999x", "", -1, "number too large to fit in target type"},
      {"host:7000x0", "", -1, "invalid digit found in string"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto split = split_host_port(r.text);
    if (r.port < 0) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().joined(), r.error);
    } else {
      ASSERT_TRUE(split) << split.error().joined();
      EXPECT_EQ(split->first, r.host);
      EXPECT_EQ(split->second, r.port);
    }
  }
}

// A null, empty, out-of-range, non-numeric or space-led port, or one holding byte 0xff, falls back
// to 443. "0" and "+80" are kept. For the domain, null and "bad\xff" fall back to the built-in
// value, while an empty string is kept as empty.
TEST(Net, DefaultServerOverrides) {
  struct row {
    const char* value;
    std::uint16_t port;
  };
  const std::vector<row> ports = {
      {nullptr, 443}, {"70000", 443}, {"x", 443}, {"", 443}, {"8443", 8443},
      {"0", 0},       {"+80", 80},    {" 80", 443}, {"\xff", 443},
  };
  for (const auto& r : ports) EXPECT_EQ(detail::port_override(r.value), r.port) << r.value;

  EXPECT_EQ(detail::domain_override(nullptr, "built.in"), "built.in");
  EXPECT_EQ(detail::domain_override("", "built.in"), "");
  EXPECT_EQ(detail::domain_override("other.net", "built.in"), "other.net");
  EXPECT_EQ(detail::domain_override("bad\xff", "built.in"), "built.in");
}

// The defaults are cached on first use, so changing QUORVEX_DOMAIN afterwards has no effect. The
// test restores or unsets the variable at the end.
TEST(Net, DefaultsAreReadOnce) {
  const std::string url = default_server_url();
  EXPECT_EQ(url, "https://" + default_domain() + ":" + std::to_string(default_port()));
  const char* old = std::getenv("QUORVEX_DOMAIN");
  const std::string saved = old ? old : "";
  ::setenv("QUORVEX_DOMAIN", "changed.invalid", 1);
  EXPECT_NE(default_domain(), "changed.invalid");
  EXPECT_EQ(default_server_url(), url);
  if (old) ::setenv("QUORVEX_DOMAIN", saved.c_str(), 1);
  else ::unsetenv("QUORVEX_DOMAIN");
}

// Only the "linux-" prefix is checked everywhere; the exact name is checked on x86_64 alone.
TEST(Net, PlatformName) {
  const std::string_view name = platform_name();
  EXPECT_TRUE(name.starts_with("linux-"));
#if defined(__x86_64__)
  EXPECT_EQ(name, "linux-x86_64");
#endif
}

// Covers an IPv4 literal, a bracketed IPv6 literal and a name lookup. The bad inputs are a missing
// port, a non-numeric port, a port above 65535, an empty host and empty brackets, and each must
// fail.
TEST(Net, ResolveAddress) {
  auto v4 = run(resolve_address("127.0.0.1:8080"));
  ASSERT_TRUE(v4) << v4.error().joined();
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port(), 8080);

  auto v6 = run(resolve_address("[::1]:443"));
  ASSERT_TRUE(v6) << v6.error().joined();
  EXPECT_TRUE(v6->address().is_v6());
  EXPECT_EQ(v6->port(), 443);

  auto name = run(resolve_address("localhost:22"));
  ASSERT_TRUE(name) << name.error().joined();
  EXPECT_TRUE(name->address().is_loopback());
  EXPECT_EQ(name->port(), 22);

  for (const char* bad : {"no-port", "localhost:x", "localhost:70000", ":80", "[]:80"}) {
    auto r = run(resolve_address(bad));
    EXPECT_FALSE(r) << bad << " gave " << (r ? r->address().to_string() : "");
  }
}

// Three calls each have to yield a nonzero port.
TEST(Net, FindFreePort) {
  for (int i = 0; i < 3; ++i) {
    auto port = run(find_free_port());
    ASSERT_TRUE(port) << port.error().joined();
    EXPECT_NE(*port, 0);
  }
}

}  // namespace
}  // namespace qvx
