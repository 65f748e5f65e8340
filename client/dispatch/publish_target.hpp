#pragma once
// What `register` and `publish` ask for, turned into the endpoint sent to the
// server, and the configuration checks that keep a doomed connection from starting.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <cstdint>
#include <optional>

namespace qvx::client {

// The port a protocol's address means when it names none (http 80, ssh 22, ...);
// nullopt for the kinds without one (tcp, udp, 1c, webdav).
std::optional<std::uint16_t> default_port(proto::protocol p) noexcept;

// Refuses, in this order: no token at all ("error-auth-missing"), a proxy whose
// scheme is neither "socks5" nor "http", a tls transport without its tls table.
// The caller holds the configuration's read lock.
result<void> check_connection_options(const client_config& config);

// The endpoint for `args`. The address is a URL ("http://host:8080/app"), a path
// for the kinds whose local server the agent runs (1c, minecraft, webdav), a bare
// port ("8080", "+8080") or host[:port][/path]. The host of the last form is
// resolved (blocking) only to check it; "[v6]:port" keeps its brackets, an IPv6
// address without them is refused. A relative WebDAV folder is made absolute
// against the working directory. Errors carry the localised texts; a working
// directory that cannot be read fails a relative WebDAV folder.
result<proto::client_endpoint> parse_publish_target(const publish_args& args);

}  // namespace qvx::client
