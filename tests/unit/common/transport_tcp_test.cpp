// The byte stream under the server connection: addresses, proxies (against scripted
// peers whose bytes we control), socket options and connect time limits.

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/transport/proxy.hpp"
#include "common/transport/tcp.hpp"
#include "common/transport/timeout.hpp"
#include "common/transport/websocket.hpp"
#include "common/url.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qvx {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::peer_script;
using test::peer_step;
using test::run_io;
using test::scripted_peer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Completion token that hands back the error code alongside the result as a tuple instead of
// throwing, so each coroutine below can check `ec` itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);


// Each row gives a text, whether it must parse, and whether the result must be a Unix path. Texts
// starting with "/" or "." count as paths; anything else must be an IP literal with a port. Host
// names, a missing port, port 65536, an unbracketed IPv6 address, a "+" sign on the port, the
// empty text and a three-part IPv4 address all fail with the same message.
TEST(ParseUnixTcpAddr, ReadsAddressesAndPaths) {
  struct row { std::string text; bool ok; bool unix; };
  const row rows[] = {
      {"127.0.0.1:443", true, false}, {"[::1]:443", true, false},
      {"/run/app.sock", true, true},  {"./app.sock", true, true},
      {".hidden", true, true},        {"server:443", false, false},
      {"127.0.0.1", false, false},    {"127.0.0.1:65536", false, false},
      {"::1:443", false, false},      {"127.0.0.1:+80", false, false},
      {"", false, false},             {"1.2.3:80", false, false},
  };
  for (const auto& r : rows) {
    auto addr = parse_unix_tcp_addr(r.text);
    ASSERT_EQ(addr.has_value(), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(addr->is_unix(), r.unix) << r.text;
    } else {
      EXPECT_EQ(addr.error().joined(), "invalid socket address syntax") << r.text;
    }
  }
  // A bracketed IPv6 literal must come back as a TCP endpoint holding a v6 address and the port
  // 8443.
  auto v6 = parse_unix_tcp_addr("[::1]:8443");
  ASSERT_TRUE(v6);
  const auto& ep = std::get<asio::ip::tcp::endpoint>(v6->addr);
  EXPECT_TRUE(ep.address().is_v6());
  EXPECT_EQ(ep.port(), 8443);
}

TEST(UnixTcpConnect, RefusesBadUnixPaths) {
  asio::io_context io;
  struct row { std::string path; std::string error; };
  // First row: "/" plus 107 bytes is 108 bytes, which leaves no room for the terminator in a
  // 108-byte sun_path. Second row: a leading NUL makes an abstract name; with 108 more bytes it is
  // 109 bytes long. Third row: a NUL inside a normal path.
  const row rows[] = {
      {"/" + std::string(107, 'a'), "path must be shorter than SUN_LEN"},
      {std::string("\0", 1) + std::string(108, 'a'), "abstract socket name must be shorter than SUN_LEN"},
      {std::string("/tmp/a\0b", 8), "paths must not contain interior null bytes"},
  };
  for (const auto& r : rows) {
    // All three rows must fail inside unix_tcp_connect, before a socket is reached, with the exact
    // texts in the table.
    auto got = run_io(io, unix_tcp_connect(unix_tcp_addr{unix_tcp_addr::unix_path{r.path}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), r.error);
  }
}

// The connect is awaited before the accept. The kernel queues the connection in the listener's
// backlog, so the later async_accept finds it ready. `accepted` tells the test that the listener
// really saw the connection.
awaitable<result<unix_tcp_stream>> accept_and_connect(asio::local::stream_protocol::acceptor& acc,
                                                      unix_tcp_addr addr, bool* accepted) {
  auto connected = co_await unix_tcp_connect(std::move(addr));
  auto [ec, peer] = co_await acc.async_accept(use_tuple);
  *accepted = !ec;
  co_return connected;
}

TEST(UnixTcpConnect, ReachesAnAbstractSocket) {
  asio::io_context io;
  // The leading NUL byte puts the name in the abstract namespace, so no file is created. The pid
  // keeps runs in parallel processes from colliding on one name.
  const std::string name = std::string("\0", 1) + "qvx-test-" + std::to_string(::getpid());
  asio::local::stream_protocol::acceptor acc(io, asio::local::stream_protocol::endpoint(name));
  bool accepted = false;
  auto got = run_io(io, accept_and_connect(acc, unix_tcp_addr{unix_tcp_addr::unix_path{name}}, &accepted));
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(got->kind(), stream_kind::unix_domain);
  EXPECT_TRUE(accepted);
}

// It returns at once when the connect fails; otherwise the accept would wait forever on a listener
// nobody reached.
awaitable<result<unix_tcp_stream>> tcp_connect_and_accept(asio::local::stream_protocol::acceptor& acc,
                                                          connect_target target, bool* accepted) {
  // A default config has no proxy, so connect_target's text is connected directly.
  const tcp_transport direct = new_tcp_transport(tcp_config{});
  auto connected = co_await tcp_connect(direct, target);
  if (!connected) co_return connected;
  auto [ec, peer] = co_await acc.async_accept(use_tuple);
  *accepted = !ec;
  co_return connected;
}

// A server text that names a path (absolute, or relative from ".") is connected as
// that Unix socket: it is no host name, and the check of host names does not apply.
// Only the WebSocket step, which would make it a Host header, refuses it.
TEST(TcpConnect, PathsConnectToTheirUnixSockets) {
  test::temp_dir dir;
  const std::filesystem::path socket = dir.path / "app.sock";
  // A path relative to the working directory, given a "./" prefix so that the parser treats it as
  // a path. Both spellings must reach the same socket.
  const std::string relative = "./" + std::filesystem::relative(socket).string();
  for (const std::string& path : {socket.string(), relative}) {
    SCOPED_TRACE(path);
    asio::io_context io;
    // Binding fails when the socket file from the previous iteration still exists, so it is
    // deleted before each new acceptor.
    std::filesystem::remove(socket);
    asio::local::stream_protocol::acceptor acc(io, asio::local::stream_protocol::endpoint(socket.string()));
    bool accepted = false;
    auto got = run_io(io, tcp_connect_and_accept(acc, connect_target{path, std::nullopt}, &accepted));
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(got->kind(), stream_kind::unix_domain);
    EXPECT_TRUE(accepted);

    auto transport = std::make_shared<websocket_transport>();
    transport->stream = new_tcp_transport(tcp_config{});
    auto ws = run_io(io, websocket_connect(transport, connect_target{path, std::nullopt}));
    ASSERT_FALSE(ws);
    // debug_str quotes the path, the same way the quoted rows of the host-check test are written.
    EXPECT_EQ(ws.error().joined(), "Failed to create client request: invalid authority: " + debug_str(path));
    // Lets handlers still queued on this io_context finish before it and the acceptor go out of
    // scope.
    test::drain_io(io);
  }
}

// ---- socket options -----------------------------------------------------------

int get_opt(int fd, int level, int name) {
  // It starts at -1 so that a failed getsockopt cannot be mistaken for an option reading 0. The
  // failure itself is reported through EXPECT_EQ.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// A connected loopback TCP pair built synchronously. The members are initialized in declaration
// order, so io exists before the acceptor and sockets that use it. Port 0 lets the system pick a
// free port.
struct tcp_pair {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket client{io}, server{io};
  tcp_pair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // It moves `client` out, so it is called once per pair; the `server` end stays open and keeps
  // the connection alive.
  unix_tcp_stream stream() {
    return unix_tcp_stream(unix_tcp_stream::socket_type(std::move(client)), stream_kind::tcp);
  }
};

TEST(TuneSocket, StandardOptionsReadBack) {
  tcp_pair p;
  auto s = p.stream();
  const int fd = s.native_handle();
  EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_NODELAY), 0);  // the test sees the change
  log::capture_guard logs;
  tune_socket(s, default_socket_options());
  // Default options turn keepalive on with 20 s idle and 8 s interval. They also set SO_REUSEPORT,
  // TCP_NODELAY and TCP_QUICKACK, and they leave the priority at 0. The log must show the
  // keepalive line and no error.
  EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 8);
  EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_QUICKACK), 1);
  EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_PRIORITY), 0);
  EXPECT_THAT(logs.sink().text(), HasSubstr("Set TCP keepalive 20s 8s"));
  EXPECT_THAT(logs.sink().text(), ::testing::Not(HasSubstr("ERROR")));
}

TEST(TuneSocket, EmptyOptionsOnlySetPortReuse) {
  tcp_pair p;
  auto s = p.stream();
  const int fd = s.native_handle();
  // With empty options only SO_REUSEPORT changes; keepalive and TCP_NODELAY keep the kernel
  // defaults of 0.
  tune_socket(s, socket_options{});
  EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  // An explicit low_latency = false must not turn TCP_NODELAY on, and does not change it on the
  // second call.
  socket_options off;
  off.low_latency = false;
  tune_socket(s, off);
  EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST(TuneSocket, UnixStreamGetsOnlyPriority) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // The same options on a Unix-domain stream: only SO_PRIORITY is set, keepalive stays off and
  // nothing is logged, since the TCP steps are skipped for this kind.
  unix_tcp_stream s(unix_tcp_stream::socket_type(std::move(a)), stream_kind::unix_domain);
  socket_options opts = default_socket_options();
  opts.priority = 5;
  log::capture_guard logs;
  tune_socket(s, opts);
  EXPECT_EQ(get_opt(s.native_handle(), SOL_SOCKET, SO_PRIORITY), 5);
  EXPECT_EQ(get_opt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(logs.sink().text(), "");
}

TEST(TuneSocket, FailuresAreLoggedAndTheRestStillRuns) {
  // A Unix socket posing as TCP: every TCP-level option fails.
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const int fd = a.native_handle();
  socket_options opts = default_socket_options();
  opts.priority = 4;
  log::capture_guard logs;
  // The fd overload is handed stream_kind::tcp for a Unix socket, so tune_socket attempts the
  // TCP-level steps and each of them fails at the kernel.
  tune_socket(fd, stream_kind::tcp, opts);
  std::vector<std::string> errors;
  // Only error records count; each must come from the transport target.
  for (const auto& r : logs.sink().records())
    if (r.lvl == log::level::error) {
      EXPECT_EQ(r.target, "quorvex_common::transport");
      errors.push_back(r.message);
    }
  // One line per failed step; TCP_QUICKACK is not tried after TCP_NODELAY failed.
  ASSERT_EQ(errors.size(), 3u) << logs.sink().text();
  EXPECT_THAT(errors[0], StartsWith("Failed to set keepalive: "));
  EXPECT_THAT(errors[1], StartsWith("Set sock option failed: "));
  EXPECT_EQ(errors[2], "Failed to set low latency options: Failed to set TCP_NODELAY: "
                       "Operation not supported (os error 95)");
  // The priority step comes after the failed steps, and its value 4 must still be on the socket.
  EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_PRIORITY), 4);  // the priority step still ran
}

// ---- time limits --------------------------------------------------------------

awaitable<result<int>> finish_after(std::chrono::milliseconds delay, result<int> outcome) {
  // The timer's own error is ignored: the coroutine always returns `outcome` after `delay`, so the
  // tests can choose between success and failure.
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(use_tuple);
  co_return outcome;
}

// It waits an hour, so only a cancellation ends it. `cancelled` records whether the wait ended
// with operation_aborted, which shows that with_timeout cancelled the work instead of leaving it
// running.
awaitable<result<int>> never_finish(bool* cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await t.async_wait(use_tuple);
  *cancelled = ec == asio::error::operation_aborted;
  if (ec) co_return error(ec);
  co_return 0;
}

// Its result is already on the way when the limit passes: the cancellation finds
// the work done.
awaitable<result<int>> done_as_the_limit_passes() {
  // The wait's error is discarded: when with_timeout cancels it, the coroutine still returns 9.
  // with_timeout must then take that value and not report a timeout.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(use_tuple);
  co_return 9;
}

TEST(WithTimeout, LimitsOnlyWhenAskedAndKeepsTheOperationsOwnResult) {
  asio::io_context io;
  // A limit of 0 means no limit: the 20 ms operation completes and returns 7.
  auto ok = run_io(io, with_timeout("TCP connect", 0, finish_after(std::chrono::milliseconds(20), 7)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  // With UINT64_MAX seconds the test expects the operation's own 8, not a limit that fires at
  // once.
  auto huge = run_io(io, with_timeout("TCP connect", UINT64_MAX,
                                      finish_after(std::chrono::milliseconds(1), 8)));
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, 8);
  // The operation's own error ("refused") must pass through unchanged, without the timeout's
  // wording.
  auto own = run_io(io, with_timeout("TCP connect", 5,
                                     finish_after(std::chrono::milliseconds(1), error("refused"))));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().joined(), "refused");
  bool cancelled = false;
  const auto start = std::chrono::steady_clock::now();
  // The label given to with_timeout starts the error text, and the limit is given in seconds. At
  // least 900 ms must pass, so the limit is not cut short.
  auto late = run_io(io, with_timeout("TLS handshake", 1, never_finish(&cancelled)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().joined(), "TLS handshake timed out after 1 seconds");
  EXPECT_TRUE(cancelled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  auto photo_finish = run_io(io, with_timeout("TCP connect", 1, done_as_the_limit_passes()));
  ASSERT_TRUE(photo_finish);
  EXPECT_EQ(*photo_finish, 9);
  test::drain_io(io);
}

// ---- proxies ------------------------------------------------------------------

tcp_transport proxied(const std::string& proxy_url, std::uint64_t timeout = 5) {
  tcp_config cfg;
  auto u = url::parse(proxy_url);
  EXPECT_TRUE(u) << proxy_url;
  if (u) cfg.proxy = *u;
  cfg.connect_timeout_secs = timeout;
  return new_tcp_transport(cfg);
}

// Connects through the proxy, then reads `tunnel_bytes` bytes from the tunnel.
awaitable<result<std::string>> connect_and_read(tcp_transport t, connect_target target,
                                                std::size_t tunnel_bytes) {
  auto s = co_await tcp_connect(t, target);
  if (!s) co_return std::move(s).error();
  std::string data(tunnel_bytes, '\0');
  // With 0 bytes no read is done, and the test checks only the connect and handshake.
  if (tunnel_bytes) {
    auto [ec, n] = co_await asio::async_read(s->socket(), asio::buffer(data), use_tuple);
    if (ec) co_return error(ec);
  }
  // The success alternative is built explicitly with in_place_value.
  co_return result<std::string>(boost::system::in_place_value, std::move(data));
}

TEST(HttpConnectProxy, SendsTheExactRequest) {
  struct row { std::string userinfo; std::string auth_header; };
  // Userinfo is percent-decoded before the Basic encoding. A user with no password still gets the
  // ":" separator, and an empty user with a password keeps the leading ":".
  const row rows[] = {
      {"", ""},
      {"user:pa%20ss@", "Proxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n"},  // "user:pa ss"
      {"user@", "Proxy-Authorization: Basic dXNlcjo=\r\n"},                   // "user:"
      {"us%40er:p@", "Proxy-Authorization: Basic dXNAZXI6cA==\r\n"},          // "us@er:p"
      {":secret@", "Proxy-Authorization: Basic OnNlY3JldA==\r\n"},            // ":secret"
  };
  for (const auto& r : rows) {
    asio::io_context io;
    // The peer reads one request up to the blank line and answers 200. So received() holds exactly
    // one entry: the CONNECT request in full.
    scripted_peer proxy(io, peer_script{{{peer_step::read_kind::until_blank_line,
                                          "HTTP/1.1 200 Connection established\r\n\r\n"}}});
    auto got = run_io(io, connect_and_read(proxied("http://" + r.userinfo + proxy.address()),
                                           connect_target{"server:443", std::nullopt}, 0));
    ASSERT_TRUE(got) << got.error().joined();
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_EQ(proxy.received()[0],
              "CONNECT server:443 HTTP/1.1\r\nHost: server:443\r\nProxy-Connection: Keep-Alive\r\n" +
                  r.auth_header + "\r\n")
        << r.userinfo;
  }
}

TEST(HttpConnectProxy, ReplyTable) {
  const std::string ok_prefix = "HTTP/1.1 200 OK\r\nX-Pad: ";
  // Builds a reply of exactly `total` bytes: the prefix, then padding, then the 4 bytes
  // "\r\n\r\n". For example, padded(4096) has 4096 - prefix - 4 'p' bytes, so its size is 4096.
  auto padded = [&](std::size_t total) {
    return ok_prefix + std::string(total - ok_prefix.size() - 4, 'p') + "\r\n\r\n";
  };
  auto many_headers = [](int n) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  };
  struct row {
    std::string name, reply;
    bool close_after;
    std::string error;  // empty: success; else the start of the error text
  };
  // 4096 header bytes are accepted and 4097 are not. A header with no end still fails on length
  // and does not wait. Any reason phrase and HTTP/1.0 are accepted. Only status 200 opens the
  // tunnel. Sixteen headers parse and seventeen do not. An early close gives the end-of-file
  // error.
  const row rows[] = {
      {"200 any reason", "HTTP/1.1 200 Connection established\r\n\r\n", false, ""},
      {"200 HTTP/1.0", "HTTP/1.0 200 Whatever You Like\r\nProxy-agent: test\r\n\r\n", false, ""},
      {"200 no reason", "HTTP/1.1 200\r\n\r\n", false, ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       false, "The HTTP code is not equal 200: 407"},
      {"exactly 4096", padded(4096), false, ""},
      {"4097 complete", padded(4097), false, "The maximum response header length is exceeded: "},
      {"4097 unfinished", ok_prefix + std::string(5000, 'p'), false,
       "The maximum response header length is exceeded: "},
      {"eof", "HTTP/1.1 200 OK\r\n", true, "The end of file is reached"},
      {"eof at once", "", true, "The end of file is reached"},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "HTTP parse error: "},
      {"16 headers", many_headers(16), false, ""},
      {"17 headers", many_headers(17), false, "HTTP parse error: too many headers"},
  };
  for (const auto& r : rows) {
    asio::io_context io;
    // close_after makes the peer close once it has sent the reply, which drives the "eof" rows.
    scripted_peer proxy(io, peer_script{{{peer_step::read_kind::until_blank_line, r.reply}},
                                        r.close_after});
    auto got = run_io(io, connect_and_read(proxied("http://" + proxy.address()),
                                           connect_target{"server:443", std::nullopt}, 0));
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.name << ": " << got.error().joined();
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_THAT(got.error().joined(), StartsWith(r.error)) << r.name;
    }
  }
}

TEST(HttpConnectProxy, BytesAfterTheReplyBelongToTheTunnel) {
  asio::io_context io;
  // "HELLO" follows the blank line in the same write. The bytes read past the header must be
  // handed to the tunnel and not dropped.
  scripted_peer proxy(io, peer_script{{{peer_step::read_kind::until_blank_line,
                                        "HTTP/1.1 200 OK\r\n\r\nHELLO"}}});
  auto got = run_io(io, connect_and_read(proxied("http://" + proxy.address()),
                                         connect_target{"server:443", std::nullopt}, 5));
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(*got, "HELLO");
}

TEST(ConnectViaProxy, RefusesUnusableProxies) {
  asio::io_context io;
  // The peer reads nothing and closes. Only the https row gets as far as a connection, so
  // accepted() ends up true.
  scripted_peer peer(io, peer_script{{{peer_step::read_kind::nothing, ""}}, true});
  struct row { std::string proxy, error; bool reaches_peer; };
  // The proxy must name an IP literal with an explicit port. The test expects ":80", the http
  // default, to count as no port. "localhost" is refused as address syntax because no name lookup
  // is done. The https scheme parses and connects, and is then refused as unknown.
  const row rows[] = {
      {"http://127.0.0.1", "proxy url should have port field", false},
      {"http://127.0.0.1:80", "proxy url should have port field", false},
      {"http://localhost:3128", "invalid socket address syntax", false},
      {"https://" + peer.address(), "unknown proxy scheme", true},
  };
  for (const auto& r : rows) {
    auto got = run_io(io, connect_and_read(proxied(r.proxy), connect_target{"server:443", std::nullopt}, 0));
    ASSERT_FALSE(got) << r.proxy;
    EXPECT_EQ(got.error().joined(), r.error) << r.proxy;
  }
  EXPECT_TRUE(peer.accepted());
}

TEST(ConnectViaProxy, DirectTargetsUseTheResolvedAddressFirst) {
  asio::io_context io;
  scripted_peer peer(io, peer_script{{{peer_step::read_kind::nothing, "hi"}}, true});
  tcp_transport direct = new_tcp_transport(tcp_config{});
  // host_port is not even an address: with socket_addr set it is never read.
  connect_target target{"no-such-host:1", parse_unix_tcp_addr(peer.address()).value()};
  auto got = run_io(io, connect_and_read(direct, target, 2));
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(*got, "hi");
  // Without socket_addr a direct connect parses host_port as an address. "server:443" is a name,
  // so it fails with no name lookup.
  auto by_name = run_io(io, connect_and_read(direct, connect_target{"server:443", std::nullopt}, 0));
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().joined(), "invalid socket address syntax");
}

// Builds a byte string from ints, so protocol bytes can be written as numbers.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(Socks5Proxy, MethodNegotiationAndReplies) {
  const std::string ok_reply = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
  const std::string request =
      bytes({5, 1, 0, 3, 6}) + "server" + bytes({0x01, 0xbb});  // server:443 as a domain name
  struct row {
    std::string name, userinfo;
    std::vector<peer_step> steps;
    std::vector<std::string> expect_received;
    std::string error;
  };
  using rk = peer_step::read_kind;
  // Each row lists the proxy's replies in order, every client write the peer received, and the
  // expected error. With userinfo the client's greeting changes, and the proxy's chosen method
  // decides whether the credential exchange happens. The credential message carries the
  // percent-decoded user, here "u ser".
  const row rows[] = {
      {"no credentials", "",
       {{rk::some, bytes({5, 0})}, {rk::some, ok_reply}},
       {bytes({5, 1, 0}), request}, ""},
      {"credentials", "u%20ser:pw@",
       {{rk::some, bytes({5, 2})}, {rk::some, bytes({1, 0})}, {rk::some, ok_reply}},
       {bytes({5, 2, 0, 2}), bytes({1, 5}) + "u ser" + bytes({2}) + "pw", request}, ""},
      {"credentials, proxy wants none", "user:pw@",
       {{rk::some, bytes({5, 0})}, {rk::some, ok_reply}},
       {bytes({5, 2, 0, 2}), request}, ""},
      {"no acceptable method", "", {{rk::some, bytes({5, 0xff})}}, {bytes({5, 1, 0})},
       "No acceptable methods"},
      {"socks4 answer", "", {{rk::some, bytes({4, 0})}}, {bytes({5, 1, 0})},
       "SOCKS version is 4 when 5 is expected"},
      {"bad password", "user:pw@", {{rk::some, bytes({5, 2})}, {rk::some, bytes({1, 1})}},
       {bytes({5, 2, 0, 2}), bytes({1, 4}) + "user" + bytes({2}) + "pw"},
       "Invalid authentication status: 1"},
      {"refused", "",
       {{rk::some, bytes({5, 0})}, {rk::some, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       {bytes({5, 1, 0}), request}, "Unsuccessful reply: connection refused"},
  };
  for (const auto& r : rows) {
    asio::io_context io;
    // The peer closes after its script only in failing rows, which leaves the client nothing more
    // to read.
    scripted_peer proxy(io, peer_script{r.steps, !r.error.empty()});
    auto got = run_io(io, connect_and_read(proxied("socks5://" + r.userinfo + proxy.address()),
                                           connect_target{"server:443", std::nullopt}, 0));
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.name << ": " << got.error().joined();
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().joined(), r.error) << r.name;
    }
    EXPECT_EQ(proxy.received(), r.expect_received) << r.name;
  }
}

TEST(Socks5Proxy, DestinationLongerThan255BytesIsRefusedBeforeSending) {
  asio::io_context io;
  scripted_peer proxy(io, peer_script{{{peer_step::read_kind::some, ""}}, true});
  // 256 bytes of host cannot fit SOCKS5's one-byte length field, so the request is refused before
  // it is written.
  auto got = run_io(io, connect_and_read(proxied("socks5://" + proxy.address()),
                                         connect_target{std::string(256, 'h') + ":443", std::nullopt}, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().joined(), "Domain name length is more than 255 bytes");
}

// Both proxies would open the tunnel; the bad host never gets that far.
std::vector<peer_step> willing_proxy(const std::string& scheme) {
  using rk = peer_step::read_kind;
  // For any scheme other than "http", including "direct", the SOCKS5 replies are returned. In the
  // direct case the peer only serves as the target address.
  if (scheme == "http") return {{rk::until_blank_line, "HTTP/1.1 200 OK\r\n\r\n"}};
  return {{rk::some, bytes({5, 0})}, {rk::some, bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90})}};
}

// A host text (a server's redirect hands one over raw) that would add lines to the
// proxy's request or the Host header is refused before any socket is opened.
TEST(ConnectViaProxy, HostsThatWouldBreakARequestAreRefusedBeforeConnecting) {
  // Each host is paired with the quoted form the error text must show: CR/LF, a lone LF, a space,
  // userinfo and the empty host.
  const std::pair<std::string, std::string> hosts[] = {
      {"server\r\nX-Injected: 1:443", R"("server\r\nX-Injected: 1:443")"},
      {"server\n:443", R"("server\n:443")"},
      {"ser ver:443", R"("ser ver:443")"},
      {"user@server:443", R"("user@server:443")"},
      {"", R"("")"},
  };
  for (const std::string scheme : {"http", "socks5", "direct"}) {
    for (const auto& [host, quoted] : hosts) {
      SCOPED_TRACE(scheme + " " + quoted);
      asio::io_context io;
      scripted_peer peer(io, peer_script{willing_proxy(scheme), false});
      // The direct case has no proxy but still gets socket_addr, so the host text is never parsed
      // as an address. It must still be refused by the same host check.
      tcp_transport t = scheme == "direct" ? new_tcp_transport(tcp_config{})
                                           : proxied(scheme + "://" + peer.address());
      std::optional<unix_tcp_addr> resolved;
      if (scheme == "direct") resolved = parse_unix_tcp_addr(peer.address()).value();
      auto got = run_io(io, connect_and_read(t, connect_target{host, resolved}, 0));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().joined(),
                "Failed to create client request: invalid authority: " + quoted);
      // poll runs any ready handlers; if a connection had reached the peer, its accept would now
      // be recorded.
      io.restart();
      io.poll();
      EXPECT_FALSE(peer.accepted());
    }
  }
}

// The tuning comes after the proxy's handshake, on the stream handed back.
TEST(ConnectViaProxy, ProxiedStreamsAreTuned) {
  for (const std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    asio::io_context io;
    scripted_peer peer(io, peer_script{willing_proxy(scheme), false});
    const tcp_transport t = proxied(scheme + "://" + peer.address());
    const connect_target target{"server:443", std::nullopt};
    auto got = run_io(io, tcp_connect(t, target));
    ASSERT_TRUE(got) << got.error().joined();
    const int fd = got->native_handle();
    // The same values as the default-options test, read on the socket returned after the proxy
    // handshake.
    EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
    EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 8);
    EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(get_opt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get_opt(fd, SOL_SOCKET, SO_PRIORITY), 0);
    // Destroying the stream before the peer is stopped lets the peer's read end, and the drain
    // then completes.
    got = error("dropped");
    peer.stop();
    test::drain_io(io);
  }
}

TEST(TcpConnect, SilentProxyHitsTheConnectLimit) {
  asio::io_context io;
  // The peer reads the CONNECT request and sends an empty reply without closing, so the client
  // waits until the 1-second connect limit fires.
  scripted_peer proxy(io, peer_script{{{peer_step::read_kind::until_blank_line, ""}}, false});
  auto got = run_io(io, connect_and_read(proxied("http://" + proxy.address(), 1),
                                         connect_target{"server:443", std::nullopt}, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().joined(), "TCP connect timed out after 1 seconds");
  // The dropped attempt closed its socket: the proxy sees the end of the connection.
  test::drain_io(io);
  // finished() must be true after the drain: the timed-out attempt's socket was closed.
  EXPECT_TRUE(proxy.finished());
}

}  // namespace
}  // namespace qvx
