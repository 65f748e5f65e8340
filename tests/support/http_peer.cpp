/*
 * Starts the Python peer script on a port chosen ahead, serving files from one temporary directory
 * and logging to another, and offers a loopback TCP listener that never accepts.
 */
#include "tests/support/http_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qvx::test {

// Certificate and key paths are appended after the port and root only for TLS; a listener that
// does not show up within 20 seconds fails the test with the script's log, without throwing.
http_peer::http_peer(std::optional<std::pair<std::string, std::string>> tls)
    : dir_("qvx-http-peer"), log_dir_("qvx-http-peer-log"), port_(free_loopback_port()), tls_(tls.has_value()) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(QVX_TEST_DATA_DIR) + "/http/http_peer.py",
                                std::to_string(port_), dir_.path.string()};
  if (tls) {
    argv.push_back(tls->first);
    argv.push_back(tls->second);
  }
  process_ = std::make_unique<child_process>(argv, file_in(log_dir_, "log"));
  EXPECT_TRUE(wait_for_listener(port_, std::chrono::seconds(20))) << process_->log();
}

std::string http_peer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void http_peer::put(const std::string& name, std::string_view bytes) const {
  write_file((dir_.path / name).string(), bytes);
}

// The answer is handed over as the file `status` in the served directory.
void http_peer::set_post_status(std::string_view line) const { write_file((dir_.path / "status").string(), line); }

silent_listener::silent_listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("silent_listener: cannot listen on 127.0.0.1");
  port_ = ntohs(a.sin_port);
}

silent_listener::~silent_listener() { ::close(fd_); }

}  // namespace qvx::test
