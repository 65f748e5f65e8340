#include "tests/support/scripted_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <optional>

namespace qvx::test {

namespace asio = boost::asio;
// Completion token yielding (error_code, value) tuples, so failures end loops instead of throwing
// out of the detached coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct scripted_peer::state {
  // Binding port 0 here means port() is known before the coroutine runs.
  state(asio::io_context& io, peer_script s)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        script(std::move(s)) {}
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
  std::optional<asio::ip::tcp::socket> socket;
  peer_script script;
  mutable std::mutex mutex;
  std::vector<std::string> received;
  bool accepted = false, finished = false;
};

namespace {

asio::awaitable<void> run(std::shared_ptr<scripted_peer::state> st) {
  // One connection only: the acceptor is closed right after, and an accept error, such as after
  // stop, ends the coroutine with accepted still false.
  auto [aec, sock] = co_await st->acceptor.async_accept(use_tuple);
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  if (aec) co_return;
  st->socket.emplace(std::move(sock));
  st->accepted = true;
  auto& s = *st->socket;
  std::array<char, 8192> buf{};
  for (const auto& step : st->script.steps) {
    std::string got;
    // Reads until the header terminator appears; bytes past the blank line stay in this step's
    // record, and on a read error the partial text is still recorded.
    if (step.read == peer_step::read_kind::until_blank_line) {
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
        got.append(buf.data(), n);
      }
    } else if (step.read == peer_step::read_kind::some) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (!ec) got.assign(buf.data(), n);
    }
    {
      std::lock_guard lock(st->mutex);
      st->received.push_back(got);
    }
    // Write errors are discarded, so the remaining steps still run.
    if (!step.reply.empty()) co_await asio::async_write(s, asio::buffer(step.reply), use_tuple);
  }
  // Without close_at_end the connection stays open, reading and discarding until the other side
  // closes or stop closes the socket.
  if (!st->script.close_at_end) {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) break;
    }
  }
  s.close(ignored);
  st->finished = true;
}

}  // namespace

scripted_peer::scripted_peer(asio::io_context& io, peer_script script)
    : state_(std::make_shared<state>(io, std::move(script))) {
  asio::co_spawn(io, run(state_), asio::detached);
}

scripted_peer::~scripted_peer() { stop(); }

// Closing cancels a pending accept or read, which then completes with an error and lets run reach
// its end.
void scripted_peer::stop() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  if (state_->socket) state_->socket->close(ignored);
}

std::uint16_t scripted_peer::port() const { return state_->port; }
std::string scripted_peer::address() const { return "127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> scripted_peer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}
bool scripted_peer::accepted() const { return state_->accepted; }
bool scripted_peer::finished() const { return state_->finished; }

}  // namespace qvx::test
