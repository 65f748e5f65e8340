// The TCP body of a data channel. Its two directions run side by side: waiting for
// send credit (local -> server) never stops the server's bytes from being written to
// the service (server -> local), so the session's wait for room in the inbound queue
// and the task's wait for credit cannot hold each other up. A third branch ends the
// channel with its session, which an idle service would otherwise never do.

#include "client/session/data_channel_task.hpp"
#include "client/session/local_connect.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

namespace qvx::client::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* log_target = "quorvex_client::client";
constexpr std::size_t read_chunk = 16384;
// A read this small gets a buffer of its own size, so that bytes waiting in the
// queues for credit or for the session never pin a whole read buffer each.
constexpr std::size_t shrink_below = 4096;

struct tcp_channel {
  tcp::socket sock;
  const fair_sender& fair;
  data_channel& ch;
  async::bounded_receiver<inbound_data>& inbound;
  std::optional<error> failure;
  // Never rung: a direction that has nothing left to do waits here until another
  // branch ends the channel.
  async::notify parked;

  void fail(error e) {
    if (!failure) failure = std::move(e);
  }
};

asio::awaitable<void> park(tcp_channel& st) { co_await st.parked.wait(st.parked.prepare()); }

// Service -> server, under credit. Ends the channel on EOF, an error or a lost
// session; parks when the server has closed the channel meanwhile (the other
// direction then writes what is still queued and ends it).
asio::awaitable<void> local_to_server(tcp_channel& st) {
  bool may_have_data = false;
  for (;;) {
    if (!may_have_data) {
      // No buffer is held while the service is quiet: an idle channel costs no
      // read buffer.
      auto [ec] = co_await st.sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        st.fail(error("Failed to read from local service", ec));
        co_return;
      }
    }
    proto::bytes buf(read_chunk);
    boost::system::error_code ec;
    const auto n = st.sock.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      may_have_data = false;
      continue;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      QVX_TRACE(log_target, "EOF received from local service for {}", st.ch);
      proto::message eof{proto::data_channel_eof{st.ch.id(), {}}};
      if (co_await st.fair.send(std::move(eof)) != async::send_status::sent)
        QVX_TRACE(log_target, "Failed to send EOF to server for {}: {}", st.ch,
                  async::to_string(async::send_status::closed));
      co_return;
    }
    if (ec) {
      st.fail(error("Failed to read from local service", ec));
      co_return;
    }
    // A full read suggests more is waiting: try again before going back to the poller.
    may_have_data = n == read_chunk;
    buf.resize(n);
    if (n < shrink_below) buf.shrink_to_fit();
    if (co_await st.ch.wait_for_capacity(static_cast<std::uint32_t>(n)) != data_channel::capacity_result::taken) {
      QVX_TRACE(log_target, "Data channel {} closed when waiting for capacity", st.ch);
      co_await park(st);
      co_return;
    }
    proto::message data{proto::data_channel_data{st.ch.id(), std::move(buf)}};
    if (co_await st.fair.send(std::move(data)) != async::send_status::sent) {
      QVX_TRACE(log_target, "Failed to send data to server for {}: {}", st.ch,
                async::to_string(async::send_status::closed));
      co_return;
    }
  }
}

// Server -> service. Every item queued before the server closed the channel is
// written before the channel ends, so a remote client's last bytes are not lost.
asio::awaitable<void> server_to_local(tcp_channel& st) {
  const auto bell = st.ch.inbound_wakeup();
  for (;;) {
    const auto t = bell->prepare();
    if (auto item = st.inbound.try_recv()) {
      const auto size = item->data.size();
      QVX_TRACE(log_target, "Received {} bytes from server for {}", size, st.ch);
      auto [ec, n] = co_await asio::async_write(st.sock, asio::buffer(item->data), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        st.fail(error("Failed to write data to local service", ec));
        co_return;
      }
      proto::message ack{proto::data_channel_ack{st.ch.id(), static_cast<std::uint32_t>(n)}};
      if (co_await st.fair.send(std::move(ack)) != async::send_status::sent) {
        st.fail(error("Failed to send TCP traffic ack to the server"));
        co_return;
      }
      continue;
    }
    if (st.ch.is_closed()) {
      QVX_TRACE(log_target, "Data channel {} closed", st.ch);
      co_return;
    }
    co_await bell->wait(t);
  }
}

asio::awaitable<void> session_gone(const fair_sender& fair) { co_await fair.wait_closed(); }

}  // namespace

asio::awaitable<result<void>> run_tcp_channel(const std::string& local_addr, const fair_sender& fair,
                                              const std::shared_ptr<data_channel>& channel,
                                              async::bounded_receiver<inbound_data>& inbound) {
  QVX_TRACE(log_target, "Handling client {} to {}", *channel, local_addr);
  const auto ex = co_await asio::this_coro::executor;
  tcp_channel st{tcp::socket(ex), fair, *channel, inbound, std::nullopt, {}};
  if (auto r = co_await connect_local(st.sock, local_addr); !r)
    co_return std::move(r.error()).context("Failed to connect to local service at " + local_addr);
  boost::system::error_code ec;
  st.sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return error("Failed to set TCP_NODELAY", ec);
  st.sock.non_blocking(true, ec);
  if (ec) co_return error("Failed to read from local service", ec);

  auto both_ways = local_to_server(st) || server_to_local(st) || session_gone(fair);
  co_await std::move(both_ways);
  if (st.failure) co_return std::move(*st.failure);
  co_return result<void>{};
}

}  // namespace qvx::client::detail
