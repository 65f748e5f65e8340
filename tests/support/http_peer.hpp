#pragma once
// The loopback HTTP(S) peer of tests/data/http/http_peer.py, run under Debian's
// Python: files with and without a length, 404, a stall, and a POST recorder.

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qvx::test {

class http_peer {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key.
  explicit http_peer(std::optional<std::pair<std::string, std::string>> tls = std::nullopt);

  std::string base() const;  // "http://127.0.0.1:PORT" (or https)
  std::uint16_t port() const noexcept { return port_; }
  // Files served live in root(); POSTs are recorded in root()/requests.
  const std::filesystem::path& root() const noexcept { return dir_.path; }
  void put(const std::string& name, std::string_view bytes) const;
  // The status line answer to POSTs: "201", "413", "500 oops".
  void set_post_status(std::string_view line) const;
  std::string log() const { return process_->log(); }

 private:
  temp_dir dir_;
  temp_dir log_dir_;
  std::uint16_t port_;
  bool tls_;
  std::unique_ptr<child_process> process_;
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in its
// backlog and then hear nothing (a hung server, for the transfer limits).
class silent_listener {
 public:
  silent_listener();
  ~silent_listener();
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qvx::test
