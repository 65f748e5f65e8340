/*
 * Turns the address and options of `register` or `publish` into the endpoint sent to the server,
 * and checks the configuration before a connection is tried. parse_publish_target tests the
 * address for each form in a fixed order: URL, then local-server protocol, then bare port, then
 * host[:port][/path]. Each builder finishes with fill_common for the shared fields. Only the host
 * form uses the network: try_resolve looks the host up through getaddrinfo only to validate it,
 * and the endpoint keeps the host as typed.
 */
#include "client/dispatch/publish_target.hpp"

#include "client/l10n/l10n.hpp"
#include "common/debug_format.hpp"
#include "common/net.hpp"
#include "common/protocol/words.hpp"
#include "common/url.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::client {
namespace {

bool is_plugin_protocol(proto::protocol p) {
  return p == proto::protocol::one_c || p == proto::protocol::minecraft || p == proto::protocol::webdav;
}

// The server keeps the endpoint, and a later `run` from any directory starts it: a
// relative folder means the directory the user published it from, so it is made
// absolute now. An absolute folder is kept as typed.
result<std::string> absolute_folder(const std::string& folder) {
  // An empty or absolute folder is returned unchanged. A relative one is resolved against the
  // working directory and normalised, so "site/../www" under "/home/u" becomes "/home/u/www".
  // Trailing slashes are dropped so that "www/" and "www" store the same path.
  if (folder.empty() || folder.front() == '/') return result<std::string>(boost::system::in_place_value, folder);
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return error(fmt::format("Failed to make the folder {} absolute", debug_str(folder)), ec);
  std::string out = absolute.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return result<std::string>(boost::system::in_place_value, std::move(out));
}

// A decimal 0..65535 with an optional "+", and nothing else.
std::optional<std::uint16_t> bare_port(std::string_view text) {
  auto port = detail::parse_u16(text);
  if (!port) return std::nullopt;
  return *port;
}

struct resolve_failure {
  bool empty = false;  // the lookup worked but gave no address
  std::string text;    // the resolver's words otherwise
};

// Resolves "host:port" the way a socket-address lookup does (the port after the
// last ":", brackets around an IPv6 literal), only to learn whether it can be.
std::optional<resolve_failure> try_resolve(std::string_view host_port) {
  // The last colon splits off the port, so "[::1]:80" splits after "]". The port is only checked
  // as a number and is not passed to the lookup, which resolves the host alone.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return resolve_failure{false, "invalid socket address"};
  std::string host(host_port.substr(0, colon));
  if (!detail::parse_u16(host_port.substr(colon + 1))) return resolve_failure{false, "invalid port value"};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::string("system error") : std::string(::gai_strerror(rc));
    return resolve_failure{false, "failed to lookup address information: " + why};
  }
  // A lookup that succeeds but returns no address list is reported apart from a failure, so the
  // caller can use the plain invalid-address text.
  const bool none = found == nullptr;
  ::freeaddrinfo(found);
  if (none) return resolve_failure{true, {}};
  return std::nullopt;
}

error invalid_address(std::string_view address) {
  return error(l10n::localize(l10n::key::invalid_address, {{"address", address}}));
}

// Fills the fields every form shares.
void fill_common(proto::client_endpoint& ep, const publish_args& args) {
  // Every endpoint gets nodelay set, whatever form the address took.
  ep.nodelay = true;
  ep.description = args.name;
  ep.auth = args.auth;
  ep.acl = args.acl;
  ep.headers = args.headers;
  ep.filter_rules = args.rules;
  // Filter rules are numbered by position, so the third rule gets order 2.
  for (std::size_t i = 0; i < ep.filter_rules.size(); ++i)
    ep.filter_rules[i].order = static_cast<std::int32_t>(i);
}

result<proto::client_endpoint> from_url(const publish_args& args) {
  auto parsed = url::parse(args.address);
  if (!parsed) return std::move(parsed.error()).context(l10n::localize_plain(l10n::key::invalid_url));
  auto proto_kind = proto::parse_protocol(parsed->scheme());
  if (!proto_kind)
    return std::move(proto_kind.error()).context(l10n::localize_plain(l10n::key::invalid_protocol));

  proto::client_endpoint ep;
  ep.local_proto = *proto_kind;
  ep.local_addr = std::string(parsed->host());
  // tcp:///x and the like name no host: nothing to connect to.
  if (ep.local_addr.empty())
    return error("URL has no host").context(l10n::localize_plain(l10n::key::invalid_url));
  // An explicit port wins. Otherwise the default of args.protocol is used, and protocols without a
  // default need a port in the URL.
  if (auto port = parsed->port()) {
    ep.local_port = *port;
  } else if (auto fallback = default_port(args.protocol)) {
    ep.local_port = *fallback;
  } else {
    return error(l10n::localize_plain(l10n::key::port_required));
  }
  ep.local_path = std::string(parsed->path());
  if (auto q = parsed->query()) {
    ep.local_path += '?';
    ep.local_path += *q;
  }
  fill_common(ep, args);
  // Credentials are copied only when the URL has them; otherwise the endpoint keeps its own
  // defaults.
  if (!parsed->username().empty()) ep.username = std::string(parsed->username());
  if (!parsed->password().empty()) ep.password = std::string(parsed->password());
  return ep;
}

// For example, "[::1]:8080/app" gives host_part "[::1]:8080", path "/app" and host_end 5, so
// local_addr keeps the brackets as "[::1]" and the port is 8080.
result<proto::client_endpoint> from_host_port(const publish_args& args) {
  const std::string_view address = args.address;
  const auto slash = address.find('/');
  std::string host_part(address.substr(0, slash));
  std::string path = slash == std::string_view::npos ? std::string() : std::string(address.substr(slash));

  // Where the port would start: after "]" for a bracketed IPv6 literal.
  std::size_t host_end = host_part.size();
  bool has_port = false;
  if (!host_part.empty() && host_part.front() == '[') {
    const auto close = host_part.find(']');
    if (close == std::string::npos) return invalid_address(host_part);
    host_end = close + 1;
    // After "]" only ":port" may follow; anything else is refused.
    if (host_end < host_part.size()) {
      if (host_part[host_end] != ':') return invalid_address(host_part);
      has_port = true;
    }
  } else {
    const auto colons = std::count(host_part.begin(), host_part.end(), ':');
    // An IPv6 address without brackets cannot be told apart from its port.
    if (colons > 1) return invalid_address(host_part);
    if (colons == 1) {
      has_port = true;
      host_end = host_part.find(':');
    }
  }
  if (!has_port) {
    // With no port, "example.com" under http becomes "example.com:80". Without a default the part
    // stays portless, and try_resolve refuses it as an invalid socket address.
    if (auto port = default_port(args.protocol)) host_part += ":" + std::to_string(*port);
  }

  if (auto failure = try_resolve(host_part)) {
    if (failure->empty) return invalid_address(host_part);
    return error(l10n::localize(l10n::key::invalid_address_error,
                                {{"error", failure->text}, {"address", host_part}}));
  }
  // Resolution succeeded, so a port follows host_end and it is a valid number.
  auto port = detail::parse_u16(std::string_view(host_part).substr(host_end + 1));
  if (!port) return invalid_address(host_part);

  proto::client_endpoint ep;
  ep.local_proto = args.protocol;
  ep.local_addr = host_part.substr(0, host_end);
  ep.local_port = *port;
  ep.local_path = std::move(path);
  fill_common(ep, args);
  ep.username = args.username;
  ep.password = args.password;
  return ep;
}

}  // namespace

std::optional<std::uint16_t> default_port(proto::protocol p) noexcept {
  switch (p) {
    case proto::protocol::http: return 80;
    case proto::protocol::https: return 443;
    case proto::protocol::minecraft: return 25565;
    case proto::protocol::rtsp: return 554;
    case proto::protocol::rdp: return 3389;
    case proto::protocol::vnc: return 5900;
    case proto::protocol::ssh: return 22;
    default: return std::nullopt;
  }
}

result<void> check_connection_options(const client_config& config) {
  // The checks run in order and the first failure is returned.
  if (!config.token) return error(l10n::localize_plain(l10n::key::error_auth_missing));
  if (const auto& proxy = config.transport.tcp.proxy) {
    const auto scheme = proxy->scheme();
    if (scheme != "socks5" && scheme != "http") return error("Unknown proxy scheme: " + std::string(scheme));
  }
  if (config.transport.transport_type == transport_type::tls && !config.transport.tls)
    return error(std::string("Missing TLS configuration"));
  return {};
}

result<proto::client_endpoint> parse_publish_target(const publish_args& args) {
  // Any "://" selects the URL form before the protocol is looked at, so a URL wins even for the
  // local-server protocols.
  if (args.address.find("://") != std::string::npos) return from_url(args);
  if (is_plugin_protocol(args.protocol)) {
    proto::client_endpoint ep;
    ep.local_proto = args.protocol;
    ep.local_addr = args.address;
    // Only WebDAV addresses are folders to be made absolute; the other local-server protocols keep
    // the address as typed.
    if (args.protocol == proto::protocol::webdav) {
      auto folder = absolute_folder(args.address);
      if (!folder) return std::move(folder.error());
      ep.local_addr = std::move(*folder);
    }
    fill_common(ep, args);
    ep.username = args.username;
    ep.password = args.password;
    return ep;
  }
  // A bare port is tested before the host form, so "8080" means localhost:8080 rather than a host
  // named 8080.
  if (auto port = bare_port(args.address)) {
    proto::client_endpoint ep;
    ep.local_proto = args.protocol;
    ep.local_addr = "localhost";
    ep.local_port = *port;
    fill_common(ep, args);
    ep.username = args.username;
    ep.password = args.password;
    return ep;
  }
  return from_host_port(args);
}

}  // namespace qvx::client
