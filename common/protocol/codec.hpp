#pragma once
// Wire encoding of the protocol messages (protobuf, proto3 rules).
//
// The decoder is stricter than common protobuf libraries on purpose: a field of
// a known number sent with another wire type is an error, and every error names
// the path of fields being read, innermost first.

#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qvx::proto {

// Encoded length of the envelope, in bytes.
std::size_t encoded_size(const message& m) noexcept;

// The encoding of `m` in a buffer allocated once at its exact encoded length.
// Nothing else is allocated, whatever the payload size.
bytes encode_message(const message& m);

// The heap memory one decode may take for a frame of `frame_size` bytes: 4 MiB plus
// four times the frame. Charged before each allocation: a string or byte field its
// length, a repeated field each growth of its list (added capacity times the
// record's size). A payload costs its own size; a list of real endpoints (some 100
// bytes each on the wire, 536 in memory) fits up to about 5000 of them. A frame of
// empty list elements, two bytes each, reaches the limit and is refused.
std::size_t decode_memory_budget(std::size_t frame_size) noexcept;

// Writes the encoding of `m` at `out`, which has room for encoded_size(m) bytes;
// returns that size. For callers that put the message inside a larger buffer of
// their own (a frame with its header in front).
std::size_t encode_message_to(const message& m, std::uint8_t* out) noexcept;

// The start of an encoded DataChannelData whose payload is `size` bytes: the
// envelope's key and length, the channel id and the payload's key and length, at
// most data_head_max bytes, written at `out`; returns their count. The payload
// follows as it is, so a caller that reads it into place behind this head has the
// whole encoding without copying the payload.
inline constexpr std::size_t data_head_max = 16;
std::size_t encode_data_head(std::uint32_t channel_id, std::size_t size, std::uint8_t* out) noexcept;

// The envelope held by one frame. Errors read
//   "failed to decode Protobuf message: <Msg>.<field>: ...: Message.message: <description>"
// or "Message field is missing in the protobuf message" when no kind is present.
// A data payload is copied once, straight from `frame` into the message. A frame
// whose records would take more than decode_memory_budget() is refused with
// "...: the decoded message would take more than N bytes of memory for a frame of M bytes".
result<message> decode_message(std::span<const std::uint8_t> frame);

// The endpoint's own fields, without key or length; empty for an absent endpoint.
// Deterministic (number order, defaults left out, list order kept), so equal bytes
// mean equal configurations.
bytes client_endpoint_to_bytes(const std::optional<client_endpoint>& endpoint);

}  // namespace qvx::proto
