#pragma once
// One-line debug forms of the protocol messages for logs, and the trace of every
// message that crosses the WebSocket. Forms follow the usual debug-structure
// layout: `Name { field: value, ... }`, `Some(...)`/`None`, bytes as a list of
// numbers, enumeration values by name (a number when the value has no name).
// Tokens and passwords never appear: they show as MASKED, or EMPTY when empty.

#include "common/protocol/messages.hpp"

#include <string>
#include <string_view>

namespace qvx::proto {

std::string debug_form(const message& m);

// Records (kinds whose payload is one of these use the record's form).
std::string debug_form(const agent_info& v);
std::string debug_form(const client_endpoint& v);
std::string debug_form(const server_endpoint& v);
std::string debug_form(const acl& v);
std::string debug_form(const header& v);
std::string debug_form(const filter_rule& v);
std::string debug_form(const socket_addr& v);
std::string debug_form(const socket_addr_v4& v);
std::string debug_form(const socket_addr_v6& v);
std::string debug_form(const data_channel_info& v);
std::string debug_form(const error_info& v);
std::string debug_form(const upgrade_info& v);
std::string debug_form(const progress_info& v);

// Kinds with a payload message of their own.
std::string debug_form(const agent_ack& v);
std::string debug_form(const endpoint_stop& v);
std::string debug_form(const endpoint_remove& v);
std::string debug_form(const break_& v);
std::string debug_form(const endpoint_stop_ack& v);
std::string debug_form(const endpoint_remove_ack& v);
std::string debug_form(const endpoint_guid_start& v);
std::string debug_form(const heart_beat& v);
std::string debug_form(const start_forward_tcp& v);
std::string debug_form(const start_forward_udp& v);
std::string debug_form(const stop& v);
std::string debug_form(const endpoint_list& v);
std::string debug_form(const endpoint_clear& v);
std::string debug_form(const endpoint_clear_ack& v);
std::string debug_form(const endpoint_start_all& v);
std::string debug_form(const redirect& v);
std::string debug_form(const connect_state& v);
std::string debug_form(const endpoint_list_ack& v);
std::string debug_form(const data_channel_data& v);
std::string debug_form(const data_channel_data_udp& v);
std::string debug_form(const data_channel_eof& v);
std::string debug_form(const create_data_channel_with_id& v);
std::string debug_form(const perform_upgrade& v);
std::string debug_form(const data_channel_ack& v);
std::string debug_form(const endpoint_stop_all& v);

// Names of enumeration values as the debug forms show them ("Http", "LeaseBusy",
// ...); nullptr for a value without a name.
const char* debug_name(protocol v) noexcept;
const char* debug_name(auth v) noexcept;
const char* debug_name(role v) noexcept;
const char* debug_name(filter_action v) noexcept;
const char* debug_name(proxy_protocol v) noexcept;
const char* debug_name(error_kind v) noexcept;
const char* debug_name(connect_state_value v) noexcept;

// The form a log line shows of `m`: the short form (payload sizes only) for
// heartbeats, progress and data-channel kinds, the full debug form otherwise.
std::string log_form(const message& m);

// Logs one message sent ("Send") or received ("Recv") under the target
// quorvex_common::utils: heartbeats, progress and data-channel traffic at TRACE
// in short forms that give payload sizes only, everything else at DEBUG in full.
// Nothing is formatted unless the level is enabled. Never fails.
void trace_message(std::string_view label, const message& m) noexcept;

}  // namespace qvx::proto
