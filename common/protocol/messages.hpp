/*
 * Defines the protocol messages as plain value types: scoped enums, shared records, 35 envelope
 * kinds and the envelope itself. The envelope wraps a std::variant in which alternative index plus
 * one is the field number. Kinds sharing a record derive from it, which keeps every alternative a
 * distinct type. Each type defaults operator==, so messages compare field by field. Optional
 * members mark fields whose absence is kept apart from their default value.
 */
#pragma once
// The protocol message set exchanged with the server: the envelope `message`
// (one of 35 kinds) and its sub-messages, as plain data. The same values are
// the items of every in-process queue between the agent's tasks.
//
// Enumerations are scoped enums over int32_t: a value the agent does not know
// survives decoding, copying and encoding unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvx::proto {

using bytes = std::vector<std::uint8_t>;

// Enumerator values are the wire numbers. debug_name's tables list the names at these same
// indices, so a value added here needs its name at the matching index there.
enum class protocol : std::int32_t {
  http = 0, https = 1, tcp = 2, udp = 3, one_c = 4, minecraft = 5,
  webdav = 6, rtsp = 7, rdp = 8, vnc = 9, ssh = 10,
};
enum class auth : std::int32_t { none = 0, basic = 1, form = 2 };
enum class role : std::int32_t { nobody = 0, admin = 1, reader = 2, writer = 3 };
enum class filter_action : std::int32_t {
  filter_allow = 0, filter_deny = 1, filter_redirect = 2, filter_log = 3, filter_rate_limit = 4,
};
enum class proxy_protocol : std::int32_t { none = 0, v2 = 1 };
enum class error_kind : std::int32_t {
  auth_failed = 0, fatal = 1, handshake_failed = 2, permission_denied = 3, publish_failed = 4,
  execute_failed = 5, server_error = 6, upgrade_failed = 7, lease_busy = 8,
};
enum class connect_state_value : std::int32_t { connecting = 0, connected = 1, disconnected = 2 };

// The debug forms show token and password masked; every other field prints as it is.
struct agent_info {
  std::string agent_id;
  std::string token;
  std::string hostname;
  std::string version;
  bool gui = false;
  std::string platform;
  std::string hwid;
  std::string server_host_and_port;
  std::string email;
  std::string password;
  bool secondary = false;
  bool transient = false;
  bool is_service = false;
  bool operator==(const agent_info&) const = default;
};

// The role defaults to nobody, the enum's 0.
struct acl {
  std::string user;
  proto::role role = proto::role::nobody;
  bool operator==(const acl&) const = default;
};

struct header {
  std::string name;
  std::string value;
  bool operator==(const header&) const = default;
};

// The optional members keep an absent field apart from its default: an unset period_seconds is
// nullopt rather than 0, and prints as None.
struct filter_rule {
  std::int32_t order = 0;
  std::optional<std::string> action_value;
  proto::filter_action action_type = proto::filter_action::filter_allow;
  std::string data;
  std::vector<std::string> characteristics;
  std::optional<std::uint32_t> period_seconds;
  std::optional<std::uint32_t> requests_per_period;
  std::optional<std::uint32_t> mitigation_timeout_seconds;
  std::optional<std::uint32_t> max_concurrent;
  std::int64_t id = 0;
  bool operator==(const filter_rule&) const = default;
};

// Plain members default to the enum's 0 (http), an empty string or 0 when the field is absent.
struct client_endpoint {
  proto::protocol local_proto = proto::protocol::http;
  std::string local_addr;
  std::uint32_t local_port = 0;
  std::string local_path;
  // An absent nodelay is distinct from false.
  std::optional<bool> nodelay;
  std::optional<std::string> description;
  std::optional<proto::auth> auth;
  std::vector<proto::acl> acl;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::vector<proto::header> headers;
  std::vector<proto::filter_rule> filter_rules;
  std::optional<proto::proxy_protocol> proxy_protocol;
  bool operator==(const client_endpoint&) const = default;
};

// The payload of kinds 4, 7, 34 and 35, and each element of EndpointListAck.
struct server_endpoint {
  std::optional<std::string> status;
  std::string guid;
  protocol remote_proto = protocol::http;
  std::string remote_addr;
  std::uint32_t remote_port = 0;
  // nullopt when the nested client endpoint was not sent.
  std::optional<proto::client_endpoint> client;
  std::int64_t id = 0;
  std::string bind_addr;
  std::string error;
  std::optional<std::string> default_status;
  bool operator==(const server_endpoint&) const = default;
};

struct socket_addr_v4 {
  std::uint32_t ip = 0;  // first octet most significant
  std::uint32_t port = 0;
  bool operator==(const socket_addr_v4&) const = default;
};

struct socket_addr_v6 {
  bytes ip;  // 16 bytes in network order
  std::uint32_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  bool operator==(const socket_addr_v6&) const = default;
};

struct socket_addr {
  // oneof `addr`; monostate when absent
  std::variant<std::monostate, socket_addr_v4, socket_addr_v6> addr;
  bool operator==(const socket_addr&) const = default;
};

// Messages with one `guid` field.
struct guid_message {
  // The guid shared by kinds 5, 14, 15, 24, 25 and 33.
  std::string guid;
  bool operator==(const guid_message&) const = default;
};

struct data_channel_info {
  std::string agent_id;
  std::string guid;
  bool operator==(const data_channel_info&) const = default;
};

struct error_info {
  // The kind defaults to auth_failed, the enum's 0.
  proto::error_kind kind = proto::error_kind::auth_failed;
  std::string message;
  std::string guid;
  bool operator==(const error_info&) const = default;
};

struct upgrade_info {
  std::string version;
  std::string url;
  bool operator==(const upgrade_info&) const = default;
};

struct progress_info {
  std::string message;
  std::string template_;  // field `template`
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  std::string guid;
  bool operator==(const progress_info&) const = default;
};

// The base of the kinds that carry no fields; deriving each of them from it keeps them distinct
// types.
struct empty_message {
  bool operator==(const empty_message&) const = default;
};

// ---- The 35 envelope kinds, in field-number order. Kinds whose payload is a
// shared record derive from it, so each kind is a distinct type.

struct agent_hello : agent_info {};                          // 1
struct agent_ack { std::string token; bool operator==(const agent_ack&) const = default; };  // 2
struct endpoint_start : client_endpoint {};                  // 3
struct endpoint_ack : server_endpoint {};                    // 4
struct endpoint_stop : guid_message {};                      // 5
struct data_channel_hello : data_channel_info {};            // 6
struct create_data_channel : server_endpoint {};             // 7
struct heart_beat : empty_message {};                        // 8
struct start_forward_tcp : empty_message {};                 // 9
struct start_forward_udp : empty_message {};                 // 10
struct error : error_info {};                                // 11
struct upgrade_available : upgrade_info {};                  // 12
struct redirect { std::string host_and_port; bool operator==(const redirect&) const = default; };  // 13
struct endpoint_remove : guid_message {};                    // 14
struct break_ : guid_message {};                             // 15 `Break`
struct stop : empty_message {};                              // 16
struct connect_state {                                       // 17, a bare varint
  // The state defaults to connecting, the enum's 0.
  connect_state_value value = connect_state_value::connecting;
  bool operator==(const connect_state&) const = default;
};
struct progress : progress_info {};                          // 18
struct endpoint_list : empty_message {};                     // 19
struct endpoint_list_ack {                                   // 20
  // Endpoints keep the order in which they were received.
  std::vector<server_endpoint> endpoints;
  bool operator==(const endpoint_list_ack&) const = default;
};
struct endpoint_clear : empty_message {};                    // 21
struct endpoint_clear_ack : empty_message {};                // 22
struct endpoint_start_all : empty_message {};                // 23
struct endpoint_stop_ack : guid_message {};                  // 24
struct endpoint_remove_ack : guid_message {};                // 25
struct data_channel_data {                                   // 26
  std::uint32_t channel_id = 0;
  bytes data;
  bool operator==(const data_channel_data&) const = default;
};
struct data_channel_data_udp {                               // 27
  std::uint32_t channel_id = 0;
  bytes data;
  // nullopt when no address accompanies the datagram.
  std::optional<proto::socket_addr> socket_addr;
  bool operator==(const data_channel_data_udp&) const = default;
};
struct data_channel_eof {                                    // 28
  std::uint32_t channel_id = 0;
  std::string error;  // empty for a clean end
  bool operator==(const data_channel_eof&) const = default;
};
struct create_data_channel_with_id {                         // 29
  // nullopt when the endpoint was not sent.
  std::optional<server_endpoint> endpoint;
  std::uint32_t channel_id = 0;
  bool operator==(const create_data_channel_with_id&) const = default;
};
struct perform_upgrade { std::string version; bool operator==(const perform_upgrade&) const = default; };  // 30
struct data_channel_ack {                                    // 31
  std::uint32_t channel_id = 0;
  // A byte count; the short form prints it as "consumed: N bytes".
  std::uint32_t consumed = 0;
  bool operator==(const data_channel_ack&) const = default;
};
struct endpoint_stop_all { bool set_offline = false; bool operator==(const endpoint_stop_all&) const = default; };  // 32
struct endpoint_guid_start : guid_message {};                // 33 (payload `EndpointStart`)
struct endpoint_status : server_endpoint {};                 // 34
struct endpoint_status_ack : server_endpoint {};             // 35

// Alternative i holds field number i + 1.
using message_variant = std::variant<
    agent_hello, agent_ack, endpoint_start, endpoint_ack, endpoint_stop, data_channel_hello,
    create_data_channel, heart_beat, start_forward_tcp, start_forward_udp, error, upgrade_available,
    redirect, endpoint_remove, break_, stop, connect_state, progress, endpoint_list, endpoint_list_ack,
    endpoint_clear, endpoint_clear_ack, endpoint_start_all, endpoint_stop_ack, endpoint_remove_ack,
    data_channel_data, data_channel_data_udp, data_channel_eof, create_data_channel_with_id,
    perform_upgrade, data_channel_ack, endpoint_stop_all, endpoint_guid_start, endpoint_status,
    endpoint_status_ack>;

// field_number and kind_name's table both depend on exactly 35 alternatives in this order; adding
// or removing a kind fails here.
static_assert(std::variant_size_v<message_variant> == 35);

// The envelope. A decoded envelope always holds a kind.
struct message {
  message_variant kind;

  // A default-constructed message holds agent_hello, the variant's first alternative, i.e. field
  // number 1.
  message() = default;
  // Converts implicitly from any kind, as in `message m = heart_beat{};`. The constraint leaves
  // message itself out, so copies and moves use the defaulted constructors.
  template <class T>
    requires std::is_constructible_v<message_variant, T&&>
  message(T&& v) : kind(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // Field number of the held kind (1..35).
  int field_number() const noexcept { return static_cast<int>(kind.index()) + 1; }
  template <class T> bool is() const noexcept { return std::holds_alternative<T>(kind); }
  template <class T> T* get_if() noexcept { return std::get_if<T>(&kind); }
  // Returns nullptr when another kind is held.
  template <class T> const T* get_if() const noexcept { return std::get_if<T>(&kind); }

  // Two messages are equal only when they hold the same kind and those payloads compare equal
  // field by field.
  bool operator==(const message&) const = default;
};

// The name of a kind as the protocol writes it ("AgentHello", "Stop", ...).
const char* kind_name(const message& m) noexcept;
// Accepts any int and returns "Unknown" outside 1..35.
const char* kind_name(int field_number) noexcept;

}  // namespace qvx::proto
