#pragma once
// Internal to common/transport: TLS over a non-blocking socket, driven by OpenSSL
// directly. The socket is read ahead into a large buffer, so one system call
// brings in many records, which OpenSSL then takes from memory; records it writes
// are collected and leave in one write per call of write_all, however many
// records the bytes make.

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

// Bytes read from the socket that the library has not taken yet.
struct tls_io_inbox {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t begin = 0, end = 0;
  bool ended = false;  // the peer closed its side: no more bytes after these
};

class tls_io {
 public:
  using socket_type = unix_tcp_stream::socket_type;

  // Takes the socket and the SSL object (owned from here on; freed with this).
  tls_io(socket_type socket, ssl_st* ssl);
  tls_io(tls_io&&) noexcept;
  tls_io& operator=(tls_io&&) noexcept;
  ~tls_io();

  enum class side { client, server };

  // The handshake, as a client or as a server. Errors as Asio's TLS stream gives
  // them: eof for a peer that closed during it, the library's error otherwise;
  // cancellation ends the wait for the socket.
  boost::asio::awaitable<boost::system::error_code> handshake(side as = side::client);

  // Plaintext into `room`: at least one byte, and as many as the library already
  // holds, without another system call. eof after the peer's close_notify;
  // stream_truncated when the stream ends without one.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> room);

  // Encrypts all of `bytes` and writes the records in one write. One writer at a
  // time; it may overlap one read_some.
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes);
  // The same for pieces that belong together (frame heads and their payloads):
  // small pieces share full-size records instead of each making a record of its
  // own, and large ones are encrypted where they lie.
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const std::span<const std::uint8_t>> pieces);

  // Says close_notify (and writes what is still collected); the stream is done
  // for writing afterwards. Does not wait for the peer's.
  boost::asio::awaitable<boost::system::error_code> shutdown();

  // Records the library wrote on its own while reading (a key update's answer)
  // wait for the next write_all, which an empty span makes happen.
  bool has_output() const noexcept;

  socket_type& socket() noexcept { return socket_; }
  ssl_st* native_handle() const noexcept { return ssl_.get(); }

 private:
  struct ssl_free {
    void operator()(ssl_st* s) const noexcept;
  };
  using inbox = tls_io_inbox;

  // Waits for the socket and reads what it holds into the inbox.
  boost::asio::awaitable<boost::system::error_code> fill_inbox();

  socket_type socket_;
  std::unique_ptr<ssl_st, ssl_free> ssl_;
  // The BIOs point at these, so they live on the heap and survive a move.
  std::unique_ptr<inbox> in_;
  // What the library writes lands here.
  std::unique_ptr<std::vector<std::uint8_t>> out_;
  std::vector<std::uint8_t> sending_;  // the records of the write under way
  std::vector<std::uint8_t> staging_;  // small pieces gathered into one record

  boost::system::error_code encrypt(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<boost::system::error_code> flush();
};

}  // namespace qvx::detail
