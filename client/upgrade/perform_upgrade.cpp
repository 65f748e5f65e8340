#include "client/session/handlers.hpp"

namespace qvx::client {

boost::asio::awaitable<result<void>> perform_upgrade(std::string, shared_config_ptr, command_receiver&,
                                                     const event_sender&, bool) {
  co_return error("Self-upgrade is not available in this build");
}

}  // namespace qvx::client
