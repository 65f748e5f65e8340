// TLS driven on the socket: the records a gathered write makes, and how the two
// ways a stream can end (close_notify or a cut) reach the reader.

#include "common/transport/detail/tls_io.hpp"
#include "tests/support/io_fixture.hpp"
#include "tests/support/tls_fixtures.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using qvx::detail::tls_io;
using tcp = asio::ip::tcp;

struct ctx_free {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_free>;

tls_io::socket_type generic_socket(tcp::socket s) {
  return tls_io::socket_type(s.get_executor(), asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), s.release());
}

// Counts the records an SSL object writes (their headers pass the callback).
void count_records(int write_p, int, int content_type, const void*, size_t, SSL*, void* arg) {
  if (write_p == 1 && content_type == SSL3_RT_HEADER) ++*static_cast<int*>(arg);
}

asio::awaitable<void> shake(tls_io* io, tls_io::side as, error_code* ec, int* done) {
  *ec = co_await io->handshake(as);
  ++*done;
}

asio::awaitable<void> write_pieces(tls_io* io, std::vector<std::span<const std::uint8_t>> pieces, error_code* ec,
                                   bool* done) {
  const std::span<const std::span<const std::uint8_t>> all(pieces);
  *ec = co_await io->write_all(all);
  *done = true;
}

asio::awaitable<void> write_then_shutdown(tls_io* io, std::vector<std::uint8_t> bytes, bool* done) {
  const std::span<const std::uint8_t> all(bytes);
  EXPECT_FALSE(co_await io->write_all(all));
  EXPECT_FALSE(co_await io->shutdown());
  *done = true;
}

// Reads until the stream ends or fails; the bytes and the error that ended it.
asio::awaitable<void> read_to_end(tls_io* io, std::vector<std::uint8_t>* got, error_code* end, bool* done) {
  std::vector<std::uint8_t> room(70000);
  for (;;) {
    const std::span<std::uint8_t> into(room);
    auto [ec, n] = co_await io->read_some(into);
    got->insert(got->end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      *end = ec;
      break;
    }
  }
  *done = true;
}

class TlsIo : public qvx::test::io_fixture {
 protected:
  void SetUp() override {
    const auto& f = qvx::test::get_tls_fixtures();
    server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx_.get(), f.good_cert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx_.get(), f.good_key.c_str(), SSL_FILETYPE_PEM), 1);
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));  // no verification: the records are the point

    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(ctx);
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept();
    client.emplace(generic_socket(std::move(a)), SSL_new(client_ctx_.get()));
    server.emplace(generic_socket(std::move(b)), SSL_new(server_ctx_.get()));
    error_code cec, sec;
    int done = 0;
    spawn(shake(&*client, tls_io::side::client, &cec, &done), "client handshake");
    spawn(shake(&*server, tls_io::side::server, &sec, &done), "server handshake");
    ASSERT_TRUE(run_until([&] { return done == 2; }));
    ASSERT_FALSE(cec) << cec.message();
    ASSERT_FALSE(sec) << sec.message();
  }
  void TearDown() override {
    client.reset();
    server.reset();
    io_fixture::TearDown();
  }

  ctx_ptr server_ctx_, client_ctx_;
  std::optional<tls_io> client, server;
};

TEST_F(TlsIo, GatheredPiecesLeaveAsFullRecordsInOrder) {
  // Three frames as a server's writer gathers them: each head a piece of its own,
  // payloads of every size around the record's 16 KiB.
  const std::vector<std::size_t> sizes = {4, 16390, 4, 10, 10, 40000, 2, 16384};
  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> part(sizes[i]);
    for (std::size_t k = 0; k < part.size(); ++k) part[k] = static_cast<std::uint8_t>(k * 7 + i);
    expected.insert(expected.end(), part.begin(), part.end());
    parts.push_back(std::move(part));
  }
  std::vector<std::span<const std::uint8_t>> pieces(parts.begin(), parts.end());

  int records = 0;
  SSL_set_msg_callback(client->native_handle(), count_records);
  SSL_set_msg_callback_arg(client->native_handle(), &records);
  error_code wec, end;
  bool written = false, read_done = false;
  std::vector<std::uint8_t> got;
  spawn(write_pieces(&*client, std::move(pieces), &wec, &written), "writer");
  spawn(read_to_end(&*server, &got, &end, &read_done), "reader");
  ASSERT_TRUE(run_until([&] { return written && got.size() >= expected.size(); }));
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_EQ(got, expected);
  // Only the last record is short: a piece never closes a record of its own.
  EXPECT_EQ(records, static_cast<int>((expected.size() + 16383) / 16384));

  client.reset();  // the reader sees the cut and ends
  ASSERT_TRUE(run_until([&] { return read_done; }));
}

TEST_F(TlsIo, CloseNotifyEndsTheStreamInOrderAndACutDoesNot) {
  // The bytes before close_notify arrive whole, then eof.
  std::vector<std::uint8_t> bytes(50000, 0x5a);
  bool written = false, read_done = false;
  std::vector<std::uint8_t> got;
  error_code end;
  spawn(write_then_shutdown(&*server, bytes, &written), "writer");
  spawn(read_to_end(&*client, &got, &end, &read_done), "reader");
  ASSERT_TRUE(run_until([&] { return written && read_done; }));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(end, asio::error::eof) << end.message();

  // The other way round, a socket closed without close_notify is a truncated
  // stream, never an orderly end.
  read_done = false;
  got.clear();
  spawn(read_to_end(&*server, &got, &end, &read_done), "reader");
  error_code ignored;
  client->socket().close(ignored);
  ASSERT_TRUE(run_until([&] { return read_done; }));
  EXPECT_EQ(end, asio::ssl::error::stream_truncated) << end.message();
}

}  // namespace
