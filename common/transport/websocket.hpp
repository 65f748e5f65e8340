#pragma once
// The control connection to the server: the transport built once from the
// configuration, and one WebSocket connection per session carrying one binary
// frame per message. Beast and OpenSSL stay inside websocket.cpp and tls.cpp.

#include "common/error.hpp"
#include "common/transport/tcp.hpp"
#include "common/transport/tls.hpp"
#include "common/transport/transport_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qvx {

namespace proto {
struct message;
}

// Fixed limits of every server connection.
struct ws_limits {
  std::size_t max_message = 64 << 20;  // all frames of one message together
  std::size_t max_frame = 16 << 20;    // one frame
  // One read takes up to this much: as many frames as the stream holds, in one call.
  std::size_t read_buffer = 256 << 10;
};

struct websocket_transport {
  ws_limits ws_config;
  std::variant<tcp_transport, tls_transport> stream;
  std::uint64_t connect_timeout_secs = 30;

  bool is_tls() const noexcept { return stream.index() == 1; }
  const tcp_transport& tcp() const noexcept;
};

// From the `transport` table: `websocket.tls` alone picks the stream. Errors, inside
// "Failed to create the transport": "Missing websocket config", "Missing tls config",
// "Failed to open trusted root file", "Failed to parse trusted root cert".
result<std::shared_ptr<const websocket_transport>> build_transport(const transport_config& config);

// "wss://{host_port}/endpoint/v3": the scheme is "wss" whatever the stream.
std::string websocket_url(std::string_view host_port);

// One open WebSocket, owned by one session. One recv may be pending while messages
// are sent; concurrent send and close calls are written one whole frame after another.
// Dropping it closes the stream without a Close frame.
class websocket_connection {
 public:
  struct impl;
  explicit websocket_connection(std::shared_ptr<impl> p);
  websocket_connection(websocket_connection&&) noexcept;
  websocket_connection& operator=(websocket_connection&&) noexcept;
  ~websocket_connection();

  // The next protocol message; none when the server closed the connection with a
  // Close frame, which is answered with its code (a later close() writes nothing).
  // A stream that ends without one is an error ("WebSocket error: the stream ended
  // without a Close frame"), whatever the stream. Pings are answered with Pongs.
  // Errors: "Timeout reading message after 60 seconds", "Failed to decode protobuf
  // message: ...", "Message field is missing in the protobuf message", "Unexpected
  // text message received", "WebSocket error: ..." (a frame the server may not send
  // included: masked, reserved bits, unknown opcode, bad close payload, oversize).
  // After a time-out or an error the connection is unusable. Never cancel it (it
  // may be writing a Pong).
  boost::asio::awaitable<result<std::optional<proto::message>>> recv();

  // True when the next recv may return without waiting for the stream: bytes are
  // held past the last message, or the last read filled all the room it had. False
  // once everything the stream held has been returned.
  bool holds_input() const noexcept;
  // True when the bytes held already contain the next message whole, so the next
  // recv returns it without reading or writing anything.
  bool holds_message() const noexcept;

  // Encodes `msg` behind the frame header in the connection's own buffer, masks it
  // in place and writes the frame as one contiguous buffer.
  // Errors: "Timeout writing message after 60 seconds", "Failed to send WebSocket
  // message: ...". A cut-short write leaves the connection unusable.
  boost::asio::awaitable<result<void>> send(proto::message msg);

  // Several messages, each as one frame, written together in their order; errors
  // as for send.
  boost::asio::awaitable<result<void>> send_all(std::span<const proto::message> msgs);

  // Sends a Close frame without code or reason, unless one went already, and does
  // not wait for the answer. Error: "Failed to close WebSocket stream: ...".
  boost::asio::awaitable<result<void>> close();

  // The byte layer under recv/send. The payload stays valid until the next call.
  boost::asio::awaitable<result<std::optional<std::span<const std::uint8_t>>>> recv_binary();
  boost::asio::awaitable<result<void>> send_binary(std::span<const std::uint8_t> payload);
  // Each message as one frame, all written together as one buffer (fewer system
  // calls and TLS records, the same bytes on the wire). The messages must outlive
  // the operation; they are traced by send_all, not here.
  boost::asio::awaitable<result<void>> send_messages(std::span<const proto::message> msgs);

  // Applies socket options to the TCP or Unix stream under the TLS layer, if any.
  void tune_socket(const socket_options& opts);
  stream_kind kind() const noexcept;
  bool is_tls() const noexcept;

  // The 60-second limits of one read and one write; tests shorten them.
  void set_io_limits(std::chrono::milliseconds read, std::chrono::milliseconds write);

 private:
  std::shared_ptr<impl> impl_;
};

// Opens the stream the transport prescribes and runs the opening handshake on
// "/endpoint/v3", all within the connect limit ("WebSocket connect timed out after
// N seconds"). Errors of the TCP and TLS steps come unchanged; a refused or broken
// upgrade is "Failed to connect to {url}" around the cause. Cancellation closes
// everything opened so far.
boost::asio::awaitable<result<websocket_connection>> websocket_connect(
    std::shared_ptr<const websocket_transport> transport, connect_target target);
boost::asio::awaitable<result<websocket_connection>> websocket_handshake(
    const websocket_transport& transport, const connect_target& target, std::string url);

}  // namespace qvx
