#include "client/ping.hpp"

#include <fmt/format.h>

namespace qvx::client {

boost::asio::awaitable<result<std::string>> run_ping_test(proto::server_endpoint, bool) {
  co_return error("The round-trip test is not available in this build yet");
}

std::string format_nanos(std::uint64_t nanos) { return fmt::format("{}ns", nanos); }

}  // namespace qvx::client
