#pragma once
// The property the decoder's fuzz target and its corpus replay check: whatever
// decodes re-encodes to bytes that decode to the same message, and encoding is
// stable from then on. Returns an empty text when the property holds.

#include "common/protocol/codec.hpp"

#include <span>
#include <string>

namespace qvx::fuzz {

inline std::string decode_roundtrip_fault(std::span<const std::uint8_t> input) {
  auto first = proto::decode_message(input);
  if (!first) {
    const std::string text = first.error().message();  // error() returns a copy
    if (text.rfind("failed to decode Protobuf message: ", 0) != 0 &&
        text != "Message field is missing in the protobuf message") {
      return "unexpected error text: " + text;
    }
    return {};
  }
  const proto::bytes encoded = proto::encode_message(*first);
  if (encoded.size() != proto::encoded_size(*first)) return "encoded size differs from its length";
  auto second = proto::decode_message(encoded);
  if (!second) return "re-encoded message fails to decode: " + second.error().message();
  if (!(*second == *first)) return "re-decoded message differs";
  if (proto::encode_message(*second) != encoded) return "second encoding differs";
  return {};
}

}  // namespace qvx::fuzz
