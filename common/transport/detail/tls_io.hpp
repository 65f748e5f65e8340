#pragma once
// Internal to common/transport: TLS over a non-blocking socket, driven by OpenSSL
// directly. OpenSSL reads the socket itself, ahead into a large buffer, so one
// system call brings in many records; records it writes are collected and leave in
// one write per call of write_all, however many records the bytes make.

#include "common/transport/unix_socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

struct ssl_st;

namespace qvx::detail {

class tls_io {
 public:
  using socket_type = unix_tcp_stream::socket_type;

  // Takes the socket and the SSL object (owned from here on; freed with this).
  tls_io(socket_type socket, ssl_st* ssl);
  tls_io(tls_io&&) noexcept;
  tls_io& operator=(tls_io&&) noexcept;
  ~tls_io();

  // The client's handshake. Errors as Asio's TLS stream gives them: eof for a peer
  // that closed during it, the library's error otherwise; cancellation ends the
  // wait for the socket.
  boost::asio::awaitable<boost::system::error_code> handshake();

  // Plaintext into `room`: at least one byte, and as many as the library already
  // holds, without another system call. eof after the peer's close_notify;
  // stream_truncated when the stream ends without one.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> room);

  // Encrypts all of `bytes` and writes the records in one write. One writer at a
  // time; it may overlap one read_some.
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes);

  // Records the library wrote on its own while reading (a key update's answer)
  // wait for the next write_all, which an empty span makes happen.
  bool has_output() const noexcept;

  socket_type& socket() noexcept { return socket_; }
  ssl_st* native_handle() const noexcept { return ssl_.get(); }

 private:
  struct ssl_free {
    void operator()(ssl_st* s) const noexcept;
  };
  socket_type socket_;
  std::unique_ptr<ssl_st, ssl_free> ssl_;
  // What the library writes lands here (a heap object: the BIO points at it).
  std::unique_ptr<std::vector<std::uint8_t>> out_;
  std::vector<std::uint8_t> sending_;  // the records of the write under way
};

}  // namespace qvx::detail
