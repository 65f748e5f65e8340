/*
 * Tests the Protobuf codec for the protocol's message envelope with small hex helpers. Golden byte
 * strings must encode, size and decode back exactly. Malformed frames must fail with pinned error
 * text and a one-link error chain. Repeated fields and payloads must merge, and non-canonical
 * frames must re-encode to a canonical form. The helpers that write a client endpoint's bytes, or
 * a data message's head apart from its payload, must agree with the full encoder.
 */
#include "common/protocol/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvx::proto {
namespace {

// Turns hex into bytes two digits at a time and skips every other character, so spaces are free
// but uppercase digits are silently dropped; "a3 02" gives {0xa3, 0x02}, an odd final digit is
// discarded, and empty input gives empty bytes.
bytes from_hex(std::string_view hex) {
  bytes out;
  // -1 means no high digit is waiting for its partner.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The first digit is the high nibble: 'a' then '3' gives 10*16+3 = 163.
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Formats bytes as lowercase pairs joined by single spaces with no trailing space, so {0xa3, 0x02}
// prints "a3 02" and empty bytes print "", matching the tables' layout.
std::string to_hex(const bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Writes the separator before every byte but the first.
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Concatenates n copies of s; n of zero or less gives an empty string; used to build deeply nested
// groups.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every decode failure except a missing message kind starts with this text, followed by the field
// path and the cause.
const std::string decode_prefix = "failed to decode Protobuf message: ";

// Each row must encode to exactly its hex, encoded_size must predict the real length without
// encoding, and decoding must give back an equal message.
TEST(Codec, GoldenBytes) {
  struct row {
    const char* what;
    message msg;
    std::string hex;
  };
  // Optional fields keep presence, so false is written even though it is the default; the empty
  // endpoint_start row writes nothing inside its payload.
  endpoint_start nodelay_false;
  nodelay_false.nodelay = false;
  endpoint_start empty_description;
  empty_description.description = "";
  // Enum values outside the named set must still travel: 42 as itself, and -1 sign-extended to a
  // ten-byte varint like any negative number.
  error kind_42;
  kind_42.kind = static_cast<error_kind>(42);
  error kind_minus_1;
  kind_minus_1.kind = static_cast<error_kind>(-1);
  agent_hello hello;
  hello.token = "t";
  hello.gui = true;
  // Eight ASCII bytes come first and then the edge sequences, all of which must pass UTF-8
  // validation on decode.
  agent_hello edges;
  // U+D7FF, U+10FFFF and U+0800: the code points beside the forbidden ranges.
  edges.hostname = "abcdefgh\xed\x9f\xbf\xf4\x8f\xbf\xbf\xe0\xa0\x80";
  data_channel_data data;
  data.channel_id = 7;
  data.data = {'a', 'b', 'c'};
  data_channel_data_udp udp;
  udp.channel_id = 1;
  udp.data = {'x'};
  // A v4 address inside the socket_addr oneof; port 53 fits a one-byte varint.
  udp.socket_addr = socket_addr{socket_addr_v4{0x7f000001, 53}};
  data_channel_data_udp udp6;
  socket_addr_v6 v6;
  // Sixteen zero bytes with the last set to 1; port 8080 needs a two-byte varint.
  v6.ip = bytes(16, 0);
  v6.ip[15] = 1;
  v6.port = 8080;
  udp6.socket_addr = socket_addr{v6};
  endpoint_start rule;
  // A rule whose order is negative and whose period is explicitly zero; the zero is still written
  // because period_seconds is optional.
  rule.filter_rules.emplace_back();
  rule.filter_rules[0].order = -1;
  rule.filter_rules[0].period_seconds = 0;
  endpoint_ack negative_id;
  // A negative int64 is sign-extended to a ten-byte varint, like the negative enum.
  negative_id.id = -2;
  create_data_channel_with_id empty_endpoint;
  // An empty but present server_endpoint is still written as its key with zero length.
  empty_endpoint.endpoint = server_endpoint{};
  endpoint_list_ack two_endpoints;
  // Two default entries; each repeated element is written even though it is empty.
  two_endpoints.endpoints.resize(2);
  endpoint_guid_start guid_start;
  guid_start.guid = "g";
  endpoint_start headers;
  headers.local_proto = protocol::ssh;
  headers.local_port = 22;
  // A header whose name and value are both empty still becomes its own entry.
  headers.headers = {{"", ""}, {"a", "b"}};

  const std::vector<row> rows = {
      {"heartbeat", heart_beat{}, "42 00"},
      {"stop", stop{}, "82 01 00"},
      {"progress", progress{}, "92 01 00"},
      {"status ack", endpoint_status_ack{}, "9a 02 00"},
      {"connected", connect_state{connect_state_value::connected}, "88 01 01"},
      {"connecting written though default", connect_state{}, "88 01 00"},
      {"unknown connect state", connect_state{static_cast<connect_state_value>(-1)},
       "88 01 ff ff ff ff ff ff ff ff ff 01"},
      {"empty endpoint", endpoint_start{}, "1a 00"},
      {"optional false", nodelay_false, "1a 02 28 00"},
      {"optional empty text", empty_description, "1a 02 32 00"},
      {"unknown enum", kind_42, "5a 02 08 2a"},
      {"negative enum", kind_minus_1, "5a 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"hello", hello, "0a 05 12 01 74 28 01"},
      {"text at the edges of UTF-8", edges,
       "0a 14 1a 12 61 62 63 64 65 66 67 68 ed 9f bf f4 8f bf bf e0 a0 80"},
      {"data", data, "d2 01 07 08 07 12 03 61 62 63"},
      {"udp v4", udp, "da 01 10 08 01 12 01 78 1a 09 0a 07 0d 01 00 00 7f 10 35"},
      {"udp v6", udp6,
       "da 01 19 1a 17 12 15 0a 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 10 90 3f"},
      {"filter rule", rule, "1a 0f 62 0d 08 ff ff ff ff ff ff ff ff ff 01 30 00"},
      {"negative int64", negative_id, "22 0b 38 fe ff ff ff ff ff ff ff ff 01"},
      {"present empty message", empty_endpoint, "ea 01 02 0a 00"},
      {"repeated empty messages", two_endpoints, "a2 01 04 0a 00 0a 00"},
      {"guid start", guid_start, "8a 02 03 0a 01 67"},
      {"headers", headers, "1a 0e 08 0a 18 16 5a 00 5a 06 0a 01 61 12 01 62"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const bytes encoded = encode_message(r.msg);
    EXPECT_EQ(to_hex(encoded), r.hex);
    // Checks the size prediction on every row, including multi-byte keys and lengths.
    EXPECT_EQ(encoded_size(r.msg), encoded.size());
    auto decoded = decode_message(encoded);
    // ASSERT ends the row on failure, so *decoded is never read from an error.
    ASSERT_TRUE(decoded) << decoded.error().joined();
    EXPECT_EQ(*decoded, r.msg);
  }
}

// Each row pairs a frame with either the exact joined error text or, after a leading '?', only a
// name for a frame that must decode. The nesting rows pin where the limit falls: 100 groups pass
// at top level and 101 fail; one level inside a payload 99 pass and 100 fail; inside a nested
// client only 98 pass.
TEST(Codec, DecodeErrors) {
  struct row {
    const char* what;
    std::string hex;
    std::string text;
  };
  // A frame that decodes cleanly but holds no known kind fails with this text and without the
  // decode prefix; the empty frame and frames of only unknown fields are such frames.
  const std::string missing = "Message field is missing in the protobuf message";
  const std::vector<row> rows = {
      {"empty frame", "", missing},
      {"unknown varint field", "a0 02 01", missing},
      {"unknown length-delimited field", "a2 02 01 00", missing},
      {"unknown fixed fields", "a5 02 01 02 03 04 a1 02 01 02 03 04 05 06 07 08", missing},
      {"unknown group", "a3 02 08 01 a4 02", missing},
      {"100 nested groups", repeat("a3 02 ", 100) + repeat("a4 02 ", 100), missing},
      {"101 nested groups", repeat("a3 02 ", 101), decode_prefix + "recursion limit reached"},
      {"99 nested groups in a payload", "42 c6 01 " + repeat("1b ", 99) + repeat("1c ", 99),
       "?heartbeat"},
      {"100 nested groups in a payload", "42 c8 01 " + repeat("1b ", 100) + repeat("1c ", 100),
       decode_prefix + "Message.message: recursion limit reached"},
      // Each nested message takes a level: the client's fields are read two below the envelope.
      {"98 nested groups in a client", "22 c7 01 32 c4 01 " + repeat("7b ", 98) + repeat("7c ", 98),
       "?endpoint ack"},
      {"99 nested groups in a client", "22 c9 01 32 c6 01 " + repeat("7b ", 99) + repeat("7c ", 99),
       decode_prefix + "ServerEndpoint.client: Message.message: recursion limit reached"},
      {"eleven-byte key", "ff ff ff ff ff ff ff ff ff ff 01", decode_prefix + "invalid varint"},
      {"ten-byte key overflowing", "ff ff ff ff ff ff ff ff ff 02", decode_prefix + "invalid varint"},
      {"truncated length", "42", decode_prefix + "Message.message: invalid varint"},
      {"key above 32 bits", "80 80 80 80 10", decode_prefix + "invalid key value: 4294967296"},
      {"wire type 6", "0e", decode_prefix + "invalid wire type value: 6"},
      {"wire type 7", "a7 02", decode_prefix + "invalid wire type value: 7"},
      {"field number 0", "00 00", decode_prefix + "invalid tag value: 0"},
      {"payload as varint", "40 00",
       decode_prefix + "Message.message: invalid wire type: Varint (expected LengthDelimited)"},
      {"connect state as message", "8a 01 00",
       decode_prefix + "Message.message: invalid wire type: LengthDelimited (expected Varint)"},
      {"scalar with wrong type", "d2 01 02 0d 00",
       decode_prefix +
           "DataChannelData.channel_id: Message.message: invalid wire type: ThirtyTwoBit "
           "(expected Varint)"},
      {"payload past the end", "42 05 00", decode_prefix + "Message.message: buffer underflow"},
      {"bytes past the end", "d2 01 04 12 09 00 00",
       decode_prefix + "DataChannelData.data: Message.message: buffer underflow"},
      {"field past its message", "5a 02 12 03 61 62 63",
       decode_prefix + "Message.message: delimited length exceeded"},
      {"end group without start", "c4 02", decode_prefix + "unexpected end group tag"},
      {"end group in a payload", "42 01 0c",
       decode_prefix + "Message.message: unexpected end group tag"},
      {"mismatched end group", "a3 02 ac 02", decode_prefix + "unexpected end group tag"},
      {"group left open", "a3 02", decode_prefix + "invalid varint"},
      {"token not UTF-8", "0a 03 12 01 ff",
       decode_prefix +
           "AgentInfo.token: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in text", "0a 05 12 03 ed a0 80",
       decode_prefix +
           "AgentInfo.token: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"overlong in text", "0a 04 12 02 c0 80",
       decode_prefix +
           "AgentInfo.token: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"above U+10FFFF in text", "0a 06 12 04 f4 90 80 80",
       decode_prefix +
           "AgentInfo.token: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"bad byte after eight ASCII", "0a 0b 12 09 61 62 63 64 65 66 67 68 ff",
       decode_prefix +
           "AgentInfo.token: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"bad byte ending an ASCII run", "0a 0a 12 08 61 62 63 64 65 66 67 80",
       decode_prefix +
           "AgentInfo.token: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"sequence cut at the end", "0a 0c 12 0a 61 62 63 64 65 66 67 68 e2 82",
       decode_prefix +
           "AgentInfo.token: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"ip as varint", "da 01 06 1a 04 0a 02 08 01",
       decode_prefix +
           "SocketAddrV4.ip: SocketAddr.addr: DataChannelDataUdp.socket_addr: Message.message: "
           "invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"ip past the end", "da 01 05 1a 03 0a 01 0d",
       decode_prefix +
           "SocketAddrV4.ip: SocketAddr.addr: DataChannelDataUdp.socket_addr: Message.message: "
           "buffer underflow"},
      {"deep path", "a2 01 06 0a 04 32 02 58 00",
       decode_prefix +
           "ClientEndpoint.headers: ServerEndpoint.client: EndpointListAck.endpoints: "
           "Message.message: invalid wire type: Varint (expected LengthDelimited)"},
      {"guid message name", "8a 02 03 0a 01 ff",
       decode_prefix +
           "EndpointStart.guid: Message.message: invalid string value: data is not UTF-8 encoded"},
      {"break name", "7a 03 0a 01 ff",
       decode_prefix + "Break.guid: Message.message: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto decoded = decode_message(from_hex(r.hex));
    // Rows marked '?' only need to succeed; their text is never compared.
    if (r.text.starts_with("?")) {
      EXPECT_TRUE(decoded) << decoded.error().joined();
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().joined(), r.text);
    // The field path is folded into one message rather than stacked as separate chain entries.
    EXPECT_EQ(decoded.error().chain().size(), 1u);
  }
}

// Repeated fields and payloads in one frame must merge the way Protobuf does.
TEST(Codec, MergesLikeProtobuf) {
  // On failure it records the error and returns a default message, so the later checks still run
  // on something.
  auto decode = [](std::string_view hex) {
    auto r = decode_message(from_hex(hex));
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : message{};
  };
  // HeartBeat then Stop: the last kind wins.
  EXPECT_TRUE(decode("42 00 82 01 00").is<stop>());

  // Two Progress payloads merge: scalars from the second, the rest kept from the first.
  progress first;
  first.message = "a";
  first.current = 5;
  first.guid = "g";
  progress second;
  second.message = "b";
  second.total = 9;
  bytes frame = encode_message(first);
  const bytes more = encode_message(second);
  // Appending a second encoded frame gives one frame that holds the progress payload twice.
  frame.insert(frame.end(), more.begin(), more.end());
  auto merged = decode_message(frame);
  ASSERT_TRUE(merged);
  // Unset fields of second write nothing, so first's current and guid survive the merge.
  progress expected = first;
  expected.message = "b";
  expected.total = 9;
  EXPECT_EQ(*merged, message(expected));

  // Another kind in between starts the payload afresh.
  const bytes beat = encode_message(heart_beat{});
  bytes interrupted = encode_message(first);
  // The heartbeat in between switches the kind, so the second progress starts from empty and
  // first's fields are lost.
  interrupted.insert(interrupted.end(), beat.begin(), beat.end());
  interrupted.insert(interrupted.end(), more.begin(), more.end());
  auto fresh = decode_message(interrupted);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, message(second));

  // Repeated fields append across payloads; a nested message merges.
  auto listed = decode("a2 01 04 0a 02 12 00 a2 01 04 0a 02 22 00");
  ASSERT_TRUE(listed.is<endpoint_list_ack>());
  EXPECT_EQ(listed.get_if<endpoint_list_ack>()->endpoints.size(), 2u);
  // The two clients set different fields, and merging keeps both: port 6 from the second and
  // protocol from the first.
  auto nested = decode("22 04 32 02 08 02 22 04 32 02 18 06");
  const auto* ack = nested.get_if<endpoint_ack>();
  ASSERT_TRUE(ack && ack->client);
  EXPECT_EQ(ack->client->local_port, 6u);
  EXPECT_EQ(ack->client->local_proto, protocol::tcp);

  // An optional field read with its default becomes present.
  auto nodelay = decode("1a 02 28 00");
  EXPECT_EQ(nodelay.get_if<endpoint_start>()->nodelay, std::optional<bool>(false));

  // Unknown fields inside a payload are skipped, of every wire type.
  auto skipped = decode("d2 01 12 38 01 45 00 00 00 00 49 00 00 00 00 00 00 00 00 08 03");
  EXPECT_EQ(skipped.get_if<data_channel_data>()->channel_id, 3u);

  // Scalars wider than their field keep the low 32 bits.
  auto wide = decode("fa 01 06 10 ff ff ff ff 1f");  // DataChannelAck.consumed = 2^33 - 1
  EXPECT_EQ(wide.get_if<data_channel_ack>()->consumed, 0xffffffffu);
}

// Each frame on the left decodes to the message that the frame on the right encodes.
TEST(Codec, DecodesToTheSameMessage) {
  struct row {
    const char* what;
    std::string hex;
    std::string canonical;
  };
  const std::vector<row> rows = {
      // The oneof of an address: another variant starts afresh, the same one merges.
      {"address v4 then v6", "da 01 0d 1a 0b 0a 05 0d 01 02 03 04 12 02 10 06",
       "da 01 06 1a 04 12 02 10 06"},
      {"address v6 then v4", "da 01 0a 1a 08 12 02 10 06 0a 02 10 05",
       "da 01 06 1a 04 0a 02 10 05"},
      {"address v4 twice", "da 01 0d 1a 0b 0a 05 0d 01 02 03 04 0a 02 10 05",
       "da 01 0b 1a 09 0a 07 0d 01 02 03 04 10 05"},
      {"socket_addr twice", "da 01 0f 1a 07 0a 05 0d 01 02 03 04 1a 04 0a 02 10 05",
       "da 01 0b 1a 09 0a 07 0d 01 02 03 04 10 05"},
      // 64-bit varints in 32-bit fields keep the low 32 bits, sign included.
      {"int32 as five bytes", "1a 08 62 06 08 ff ff ff ff 0f",
       "1a 0d 62 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"int32 above 32 bits", "1a 08 62 06 08 87 80 80 80 10", "1a 04 62 02 08 07"},
      {"enum as five bytes", "5a 06 08 ff ff ff ff 0f",
       "5a 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"enum above 32 bits", "5a 06 08 85 80 80 80 10", "5a 02 08 05"},
      {"state above 32 bits", "88 01 81 80 80 80 10", "88 01 01"},
      {"bool above 32 bits", "82 02 06 08 80 80 80 80 10", "82 02 02 08 01"},
      // Unknown fields are skipped inside every sub-message.
      {"unknown in an empty payload", "42 02 08 01", "42 00"},
      {"unknown in SocketAddr and V4", "da 01 08 1a 06 18 01 0a 02 20 01", "da 01 04 1a 02 0a 00"},
      {"unknown in V6", "da 01 08 1a 06 12 04 28 01 10 07", "da 01 06 1a 04 12 02 10 07"},
      {"unknown in Acl", "1a 06 42 04 18 01 10 02", "1a 04 42 02 10 02"},
      {"unknown group in Header", "1a 06 5a 04 1b 1c 0a 00", "1a 02 5a 00"},
      {"unknown in FilterRule", "1a 06 62 04 58 01 08 03", "1a 04 62 02 08 03"},
      {"unknown group in client", "22 08 32 06 7b 08 01 7c 18 05", "22 04 32 02 18 05"},
      {"unknown in CreateDataChannelWithId", "ea 01 04 18 01 10 02", "ea 01 02 10 02"},
      {"unknown fixed64 in ProgressInfo", "92 01 0b 31 00 00 00 00 00 00 00 00 18 01",
       "92 01 02 18 01"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto decoded = decode_message(from_hex(r.hex));
    ASSERT_TRUE(decoded) << decoded.error().joined();
    // Re-encoding drops unknown fields and writes merged values once, which is what makes the
    // output canonical.
    EXPECT_EQ(to_hex(encode_message(*decoded)), r.canonical);
    auto canonical = decode_message(from_hex(r.canonical));
    ASSERT_TRUE(canonical) << canonical.error().joined();
    EXPECT_EQ(*decoded, *canonical);
  }
}

// An empty optional and a default endpoint both write nothing. Header order is kept, so swapping
// two headers changes the bytes while a copy gives identical bytes.
TEST(Codec, ClientEndpointBytesAreDeterministic) {
  EXPECT_TRUE(client_endpoint_to_bytes(std::nullopt).empty());
  EXPECT_TRUE(client_endpoint_to_bytes(client_endpoint{}).empty());
  client_endpoint e;
  e.nodelay = false;
  // A present false is written even though it is the default.
  EXPECT_EQ(to_hex(client_endpoint_to_bytes(e)), "28 00");

  client_endpoint a;
  a.local_proto = protocol::webdav;
  a.local_addr = "/srv";
  a.headers = {{"x", "1"}, {"y", "2"}};
  client_endpoint b = a;
  std::swap(b.headers[0], b.headers[1]);
  EXPECT_NE(client_endpoint_to_bytes(a), client_endpoint_to_bytes(b));
  EXPECT_EQ(client_endpoint_to_bytes(a), client_endpoint_to_bytes(client_endpoint(a)));
  // The same bytes as the payload of an EndpointStart, without key and length.
  const bytes envelope = encode_message(endpoint_start{a});
  const bytes own = client_endpoint_to_bytes(a);
  // The 2 assumes a one-byte key and a one-byte length, which holds while own stays under 128
  // bytes.
  ASSERT_EQ(envelope.size(), own.size() + 2);
  EXPECT_TRUE(std::equal(own.begin(), own.end(), envelope.begin() + 2));
}

// A 16 KiB payload with the widest channel id must round-trip, and the frame must have an exact
// size.
TEST(Codec, LargeDataPayloadRoundTrips) {
  data_channel_data d;
  d.channel_id = 0xffffffff;
  d.data.resize(16384);
  // i*7 truncated to a byte gives a varying pattern, so shifted or dropped bytes show up.
  for (std::size_t i = 0; i < d.data.size(); ++i) d.data[i] = static_cast<std::uint8_t>(i * 7);
  const bytes frame = encode_message(d);
  // The terms are the two-byte outer key, a three-byte length for the 16394-byte payload, the id
  // key with five varint bytes for 0xffffffff, the data key, and a three-byte length for 16384
  // (2^14), followed by the data.
  EXPECT_EQ(frame.size(), 2 + 3 + 1 + 5 + 1 + 3 + 16384u);
  auto back = decode_message(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message(d));
  // A frame cut anywhere inside the payload fails rather than yielding part of it.
  auto cut = decode_message(std::span(frame).first(frame.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            decode_prefix + "Message.message: buffer underflow");
}

// A payload read into place behind the head makes exactly the message's encoding,
// whatever length the varints take (defaults left out, as the encoder does).
TEST(Codec, DataHeadPrecedesThePayloadAsEncoded) {
  // The sizes sit on both sides of varint length steps (127/128 and 16383/16384). The cases also
  // include the widest id and a zero id or zero size, which the encoder omits.
  const struct {
    std::uint32_t id;
    std::size_t size;
  } cases[] = {{7, 16384}, {0xffffffff, 16384}, {1, 16383}, {300, 128}, {2, 127}, {5, 1}, {0, 100}, {9, 0}, {0, 0},
               {1, 70000}};
  for (const auto& c : cases) {
    data_channel_data d{c.id, bytes(c.size)};
    for (std::size_t i = 0; i < d.data.size(); ++i) d.data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const bytes expected = encode_message(d);
    // The buffer has room for the largest head; encode_data_head writes into it and returns how
    // many bytes it used.
    bytes built(data_head_max);
    const std::size_t head = encode_data_head(c.id, c.size, built.data());
    ASSERT_LE(head, data_head_max);
    built.resize(head);
    built.insert(built.end(), d.data.begin(), d.data.end());
    // Compared as hex so that a failure shows where the head and the encoder differ.
    EXPECT_EQ(to_hex(built), to_hex(expected)) << c.id << " " << c.size;
  }
}

}  // namespace
}  // namespace qvx::proto
