#pragma once
// The loopback test server's protocol side: a WebSocket server on 127.0.0.1 that
// speaks the server half of the agent protocol with the project's codec. It runs on
// a thread of its own, so tests can drive an agent on their own io_context and
// still wait here with plain bounded waits. Every call below is thread-safe.
//
//   qvx::test::test_server server;                       // answers every hello with AgentAck
//   server.set_hello_replies({hello_reply::ack_with("tok")});
//   ... start the agent against server.url() ...
//   auto hello = server.wait_for_kind<proto::agent_hello>();
//   server.send(proto::message{proto::heart_beat{}});    // to the newest connection
//
// Hooks for richer servers (the data relay, the standalone program): `on_message`
// sees every decoded message on the server's thread and may answer through the
// peer it is given; `send_to` reaches any connection from any thread.
//
// TLS and downloads, the way the network's server offers them:
//
//   qvx::test::test_server server({.tls = true});   // a throw-away CA and leaf
//   write ca_cert_pem() to a file; the agent trusts it through the configuration's
//   `trusted_root` and connects to server.tls_url() ("https://127.0.0.1:PORT")
//   server.add_download("httpd-2.4.68-linux.zip", bytes);       // a blob
//   server.add_download_file("big.zip", "/path/to/file");       // streamed from disk
//   server.serve_download_dir("/some/dir");                     // any file below it
//   GET server.download_url("httpd-2.4.68-linux.zip") -> 200 with Content-Length
//
// Every listener (plain and TLS) answers both the WebSocket upgrade and
// GET/HEAD "/download/<name>"; anything else is a 404.

#include "common/protocol/messages.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qvx::test {

// How the server answers the first message (the hello) of a connection.
struct hello_reply {
  enum class action {
    ack,       // AgentAck with `token` (empty: no token)
    redirect,  // Redirect to `host_and_port`
    error,     // Error with `error`
    message,   // any other message: `other`
    close,     // a closing handshake instead of an answer
    drop,      // the stream cut inside a frame: a lost connection
    silence,   // nothing; the connection stays open
  };
  action what = action::ack;
  std::string token;
  std::string host_and_port;
  proto::error_info error;
  proto::message other;
  // After an ack: close (handshake) or drop (cut inside a frame) the connection.
  enum class then { stay, close, drop } after = then::stay;

  static hello_reply ack_with(std::string token = {});
  static hello_reply redirect_to(std::string host_and_port);
  static hello_reply error_of(proto::error_kind kind, std::string message = "test error");
  static hello_reply send(proto::message m);
  static hello_reply closing();
  static hello_reply dropping();
  static hello_reply silent();
};

// One message the server decoded, with the connection it came on (numbered from 1
// in accept order) and its position in the record.
struct received_message {
  std::uint64_t connection = 0;
  std::size_t index = 0;
  proto::message message;
};

struct test_server_options {
  // Heartbeats to every acknowledged connection; zero: none.
  std::chrono::milliseconds heartbeat_interval{0};
  // Frames the server's WebSocket accepts.
  std::size_t max_message = 64 << 20;
  // Keep every decoded message (false: count only, for benchmarks).
  bool record = true;
  // Keep data-channel traffic (DataChannelData, DataChannelDataUdp, DataChannelAck)
  // too; false keeps a relay's bulk transfers out of the record.
  bool record_data = true;
  // A second listener speaking TLS. With no certificate given, the server makes a
  // throw-away CA and a leaf for localhost, 127.0.0.1 and ::1 at start;
  // ca_cert_pem() is the root to trust.
  bool tls = false;
  std::string tls_cert_file, tls_key_file;  // PEM chain and key, both or neither
  // The token an acknowledged login gets (a hello with an e-mail address), as the
  // network's server returns one; a scripted reply's own token wins. Empty: none.
  std::string login_token;
};

class test_server {
 public:
  // The server's view of one connection, handed to `on_message` on its thread.
  class peer {
   public:
    virtual ~peer() = default;
    virtual std::uint64_t id() const = 0;
    virtual void send(proto::message m) = 0;
    virtual void close() = 0;  // closing handshake after what is queued
    virtual void drop() = 0;   // after what is queued, cut the stream inside a frame
  };
  // Called for every decoded message, after it is recorded and before the hello
  // script runs. Return true when the hook handled it: the script is then skipped
  // for this message. The message is the hook's to move from.
  using message_hook = std::function<bool(peer&, proto::message&)>;
  // Called on the server's thread when an upgraded connection has ended.
  using end_hook = std::function<void(std::uint64_t connection)>;
  // Called on the server's thread once the messages that one read of a connection
  // brought have all been handled, before the connection is read again: what they
  // asked for can be done together, and before the read that finds nothing more.
  using batch_hook = std::function<void()>;

  explicit test_server(test_server_options options = {});
  ~test_server();
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  std::uint16_t port() const;
  std::string host_port() const;  // "127.0.0.1:PORT"
  std::string url() const;        // "http://127.0.0.1:PORT" (needs the plain transport)
  // The TLS listener (0 and empty when options.tls is off): "127.0.0.1:PORT",
  // "https://127.0.0.1:PORT".
  std::uint16_t tls_port() const;
  std::string tls_host_port() const;
  std::string tls_url() const;
  // The PEM certificate an agent must trust for the TLS listener: the throw-away
  // CA, or empty when the certificate was given.
  std::string ca_cert_pem() const;

  // Downloads under "/download/<name>". A registered blob or file wins over the
  // directory; a name with a ".." segment, a backslash or a leading "/" is a 404.
  // Files are streamed, never read whole.
  void add_download(std::string name, std::string content);
  void add_download_file(std::string name, std::string path);
  void serve_download_dir(std::string dir);
  // "https://127.0.0.1:TLSPORT/download/<name>" (the plain listener when TLS is off).
  std::string download_url(std::string_view name) const;
  // Request targets of every download request, in arrival order, and the bytes of
  // bodies written so far.
  std::vector<std::string> download_requests() const;
  std::uint64_t download_bytes() const;

  // The answers to the hellos, one per connection in accept order; the last one
  // repeats for later connections. Empty: AgentAck without token.
  void set_hello_replies(std::vector<hello_reply> replies);
  void on_message(message_hook hook);
  void on_connection_end(end_hook hook);
  void on_batch_end(batch_hook hook);
  // Heartbeats from now on, for current and later acknowledged connections (zero
  // stops them).
  void set_heartbeat_interval(std::chrono::milliseconds interval);

  // Queues a message to the newest open connection (or to `connection`); false when
  // there is none. Messages to one connection keep their order.
  bool send(proto::message m);
  bool send_to(std::uint64_t connection, proto::message m);
  // Pre-encoded frame payloads, for benchmarks.
  bool send_encoded(std::uint64_t connection, std::vector<std::uint8_t> payload);
  // The same for several payloads, called on the server's thread (a message hook):
  // when nothing waits to be written on that connection, a plain stream gets them
  // at once, in one system call, instead of in a later round of its writer.
  void send_encoded_now(std::uint64_t connection, std::span<proto::bytes> payloads);
  // Whole frames, one after the other in `bytes`, which `owner` keeps alive: written
  // as they are, without a copy, and `owner` is let go once they are (or once the
  // connection ends). Server thread only (a message hook or the relay).
  void send_frames(std::uint64_t connection, std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes);
  // The newest connection: a closing handshake, or a cut inside a frame (what
  // the client sees as a lost connection).
  void close_connection();
  void drop_connection();
  // The newest connection, after what is queued: the stream ends between two frames
  // without a Close frame (a server process that died, a balancer that let go).
  void end_connection();
  // Stops (and resumes) reading every connection; the client's writes back up.
  void set_reading(bool on);

  // The record of every decoded message, in arrival order.
  std::vector<received_message> received() const;
  std::size_t received_count() const;
  // The first recorded message from position `from` on that matches; nothing after
  // `limit`.
  std::optional<received_message> wait_for(const std::function<bool(const received_message&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10),
                                           std::size_t from = 0) const;
  template <class T>
  std::optional<received_message> wait_for_kind(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                                std::size_t from = 0) const {
    return wait_for([](const received_message& r) { return r.message.is<T>(); }, limit, from);
  }
  // Waits until `condition` holds; it is checked on every change of the server's
  // state (a connection, a message, an end). False after `limit`.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::size_t connections() const;  // accepted and upgraded so far
  std::size_t open_connections() const;
  std::uint64_t newest_connection() const;  // 0 when none is open
  std::size_t decode_errors() const;
  // Connections the client ended with a closing handshake.
  std::size_t closes_received() const;
  // Heartbeats sent (scheduled or pushed), answers received, and the last round
  // trip (from writing a heartbeat to reading an answer).
  struct heartbeat_stats {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::chrono::nanoseconds last_rtt{0};
  };
  heartbeat_stats heartbeats() const;

  // Closes the listener and every connection and joins the thread. Idempotent.
  void stop();

  // For helpers that run on the server's thread (the relay): its io_context; a
  // call made by stop() on that thread before it closes the connections (the
  // helper closes what it started there, so the thread can end); and a call run
  // there now, waited for (at once when the thread has ended or it is this one).
  boost::asio::io_context& io_context();
  void on_stop(std::function<void()> hook);
  void run_on_server_thread(const std::function<void()>& f);

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace qvx::test
