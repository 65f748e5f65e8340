#include "client/dispatch/dispatcher.hpp"

#include "client/config_commands.hpp"

#include <fmt/format.h>

namespace qvx::client {

boost::asio::awaitable<result<void>> run_command(cli command, shared_config_ptr config, command_sender,
                                                 command_receiver) {
  if (auto local = run_config_command(command.command, *config)) co_return std::move(*local);
  co_return error(fmt::format("The command `{}` is not available in this build yet",
                              command_name(command.command.kind)));
}

}  // namespace qvx::client
