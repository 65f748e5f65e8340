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

#include "common/protocol/messages.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // for this message.
  using message_hook = std::function<bool(peer&, const proto::message&)>;

  explicit test_server(test_server_options options = {});
  ~test_server();
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  std::uint16_t port() const;
  std::string host_port() const;  // "127.0.0.1:PORT"
  std::string url() const;        // "http://127.0.0.1:PORT" (needs the plain transport)

  // The answers to the hellos, one per connection in accept order; the last one
  // repeats for later connections. Empty: AgentAck without token.
  void set_hello_replies(std::vector<hello_reply> replies);
  void on_message(message_hook hook);
  // Heartbeats from now on, for current and later acknowledged connections (zero
  // stops them).
  void set_heartbeat_interval(std::chrono::milliseconds interval);

  // Queues a message to the newest open connection (or to `connection`); false when
  // there is none. Messages to one connection keep their order.
  bool send(proto::message m);
  bool send_to(std::uint64_t connection, proto::message m);
  // Pre-encoded frame payloads, for benchmarks.
  bool send_encoded(std::uint64_t connection, std::vector<std::uint8_t> payload);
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

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace qvx::test
