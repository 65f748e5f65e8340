/*
 * Tells whether a local TCP port is taken by parsing the address, opening a non-blocking socket of
 * the matching family, trying to bind it and closing it at once, without ever listening. A bind
 * that succeeds means the port is free; only in-use and permission errors mean taken.
 */
#include "common/port_check.hpp"

#include "common/log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qvx {

namespace {
constexpr const char* log_target = "quorvex_common::utils";
}

result<bool> check_tcp_port(std::string_view address, std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return error(fmt::format("Invalid bind address: {}", address), ec);
  const boost::asio::ip::tcp::endpoint ep(ip, port);

  const int fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return error(boost::system::error_code(errno, boost::system::system_category()));

  if (ip.is_v4())
    QVX_DEBUG(log_target, "Check port: {}:{}", ip.to_string(), port);
  else
    QVX_DEBUG(log_target, "Check port: [{}]:{}", ip.to_string(), port);
  const int rc = ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  // errno is read before close, which may overwrite it.
  const int e = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0) return false;
  // Any other bind error, such as an address that does not belong to this host, is reported as a
  // failure rather than as an answer.
  if (e == EADDRINUSE || e == EACCES || e == EPERM) return true;
  return error("Failed to check TCP port", boost::system::error_code(e, boost::system::system_category()));
}

}  // namespace qvx
