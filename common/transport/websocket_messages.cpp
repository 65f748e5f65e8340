// One protocol message per binary frame, on top of the byte layer of websocket.cpp.
// Kept apart so that this file never sees Beast.

// GCC 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/transport/websocket.hpp"

#include "common/log.hpp"
#include "common/protocol/codec.hpp"

namespace qvx {

namespace {

constexpr std::string_view target_ws = "quorvex_common::transport::websocket";

void trace(std::string_view label, const proto::message& msg) {
  QVX_TRACE(target_ws, "{}: message kind {}", label, msg.field_number());
}

}  // namespace

boost::asio::awaitable<result<std::optional<proto::message>>> websocket_connection::recv() {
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
  trace("Recv", *msg);
  co_return std::optional<proto::message>(std::move(*msg));
}

boost::asio::awaitable<result<void>> websocket_connection::send(proto::message msg) {
  trace("Send", msg);
  const proto::bytes encoded = proto::encode_message(msg);
  co_return co_await send_binary(encoded);
}

}  // namespace qvx
