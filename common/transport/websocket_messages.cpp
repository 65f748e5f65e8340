// One protocol message per binary frame, on top of the byte layer of websocket.cpp.
// Kept apart so that this file never sees Beast.

#include "common/transport/websocket.hpp"

#include "common/protocol/codec.hpp"
#include "common/protocol/debug_forms.hpp"

namespace qvx {

boost::asio::awaitable<result<std::optional<proto::message>>> websocket_connection::recv() {
  // The payload lives in the connection's buffer: when the connection is dropped while
  // this waits, the buffer must still outlive the decoding.
  const auto keep = impl_;
  auto payload = co_await recv_binary();
  if (!payload) co_return std::move(payload).error();
  if (!*payload) co_return std::optional<proto::message>{};
  auto msg = proto::decode_message(**payload);
  if (!msg) {
    // The missing envelope kind is reported as it is; other faults get the context.
    if (msg.error().message() == "Message field is missing in the protobuf message")
      co_return std::move(msg).error();
    co_return std::move(msg.error()).context("Failed to decode protobuf message");
  }
  proto::trace_message("Recv", *msg);
  co_return std::optional<proto::message>(std::move(*msg));
}

boost::asio::awaitable<result<void>> websocket_connection::send(proto::message msg) {
  proto::trace_message("Send", msg);
  co_return co_await send_messages(std::span<const proto::message>(&msg, 1));
}

boost::asio::awaitable<result<void>> websocket_connection::send_all(std::span<const proto::message> msgs) {
  for (const auto& m : msgs) proto::trace_message("Send", m);
  co_return co_await send_messages(msgs);
}

}  // namespace qvx
