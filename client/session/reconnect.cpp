#include "client/session/handlers.hpp"

namespace qvx::client {

boost::asio::awaitable<result<void>> reconnect_loop(session_options, shared_config_ptr, command_receiver,
                                                    event_sender) {
  co_return error("The client session is not available in this build yet");
}

boost::asio::awaitable<void> run_client_task(session_options options, shared_config_ptr config,
                                             command_receiver commands, event_sender events) {
  auto r = co_await reconnect_loop(std::move(options), std::move(config), std::move(commands),
                                   std::move(events));
  (void)r;
}

}  // namespace qvx::client
