/*
 * Builds one-line debug strings of protocol messages by appending to a single std::string through
 * overloaded put functions, one for each field type, record and kind. record_writer lays out the
 * `Name { field: value }` shape, and the masked wrapper stands in for tokens, passwords and
 * credential headers. debug_form sends the envelope's held alternative to put_payload through
 * std::visit. short_form and traced_short pick a compact form for the high-volume kinds.
 * trace_message chooses the log level, checks that it is enabled, and only then formats and writes
 * the line.
 */
#include "common/protocol/debug_forms.hpp"

#include "common/debug_format.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace qvx::proto {
namespace {

// Every message trace is checked against and written under this target, so changing it moves all
// of them to another log filter.
constexpr std::string_view trace_target = "quorvex_common::utils";

// Looks up a value in a table indexed by its number. A negative or past-the-end value gives
// nullptr, so a value the agent does not know (role 7 against a four-entry table) falls through to
// a number in put_enum.
template <class E, std::size_t N>
const char* enum_name(E v, const char* const (&names)[N]) noexcept {
  auto i = static_cast<std::int32_t>(v);
  return i >= 0 && static_cast<std::size_t>(i) < N ? names[i] : nullptr;
}

template <class E>
void put_enum(std::string& out, E v) {
  // The name when debug_name has one, otherwise the raw int32 number: filter_action 1 prints
  // "FilterDeny", but filter_action 9 prints "9".
  if (const char* name = debug_name(v))
    out += name;
  else
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int32_t>(v));
}

// Each scalar and enum has its own overload, so record_writer::field and the container templates
// can call put on any field type through overload resolution.
void put(std::string& out, const std::string& v) { append_debug_str(out, v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, std::uint32_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, std::int32_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, protocol v) { put_enum(out, v); }
void put(std::string& out, auth v) { put_enum(out, v); }
void put(std::string& out, role v) { put_enum(out, v); }
void put(std::string& out, filter_action v) { put_enum(out, v); }
void put(std::string& out, proxy_protocol v) { put_enum(out, v); }
void put(std::string& out, error_kind v) { put_enum(out, v); }
// Bytes print as a list of decimal numbers, so {1, 255} gives "[1, 255]". This non-template
// overload is preferred over the vector template for bytes.
void put(std::string& out, const bytes& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", v[i]);
  }
  out += ']';
}
// Declared ahead because records nest each other: a client_endpoint holds lists of acl, header and
// filter_rule, and a server_endpoint holds an optional client_endpoint.
void put(std::string& out, const acl& v);
void put(std::string& out, const header& v);
void put(std::string& out, const filter_rule& v);
void put(std::string& out, const client_endpoint& v);
void put(std::string& out, const server_endpoint& v);
void put(std::string& out, const socket_addr& v);

// Elements are separated by ", " and each uses its own put overload; an empty list prints "[]".
template <class T>
void put(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    put(out, v[i]);
  }
  out += ']';
}

// An absent value prints "None" and a present one "Some(value)", so a period of 5 shows as
// Some(5).
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ')';
}

// A secret is never shown; only whether it is empty.
struct masked {
  // Holds only a reference, so a masked must not outlive the string it wraps; its put writes
  // nothing but debug_masked of it.
  const std::string& secret;
};
void put(std::string& out, masked v) { out += debug_masked(v.secret); }
// An absent secret prints None; a present one prints Some around its masked text. Whether a
// password is set stays visible, but its value does not.
void put(std::string& out, const std::optional<masked>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  out += debug_masked(v->secret);
  out += ')';
}
// The result refers to the string inside `v`, so `v` must stay alive while the result is used.
std::optional<masked> mask(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return masked{*v};
}

// Writes `Name { a: 1, b: 2 }`, or `Name` alone for a message without fields.
class record_writer {
 public:
  // The name is written at once. The opening brace waits for the first field, so a record with no
  // fields stays the bare name.
  record_writer(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  // The first field is led by " { " and each later one by ", ", then "name: " and the value from
  // its put overload. Returning *this lets the calls chain.
  template <class T>
  record_writer& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(out_, value);
    return *this;
  }
  // Closes the brace only if a field was written. For a temporary writer this runs at the end of
  // the full expression, after the last chained field; for a named one it runs at the end of its
  // scope, so nothing else may be appended to the same string while the writer lives.
  ~record_writer() {
    if (!first_) out_ += " }";
  }

 private:
  // The one string that the writer and every nested put append to; the writer must not outlive it.
  std::string& out_;
  bool first_ = true;
};

// Token and password go through masked; all other fields print as they are, in declaration order.
void put(std::string& out, const agent_info& v) {
  record_writer(out, "AgentInfo")
      .field("agent_id", v.agent_id)
      .field("token", masked{v.token})
      .field("hostname", v.hostname)
      .field("version", v.version)
      .field("gui", v.gui)
      .field("platform", v.platform)
      .field("hwid", v.hwid)
      .field("server_host_and_port", v.server_host_and_port)
      .field("email", v.email)
      .field("password", masked{v.password})
      .field("secondary", v.secondary)
      .field("transient", v.transient)
      .field("is_service", v.is_service);
}

void put(std::string& out, const acl& v) { record_writer(out, "Acl").field("user", v.user).field("role", v.role); }

// ASCII case-insensitive match. Only `a` is lowered, so the literals it is compared with must be
// lowercase: "Proxy-Authorization" matches, while "Authorization2" fails on size.
bool is_credential_header(std::string_view name) {
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return iequals(name, "authorization") || iequals(name, "proxy-authorization");
}

// A named writer is used because the value's form depends on the name. Its braces close when w
// leaves scope at the end of the function.
void put(std::string& out, const header& v) {
  record_writer w(out, "Header");
  w.field("name", v.name);
  // A header that carries credentials is as secret as a password.
  if (is_credential_header(v.name))
    w.field("value", masked{v.value});
  else
    w.field("value", v.value);
}

void put(std::string& out, const filter_rule& v) {
  record_writer(out, "FilterRule")
      .field("order", v.order)
      .field("action_value", v.action_value)
      .field("action_type", v.action_type)
      .field("data", v.data)
      .field("characteristics", v.characteristics)
      .field("period_seconds", v.period_seconds)
      .field("requests_per_period", v.requests_per_period)
      .field("mitigation_timeout_seconds", v.mitigation_timeout_seconds)
      .field("max_concurrent", v.max_concurrent)
      .field("id", v.id);
}

// The password goes through mask, so an absent one prints None and a present one only its masked
// form. Headers use the header overload, so credential headers in the list are masked too.
void put(std::string& out, const client_endpoint& v) {
  record_writer(out, "ClientEndpoint")
      .field("local_proto", v.local_proto)
      .field("local_addr", v.local_addr)
      .field("local_port", v.local_port)
      .field("local_path", v.local_path)
      .field("nodelay", v.nodelay)
      .field("description", v.description)
      .field("auth", v.auth)
      .field("acl", v.acl)
      .field("username", v.username)
      .field("password", mask(v.password))
      .field("headers", v.headers)
      .field("filter_rules", v.filter_rules)
      .field("proxy_protocol", v.proxy_protocol);
}

// client prints as None or Some(ClientEndpoint { ... }), so a nested password and any credential
// headers stay masked here as well.
void put(std::string& out, const server_endpoint& v) {
  record_writer(out, "ServerEndpoint")
      .field("status", v.status)
      .field("guid", v.guid)
      .field("remote_proto", v.remote_proto)
      .field("remote_addr", v.remote_addr)
      .field("remote_port", v.remote_port)
      .field("client", v.client)
      .field("id", v.id)
      .field("bind_addr", v.bind_addr)
      .field("error", v.error)
      .field("default_status", v.default_status);
}

void put(std::string& out, const socket_addr_v4& v) {
  record_writer(out, "SocketAddrV4").field("ip", v.ip).field("port", v.port);
}

void put(std::string& out, const socket_addr_v6& v) {
  record_writer(out, "SocketAddrV6")
      .field("ip", v.ip)
      .field("port", v.port)
      .field("flowinfo", v.flowinfo)
      .field("scope_id", v.scope_id);
}

// The oneof `addr` as an optional of its variants.
struct socket_addr_oneof {
  // A separate wrapper type makes overload resolution pick the oneof writer below rather than the
  // SocketAddr record writer.
  const socket_addr& v;
};
// A v4 address prints as Some(V4(SocketAddrV4 { ... })) and a v6 address as Some(V6(...)). A
// monostate prints None, so an empty address reads "SocketAddr { addr: None }".
void put(std::string& out, socket_addr_oneof a) {
  if (const auto* v4 = std::get_if<socket_addr_v4>(&a.v.addr)) {
    out += "Some(V4(";
    put(out, *v4);
    out += "))";
  } else if (const auto* v6 = std::get_if<socket_addr_v6>(&a.v.addr)) {
    out += "Some(V6(";
    put(out, *v6);
    out += "))";
  } else {
    out += "None";
  }
}

void put(std::string& out, const socket_addr& v) {
  record_writer(out, "SocketAddr").field("addr", socket_addr_oneof{v});
}

void put(std::string& out, const data_channel_info& v) {
  record_writer(out, "DataChannelInfo").field("agent_id", v.agent_id).field("guid", v.guid);
}

void put(std::string& out, const error_info& v) {
  record_writer(out, "ErrorInfo").field("kind", v.kind).field("message", v.message).field("guid", v.guid);
}

void put(std::string& out, const upgrade_info& v) {
  record_writer(out, "UpgradeInfo").field("version", v.version).field("url", v.url);
}

void put(std::string& out, const progress_info& v) {
  record_writer(out, "ProgressInfo")
      .field("message", v.message)
      .field("template", v.template_)
      .field("current", v.current)
      .field("total", v.total)
      .field("guid", v.guid);
}

// The token is always masked.
void put(std::string& out, const agent_ack& v) { record_writer(out, "AgentAck").field("token", masked{v.token}); }
// The caller supplies the record name, so each guid-only kind keeps its own name even though all
// of them share guid_message.
void put_guid(std::string& out, std::string_view name, const guid_message& v) {
  record_writer(out, name).field("guid", v.guid);
}
void put(std::string& out, const endpoint_stop& v) { put_guid(out, "EndpointStop", v); }
void put(std::string& out, const endpoint_remove& v) { put_guid(out, "EndpointRemove", v); }
void put(std::string& out, const break_& v) { put_guid(out, "Break", v); }
void put(std::string& out, const endpoint_stop_ack& v) { put_guid(out, "EndpointStopAck", v); }
void put(std::string& out, const endpoint_remove_ack& v) { put_guid(out, "EndpointRemoveAck", v); }
// The record inside is named "EndpointStart", while the envelope prefix from kind_name reads
// "EndpointGuidStart".
void put(std::string& out, const endpoint_guid_start& v) { put_guid(out, "EndpointStart", v); }
// Kinds without fields print only their name, with no braces.
void put(std::string& out, const heart_beat&) { out += "HeartBeat"; }
void put(std::string& out, const start_forward_tcp&) { out += "StartForwardTcp"; }
void put(std::string& out, const start_forward_udp&) { out += "StartForwardUdp"; }
void put(std::string& out, const stop&) { out += "Stop"; }
void put(std::string& out, const endpoint_list&) { out += "EndpointList"; }
void put(std::string& out, const endpoint_clear&) { out += "EndpointClear"; }
void put(std::string& out, const endpoint_clear_ack&) { out += "EndpointClearAck"; }
void put(std::string& out, const endpoint_start_all&) { out += "EndpointStartAll"; }
void put(std::string& out, const redirect& v) {
  record_writer(out, "Redirect").field("host_and_port", v.host_and_port);
}
// Prints as a bare enum name rather than a record, e.g. "Connected", or as its number when the
// value has no name.
void put(std::string& out, const connect_state& v) { put_enum(out, v.value); }
void put(std::string& out, const endpoint_list_ack& v) {
  record_writer(out, "EndpointListAck").field("endpoints", v.endpoints);
}
// The full form lists every payload byte; short_form shows only the payload's size.
void put(std::string& out, const data_channel_data& v) {
  record_writer(out, "DataChannelData").field("channel_id", v.channel_id).field("data", v.data);
}
void put(std::string& out, const data_channel_data_udp& v) {
  record_writer(out, "DataChannelDataUdp")
      .field("channel_id", v.channel_id)
      .field("data", v.data)
      .field("socket_addr", v.socket_addr);
}
void put(std::string& out, const data_channel_eof& v) {
  record_writer(out, "DataChannelEof").field("channel_id", v.channel_id).field("error", v.error);
}
void put(std::string& out, const create_data_channel_with_id& v) {
  record_writer(out, "CreateDataChannelWithId").field("endpoint", v.endpoint).field("channel_id", v.channel_id);
}
void put(std::string& out, const perform_upgrade& v) {
  record_writer(out, "PerformUpgrade").field("version", v.version);
}
void put(std::string& out, const data_channel_ack& v) {
  record_writer(out, "DataChannelAck").field("channel_id", v.channel_id).field("consumed", v.consumed);
}
void put(std::string& out, const endpoint_stop_all& v) {
  record_writer(out, "EndpointStopAll").field("set_offline", v.set_offline);
}

// Kinds whose payload is a shared record derive from it; name the record.
void put_payload(std::string& out, const agent_hello& v) { put(out, static_cast<const agent_info&>(v)); }
// A kind derived from a shared record prints as that record, so the record's name appears inside
// the parentheses: EndpointStart(ClientEndpoint { ... }). These exact-match overloads are chosen
// over the template below.
void put_payload(std::string& out, const endpoint_start& v) { put(out, static_cast<const client_endpoint&>(v)); }
void put_payload(std::string& out, const endpoint_ack& v) { put(out, static_cast<const server_endpoint&>(v)); }
void put_payload(std::string& out, const data_channel_hello& v) {
  put(out, static_cast<const data_channel_info&>(v));
}
void put_payload(std::string& out, const create_data_channel& v) {
  put(out, static_cast<const server_endpoint&>(v));
}
void put_payload(std::string& out, const error& v) { put(out, static_cast<const error_info&>(v)); }
void put_payload(std::string& out, const upgrade_available& v) { put(out, static_cast<const upgrade_info&>(v)); }
void put_payload(std::string& out, const progress& v) { put(out, static_cast<const progress_info&>(v)); }
void put_payload(std::string& out, const endpoint_status& v) { put(out, static_cast<const server_endpoint&>(v)); }
void put_payload(std::string& out, const endpoint_status_ack& v) {
  put(out, static_cast<const server_endpoint&>(v));
}
// Every other kind falls to this template, which calls the kind's own put overload.
template <class T>
void put_payload(std::string& out, const T& v) {
  put(out, v);
}

// Every public debug_form overload for records and kinds goes through this: a fresh string filled
// by the matching put.
template <class T>
std::string form(const T& v) {
  std::string out;
  put(out, v);
  return out;
}

// Compact "label: Kind { ... }" form for the seven kinds traced_short selects. Data payloads show
// a byte count instead of their content, e.g. "Recv: DataChannelData { channel_id: 3, data_size:
// 1200 bytes }". A kind with no branch here yields "label: " alone.
std::string short_form(std::string_view label, const message& m) {
  std::string out(label);
  out += ": ";
  if (m.is<heart_beat>()) {
    out += "HeartBeat";
  } else if (const auto* p = m.get_if<progress>()) {
    out += "Progress ";
    put(out, static_cast<const progress_info&>(*p));
  } else if (const auto* d = m.get_if<data_channel_data>()) {
    fmt::format_to(std::back_inserter(out), "DataChannelData {{ channel_id: {}, data_size: {} bytes }}",
                   d->channel_id, d->data.size());
  } else if (const auto* u = m.get_if<data_channel_data_udp>()) {
    // The format opens the record, put appends the optional address, and the closing brace is
    // added by hand.
    fmt::format_to(std::back_inserter(out), "DataChannelDataUdp {{ channel_id: {}, data_size: {} bytes, socket_addr: ",
                   u->channel_id, u->data.size());
    put(out, u->socket_addr);
    out += " }";
  } else if (const auto* e = m.get_if<data_channel_eof>()) {
    fmt::format_to(std::back_inserter(out), "DataChannelEof {{ channel_id: {}, error: {} }}", e->channel_id,
                   e->error);
  } else if (const auto* c = m.get_if<create_data_channel_with_id>()) {
    // The endpoint follows as Some(ServerEndpoint { ... }) or None.
    fmt::format_to(std::back_inserter(out), "CreateDataChannelWithId {{ channel_id: {}, ", c->channel_id);
    put(out, c->endpoint);
    out += " }";
  } else if (const auto* a = m.get_if<data_channel_ack>()) {
    fmt::format_to(std::back_inserter(out), "DataChannelAck {{ channel_id: {}, consumed: {} bytes }}",
                   a->channel_id, a->consumed);
  }
  return out;
}

// Must name exactly the kinds that short_form has branches for. A kind listed here without a
// branch would be logged as its label alone.
bool traced_short(const message& m) noexcept {
  return m.is<heart_beat>() || m.is<progress>() || m.is<data_channel_data>() || m.is<data_channel_data_udp>() ||
         m.is<data_channel_eof>() || m.is<create_data_channel_with_id>() || m.is<data_channel_ack>();
}

}  // namespace

// Each table is indexed by the enum's wire number, so its order must follow the enumerators in
// messages.hpp: auth::form = 2 picks names[2], "Form".
const char* debug_name(protocol v) noexcept {
  static constexpr const char* names[] = {"Http", "Https", "Tcp",    "Udp", "OneC", "Minecraft",
                                          "Webdav", "Rtsp", "Rdp", "Vnc", "Ssh"};
  return enum_name(v, names);
}
const char* debug_name(auth v) noexcept {
  static constexpr const char* names[] = {"None", "Basic", "Form"};
  return enum_name(v, names);
}
const char* debug_name(role v) noexcept {
  static constexpr const char* names[] = {"Nobody", "Admin", "Reader", "Writer"};
  return enum_name(v, names);
}
const char* debug_name(filter_action v) noexcept {
  static constexpr const char* names[] = {"FilterAllow", "FilterDeny", "FilterRedirect", "FilterLog",
                                          "FilterRateLimit"};
  return enum_name(v, names);
}
const char* debug_name(proxy_protocol v) noexcept {
  static constexpr const char* names[] = {"None", "V2"};
  return enum_name(v, names);
}
const char* debug_name(error_kind v) noexcept {
  static constexpr const char* names[] = {"AuthFailed",     "Fatal",         "HandshakeFailed",
                                          "PermissionDenied", "PublishFailed", "ExecuteFailed",
                                          "ServerError",    "UpgradeFailed", "LeaseBusy"};
  return enum_name(v, names);
}
const char* debug_name(connect_state_value v) noexcept {
  static constexpr const char* names[] = {"Connecting", "Connected", "Disconnected"};
  return enum_name(v, names);
}

// Writes "Kind(payload)", e.g. "Stop(Stop)" or "EndpointStart(ClientEndpoint { ... })". The prefix
// comes from kind_name and the payload from put_payload, applied to the held alternative through
// std::visit.
std::string debug_form(const message& m) {
  std::string out = kind_name(m);
  out += '(';
  std::visit([&out](const auto& v) { put_payload(out, v); }, m.kind);
  out += ')';
  return out;
}

std::string debug_form(const agent_info& v) { return form(v); }
std::string debug_form(const client_endpoint& v) { return form(v); }
std::string debug_form(const server_endpoint& v) { return form(v); }
std::string debug_form(const acl& v) { return form(v); }
std::string debug_form(const header& v) { return form(v); }
std::string debug_form(const filter_rule& v) { return form(v); }
std::string debug_form(const socket_addr& v) { return form(v); }
std::string debug_form(const socket_addr_v4& v) { return form(v); }
std::string debug_form(const socket_addr_v6& v) { return form(v); }
std::string debug_form(const data_channel_info& v) { return form(v); }
std::string debug_form(const error_info& v) { return form(v); }
std::string debug_form(const upgrade_info& v) { return form(v); }
std::string debug_form(const progress_info& v) { return form(v); }
std::string debug_form(const agent_ack& v) { return form(v); }
std::string debug_form(const endpoint_stop& v) { return form(v); }
std::string debug_form(const endpoint_remove& v) { return form(v); }
std::string debug_form(const break_& v) { return form(v); }
std::string debug_form(const endpoint_stop_ack& v) { return form(v); }
std::string debug_form(const endpoint_remove_ack& v) { return form(v); }
std::string debug_form(const endpoint_guid_start& v) { return form(v); }
std::string debug_form(const heart_beat& v) { return form(v); }
std::string debug_form(const start_forward_tcp& v) { return form(v); }
std::string debug_form(const start_forward_udp& v) { return form(v); }
std::string debug_form(const stop& v) { return form(v); }
std::string debug_form(const endpoint_list& v) { return form(v); }
std::string debug_form(const endpoint_clear& v) { return form(v); }
std::string debug_form(const endpoint_clear_ack& v) { return form(v); }
std::string debug_form(const endpoint_start_all& v) { return form(v); }
std::string debug_form(const redirect& v) { return form(v); }
std::string debug_form(const connect_state& v) { return form(v); }
std::string debug_form(const endpoint_list_ack& v) { return form(v); }
std::string debug_form(const data_channel_data& v) { return form(v); }
std::string debug_form(const data_channel_data_udp& v) { return form(v); }
std::string debug_form(const data_channel_eof& v) { return form(v); }
std::string debug_form(const create_data_channel_with_id& v) { return form(v); }
std::string debug_form(const perform_upgrade& v) { return form(v); }
std::string debug_form(const data_channel_ack& v) { return form(v); }
std::string debug_form(const endpoint_stop_all& v) { return form(v); }

// Makes the same choice as trace_message but adds no label. short_form with an empty label starts
// with ": ", which substr(2) strips, leaving e.g. "DataChannelAck { channel_id: 1, consumed: 4096
// bytes }".
std::string log_form(const message& m) {
  if (!traced_short(m)) return debug_form(m);
  std::string text = short_form("", m);
  return text.substr(2);  // without the empty label's ": "
}

void trace_message(std::string_view label, const message& m) noexcept {
  const bool short_kind = traced_short(m);
  // High-volume kinds log at trace and the rest at debug, so enabling debug alone does not log
  // every data frame.
  const auto lv = short_kind ? log::level::trace : log::level::debug;
  // The level check comes before any formatting, so a disabled level costs no allocation.
  if (!log::enabled(trace_target, lv)) return;
  // Formatting and writing allocate and may throw; catching everything keeps the noexcept promise.
  try {
    std::string text;
    if (short_kind) {
      text = short_form(label, m);
    } else {
      text = std::string(label);
      text += ": ";
      text += debug_form(m);
    }
    log::write(trace_target, lv, std::move(text));
  } catch (...) {
    // Out of memory while formatting a log line: the line is lost, the message is not.
  }
}

}  // namespace qvx::proto
