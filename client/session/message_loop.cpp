// The session's message loop. Every source offers a non-blocking take and rings one
// doorbell: the command queue's own signal, which the fair queue and the reader's
// mailbox ring too. Each round polls the sources from a random start and serves the
// first that has something; when none has, the loop waits for the doorbell (or for
// the inactivity deadline, whose timer rings the same doorbell). Nothing is ever
// abandoned half-taken, so no source can lose a message to another's win.
//
// The WebSocket is read by one reader coroutine per connection that is never
// cancelled (a cancelled receive could cut the Pong it writes); it fills a small
// mailbox with every message the connection already holds, so the loop serves a
// burst of frames read by one system call in consecutive rounds and answers them
// with one write. The mailbox is bounded: a loop that is held up (a full event
// queue, an upgrade) stops the reads a bounded number of messages later, without
// dropping a frame.

#include "client/session/endpoints.hpp"
#include "client/session/handlers.hpp"
#include "client/session/session.hpp"

#include "common/deadline.hpp"
#include "common/log.hpp"
#include "common/protocol/debug_forms.hpp"
#include "common/transport/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace qvx::client {

namespace asio = boost::asio;
using asio::awaitable;
using clock = std::chrono::steady_clock;

namespace {

constexpr auto target = session_log_target;

using server_read = result<std::optional<proto::message>>;

// The most messages, and payload bytes, the reader puts in the mailbox ahead of the
// loop; one message always fits, whatever its size.
constexpr std::size_t mailbox_messages = 64;
constexpr std::size_t mailbox_bytes = 1u << 20;

std::size_t read_size(const server_read& r) {
  if (!r || !*r) return 0;
  if (const auto* d = (*r)->get_if<proto::data_channel_data>()) return d->data.size();
  if (const auto* u = (*r)->get_if<proto::data_channel_data_udp>()) return u->data.size();
  return 0;
}

struct mailbox {
  explicit mailbox(std::shared_ptr<async::notify> bell) : doorbell(std::move(bell)) {}

  std::mutex mutex;
  std::deque<server_read> slots;  // guarded by mutex
  std::size_t bytes = 0;          // guarded by mutex
  bool closed = false;            // guarded by mutex; the session is over
  async::notify freed;
  const std::shared_ptr<async::notify> doorbell;

  std::optional<server_read> take() {
    std::optional<server_read> out;
    bool was_full;
    {
      std::lock_guard lock(mutex);
      if (slots.empty()) return out;
      was_full = full();
      out.emplace(std::move(slots.front()));
      slots.pop_front();
      bytes -= read_size(*out);
    }
    // Only a reader that found the mailbox full waits for room.
    if (was_full) freed.notify_all();
    return out;
  }
  bool full() const { return slots.size() >= mailbox_messages || bytes >= mailbox_bytes; }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    freed.notify_all();
  }
};

// Reads until the connection ends or fails, or the session is over. A message the
// connection already holds comes back from recv without a system call, so a burst
// read at once lands in the mailbox together and the doorbell rings once for it.
// The last read may complete after the session has gone: its result goes with it.
awaitable<void> read_connection(std::shared_ptr<websocket_connection> conn, std::shared_ptr<mailbox> box) {
  try {
    for (;;) {
      auto r = co_await conn->recv();
      const bool last = !r || !*r;
      const std::size_t size = read_size(r);
      for (;;) {
        const auto t = box->freed.prepare();
        {
          std::lock_guard lock(box->mutex);
          if (box->closed) co_return;
          if (!box->full()) {
            box->slots.push_back(std::move(r));
            box->bytes += size;
            break;
          }
        }
        box->doorbell->notify_all();
        co_await box->freed.wait(t);
      }
      // The next message is held whole: it joins the mailbox without a read, and
      // the session is told once, for the whole burst, below. (Told now, it would
      // run in a later round, behind this reader's next read and the reactor's.)
      if (!last && conn->holds_message()) continue;
      if (last || conn->holds_input()) {
        // The rest may take a read: the session takes what is here meanwhile.
        box->doorbell->notify_all();
        if (last) co_return;
        continue;
      }
      // All the stream held has been read: the session handles it right here,
      // before this reader tries the socket again, so a round of the scheduler and
      // a read that finds nothing are no longer between a remote client's first
      // bytes and the service. The session may end meanwhile (and drop the
      // connection): then nothing more is read.
      box->doorbell->notify_all_here();
      {
        std::lock_guard lock(box->mutex);
        if (box->closed) co_return;
      }
    }
  } catch (const std::exception&) {
    // Only the executor shutting down cancels the wait above; nobody is left to tell.
  }
}

std::uint32_t default_random() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

bool ends_session(proto::error_kind kind) {
  const auto k = static_cast<std::int32_t>(kind);
  return k == 0 || k == 1 || k < 0 || k > 8;
}

enum class next_step { go_on, shut_down };

// The most messages, and payload bytes, gathered into one write.
constexpr std::size_t gather_messages = 64;
constexpr std::size_t gather_bytes = 256 * 1024;

// Payload bytes of a data message; what bounds one gathered write.
std::size_t payload_size(const proto::message& m) {
  if (const auto* d = m.get_if<proto::data_channel_data>()) return d->data.size();
  if (const auto* u = m.get_if<proto::data_channel_data_udp>()) return u->data.size();
  return 0;
}

// Data-channel messages from the server: routed by plain functions that never wait
// and never write to the server.
bool routes_at_once(int kind) { return kind == 26 || kind == 27 || kind == 28 || kind == 29 || kind == 31; }
bool routes_at_once(const server_read& r) { return r && *r && routes_at_once((*r)->field_number()); }

// Server messages the loop only forwards to the dispatcher, with nothing else to do.
bool forwards_as_is(const server_read& r) {
  if (!r || !*r) return false;
  switch ((*r)->field_number()) {
    case 4:   // EndpointAck: start_endpoint
    case 8:   // HeartBeat: answered
    case 11:  // Error: may end the session
    case 15:  // Break
    case 24:  // EndpointStopAck and
    case 25:  // EndpointRemoveAck drop a plugin handle first
    case 30:  // PerformUpgrade
      return false;
    default: return !routes_at_once((*r)->field_number());
  }
}

// A command the session writes to the server as it is; the others it handles.
bool passes_on(const proto::message& m) {
  return !m.is<proto::break_>() && !m.is<proto::perform_upgrade>() && !m.is<proto::stop>();
}

class session_loop {
 public:
  session_loop(client_state& state, websocket_connection conn, command_receiver& commands,
               const event_sender& events, const session_tuning& tuning)
      : state_(state),
        conn_(std::make_shared<websocket_connection>(std::move(conn))),
        commands_(commands),
        events_(events),
        tuning_(tuning),
        doorbell_(commands.item_wakeup()),
        box_(std::make_shared<mailbox>(doorbell_)) {}

  session_loop(const session_loop&) = delete;
  session_loop& operator=(const session_loop&) = delete;
  ~session_loop() { finish(); }

  awaitable<result<void>> run();

 private:
  // Messages for the server are gathered while the rounds keep finding them, then
  // written together (fewer system calls and TLS records, the same frames in the
  // same order). A failed write ends the session with the context of the first.
  void add_to_batch(proto::message m, const char* context);
  bool batch_full() const noexcept { return batch_.size() >= gather_messages || batch_bytes_ >= gather_bytes; }
  awaitable<result<void>> flush_batch();
  awaitable<result<next_step>> handle_command(std::optional<proto::message> m);
  awaitable<result<next_step>> handle_server_message(server_read r);
  // The data-channel kinds (routes_at_once): never waits, never writes.
  void route_data_message(proto::message m);
  awaitable<result<next_step>> forward(proto::message m);
  awaitable<result<void>> shutdown_session();
  void drop_endpoint(const std::string& guid, bool from_dispatcher);
  // Closes the fair queue, stops the reader and drops the connection (no closing
  // handshake). Idempotent.
  void finish() noexcept;

  client_state& state_;
  std::shared_ptr<websocket_connection> conn_;
  command_receiver& commands_;
  const event_sender& events_;
  const session_tuning& tuning_;
  std::shared_ptr<async::notify> doorbell_;
  std::shared_ptr<mailbox> box_;
  fair_sender fair_tx_;
  fair_receiver fair_rx_;
  std::vector<proto::message> batch_;  // kept for its capacity
  std::size_t batch_bytes_ = 0;
  const char* batch_context_ = "";
  bool finished_ = false;
};

void session_loop::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  fair_rx_.close();
  end_data_channels(state_);
  fair_tx_ = fair_sender();
  box_->close();
  // Closing the socket ends the reader's pending read; the reader holds its own
  // reference to the connection until then.
  *conn_ = websocket_connection(std::shared_ptr<websocket_connection::impl>());
}

awaitable<result<void>> session_loop::run() {
  const auto ex = co_await asio::this_coro::executor;

  // Created after Connected was reported: tasks that send through it learn of the
  // session's end when it closes.
  auto fair = fair_channel::create(doorbell_);
  fair_tx_ = std::move(fair.sender);
  fair_rx_ = std::move(fair.receiver);
  // A limit too large for the clock never comes (saturating_deadline below).
  const clock::duration limit =
      tuning_.heartbeat_limit
          ? std::chrono::duration_cast<clock::duration>(*tuning_.heartbeat_limit)
          : saturating_seconds(state_.config->read([](const client_config& c) { return c.heartbeat_timeout; }));

  asio::co_spawn(ex, read_connection(conn_, box_), asio::detached);
  if (tuning_.on_fair_queue) tuning_.on_fair_queue(fair_tx_);

  // The inactivity timer only rings the doorbell; the loop itself compares the
  // clock with the deadline. It is armed when the loop is about to wait and left
  // alone while activity keeps moving the deadline on, so a busy session does not
  // re-arm a timer per message.
  asio::steady_timer timer(ex);
  auto armed = std::make_shared<bool>(false);
  const bool limited = limit.count() > 0;
  const std::uint32_t sources = limited ? 4 : 3;
  auto last = clock::now();

  for (;;) {
    const auto ticket = doorbell_->prepare();
    const std::uint32_t start = (tuning_.random ? tuning_.random() : default_random()) % sources;
    std::optional<result<next_step>> step;
    // A message for the server joins the batch; anything else is handled once what
    // is batched has been written, so the wire sees the order of the rounds.
    bool batched = false;
    for (std::uint32_t k = 0; k < sources && !step && !batched; ++k) {
      const std::uint32_t source = (start + k) % sources;
      if (source == 0) {
        if (auto m = fair_rx_.try_recv()) {
          add_to_batch(std::move(*m), "Failed to send command");
          batched = true;
        }
      } else if (source == 1) {
        std::optional<proto::message> m = commands_.try_recv();
        if (m && passes_on(*m)) {
          QVX_DEBUG(target, "Received message: {}", proto::debug_form(*m));
          add_to_batch(std::move(*m), "Failed to send message");
          batched = true;
        } else if (m || commands_.ended()) {
          flush_data_channels(state_);
          result<void> flushed;
          if (!batch_.empty()) flushed = co_await flush_batch();
          if (!flushed) {
            step.emplace(std::move(flushed.error()));
          } else {
            auto r = co_await handle_command(std::move(m));
            step.emplace(std::move(r));
          }
        }
      } else if (source == 2) {
        if (auto read = box_->take()) {
          // Data-channel traffic is routed without a wait and writes nothing to the
          // server itself: it need not flush what is batched, so the answers to a
          // burst (its acknowledgements) leave together.
          if (routes_at_once(*read)) {
            route_data_message(std::move(***read));
            batched = true;
            continue;
          }
          // A message the dispatcher gets as it is goes straight into an event
          // queue with room; only a full queue makes the loop wait (after writing
          // what is batched), in handle_server_message.
          if (forwards_as_is(*read) && events_.try_send(std::move(***read)) == async::try_send_status::sent) {
            batched = true;
            continue;
          }
          flush_data_channels(state_);
          result<void> flushed;
          if (!batch_.empty()) flushed = co_await flush_batch();
          if (!flushed) {
            step.emplace(std::move(flushed.error()));
          } else {
            auto r = co_await handle_server_message(std::move(*read));
            step.emplace(std::move(r));
          }
        }
      } else if (clock::now() >= saturating_deadline(last, limit)) {
        step.emplace(error("Heartbeat timed out"));
      }
    }
    if (batched) {
      if (limited) last = clock::now();
      if (!batch_full()) continue;
      step.emplace(next_step::go_on);
    }
    if (!step || batched) {
      // The server's bytes routed in this burst are written to their services
      // first, each service's in one write; their acknowledgements join the batch.
      if (flush_data_channels(state_) && !batch_full()) continue;
      // Nothing more is ready (or the batch is full): what is batched goes now.
      if (!batch_.empty()) {
        auto flushed = co_await flush_batch();
        if (!flushed) step.emplace(std::move(flushed.error()));
      }
    }
    if (step) {
      if (!*step) {
        finish();
        co_return std::move(step->error());
      }
      if (**step == next_step::shut_down) {
        auto ended = co_await shutdown_session();
        co_return ended;
      }
      if (limited) last = clock::now();
      continue;
    }
    const auto due = saturating_deadline(last, limit);
    if (limited && !*armed && due != clock::time_point::max()) {
      *armed = true;
      timer.expires_at(due);
      timer.async_wait([armed, bell = doorbell_](boost::system::error_code ec) {
        *armed = false;
        if (!ec) bell->notify_all();
      });
    }
    co_await doorbell_->wait(ticket);
  }
}

void session_loop::add_to_batch(proto::message m, const char* context) {
  if (batch_.empty()) batch_context_ = context;
  batch_bytes_ += payload_size(m);
  batch_.push_back(std::move(m));
}

awaitable<result<void>> session_loop::flush_batch() {
  if (batch_.empty()) co_return result<void>{};
  auto sent = co_await conn_->send_all(batch_);
  batch_.clear();
  batch_bytes_ = 0;
  if (!sent) co_return std::move(sent.error()).context(batch_context_);
  co_return result<void>{};
}

awaitable<result<next_step>> session_loop::forward(proto::message m) {
  // With room in the event queue, no wait is set up (a try leaves the message as it
  // is unless it was queued).
  const auto at_once = events_.try_send(std::move(m));
  if (at_once == async::try_send_status::sent) co_return next_step::go_on;
  if (at_once == async::try_send_status::closed) co_return error("Can't send result message");
  // The result is named before it is compared: GCC 12 miscompiles this coroutine
  // with the co_await inside the comparison (the loop resumes into a dead frame).
  const auto status = co_await events_.send(std::move(m));
  if (status != async::send_status::sent) co_return error("Can't send result message");
  co_return next_step::go_on;
}

void session_loop::drop_endpoint(const std::string& guid, bool from_dispatcher) {
  auto handle = state_.endpoints->erase(guid);
  if (handle && from_dispatcher) QVX_INFO(target, "Dropped plugin handle for guid: {}", guid);
  // The handle goes here; its own clean-up stops the runner.
}

awaitable<result<next_step>> session_loop::handle_command(std::optional<proto::message> m) {
  if (!m) {
    QVX_DEBUG(target, "No more commands, shutting down...");
    co_return next_step::shut_down;
  }
  QVX_DEBUG(target, "Received message: {}", proto::debug_form(*m));
  if (auto* b = m->get_if<proto::break_>()) {
    QVX_INFO(target, "Breaking operation for guid: {}", b->guid);
    drop_endpoint(b->guid, true);
    co_return next_step::go_on;
  }
  if (auto* u = m->get_if<proto::perform_upgrade>()) {
    std::string version = std::move(u->version);
    auto config = state_.config;
    auto upgraded = co_await perform_upgrade(std::move(version), std::move(config), commands_, events_,
                                             state_.options.gui);
    if (!upgraded) {
      proto::error e;
      e.kind = proto::error_kind::fatal;
      e.message = upgraded.error().message();
      proto::message report{std::move(e)};
      const auto status = co_await events_.send(std::move(report));
      if (status != async::send_status::sent) co_return error("Can't send Error event");
    }
    co_return next_step::go_on;
  }
  if (m->is<proto::stop>()) {
    QVX_INFO(target, "Stopping the client");
    co_return next_step::shut_down;
  }
  auto sent = co_await conn_->send(std::move(*m));
  if (!sent) co_return std::move(sent.error()).context("Failed to send message");
  co_return next_step::go_on;
}

awaitable<result<next_step>> session_loop::handle_server_message(server_read r) {
  if (!r) co_return std::move(r.error());
  if (!*r) {
    QVX_DEBUG(target, "Connection closed by server");
    co_return next_step::shut_down;
  }
  proto::message m = std::move(**r);
  const int kind = m.field_number();
  if (kind == 4) {  // EndpointAck
    proto::server_endpoint endpoint = std::move(static_cast<proto::server_endpoint&>(*m.get_if<proto::endpoint_ack>()));
    auto started = co_await start_endpoint(state_, std::move(endpoint), fair_tx_, events_);
    if (!started) co_return std::move(started.error());
    co_return next_step::go_on;
  }
  if (kind == 8) {  // HeartBeat: answered here, never forwarded
    proto::message beat{proto::heart_beat{}};
    auto sent = co_await conn_->send(std::move(beat));
    if (!sent) co_return std::move(sent.error()).context("Failed to send heartbeat");
    co_return next_step::go_on;
  }
  if (kind == 11) {  // Error
    const proto::error_info info = *m.get_if<proto::error>();
    auto forwarded = co_await forward(std::move(m));
    if (!forwarded) co_return forwarded;
    if (ends_session(info.kind)) {
      QVX_ERROR(target, "Fatal error received, stop client: {}", proto::debug_form(info));
      co_return next_step::shut_down;
    }
    co_return next_step::go_on;
  }
  if (kind == 15) {  // Break
    const std::string guid = m.get_if<proto::break_>()->guid;
    QVX_INFO(target, "Breaking operation for guid: {}", guid);
    drop_endpoint(guid, false);
    co_return next_step::go_on;
  }
  if (kind == 24 || kind == 25) {  // EndpointStopAck, EndpointRemoveAck
    const auto* g = m.is<proto::endpoint_stop_ack>()
                        ? static_cast<const proto::guid_message*>(m.get_if<proto::endpoint_stop_ack>())
                        : static_cast<const proto::guid_message*>(m.get_if<proto::endpoint_remove_ack>());
    drop_endpoint(g->guid, false);
    auto forwarded = co_await forward(std::move(m));
    co_return forwarded;
  }
  if (routes_at_once(kind)) {
    route_data_message(std::move(m));
    co_return next_step::go_on;
  }
  if (kind == 30) {  // PerformUpgrade ordered by the server
    state_.endpoints->clear();
    end_data_channels(state_);
    std::string version = std::move(m.get_if<proto::perform_upgrade>()->version);
    auto config = state_.config;
    auto upgraded = co_await perform_upgrade(std::move(version), std::move(config), commands_, events_,
                                             state_.options.gui);
    if (!upgraded) {
      proto::error e;
      e.kind = proto::error_kind::upgrade_failed;
      e.message = upgraded.error().message();
      proto::message report{std::move(e)};
      auto sent = co_await conn_->send(std::move(report));
      if (!sent) co_return std::move(sent.error()).context("Can't send Error event");
    }
    co_return next_step::go_on;
  }
  auto forwarded = co_await forward(std::move(m));
  co_return forwarded;
}

void session_loop::route_data_message(proto::message m) {
  switch (m.field_number()) {
    case 26:  // DataChannelData
    case 27:  // DataChannelDataUdp
      route_channel_data(state_, std::move(m));
      return;
    case 28: close_data_channel(state_, *m.get_if<proto::data_channel_eof>()); return;
    case 29: create_data_channel(state_, std::move(*m.get_if<proto::create_data_channel_with_id>()), fair_tx_); return;
    case 31: ack_data_channel(state_, *m.get_if<proto::data_channel_ack>()); return;
    default: return;
  }
}

awaitable<result<void>> session_loop::shutdown_session() {
  QVX_INFO(target, "Control channel shutdown");
  proto::message disconnected{proto::connect_state{proto::connect_state_value::disconnected}};
  const auto status = co_await events_.send(std::move(disconnected));
  if (status != async::send_status::sent) {
    finish();
    co_return error("Can't send Disconnected event");
  }
  (void)co_await conn_->close();
  asio::steady_timer pause(co_await asio::this_coro::executor, tuning_.shutdown_pause);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  finish();
  co_return result<void>{};
}

}  // namespace

awaitable<result<void>> run_message_loop(client_state& state, websocket_connection conn, command_receiver& commands,
                                         const event_sender& events, const session_tuning& tuning) {
  session_loop loop(state, std::move(conn), commands, events, tuning);
  co_return co_await loop.run();
}

}  // namespace qvx::client
