#pragma once
// The task of one data channel: carries bytes between the server (through the fair
// queue and the channel's inbound queue) and the local TCP or UDP service.

#include "client/session/client_state.hpp"
#include "common/fair_queue.hpp"
#include "common/send_window.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qvx::client {

struct data_channel_options {
  // A UDP peer's local socket is dropped after this long without a datagram.
  std::chrono::milliseconds udp_idle_timeout = std::chrono::seconds(60);
};

// Runs until the service or the server ends the channel, an error, or the end of
// the session (which aborts the channel, or is found when the fair queue refuses a
// message). Only an error is reported (one ERROR line and one DataChannelEof);
// every other end is quiet. A TCP service sees a clean end of stream only when the
// server ended the channel cleanly or the service ended it; any other end, where
// bytes toward it are lost, resets its connection. At its end, and when cancelled, it removes its own entry
// from `channels` (not one that has replaced it) and closes its channel. Never
// throws but for cancellation.
boost::asio::awaitable<void> run_data_channel(proto::protocol protocol, std::string local_addr, fair_sender fair,
                                              std::shared_ptr<data_channel> channel,
                                              async::bounded_receiver<inbound_data> inbound,
                                              std::uint32_t channel_id,
                                              std::shared_ptr<data_channel_map> channels,
                                              data_channel_options options = {});

namespace detail {
// How a body ended when it did not fail; none of these is reported.
enum class channel_exit {
  service_closed,  // the service ended its side; DataChannelEof went out
  server_closed,   // the server (or the session) closed the channel
  session_ended,   // the fair queue refused a message: the session is gone
  aborted,         // what the server still had to send is lost (data_channel::abort)
};

// The two bodies; an error ends the channel with a report.
boost::asio::awaitable<result<channel_exit>> run_tcp_channel(const std::string& local_addr, const fair_sender& fair,
                                                     const std::shared_ptr<data_channel>& channel,
                                                     async::bounded_receiver<inbound_data>& inbound);
boost::asio::awaitable<result<channel_exit>> run_udp_channel(const std::string& local_addr, const fair_sender& fair,
                                                     const std::shared_ptr<data_channel>& channel,
                                                     async::bounded_receiver<inbound_data>& inbound,
                                                     const data_channel_options& options);

// Completes a body's wait for room in the fair queue: `Link` is the state the body
// shares with its handlers (room_waiting, bell). The last act of the handler is the
// wake-up: the body may resume right there.
template <class Link>
struct on_fair_room {
  std::shared_ptr<Link> link;
  void operator()(boost::system::error_code) const {
    link->room_waiting = false;
    link->bell->notify_all_here();
  }
};
}  // namespace detail

}  // namespace qvx::client
