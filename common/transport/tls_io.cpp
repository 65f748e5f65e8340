#include "common/transport/detail/tls_io.hpp"

#include "common/transport/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvx::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The socket is read up to this much per system call (records of 16 KiB each).
constexpr std::size_t read_ahead_bytes = 256 * 1024;
// The most plaintext one record carries.
constexpr std::size_t max_record_bytes = 16 * 1024;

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

// A source BIO over the inbox: the library takes records from memory, and an empty
// inbox asks the caller to read the socket (through the reactor, which knows when
// it is readable without another system call to find out).
int in_read(BIO* b, char* data, size_t n, size_t* got) {
  auto* in = static_cast<tls_io_inbox*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const std::size_t held = in->end - in->begin;
  if (held == 0) {
    *got = 0;
    if (!in->ended) BIO_set_retry_read(b);
    return 0;
  }
  const std::size_t k = std::min(n, held);
  std::memcpy(data, in->bytes.get() + in->begin, k);
  in->begin += k;
  *got = k;
  return 1;
}

long in_ctrl(BIO* b, int cmd, long, void*) {
  auto* in = static_cast<tls_io_inbox*>(BIO_get_data(b));
  // No answer to BIO_CTRL_EOF, as a socket gives none: the end of the stream
  // then reads as a system call's end (stream_truncated), without an alert.
  return cmd == BIO_CTRL_PENDING ? static_cast<long>(in->end - in->begin) : 0;
}

// A method of our own, whose BIOs are ready as soon as they are made.
BIO_METHOD* new_method(const char* name, long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_ctrl(m, ctrl);
  BIO_meth_set_create(m, out_create);
  return m;
}

BIO_METHOD* in_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = new_method("qvx records in", in_ctrl);
    BIO_meth_set_read_ex(m, in_read);
    return m;
  }();
  return method;
}

BIO_METHOD* out_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = new_method("qvx records out", out_ctrl);
    BIO_meth_set_write_ex(m, out_write);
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
    : socket_(std::move(socket)), ssl_(ssl), in_(std::make_unique<inbox>()),
      out_(std::make_unique<std::vector<std::uint8_t>>()) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  in_->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(read_ahead_bytes);
  BIO* in = BIO_new(in_method());
  BIO_set_data(in, static_cast<tls_io_inbox*>(in_.get()));
  BIO* out = BIO_new(out_method());
  BIO_set_data(out, out_.get());
  SSL_set_bio(ssl, in, out);
  // Whole records at a time from memory, not header and body in two calls.
  SSL_set_read_ahead(ssl, 1);
}

tls_io::tls_io(tls_io&&) noexcept = default;
tls_io& tls_io::operator=(tls_io&&) noexcept = default;
tls_io::~tls_io() = default;

bool tls_io::has_output() const noexcept { return out_ && !out_->empty(); }

asio::awaitable<error_code> tls_io::handshake(side as) {
  SSL* ssl = ssl_.get();
  if (as == side::server) SSL_set_accept_state(ssl);
  else SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    const error_code ec = r == 1 ? error_code{} : failure(ssl, r);
    const bool wants_read = r != 1 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
    if (!out_->empty()) {
      sending_.swap(*out_);
      auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), use_tuple);
      sending_.clear();
      // When the handshake has failed, what it wrote is its alert: its own error
      // is the one to tell.
      if (wec) co_return r == 1 || wants_read ? wec : ec;
    }
    if (r == 1) co_return error_code{};
    if (!wants_read) co_return ec;
    if (auto fill_ec = co_await fill_inbox()) co_return fill_ec;
  }
}

asio::awaitable<error_code> tls_io::fill_inbox() {
  inbox& in = *in_;
  if (in.begin == in.end) {
    in.begin = in.end = 0;
  } else if (in.begin > 0) {
    // A record cut by the last read: its start moves to the front.
    std::memmove(in.bytes.get(), in.bytes.get() + in.begin, in.end - in.begin);
    in.end -= in.begin;
    in.begin = 0;
  }
  // The reactor reads as soon as the socket is ready (no wait registered per read).
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in.bytes.get() + in.end, read_ahead_bytes - in.end),
                                                  use_tuple);
  in.end += n;
  if (ec == asio::error::eof) {
    // The library tells a close_notify before it from a cut stream.
    in.ended = true;
    co_return error_code{};
  }
  co_return ec;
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
      // More only while bytes already read are held: the next system call waits
      // for the socket, and what came so far is worth handing on.
      if (total == room.size() || (!SSL_has_pending(ssl) && in_->begin == in_->end))
        co_return std::tuple{error_code{}, total};
      continue;
    }
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
      const auto ec = failure(ssl, r);
      if (total > 0) co_return std::tuple{error_code{}, total};  // the end comes with the next call
      co_return std::tuple{ec, std::size_t{0}};
    }
    if (total > 0) co_return std::tuple{error_code{}, total};
    if (auto ec = co_await fill_inbox()) co_return std::tuple{ec, std::size_t{0}};
  }
}

error_code tls_io::encrypt(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
  return r == 1 ? error_code{} : failure(ssl_.get(), r);
}

asio::awaitable<error_code> tls_io::write_all(std::span<const std::uint8_t> bytes) {
  if (auto ec = encrypt(bytes)) co_return ec;
  co_return co_await flush();
}

asio::awaitable<error_code> tls_io::write_all(std::span<const std::span<const std::uint8_t>> pieces) {
  // Every record but the last is full: a 4-byte frame head never costs a record
  // (and its 22 bytes of overhead and a cipher call) of its own.
  staging_.clear();
  staging_.reserve(max_record_bytes);
  for (auto piece : pieces) {
    while (!piece.empty()) {
      if (staging_.empty() && piece.size() >= max_record_bytes) {
        const std::size_t whole = piece.size() - piece.size() % max_record_bytes;
        if (auto ec = encrypt(piece.first(whole))) co_return ec;
        piece = piece.subspan(whole);
        continue;
      }
      const std::size_t take = std::min(max_record_bytes - staging_.size(), piece.size());
      staging_.insert(staging_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (staging_.size() == max_record_bytes) {
        const auto ec = encrypt(staging_);
        staging_.clear();
        if (ec) co_return ec;
      }
    }
  }
  const auto ec = encrypt(staging_);
  staging_.clear();
  if (ec) co_return ec;
  co_return co_await flush();
}

asio::awaitable<error_code> tls_io::shutdown() {
  ERR_clear_error();
  const int r = SSL_shutdown(ssl_.get());
  // 0: our close_notify is made and the peer's has not come, which is all we ask.
  if (r < 0) co_return failure(ssl_.get(), r);
  co_return co_await flush();
}

asio::awaitable<error_code> tls_io::flush() {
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
