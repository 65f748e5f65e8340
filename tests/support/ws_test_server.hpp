#pragma once
// The transport side of the loopback test server: accepts WebSocket connections on
// "/endpoint/v3" over TCP, TLS or a Unix socket, records each upgrade request and
// every frame the clients send, and can answer the upgrade wrongly on request.
// Its handshake and framing are written here from the RFC, independently of the
// client's library. No Asio or OpenSSL in this header.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qvx::test {

enum class listen_kind { tcp, tls, unix_socket };

enum class handshake_fault {
  none,
  status_200,               // "HTTP/1.1 200 OK" instead of 101
  wrong_accept,             // 101 with an accept key for another key
  unrequested_subprotocol,  // 101 naming a subprotocol nobody asked for
  silent,                   // reads the request and never answers
  close_mid_handshake,      // closes the connection after reading the request
};

// What the server does once its script (the bytes after the 101) is written.
enum class after_script {
  serve,         // read frames: record them, answer pings, echo binaries if asked
  close_socket,  // close the TCP connection at once (TLS: no close_notify)
  tls_shutdown,  // TLS: send close_notify, then close; plain: same as close_socket
  stall,         // stop reading (the client's writes back up) until stop()
};

struct ws_frame {
  bool fin = true;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::vector<std::uint8_t> payload;
};

struct ws_server_options {
  listen_kind kind = listen_kind::tcp;
  std::string cert_file, key_file;  // PEM, for listen_kind::tls
  std::string tls13_suites;          // the TLS 1.3 suites allowed; empty: the library's
  std::string unix_path;            // for listen_kind::unix_socket (leading NUL: abstract)
  handshake_fault fault = handshake_fault::none;
  // Raw bytes sent in the same write as the 101 response (frames the client reads).
  std::vector<std::uint8_t> script;
  qvx::test::after_script after = after_script::serve;
  bool echo = false;            // send each binary message back
  bool record_payloads = true;  // false: count frames and bytes only (benchmarks)
};

class ws_test_server {
 public:
  ws_test_server(boost::asio::io_context& io, ws_server_options options);
  ~ws_test_server();
  ws_test_server(const ws_test_server&) = delete;
  ws_test_server& operator=(const ws_test_server&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:port" (TCP, TLS) or the Unix path.
  std::string host_port() const;

  std::vector<std::string> requests() const;  // raw upgrade requests, in arrival order
  std::vector<ws_frame> frames() const;       // every frame from every client
  std::uint64_t frame_count() const;
  std::uint64_t payload_bytes() const;
  std::size_t connections() const;      // accepted so far
  std::size_t finished() const;         // connections that have ended

  // Closes the listener and every connection; the io_context then runs dry.
  // Call from the thread that runs the io_context (or before/after it runs).
  void stop();

  struct state;

 private:
  std::shared_ptr<state> state_;
};

// The head of one frame at the start of `bytes`: nothing until the whole head
// (with its mask) is there. `size` counts the head's bytes.
struct ws_frame_head {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::uint8_t reserved = 0;  // RSV1-3, as in the first byte
  bool masked = false;
  std::uint64_t length = 0;
  std::size_t size = 0;
  std::uint8_t mask[4] = {};
};
bool parse_frame_head(std::span<const std::uint8_t> bytes, ws_frame_head& head);
// Writes an unmasked server frame head for `length` payload bytes at `out` (room
// for 10); returns its size.
std::size_t server_frame_head(std::uint8_t opcode, std::uint64_t length, std::uint8_t* out, bool fin = true);

// An unmasked server frame.
std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                       bool fin = true);
std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::string_view payload,
                                       bool fin = true);
// Sec-WebSocket-Accept for a key.
std::string websocket_accept(std::string_view key);

}  // namespace qvx::test
