/*
 * Encodes and decodes the protocol's envelope message in the Protobuf wire format without
 * generated code. Each record type gets a desc specialization whose fields function calls a
 * visitor once per field with its number, name and member. size_visitor adds up encoded lengths,
 * write_visitor emits bytes into a buffer already sized by that pass, and merge_visitor decodes
 * the one field whose number matches the key just read. Sizing and writing must agree byte for
 * byte, since nested records are prefixed with a length taken from body_size. Decoding carries a
 * memory budget, a recursion budget and a path of message and field names for the error text.
 */
#include "common/protocol/codec.hpp"

#include "common/utf8.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qvx::proto {
namespace {

// ---------------------------------------------------------------------------
// Message descriptions: one `fields` function per record lists its fields in
// number order; the size, write and merge visitors below walk it.

struct plain_tag {};
// Given as a field's optional fourth argument, it stores the value as four little-endian bytes
// with wire type ThirtyTwoBit instead of a varint; the IPv4 address is the only field here that
// uses it.
struct fixed32_tag {};

// Left undefined so that a record type with no specialization fails to compile wherever it is
// sized, written or decoded.
template <class T>
struct desc;

// Satisfied by descriptions that carry a name; value_size asserts it before treating a value as a
// nested record.
template <class T>
concept described = requires { desc<T>::name; };

// Templated on M so the same list serves const records when sizing and writing and mutable ones
// when decoding.
#define QVX_FIELDS template <class M, class V> static void fields(M& m, V& v)

template <> struct desc<agent_info> {
  // The name is what decode errors print before the field, as in "AgentInfo.token".
  static constexpr const char* name = "AgentInfo";
  QVX_FIELDS {
    v(1, "agent_id", m.agent_id);
    v(2, "token", m.token);
    v(3, "hostname", m.hostname);
    v(4, "version", m.version);
    v(5, "gui", m.gui);
    v(6, "platform", m.platform);
    v(7, "hwid", m.hwid);
    v(8, "server_host_and_port", m.server_host_and_port);
    v(9, "email", m.email);
    v(10, "password", m.password);
    v(11, "secondary", m.secondary);
    v(12, "transient", m.transient);
    v(13, "is_service", m.is_service);
  }
};

template <> struct desc<acl> {
  static constexpr const char* name = "Acl";
  QVX_FIELDS {
    v(1, "user", m.user);
    v(2, "role", m.role);
  }
};

template <> struct desc<header> {
  static constexpr const char* name = "Header";
  QVX_FIELDS {
    v(1, "name", m.name);
    v(2, "value", m.value);
  }
};

template <> struct desc<filter_rule> {
  static constexpr const char* name = "FilterRule";
  QVX_FIELDS {
    v(1, "order", m.order);
    v(2, "action_value", m.action_value);
    v(3, "action_type", m.action_type);
    v(4, "data", m.data);
    v(5, "characteristics", m.characteristics);
    v(6, "period_seconds", m.period_seconds);
    v(7, "requests_per_period", m.requests_per_period);
    v(8, "mitigation_timeout_seconds", m.mitigation_timeout_seconds);
    v(9, "max_concurrent", m.max_concurrent);
    v(10, "id", m.id);
  }
};

template <> struct desc<client_endpoint> {
  static constexpr const char* name = "ClientEndpoint";
  QVX_FIELDS {
    v(1, "local_proto", m.local_proto);
    v(2, "local_addr", m.local_addr);
    v(3, "local_port", m.local_port);
    v(4, "local_path", m.local_path);
    v(5, "nodelay", m.nodelay);
    v(6, "description", m.description);
    v(7, "auth", m.auth);
    v(8, "acl", m.acl);
    v(9, "username", m.username);
    v(10, "password", m.password);
    v(11, "headers", m.headers);
    v(12, "filter_rules", m.filter_rules);
    v(13, "proxy_protocol", m.proxy_protocol);
  }
};

template <> struct desc<server_endpoint> {
  static constexpr const char* name = "ServerEndpoint";
  QVX_FIELDS {
    v(1, "status", m.status);
    v(2, "guid", m.guid);
    v(3, "remote_proto", m.remote_proto);
    v(4, "remote_addr", m.remote_addr);
    v(5, "remote_port", m.remote_port);
    v(6, "client", m.client);
    v(7, "id", m.id);
    v(8, "bind_addr", m.bind_addr);
    v(9, "error", m.error);
    v(10, "default_status", m.default_status);
  }
};

template <> struct desc<socket_addr_v4> {
  static constexpr const char* name = "SocketAddrV4";
  QVX_FIELDS {
    v(1, "ip", m.ip, fixed32_tag{});
    v(2, "port", m.port);
  }
};

template <> struct desc<socket_addr_v6> {
  static constexpr const char* name = "SocketAddrV6";
  QVX_FIELDS {
    v(1, "ip", m.ip);
    v(2, "port", m.port);
    v(3, "flowinfo", m.flowinfo);
    v(4, "scope_id", m.scope_id);
  }
};

// `SocketAddr` is a oneof; the visitors have a dedicated hook for it.
template <> struct desc<socket_addr> {
  static constexpr const char* name = "SocketAddr";
  // The hook receives the whole variant; its alternatives are field 1 for IPv4 and field 2 for
  // IPv6.
  QVX_FIELDS { v.oneof_addr(m.addr); }
};

// Base for kinds with no payload fields; such a kind still encodes as its envelope key followed by
// a single zero length byte.
struct no_fields {
  QVX_FIELDS {
    (void)m;
    (void)v;
  }
};

// Has no name; each kind built on it adds its own, which fields_until reads as desc<T>::name when
// decoding.
template <> struct desc<guid_message> {
  QVX_FIELDS { v(1, "guid", m.guid); }
};

template <> struct desc<data_channel_info> {
  static constexpr const char* name = "DataChannelInfo";
  QVX_FIELDS {
    v(1, "agent_id", m.agent_id);
    v(2, "guid", m.guid);
  }
};

template <> struct desc<error_info> {
  static constexpr const char* name = "ErrorInfo";
  QVX_FIELDS {
    v(1, "kind", m.kind);
    v(2, "message", m.message);
    v(3, "guid", m.guid);
  }
};

template <> struct desc<upgrade_info> {
  static constexpr const char* name = "UpgradeInfo";
  QVX_FIELDS {
    v(1, "version", m.version);
    v(2, "url", m.url);
  }
};

template <> struct desc<progress_info> {
  static constexpr const char* name = "ProgressInfo";
  QVX_FIELDS {
    v(1, "message", m.message);
    v(2, "template", m.template_);
    v(3, "current", m.current);
    v(4, "total", m.total);
    v(5, "guid", m.guid);
  }
};

// The envelope kinds.
template <> struct desc<agent_hello> : desc<agent_info> {};
template <> struct desc<agent_ack> {
  static constexpr const char* name = "AgentAck";
  QVX_FIELDS { v(1, "token", m.token); }
};
// A kind that derives a description reuses both the record's fields and its name, so errors inside
// an endpoint_start read as "ClientEndpoint.<field>".
template <> struct desc<endpoint_start> : desc<client_endpoint> {};
template <> struct desc<endpoint_ack> : desc<server_endpoint> {};
template <> struct desc<endpoint_stop> : desc<guid_message> {
  static constexpr const char* name = "EndpointStop";
};
template <> struct desc<data_channel_hello> : desc<data_channel_info> {};
template <> struct desc<create_data_channel> : desc<server_endpoint> {};
template <> struct desc<heart_beat> : no_fields { static constexpr const char* name = "HeartBeat"; };
template <> struct desc<start_forward_tcp> : no_fields {
  static constexpr const char* name = "StartForwardTcp";
};
template <> struct desc<start_forward_udp> : no_fields {
  static constexpr const char* name = "StartForwardUdp";
};
template <> struct desc<error> : desc<error_info> {};
template <> struct desc<upgrade_available> : desc<upgrade_info> {};
template <> struct desc<redirect> {
  static constexpr const char* name = "Redirect";
  QVX_FIELDS { v(1, "host_and_port", m.host_and_port); }
};
template <> struct desc<endpoint_remove> : desc<guid_message> {
  static constexpr const char* name = "EndpointRemove";
};
template <> struct desc<break_> : desc<guid_message> { static constexpr const char* name = "Break"; };
template <> struct desc<stop> : no_fields { static constexpr const char* name = "Stop"; };
template <> struct desc<progress> : desc<progress_info> {};
template <> struct desc<endpoint_list> : no_fields {
  static constexpr const char* name = "EndpointList";
};
template <> struct desc<endpoint_list_ack> {
  static constexpr const char* name = "EndpointListAck";
  QVX_FIELDS { v(1, "endpoints", m.endpoints); }
};
template <> struct desc<endpoint_clear> : no_fields {
  static constexpr const char* name = "EndpointClear";
};
template <> struct desc<endpoint_clear_ack> : no_fields {
  static constexpr const char* name = "EndpointClearAck";
};
template <> struct desc<endpoint_start_all> : no_fields {
  static constexpr const char* name = "EndpointStartAll";
};
template <> struct desc<endpoint_stop_ack> : desc<guid_message> {
  static constexpr const char* name = "EndpointStopAck";
};
template <> struct desc<endpoint_remove_ack> : desc<guid_message> {
  static constexpr const char* name = "EndpointRemoveAck";
};
template <> struct desc<data_channel_data> {
  static constexpr const char* name = "DataChannelData";
  QVX_FIELDS {
    v(1, "channel_id", m.channel_id);
    v(2, "data", m.data);
  }
};
template <> struct desc<data_channel_data_udp> {
  static constexpr const char* name = "DataChannelDataUdp";
  QVX_FIELDS {
    v(1, "channel_id", m.channel_id);
    v(2, "data", m.data);
    v(3, "socket_addr", m.socket_addr);
  }
};
template <> struct desc<data_channel_eof> {
  static constexpr const char* name = "DataChannelEof";
  QVX_FIELDS {
    v(1, "channel_id", m.channel_id);
    v(2, "error", m.error);
  }
};
template <> struct desc<create_data_channel_with_id> {
  static constexpr const char* name = "CreateDataChannelWithId";
  QVX_FIELDS {
    v(1, "endpoint", m.endpoint);
    v(2, "channel_id", m.channel_id);
  }
};
template <> struct desc<perform_upgrade> {
  static constexpr const char* name = "PerformUpgrade";
  QVX_FIELDS { v(1, "version", m.version); }
};
template <> struct desc<data_channel_ack> {
  static constexpr const char* name = "DataChannelAck";
  QVX_FIELDS {
    v(1, "channel_id", m.channel_id);
    v(2, "consumed", m.consumed);
  }
};
template <> struct desc<endpoint_stop_all> {
  static constexpr const char* name = "EndpointStopAll";
  QVX_FIELDS { v(1, "set_offline", m.set_offline); }
};
// Its payload is the one-field `EndpointStart` message, not `ClientEndpoint`.
template <> struct desc<endpoint_guid_start> : desc<guid_message> {
  // Needed because desc<guid_message> has no name of its own.
  static constexpr const char* name = "EndpointStart";
};
template <> struct desc<endpoint_status> : desc<server_endpoint> {};
template <> struct desc<endpoint_status_ack> : desc<server_endpoint> {};

#undef QVX_FIELDS

// The visitors pair this with a check against bytes, so a byte payload counts as one
// length-delimited value rather than a list of repeated elements.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// An engaged optional is always written, even when it holds a default value; only an empty
// optional is left out.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------
// Wire basics.

enum class wire_type : std::uint8_t {
  // The numbers are the Protobuf wire types; groups (3 and 4) are never written here and are only
  // skipped when decoding.
  varint = 0, sixty_four_bit = 1, length_delimited = 2, start_group = 3, end_group = 4,
  thirty_two_bit = 5,
};

// Used only for the text of decode errors.
const char* wire_type_name(wire_type t) {
  switch (t) {
    case wire_type::varint: return "Varint";
    case wire_type::sixty_four_bit: return "SixtyFourBit";
    case wire_type::length_delimited: return "LengthDelimited";
    case wire_type::start_group: return "StartGroup";
    case wire_type::end_group: return "EndGroup";
    case wire_type::thirty_two_bit: return "ThirtyTwoBit";
  }
  // Reached only for a value outside the enumerators, which key rejects before any cast to
  // wire_type.
  return "?";
}

// Worked numbers: 300 has its top set bit at position 8, so (72 + 73) / 64 = 2 bytes; 2^63 gives
// (567 + 73) / 64 = 10, the maximum.
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  // 1 + floor(log2(v) / 7), with v = 0 taking one byte.
  return static_cast<std::size_t>(((63 - __builtin_clzll(v | 1)) * 9 + 73) / 64);
}

// The low three bits hold the wire type and never lengthen the varint, so fields 1 to 15 take one
// key byte and field 16 takes two.
constexpr std::size_t key_size(std::uint32_t number) noexcept { return varint_size(number << 3); }

// Varint form of a scalar: int32 and enumerations are sign-extended to 64 bits.
template <class T>
std::uint64_t as_varint(T v) noexcept {
  // Sign extension means a negative value such as -1 becomes 0xFFFFFFFFFFFFFFFF, ten bytes on the
  // wire.
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// bool counts as integral, so it is covered here too.
template <class T>
concept varint_scalar = std::is_enum_v<T> || std::is_integral_v<T>;

// ---------------------------------------------------------------------------
// Sizing.

template <class T>
std::size_t body_size(const T& m) noexcept;

// Bytes a value takes after its key: for the string "abc", one length byte plus three; for a
// nested record, a varint of its body size plus the body.
template <class T, class Tag>
std::size_t value_size(const T& v, Tag) noexcept {
  if constexpr (std::is_same_v<Tag, fixed32_tag>) {
    return 4;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bytes>) {
    return varint_size(v.size()) + v.size();
  } else if constexpr (varint_scalar<T>) {
    return varint_size(as_varint(v));
  } else {
    static_assert(described<T>);
    const std::size_t n = body_size(v);
    return varint_size(n) + n;
  }
}

// Plain fields equal to zero, false or empty are left out on the wire; only strings, bytes and
// scalars can be plain fields, since the varint branch would not compile for a record.
template <class T>
bool is_default(const T& v) noexcept {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bytes>) {
    return v.empty();
  } else {
    return as_varint(v) == 0;
  }
}

// Must mirror write_visitor case for case; any mismatch breaks the length prefixes of enclosing
// records and can write past the end of a buffer sized from this count.
struct size_visitor {
  std::size_t n = 0;

  template <class T, class Tag = plain_tag>
  void operator()(std::uint32_t number, const char*, const T& v, Tag tag = {}) noexcept {
    if constexpr (is_optional<T>::value) {
      if (v) n += key_size(number) + value_size(*v, tag);
    } else if constexpr (is_vector<T>::value && !std::is_same_v<T, bytes>) {
      for (const auto& e : v) n += key_size(number) + value_size(e, tag);
    } else {
      if (!is_default(v)) n += key_size(number) + value_size(v, tag);
    }
  }

  void oneof_addr(const decltype(socket_addr::addr)& a) noexcept {
    // The leading 1 is the single key byte of field 1 or 2 with type LengthDelimited.
    if (const auto* v4 = std::get_if<socket_addr_v4>(&a)) n += 1 + value_size(*v4, plain_tag{});
    if (const auto* v6 = std::get_if<socket_addr_v6>(&a)) n += 1 + value_size(*v6, plain_tag{});
  }
};

// write_value calls it again for every nested record, so a record is sized once more for each
// level that encloses it.
template <class T>
std::size_t body_size(const T& m) noexcept {
  size_visitor v;
  desc<T>::fields(m, v);
  return v.n;
}

// ---------------------------------------------------------------------------
// Writing into a buffer already sized by body_size.

struct writer {
  // Advances past each byte written; the caller guarantees room, and nothing here checks bounds.
  std::uint8_t* p;

  // Low seven bits first, with the high bit marking that more bytes follow: 300 becomes 0xAC 0x02.
  void varint(std::uint64_t v) noexcept {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
  }
  void key(std::uint32_t number, wire_type t) noexcept {
    varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(t));
  }
  void raw(const void* data, std::size_t n) noexcept {
    // memcpy with a null pointer is undefined even for zero bytes, and an empty container's data()
    // may be null.
    if (n != 0) std::memcpy(p, data, n);
    p += n;
  }
};

template <class T>
void write_body(writer& w, const T& m) noexcept;

// Writes key and value; the byte count must equal key_size(number) plus value_size for the same
// arguments.
template <class T, class Tag>
void write_value(writer& w, std::uint32_t number, const T& v, Tag) noexcept {
  if constexpr (std::is_same_v<Tag, fixed32_tag>) {
    w.key(number, wire_type::thirty_two_bit);
    // Little-endian by shifting, independent of the host's byte order.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 24)};
    w.raw(le, 4);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bytes>) {
    w.key(number, wire_type::length_delimited);
    w.varint(v.size());
    w.raw(v.data(), v.size());
  } else if constexpr (varint_scalar<T>) {
    w.key(number, wire_type::varint);
    w.varint(as_varint(v));
  } else {
    w.key(number, wire_type::length_delimited);
    // The length prefix of a nested record is its body size, recomputed here rather than carried
    // over from the size pass.
    w.varint(body_size(v));
    write_body(w, v);
  }
}

struct write_visitor {
  writer& w;

  template <class T, class Tag = plain_tag>
  void operator()(std::uint32_t number, const char*, const T& v, Tag tag = {}) noexcept {
    if constexpr (is_optional<T>::value) {
      if (v) write_value(w, number, *v, tag);
    } else if constexpr (is_vector<T>::value && !std::is_same_v<T, bytes>) {
      for (const auto& e : v) write_value(w, number, e, tag);
    } else {
      if (!is_default(v)) write_value(w, number, v, tag);
    }
  }

  void oneof_addr(const decltype(socket_addr::addr)& a) noexcept {
    if (const auto* v4 = std::get_if<socket_addr_v4>(&a)) write_value(w, 1, *v4, plain_tag{});
    // Field numbers follow the oneof, matching the decoder's oneof_addr: 1 for IPv4, 2 for IPv6.
    if (const auto* v6 = std::get_if<socket_addr_v6>(&a)) write_value(w, 2, *v6, plain_tag{});
  }
};

template <class T>
void write_body(writer& w, const T& m) noexcept {
  write_visitor v{w};
  desc<T>::fields(m, v);
}

// ---------------------------------------------------------------------------
// Decoding. Reads are bounded by the end of the frame; a nested message's own
// length is checked when its fields are done, so a field that runs past it is
// "delimited length exceeded" rather than an underflow.

constexpr int recursion_budget = 100;

struct decoder {
  const std::uint8_t* p;
  // End of the whole frame, also while inside nested records; fields_until checks each record's
  // own limit afterwards.
  const std::uint8_t* end;
  // Used only to report the frame's size when the memory budget runs out.
  const std::uint8_t* begin_of_frame;
  std::size_t memory_left;  // see decode_memory_budget
  std::string description;
  // Each failing level appends its message and field on the way out, so the innermost record's
  // name and field come first, then each enclosing one, and finally "Message.message".
  std::vector<std::pair<const char*, const char*>> path;  // innermost first

  // Always returns false so callers can return its result directly.
  bool fail(std::string text) {
    description = std::move(text);
    return false;
  }

  // Takes `n` bytes of the frame's memory budget before they are allocated.
  bool charge(std::size_t n) {
    // On failure nothing is deducted and the message names both the budget and the frame size.
    if (n > memory_left) {
      const auto frame = static_cast<std::size_t>(end - begin_of_frame);
      return fail("the decoded message would take more than " +
                  std::to_string(decode_memory_budget(frame)) + " bytes of memory for a frame of " +
                  std::to_string(frame) + " bytes");
    }
    memory_left -= n;
    return true;
  }

  // Counts to the end of the frame, not of the current nested record.
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - p); }

  bool varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    // At most ten bytes, enough for 64 bits; a tenth byte that still has its continuation bit set
    // fails rather than being read further.
    for (int i = 0; i < 10; ++i) {
      if (p == end) return fail("invalid varint");
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // The tenth byte may only carry the top bit of a 64-bit value.
        if (i == 9 && b > 1) return fail("invalid varint");
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& number, wire_type& type) {
    std::uint64_t k;
    if (!varint(k)) return false;
    // Keys above 32 bits are refused, which caps field numbers at 2^29 - 1.
    if (k > std::numeric_limits<std::uint32_t>::max()) {
      return fail("invalid key value: " + std::to_string(k));
    }
    const auto t = static_cast<unsigned>(k & 7);
    // Wire types 6 and 7 do not exist.
    if (t > 5) return fail("invalid wire type value: " + std::to_string(t));
    number = static_cast<std::uint32_t>(k >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    type = static_cast<wire_type>(t);
    return true;
  }

  bool expect(wire_type expected, wire_type actual) {
    if (expected == actual) return true;
    return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                wire_type_name(expected) + ")");
  }

  // Reads a length and checks that that many bytes are left in the frame.
  bool length(std::size_t& out) {
    std::uint64_t len;
    if (!varint(len)) return false;
    // Only on targets where size_t is narrower than 64 bits.
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
      if (len > std::numeric_limits<std::size_t>::max()) {
        return fail("length delimiter exceeds maximum usize value");
      }
    }
    // Checked against the frame end, so the length can still run past an enclosing record;
    // fields_until reports that later.
    if (len > remaining()) return fail("buffer underflow");
    out = static_cast<std::size_t>(len);
    return true;
  }

  // Steps over an unknown field without storing or charging anything. A group is skipped field by
  // field until the end-group key with the same number, each nesting level taking one unit of
  // budget; a length-delimited field just moves the cursor.
  bool skip(wire_type type, std::uint32_t number, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (type) {
      case wire_type::varint: {
        std::uint64_t ignored;
        if (!varint(ignored)) return false;
        break;
      }
      case wire_type::thirty_two_bit: len = 4; break;
      case wire_type::sixty_four_bit: len = 8; break;
      case wire_type::length_delimited:
        if (!varint(len)) return false;
        break;
      case wire_type::start_group:
        for (;;) {
          std::uint32_t inner;
          wire_type inner_type;
          if (!key(inner, inner_type)) return false;
          if (inner_type == wire_type::end_group) {
            if (inner != number) return fail("unexpected end group tag");
            break;
          }
          if (!skip(inner_type, inner, budget - 1)) return false;
        }
        break;
      // An end-group key with no open group.
      case wire_type::end_group: return fail("unexpected end group tag");
    }
    // Varint fields leave len at zero; the other types move the cursor by their size after this
    // bound check.
    if (len > remaining()) return fail("buffer underflow");
    p += len;
    return true;
  }

  // Reads the fields of a message whose length prefix comes next.
  template <class T>
  bool message(wire_type type, T& m, int budget);
  template <class T>
  bool fields_until(const std::uint8_t* limit, T& m, int budget);
};

template <class T, class Tag>
bool merge_value(decoder& d, wire_type type, T& v, int budget, Tag tag) {
  if constexpr (is_optional<T>::value) {
    // An absent optional is created first and then merged, so a repeated occurrence of a nested
    // record merges into the same value, while a scalar is overwritten.
    if (!v) v.emplace();
    return merge_value(d, type, *v, budget, tag);
  } else if constexpr (is_vector<T>::value && !std::is_same_v<T, bytes>) {
    // Every element must arrive as its own length-delimited field, and each occurrence appends one
    // element.
    if (!d.expect(wire_type::length_delimited, type)) return false;
    // An empty element costs two bytes on the wire but a whole record here: the
    // growth of the list is charged before it happens.
    if (v.size() == v.capacity()) {
      // Capacity doubles from one: at size 4 and capacity 4 the list grows to 8, and four more
      // elements' worth of bytes are charged first.
      const std::size_t grown = v.empty() ? 1 : 2 * v.size();
      if (!d.charge((grown - v.capacity()) * sizeof(typename T::value_type))) return false;
      v.reserve(grown);
    }
    return merge_value(d, type, v.emplace_back(), budget, tag);
  } else if constexpr (std::is_same_v<Tag, fixed32_tag>) {
    if (!d.expect(wire_type::thirty_two_bit, type)) return false;
    // The fixed width is checked against the frame end before reading.
    if (d.remaining() < 4) return d.fail("buffer underflow");
    v = static_cast<T>(static_cast<std::uint32_t>(d.p[0]) |
                       static_cast<std::uint32_t>(d.p[1]) << 8 |
                       static_cast<std::uint32_t>(d.p[2]) << 16 |
                       static_cast<std::uint32_t>(d.p[3]) << 24);
    d.p += 4;
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bytes>) {
    if (!d.expect(wire_type::length_delimited, type)) return false;
    std::size_t len;
    if (!d.length(len)) return false;
    // Charged before the UTF-8 check and the copy, so an oversize string fails before anything is
    // allocated.
    if (!d.charge(len)) return false;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!qvx::valid_utf8(std::string_view(reinterpret_cast<const char*>(d.p), len))) {
        v.clear();
        return d.fail("invalid string value: data is not UTF-8 encoded");
      }
    }
    if constexpr (std::is_same_v<T, std::string>) {
      v.assign(reinterpret_cast<const char*>(d.p), len);
    } else {
      v.assign(d.p, d.p + len);  // the one copy of a payload
    }
    d.p += len;
    return true;
  } else if constexpr (varint_scalar<T>) {
    if (!d.expect(wire_type::varint, type)) return false;
    std::uint64_t raw;
    if (!d.varint(raw)) return false;
    if constexpr (std::is_same_v<T, bool>) {
      // Any nonzero varint reads as true.
      v = raw != 0;
    } else if constexpr (std::is_enum_v<T>) {
      // Only the low 32 bits are kept and read as signed, so the ten-byte encoding of -1 gives -1;
      // values outside the enumerators are stored as they are.
      v = static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    } else {
      // Wider values are truncated to the field's type; a 16-bit field given 70000 holds 4464.
      v = static_cast<T>(raw);
    }
    return true;
  } else {
    return d.message(type, v, budget);
  }
}

// Visits every field of a record but acts only on the one whose number matches the key just read;
// found stays false for an unknown number so the caller skips it.
struct merge_visitor {
  decoder& d;
  std::uint32_t number;
  wire_type type;
  int budget;
  const char* message_name;
  bool found = false;
  bool ok = true;

  template <class T, class Tag = plain_tag>
  void operator()(std::uint32_t n, const char* field, T& v, Tag tag = {}) {
    if (n != number) return;
    found = true;
    if (!merge_value(d, type, v, budget, tag)) {
      // Adds this level to the error path on the way out.
      d.path.emplace_back(message_name, field);
      ok = false;
    }
  }

  void oneof_addr(decltype(socket_addr::addr)& a) {
    // Other numbers are unknown to SocketAddr and are skipped by the caller.
    if (number != 1 && number != 2) return;
    found = true;
    bool good;
    if (number == 1) {
      // A key for the other alternative replaces the held address; the same alternative merges
      // into it.
      if (!std::holds_alternative<socket_addr_v4>(a)) a.emplace<socket_addr_v4>();
      good = d.message(type, std::get<socket_addr_v4>(a), budget);
    } else {
      if (!std::holds_alternative<socket_addr_v6>(a)) a.emplace<socket_addr_v6>();
      good = d.message(type, std::get<socket_addr_v6>(a), budget);
    }
    if (!good) {
      d.path.emplace_back("SocketAddr", "addr");
      ok = false;
    }
  }
};

// Reads keys until the cursor reaches limit. A field that began inside the record may end past
// limit because reads are bounded only by the frame end; the final comparison catches it.
template <class T>
bool decoder::fields_until(const std::uint8_t* limit, T& m, int budget) {
  while (p < limit) {
    std::uint32_t number;
    wire_type type;
    if (!key(number, type)) return false;
    merge_visitor v{*this, number, type, budget, desc<T>::name};
    desc<T>::fields(m, v);
    // Unknown fields are skipped; a known field that failed stops the loop through ok.
    if (!v.found && !skip(type, number, budget)) return false;
    if (!v.ok) return false;
  }
  // For a record declared as 5 bytes whose last string runs 2 bytes further, p ends at limit + 2
  // and this fails.
  if (p != limit) return fail("delimited length exceeded");
  return true;
}

template <class T>
bool decoder::message(wire_type type, T& m, int budget) {
  if (!expect(wire_type::length_delimited, type)) return false;
  // The budget is checked before the length is read; the record's fields get one unit less.
  if (budget == 0) return fail("recursion limit reached");
  std::size_t len;
  if (!length(len)) return false;
  return fields_until(p + len, m, budget - 1);
}

// Merges one envelope field into the oneof: the same kind merges, another kind
// replaces what was there.
template <std::size_t I>
bool merge_kind(decoder& d, message_variant& kind, wire_type type) {
  using T = std::variant_alternative_t<I, message_variant>;
  if (kind.index() != I) kind.template emplace<I>();
  T& v = std::get<I>(kind);
  // connect_state's payload is a bare varint in the envelope, not a nested record.
  if constexpr (std::is_same_v<T, connect_state>) {
    return merge_value(d, type, v.value, recursion_budget, plain_tag{});
  } else {
    return d.message(type, v, recursion_budget);
  }
}

using merge_kind_fn = bool (*)(decoder&, message_variant&, wire_type);

template <std::size_t... I>
constexpr auto make_merge_table(std::index_sequence<I...>) {
  return std::array<merge_kind_fn, sizeof...(I)>{&merge_kind<I>...};
}

constexpr auto merge_table =
    make_merge_table(std::make_index_sequence<std::variant_size_v<message_variant>>{});

// Key plus value for the one envelope field; connect_state is counted even at its default,
// matching how encode_message_to writes it.
std::size_t envelope_size(const message& m) noexcept {
  const auto number = static_cast<std::uint32_t>(m.field_number());
  return std::visit(
      [&](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, connect_state>) {
          return key_size(number) + varint_size(as_varint(v.value));
        } else {
          return key_size(number) + value_size(v, plain_tag{});
        }
      },
      m.kind);
}

}  // namespace

// 4 MiB plus four times the frame size, saturating at the largest size_t instead of overflowing; a
// 1 MiB frame allows 8 MiB.
std::size_t decode_memory_budget(std::size_t frame_size) noexcept {
  constexpr std::size_t floor = 4u << 20;
  constexpr std::size_t factor = 4;
  if (frame_size > (std::numeric_limits<std::size_t>::max() - floor) / factor)
    return std::numeric_limits<std::size_t>::max();
  return floor + factor * frame_size;
}

std::size_t encoded_size(const message& m) noexcept { return envelope_size(m); }

// out must hold at least encoded_size(m) bytes; returns that count.
std::size_t encode_message_to(const message& m, std::uint8_t* out) noexcept {
  const std::size_t n = envelope_size(m);
  writer w{out};
  const auto number = static_cast<std::uint32_t>(m.field_number());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, connect_state>) {
          // A oneof member is written even when it holds the default.
          w.key(number, wire_type::varint);
          w.varint(as_varint(v.value));
        } else {
          write_value(w, number, v, plain_tag{});
        }
      },
      m.kind);
  // Checks, only in builds without NDEBUG, that sizing and writing agreed.
  assert(w.p == out + n);
  return n;
}

// Writes the head of a DataChannelData envelope (envelope key, body length, channel_id field, and
// the data field's key and length) but not the payload, which the caller places right after the
// returned count. For channel 5 and 100 payload bytes the body is 2 + 102 = 104 bytes; a size of 0
// leaves the data field out.
std::size_t encode_data_head(std::uint32_t channel_id, std::size_t size, std::uint8_t* out) noexcept {
  // As write_value lays out a data_channel_data: fields at their default are left out.
  const std::size_t body = (channel_id != 0 ? key_size(1) + varint_size(channel_id) : 0) +
                           (size != 0 ? key_size(2) + varint_size(size) + size : 0);
  writer w{out};
  // A default data_channel_data is built only to look up its envelope field number.
  w.key(static_cast<std::uint32_t>(message{data_channel_data{}}.field_number()), wire_type::length_delimited);
  w.varint(body);
  if (channel_id != 0) {
    w.key(1, wire_type::varint);
    w.varint(channel_id);
  }
  if (size != 0) {
    w.key(2, wire_type::length_delimited);
    w.varint(size);
  }
  return static_cast<std::size_t>(w.p - out);
}

// Allocates exactly the encoded size and fills it.
bytes encode_message(const message& m) {
  bytes out(envelope_size(m));
  encode_message_to(m, out.data());
  return out;
}

result<message> decode_message(std::span<const std::uint8_t> frame) {
  // begin_of_frame equals the start, so charge reports the size of this frame.
  decoder d{frame.data(), frame.data() + frame.size(), frame.data(),
            decode_memory_budget(frame.size()), {}, {}};
  message m;
  bool present = false;
  bool ok = true;
  while (d.p < d.end) {
    std::uint32_t number;
    wire_type type;
    if (!d.key(number, type)) {
      ok = false;
      break;
    }
    // Numbers beyond the table are unknown kinds and are skipped like any other unknown field.
    if (number >= 1 && number <= merge_table.size()) {
      if (!merge_table[number - 1](d, m.kind, type)) {
        d.path.emplace_back("Message", "message");
        ok = false;
        break;
      }
      present = true;
    } else if (!d.skip(type, number, recursion_budget)) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    // Path entries are printed innermost first, each followed by ": ", then the failure text.
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [msg, field] : d.path) {
      text += msg;
      text += '.';
      text += field;
      text += ": ";
    }
    text += d.description;
    return qvx::error(std::move(text));
  }
  // An empty frame, or one holding only unknown fields, is refused.
  if (!present) return qvx::error(std::string("Message field is missing in the protobuf message"));
  return m;
}

// Writes only the record's body, without key or length prefix; a missing endpoint and one whose
// fields are all defaults both give empty bytes.
bytes client_endpoint_to_bytes(const std::optional<client_endpoint>& endpoint) {
  if (!endpoint) return {};
  bytes out(body_size(*endpoint));
  writer w{out.data()};
  write_body(w, *endpoint);
  assert(w.p == out.data() + out.size());
  return out;
}

}  // namespace qvx::proto
