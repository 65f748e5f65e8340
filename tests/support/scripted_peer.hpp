#pragma once
// A one-connection TCP peer on 127.0.0.1 that follows a script: read, answer,
// read, answer... and records what it read. Stands in for proxies and servers
// whose exact bytes a test needs to control.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qvx::test {

struct peer_step {
  enum class read_kind { until_blank_line, some, nothing };
  read_kind read = read_kind::some;
  std::string reply;  // written after the read; may be empty
};

struct peer_script {
  std::vector<peer_step> steps;
  // After the last step: close at once, or hold the connection open (reading and
  // dropping) until the client goes or stop() is called.
  bool close_at_end = false;
};

class scripted_peer {
 public:
  scripted_peer(boost::asio::io_context& io, peer_script script);
  ~scripted_peer();
  std::uint16_t port() const;
  std::string address() const;          // "127.0.0.1:port"
  std::vector<std::string> received() const;  // one entry per read step
  bool accepted() const;
  bool finished() const;  // the connection has ended on the peer's side
  void stop();

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace qvx::test
