#include "common/transport/detail/tls_io.hpp"

#include "common/transport/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

namespace qvx::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// OpenSSL reads ahead up to this much per system call (records of 16 KiB each).
constexpr long read_ahead_bytes = 256 * 1024;

// A sink BIO: every record the library writes is appended to the vector it points
// at, and leaves with the next write_all.
int out_write(BIO* b, const char* data, size_t n, size_t* written) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(b));
  out->insert(out->end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
  *written = n;
  return 1;
}

long out_ctrl(BIO*, int cmd, long, void*) {
  // Flushing is write_all's; nothing is ever pending inside the BIO itself.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int out_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* out_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvx records out");
    BIO_meth_set_write_ex(m, out_write);
    BIO_meth_set_ctrl(m, out_ctrl);
    BIO_meth_set_create(m, out_create);
    return m;
  }();
  return method;
}

// The error of a failed call, as Asio's TLS stream reports it.
error_code failure(SSL* ssl, int ret) {
  const int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (err == SSL_ERROR_SYSCALL) {
    const int sys = errno;
    if (ERR_peek_error() == 0 && (ret == 0 || sys == 0)) return asio::ssl::error::stream_truncated;
    if (ERR_peek_error() == 0) return error_code(sys, boost::system::system_category());
  }
  const unsigned long e = ERR_get_error();
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  if (e == 0) return asio::error::fault;
  load_tls_error_texts();
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

}  // namespace

void tls_io::ssl_free::operator()(ssl_st* s) const noexcept { SSL_free(s); }

tls_io::tls_io(socket_type socket, ssl_st* ssl)
    : socket_(std::move(socket)), ssl_(ssl), out_(std::make_unique<std::vector<std::uint8_t>>()) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  BIO* in = BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
  BIO* out = BIO_new(out_method());
  BIO_set_data(out, out_.get());
  SSL_set_bio(ssl, in, out);
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, read_ahead_bytes);
}

tls_io::tls_io(tls_io&&) noexcept = default;
tls_io& tls_io::operator=(tls_io&&) noexcept = default;
tls_io::~tls_io() = default;

bool tls_io::has_output() const noexcept { return out_ && !out_->empty(); }

asio::awaitable<error_code> tls_io::handshake() {
  SSL* ssl = ssl_.get();
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    const error_code ec = r == 1 ? error_code{} : failure(ssl, r);
    const bool wants_read = r != 1 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
    if (!out_->empty()) {
      sending_.swap(*out_);
      auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), use_tuple);
      sending_.clear();
      if (wec) co_return wec;
    }
    if (r == 1) co_return error_code{};
    if (!wants_read) co_return ec;
    auto [wait_ec] = co_await socket_.async_wait(socket_type::wait_read, use_tuple);
    if (wait_ec) co_return wait_ec;
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> tls_io::read_some(std::span<std::uint8_t> room) {
  std::size_t total = 0;
  for (;;) {
    SSL* ssl = ssl_.get();
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, room.data() + total, room.size() - total, &n);
    if (r == 1) {
      total += n;
      // More only while the library holds bytes already read: the next system
      // call waits for the socket, and what came so far is worth handing on.
      if (total == room.size() || !SSL_has_pending(ssl)) co_return std::tuple{error_code{}, total};
      continue;
    }
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
      const auto ec = failure(ssl, r);
      if (total > 0) co_return std::tuple{error_code{}, total};  // the end comes with the next call
      co_return std::tuple{ec, std::size_t{0}};
    }
    if (total > 0) co_return std::tuple{error_code{}, total};
    auto [ec] = co_await socket_.async_wait(socket_type::wait_read, use_tuple);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

asio::awaitable<error_code> tls_io::write_all(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
    if (r != 1) co_return failure(ssl_.get(), r);
  }
  if (out_->empty()) co_return error_code{};
  // Records the reader makes meanwhile collect in out_ for the next write.
  sending_.swap(*out_);
  // What the socket takes at once goes without a round through the scheduler.
  error_code ec;
  asio::const_buffer rest(sending_.data(), sending_.size());
  while (rest.size() > 0) {
    const std::size_t n = socket_.write_some(rest, ec);
    if (ec) break;
    rest += n;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, rest, use_tuple);
  sending_.clear();
  // Kept for the next write, unless one huge message made it large.
  if (sending_.capacity() > (4u << 20)) sending_.shrink_to_fit();
  co_return ec;
}

}  // namespace qvx::detail
