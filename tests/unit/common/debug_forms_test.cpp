/*
 * Pins the readable debug forms of protocol messages and the log lines trace_message writes for
 * them. debug_form prints values in a struct-like layout with quoted text, Some/None for optionals
 * and enum names, and falls back to the raw number for values outside an enum. Tokens and
 * passwords print as MASKED, or as EMPTY when empty. trace_message writes a short TRACE line for
 * the heartbeat, data-channel and progress kinds, and the full debug form at DEBUG for the other
 * kinds in the table, all under one target. The last test puts one marker in every secret-bearing
 * field and requires it never to appear.
 */
#include "common/protocol/debug_forms.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvx::proto {
namespace {

// A fully populated server endpoint with a nested client, a password and a negative id, for the
// golden ack row.
server_endpoint sample_endpoint() {
  client_endpoint c;
  c.local_proto = protocol::tcp;
  c.local_addr = "127.0.0.1";
  c.local_port = 22;
  c.nodelay = true;
  c.auth = auth::basic;
  c.acl = {{"bob", role::admin}};
  c.username = "bob";
  c.password = "pw";
  c.headers = {{"X-A", "1"}};
  server_endpoint s;
  s.status = "online";
  s.guid = "g-1";
  s.remote_proto = protocol::tcp;
  s.remote_addr = "r.example";
  s.remote_port = 4000;
  s.client = c;
  s.id = -5;
  return s;
}

TEST(DebugForms, GoldenTable) {
  // The v4 address prints as its plain integer: 0x7f000001 is 2130706433.
  data_channel_data_udp udp{7, {1, 2}, socket_addr{socket_addr_v4{0x7f000001, 53}}};
  // 9 is outside the named states, so it prints bare as ConnectState(9).
  connect_state unknown_state{static_cast<connect_state_value>(9)};
  error err;
  err.kind = static_cast<error_kind>(42);
  // The tab and the double quotes must come out escaped inside the quoted string.
  err.message = "tab\there \"q\"";
  filter_rule rule;
  rule.action_type = filter_action::filter_rate_limit;
  // The empty characteristic still prints as its own quoted entry.
  rule.characteristics = {"ip", ""};
  rule.period_seconds = 60;
  socket_addr_v6 v6;
  v6.ip = bytes(16, 0);
  v6.ip[15] = 1;
  v6.port = 8080;

  const std::vector<std::pair<message, std::string>> table = {
      {data_channel_ack{3, 100}, "DataChannelAck(DataChannelAck { channel_id: 3, consumed: 100 })"},
      {heart_beat{}, "HeartBeat(HeartBeat)"},
      {endpoint_list{}, "EndpointList(EndpointList)"},
      {agent_ack{"tok"}, "AgentAck(AgentAck { token: MASKED })"},
      {agent_ack{""}, "AgentAck(AgentAck { token: EMPTY })"},
      {connect_state{connect_state_value::connected}, "ConnectState(Connected)"},
      {unknown_state, "ConnectState(9)"},
      {err, "Error(ErrorInfo { kind: 42, message: \"tab\\there \\\"q\\\"\", guid: \"\" })"},
      {endpoint_guid_start{{"abc"}}, "EndpointGuidStart(EndpointStart { guid: \"abc\" })"},
      {break_{{""}}, "Break(Break { guid: \"\" })"},
      {data_channel_data{1, {0, 16, 255}}, "DataChannelData(DataChannelData { channel_id: 1, data: [0, 16, 255] })"},
      {udp,
       "DataChannelDataUdp(DataChannelDataUdp { channel_id: 7, data: [1, 2], socket_addr: Some(SocketAddr { addr: "
       "Some(V4(SocketAddrV4 { ip: 2130706433, port: 53 })) }) })"},
      {data_channel_data_udp{7, {}, socket_addr{}},
       "DataChannelDataUdp(DataChannelDataUdp { channel_id: 7, data: [], socket_addr: Some(SocketAddr { addr: None "
       "}) })"},
      {endpoint_ack{sample_endpoint()},
       "EndpointAck(ServerEndpoint { status: Some(\"online\"), guid: \"g-1\", remote_proto: Tcp, remote_addr: "
       "\"r.example\", remote_port: 4000, client: Some(ClientEndpoint { local_proto: Tcp, local_addr: "
       "\"127.0.0.1\", local_port: 22, local_path: \"\", nodelay: Some(true), description: None, auth: "
       "Some(Basic), acl: [Acl { user: \"bob\", role: Admin }], username: Some(\"bob\"), password: Some(MASKED), "
       "headers: [Header { name: \"X-A\", value: \"1\" }], filter_rules: [], proxy_protocol: None }), id: -5, "
       "bind_addr: \"\", error: \"\", default_status: None })"},
      {create_data_channel_with_id{std::nullopt, 4},
       "CreateDataChannelWithId(CreateDataChannelWithId { endpoint: None, channel_id: 4 })"},
      {endpoint_list_ack{}, "EndpointListAck(EndpointListAck { endpoints: [] })"},
  };
  for (const auto& [m, expected] : table) EXPECT_EQ(debug_form(m), expected);

  // Unset optionals print None, while the set period shows Some(60).
  EXPECT_EQ(debug_form(rule),
            "FilterRule { order: 0, action_value: None, action_type: FilterRateLimit, data: \"\", "
            "characteristics: [\"ip\", \"\"], period_seconds: Some(60), requests_per_period: None, "
            "mitigation_timeout_seconds: None, max_concurrent: None, id: 0 }");
  EXPECT_EQ(debug_form(v6),
            "SocketAddrV6 { ip: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], port: 8080, flowinfo: 0, "
            "scope_id: 0 }");
  // The out-of-range protocol and auth print as raw numbers, the empty but present password as
  // Some(EMPTY), and proxy_protocol by name.
  client_endpoint odd;
  odd.local_proto = static_cast<protocol>(77);
  odd.auth = static_cast<auth>(-1);
  odd.password = "";
  odd.proxy_protocol = proxy_protocol::v2;
  EXPECT_EQ(debug_form(odd),
            "ClientEndpoint { local_proto: 77, local_addr: \"\", local_port: 0, local_path: \"\", nodelay: None, "
            "description: None, auth: Some(-1), acl: [], username: None, password: Some(EMPTY), headers: [], "
            "filter_rules: [], proxy_protocol: Some(V2) }");
}

// The empty token prints EMPTY and the set password prints MASKED, so the two states stay apart
// without showing the value.
TEST(DebugForms, HelloMasksTokenAndPassword) {
  agent_hello h;
  h.agent_id = "id";
  h.password = "pw";
  EXPECT_EQ(debug_form(message{h}),
            "AgentHello(AgentInfo { agent_id: \"id\", token: EMPTY, hostname: \"\", version: \"\", gui: false, "
            "platform: \"\", hwid: \"\", server_host_and_port: \"\", email: \"\", password: MASKED, "
            "secondary: false, transient: false, is_service: false })");
}

TEST(TraceMessage, ShortFormsAtTraceFullFormsAtDebug) {
  progress prog;
  prog.message = "m";
  prog.current = 1;
  prog.total = 2;
  server_endpoint ep;
  ep.guid = "g";
  struct row {
    const char* label;
    message m;
    std::string line;  // at TRACE
  };
  // Each expected line is the level name plus the message; lines starting with DEBUG belong to
  // kinds logged at debug level, which a trace capture also records.
  const std::vector<row> table = {
      {"Recv", heart_beat{}, "TRACE Recv: HeartBeat"},
      {"Recv", data_channel_data{3, bytes(16384, 0xAB)},
       "TRACE Recv: DataChannelData { channel_id: 3, data_size: 16384 bytes }"},
      {"Send", data_channel_data_udp{2, bytes(5, 1), std::nullopt},
       "TRACE Send: DataChannelDataUdp { channel_id: 2, data_size: 5 bytes, socket_addr: None }"},
      {"Send", data_channel_eof{4, ""}, "TRACE Send: DataChannelEof { channel_id: 4, error:  }"},
      {"Send", data_channel_eof{4, "Connection reset"},
       "TRACE Send: DataChannelEof { channel_id: 4, error: Connection reset }"},
      {"Recv", create_data_channel_with_id{ep, 9},
       "TRACE Recv: CreateDataChannelWithId { channel_id: 9, Some(ServerEndpoint { status: None, guid: \"g\", "
       "remote_proto: Http, remote_addr: \"\", remote_port: 0, client: None, id: 0, bind_addr: \"\", error: \"\", "
       "default_status: None }) }"},
      {"Recv", data_channel_ack{3, 100}, "TRACE Recv: DataChannelAck { channel_id: 3, consumed: 100 bytes }"},
      {"Send", prog,
       "TRACE Send: Progress ProgressInfo { message: \"m\", template: \"\", current: 1, total: 2, guid: \"\" }"},
      {"Send", endpoint_list{}, "DEBUG Send: EndpointList(EndpointList)"},
      {"Recv", agent_ack{"t"}, "DEBUG Recv: AgentAck(AgentAck { token: MASKED })"},
  };
  for (const auto& r : table) {
    // A fresh capture for each row, so each trace_message call must produce exactly one record of
    // its own.
    log::capture_guard at_trace(log::level::trace);
    trace_message(r.label, r.m);
    ASSERT_EQ(at_trace.sink().records().size(), 1u) << r.line;
    auto rec = at_trace.sink().records()[0];
    EXPECT_EQ(rec.target, "quorvex_common::utils");
    EXPECT_EQ(std::string(log::level_name(rec.lvl)) + " " + rec.message, r.line);
  }
  for (const auto& r : table) {
    log::capture_guard at_debug(log::level::debug);
    trace_message(r.label, r.m);
    // Only rows logged at DEBUG pass a debug threshold; the TRACE short forms are filtered out.
    bool is_debug = r.line.rfind("DEBUG", 0) == 0;
    EXPECT_EQ(at_debug.sink().records().size(), is_debug ? 1u : 0u) << r.line;
  }
  // At info level trace_message records nothing for any kind.
  log::capture_guard at_info(log::level::info);
  for (const auto& r : table) trace_message(r.label, r.m);
  EXPECT_TRUE(at_info.sink().records().empty());
}

// Every place a token or password can travel, set to one marker: no debug form
// and no trace line may show it.
TEST(DebugForms, SecretsNeverShow) {
  const std::string marker = "S3CRET-marker-7f";
  client_endpoint c;
  c.password = marker;
  // Values under both authorization header names, in either letter case, must be masked too.
  c.headers = {{"Authorization", marker}, {"proxy-authorization", marker}};
  server_endpoint s;
  s.client = c;
  agent_hello hello;
  hello.token = marker;
  hello.password = marker;
  endpoint_list_ack list;
  list.endpoints = {s, s};
  const std::vector<message> messages = {
      hello,
      agent_ack{marker},
      endpoint_start{c},
      endpoint_ack{s},
      create_data_channel{s},
      endpoint_status{s},
      endpoint_status_ack{s},
      list,
      create_data_channel_with_id{s, 1},
  };
  log::capture_guard capture(log::level::trace);
  for (const auto& m : messages) {
    // Each message is checked directly as well as through both trace labels.
    EXPECT_EQ(debug_form(m).find(marker), std::string::npos) << debug_form(m);
    trace_message("Send", m);
    trace_message("Recv", m);
  }
  EXPECT_EQ(debug_form(c).find(marker), std::string::npos);
  EXPECT_EQ(debug_form(s).find(marker), std::string::npos);
  EXPECT_EQ(debug_form(static_cast<const agent_info&>(hello)).find(marker), std::string::npos);
  // Each message gave exactly two records, one for Send and one for Recv, so no line was left out.
  EXPECT_EQ(capture.sink().records().size(), 2 * messages.size());
  EXPECT_EQ(capture.sink().text().find(marker), std::string::npos) << capture.sink().text();
  // MASKED must appear, which shows the secrets were replaced rather than the fields being left
  // out.
  EXPECT_NE(capture.sink().text().find("MASKED"), std::string::npos);
}

}  // namespace
}  // namespace qvx::proto
