// Differential test against libprotobuf built from tests/data/qvx.proto: random
// messages of every kind are generated on the libprotobuf side (through
// reflection), mapped field by field onto our types, and then both encoders must
// agree byte for byte and each decoder must read the other's bytes.

#include "common/protocol/codec.hpp"

#include "qvx.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace qvx::proto {
namespace {

namespace o = qvx::oracle;
namespace pb = google::protobuf;

// ---- libprotobuf message -> our record, one field at a time.

template <class E, class T>
E en(T v) {
  // Going through int32 carries the raw number into our enum whether or not it names an
  // enumerator, which the generator's fixed enum values rely on.
  return static_cast<E>(static_cast<std::int32_t>(v));
}

bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Fields that have a has_ accessor are copied only when set, so our optional stays empty exactly
// when libprotobuf reports no presence; the other fields are copied as they are.
client_endpoint conv(const o::ClientEndpoint& c) {
  client_endpoint r;
  r.local_proto = en<protocol>(c.local_proto());
  r.local_addr = c.local_addr();
  r.local_port = c.local_port();
  r.local_path = c.local_path();
  if (c.has_nodelay()) r.nodelay = c.nodelay();
  if (c.has_description()) r.description = c.description();
  if (c.has_auth()) r.auth = en<auth>(c.auth());
  for (const auto& a : c.acl()) r.acl.push_back({a.user(), en<role>(a.role())});
  if (c.has_username()) r.username = c.username();
  if (c.has_password()) r.password = c.password();
  for (const auto& h : c.headers()) r.headers.push_back({h.name(), h.value()});
  // Filter rules are copied in order with the same presence rule, so the repeated field and its
  // optional members line up for the equality checks.
  for (const auto& f : c.filter_rules()) {
    filter_rule x;
    x.order = f.order();
    if (f.has_action_value()) x.action_value = f.action_value();
    x.action_type = en<filter_action>(f.action_type());
    x.data = f.data();
    x.characteristics.assign(f.characteristics().begin(), f.characteristics().end());
    if (f.has_period_seconds()) x.period_seconds = f.period_seconds();
    if (f.has_requests_per_period()) x.requests_per_period = f.requests_per_period();
    if (f.has_mitigation_timeout_seconds())
      x.mitigation_timeout_seconds = f.mitigation_timeout_seconds();
    if (f.has_max_concurrent()) x.max_concurrent = f.max_concurrent();
    x.id = f.id();
    r.filter_rules.push_back(std::move(x));
  }
  if (c.has_proxy_protocol()) r.proxy_protocol = en<proxy_protocol>(c.proxy_protocol());
  return r;
}

// The nested client is converted only when present, which keeps our optional empty for an absent
// submessage.
server_endpoint conv(const o::ServerEndpoint& s) {
  server_endpoint r;
  if (s.has_status()) r.status = s.status();
  r.guid = s.guid();
  r.remote_proto = en<protocol>(s.remote_proto());
  r.remote_addr = s.remote_addr();
  r.remote_port = s.remote_port();
  if (s.has_client()) r.client = conv(s.client());
  r.id = s.id();
  r.bind_addr = s.bind_addr();
  r.error = s.error();
  if (s.has_default_status()) r.default_status = s.default_status();
  return r;
}

// T derives from server_endpoint; assigning through the base reference fills the inherited part
// and leaves T's own members at their defaults.
template <class T, class S>
T with_server(const S& s) {
  T r;
  static_cast<server_endpoint&>(r) = conv(s);
  return r;
}

// Only the guid is copied; it serves the kinds whose converted record carries just that field
// here.
template <class T, class S>
T with_guid(const S& s) {
  T r;
  r.guid = s.guid();
  return r;
}

// Maps each set envelope member to the matching record; returning the record converts it into our
// message variant.
message conv(const o::Message& m) {
  using C = o::Message;
  switch (m.message_case()) {
    case C::kAgentHello: {
      const auto& a = m.agent_hello();
      agent_hello r;
      r.agent_id = a.agent_id();
      r.token = a.token();
      r.hostname = a.hostname();
      r.version = a.version();
      r.gui = a.gui();
      r.platform = a.platform();
      r.hwid = a.hwid();
      r.server_host_and_port = a.server_host_and_port();
      r.email = a.email();
      r.password = a.password();
      r.secondary = a.secondary();
      r.transient = a.transient();
      r.is_service = a.is_service();
      return r;
    }
    case C::kAgentAck: return agent_ack{m.agent_ack().token()};
    case C::kEndpointStart: {
      endpoint_start r;
      // endpoint_start derives from client_endpoint, so the whole client conversion fills it
      // through the base reference.
      static_cast<client_endpoint&>(r) = conv(m.endpoint_start());
      return r;
    }
    case C::kEndpointAck: return with_server<endpoint_ack>(m.endpoint_ack());
    case C::kEndpointStop: return with_guid<endpoint_stop>(m.endpoint_stop());
    case C::kDataChannelHello: {
      data_channel_hello r;
      r.agent_id = m.data_channel_hello().agent_id();
      r.guid = m.data_channel_hello().guid();
      return r;
    }
    case C::kCreateDataChannel: return with_server<create_data_channel>(m.create_data_channel());
    case C::kHeartBeat: return heart_beat{};
    case C::kStartForwardTcp: return start_forward_tcp{};
    case C::kStartForwardUdp: return start_forward_udp{};
    case C::kError: {
      error r;
      r.kind = en<error_kind>(m.error().kind());
      r.message = m.error().message();
      r.guid = m.error().guid();
      return r;
    }
    case C::kUpgradeAvailable: {
      upgrade_available r;
      r.version = m.upgrade_available().version();
      r.url = m.upgrade_available().url();
      return r;
    }
    case C::kRedirect: return redirect{m.redirect().host_and_port()};
    case C::kEndpointRemove: return with_guid<endpoint_remove>(m.endpoint_remove());
    case C::kBreak: return with_guid<break_>(m.break_());
    case C::kStop: return stop{};
    case C::kConnectState: return connect_state{en<connect_state_value>(m.connect_state())};
    case C::kProgress: {
      const auto& p = m.progress();
      progress r;
      r.message = p.message();
      r.template_ = p.template_();
      r.current = p.current();
      r.total = p.total();
      r.guid = p.guid();
      return r;
    }
    case C::kEndpointList: return endpoint_list{};
    case C::kEndpointListAck: {
      endpoint_list_ack r;
      for (const auto& e : m.endpoint_list_ack().endpoints()) r.endpoints.push_back(conv(e));
      return r;
    }
    case C::kEndpointClear: return endpoint_clear{};
    case C::kEndpointClearAck: return endpoint_clear_ack{};
    case C::kEndpointStartAll: return endpoint_start_all{};
    case C::kEndpointStopAck: return with_guid<endpoint_stop_ack>(m.endpoint_stop_ack());
    case C::kEndpointRemoveAck: return with_guid<endpoint_remove_ack>(m.endpoint_remove_ack());
    case C::kDataChannelData:
      return data_channel_data{m.data_channel_data().channel_id(),
                               to_bytes(m.data_channel_data().data())};
    case C::kDataChannelDataUdp: {
      const auto& u = m.data_channel_data_udp();
      data_channel_data_udp r;
      r.channel_id = u.channel_id();
      r.data = to_bytes(u.data());
      if (u.has_socket_addr()) {
        // emplace creates the address as soon as the submessage is present; if neither v4 nor v6
        // is set, it keeps its default alternative.
        r.socket_addr.emplace();
        const auto& a = u.socket_addr();
        if (a.has_v4()) r.socket_addr->addr = socket_addr_v4{a.v4().ip(), a.v4().port()};
        if (a.has_v6()) {
          r.socket_addr->addr = socket_addr_v6{to_bytes(a.v6().ip()), a.v6().port(),
                                               a.v6().flowinfo(), a.v6().scope_id()};
        }
      }
      return r;
    }
    case C::kDataChannelEof:
      return data_channel_eof{m.data_channel_eof().channel_id(), m.data_channel_eof().error()};
    case C::kCreateDataChannelWithId: {
      const auto& c = m.create_data_channel_with_id();
      create_data_channel_with_id r;
      if (c.has_endpoint()) r.endpoint = conv(c.endpoint());
      r.channel_id = c.channel_id();
      return r;
    }
    case C::kPerformUpgrade: return perform_upgrade{m.perform_upgrade().version()};
    case C::kDataChannelAck:
      return data_channel_ack{m.data_channel_ack().channel_id(), m.data_channel_ack().consumed()};
    case C::kEndpointStopAll: return endpoint_stop_all{m.endpoint_stop_all().set_offline()};
    case C::kEndpointGuidStart: return with_guid<endpoint_guid_start>(m.endpoint_guid_start());
    case C::kEndpointStatus: return with_server<endpoint_status>(m.endpoint_status());
    case C::kEndpointStatusAck: return with_server<endpoint_status_ack>(m.endpoint_status_ack());
    case C::MESSAGE_NOT_SET: break;
  }
  // envelope always sets one member, so reaching here is itself a failure; an empty message is
  // returned so the caller can report it.
  ADD_FAILURE() << "envelope without a kind";
  return {};
}

// ---- Random libprotobuf messages through reflection.

class random_messages {
 public:
  // A seeded mt19937_64 gives the same sequence on every run, so a failing message can be
  // reproduced from its kind and index.
  explicit random_messages(std::uint64_t seed) : rng_(seed) {}

  // field_number selects a member of the Message oneof; set_one at depth 0 sets it, which also
  // selects that kind. ASSERT_NE returns from this void function when the field is unknown.
  void envelope(o::Message& m, int field_number) {
    const auto* field = m.GetDescriptor()->FindFieldByNumber(field_number);
    ASSERT_NE(field, nullptr);
    set_one(m, field, 0);
  }

 private:
  // Modulo n, so n must be positive; e->value_count() and field_count() + 1 are never zero here.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  // pick(100) lies in 0..99, so chance(2) succeeds 2 times in 100 and chance(70) 70 times in 100.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // Seven of eight cases are fixed edge values (127 and 128 sit on either side of the one-byte
  // varint limit); for unsigned T, -1 wraps to the maximum and min() is 0.
  template <class T>
  T integer() {
    using L = std::numeric_limits<T>;
    switch (pick(8)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return static_cast<T>(127);
      case 3: return static_cast<T>(128);
      case 4: return L::max();
      case 5: return L::min();
      case 6: return static_cast<T>(-1);
      default: return static_cast<T>(rng_());
    }
  }

  // Joins 0 to 11 pieces from the table; the empty piece lets a nonzero count still produce a
  // short string.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", " ", "-", ":", "@", "/", "\xc3\xa9",
                                         "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", ""};
    std::string s;
    const auto n = pick(12);
    for (std::uint64_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  }

  // 2 in 100 blobs are 16384 bytes long; the rest are 0 to 39 random bytes.
  std::string blob() {
    std::size_t n = chance(2) ? 16384 : pick(40);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // Three of the six cases return fixed numbers, so about half the enum fields carry one of those
  // values rather than a declared one.
  int enum_value(const pb::EnumDescriptor* e) {
    switch (pick(6)) {
      case 0: return 42;
      case 1: return -1;
      case 2: return std::numeric_limits<std::int32_t>::min();
      default: return e->value(static_cast<int>(pick(e->value_count())))->number();
    }
  }

  // Oneof members are skipped in the first loop. Repeated fields get 0 to 3 entries, none below
  // depth 3. A field with presence is set with 50% chance, and one without it with 70%. Each oneof
  // then picks among field_count() + 1 choices, where the extra choice leaves it unset: with two
  // members, choices 0 and 1 set one and 2 sets none.
  void fill(pb::Message& m, int depth) {
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (f->real_containing_oneof()) continue;
      if (f->is_repeated()) {
        const auto n = depth > 3 ? 0 : pick(4);
        for (std::uint64_t k = 0; k < n; ++k) add_one(m, f, depth);
      } else if (f->has_presence() || chance(70)) {
        if (!f->has_presence() || chance(50)) set_one(m, f, depth);
      }
    }
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const auto* one = d->oneof_decl(i);
      const auto choice = pick(one->field_count() + 1);
      if (choice < static_cast<std::uint64_t>(one->field_count())) {
        set_one(m, one->field(static_cast<int>(choice)), depth);
      }
    }
    (void)r;
  }

  // MutableMessage marks a submessage present even when depth 4 leaves it unfilled, so empty
  // nested messages occur as well.
  void set_one(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const auto* r = m.GetReflection();
    using T = pb::FieldDescriptor;
    switch (f->cpp_type()) {
      case T::CPPTYPE_INT32: r->SetInt32(&m, f, integer<std::int32_t>()); break;
      case T::CPPTYPE_INT64: r->SetInt64(&m, f, integer<std::int64_t>()); break;
      case T::CPPTYPE_UINT32: r->SetUInt32(&m, f, integer<std::uint32_t>()); break;
      case T::CPPTYPE_UINT64: r->SetUInt64(&m, f, integer<std::uint64_t>()); break;
      case T::CPPTYPE_BOOL: r->SetBool(&m, f, chance(50)); break;
      case T::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enum_value(f->enum_type())); break;
      case T::CPPTYPE_STRING:
        // Bytes fields get arbitrary bytes from blob(); string fields get text() so the pieces
        // stay valid for libprotobuf.
        r->SetString(&m, f, f->type() == T::TYPE_BYTES ? blob() : text());
        break;
      case T::CPPTYPE_MESSAGE: {
        auto* sub = r->MutableMessage(&m, f);
        if (depth < 4) fill(*sub, depth + 1);
        break;
      }
      default: ADD_FAILURE() << "field type not covered: " << f->full_name();
    }
  }

  // Only repeated strings and messages are handled; any other repeated type fails the test and
  // names the field.
  void add_one(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const auto* r = m.GetReflection();
    using T = pb::FieldDescriptor;
    switch (f->cpp_type()) {
      case T::CPPTYPE_STRING: r->AddString(&m, f, text()); break;
      case T::CPPTYPE_MESSAGE: fill(*r->AddMessage(&m, f), depth + 1); break;
      default: ADD_FAILURE() << "repeated field type not covered: " << f->full_name();
    }
  }

  std::mt19937_64 rng_;
};

// Lowercase hex, two digits per byte, for the trace of the serialized bytes.
std::string hex(const std::string& s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(CodecOracle, RandomMessagesAgreeWithLibprotobuf) {
  constexpr std::uint64_t seed = 20261216;
  constexpr int per_kind = 300;  // 35 kinds: 10,500 messages
  random_messages gen(seed);
  int checked = 0;
  // Kinds 1 to 35 are envelope field numbers; envelope asserts that each one exists.
  for (int kind = 1; kind <= 35; ++kind) {
    for (int i = 0; i < per_kind; ++i) {
      o::Message theirs;
      gen.envelope(theirs, kind);
      std::string their_bytes;
      ASSERT_TRUE(theirs.SerializeToString(&their_bytes));
      // The trace names the kind, the index and up to 200 serialized bytes, so a failure can be
      // reproduced from this output.
      SCOPED_TRACE("kind " + std::to_string(kind) + " #" + std::to_string(i) + ": " +
                   hex(their_bytes.substr(0, 200)));

      const message expected = conv(theirs);
      ASSERT_EQ(expected.field_number(), kind);

      // Our encoder writes exactly their bytes.
      const bytes ours = encode_message(expected);
      // Equality byte for byte requires the same field order and the same encoding of every value,
      // not just an equivalent message.
      ASSERT_EQ(std::string(ours.begin(), ours.end()), their_bytes);
      // The precomputed size must match the real output, or code that relies on it would size
      // buffers wrongly.
      ASSERT_EQ(encoded_size(expected), ours.size());

      // Our decoder reads their bytes into the same values.
      auto decoded = decode_message(std::span(
          reinterpret_cast<const std::uint8_t*>(their_bytes.data()), their_bytes.size()));
      ASSERT_TRUE(decoded) << decoded.error().joined();
      ASSERT_TRUE(*decoded == expected);

      // Their decoder reads our bytes into the same message, with nothing unknown.
      o::Message back;
      ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
      // MessageDifferencer also compares unknown fields, so any field of ours that their decoder
      // does not recognize makes this fail.
      ASSERT_TRUE(pb::util::MessageDifferencer::Equals(back, theirs));
      ++checked;
    }
  }
  // 35 kinds times 300 is 10,500, and every failed ASSERT returns before the count is incremented.
  EXPECT_GE(checked, 10000);
}

// Where the two must differ: libprotobuf accepts a known field with another wire
// type (keeping it as unknown); ours refuses it and names the field.
TEST(CodecOracle, WrongWireTypeRefusedWhereLibprotobufAccepts) {
  o::Message theirs;
  const std::string good("\xd2\x01\x05\x0d\x01\x02\x03\x04", 8);
  // libprotobuf parses these bytes and leaves channel_id at 0, keeping the mismatched field as
  // unknown.
  ASSERT_TRUE(theirs.ParseFromString(good));
  EXPECT_EQ(theirs.data_channel_data().channel_id(), 0u);
  auto ours = decode_message(
      std::span(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
  // Our decoder refuses the same bytes, and its error names the field path along with the received
  // and expected wire types.
  ASSERT_FALSE(ours);
  EXPECT_EQ(ours.error().message(),
            "failed to decode Protobuf message: DataChannelData.channel_id: Message.message: "
            "invalid wire type: ThirtyTwoBit (expected Varint)");
}

}  // namespace
}  // namespace qvx::proto
