#include "client/startup.hpp"
#include "common/fd_write.hpp"

#include "client/dirs.hpp"
#include "client/dispatch/dispatcher.hpp"
#include "client/process/stop_watcher.hpp"
#include "client/terminal_text.hpp"
#include "client/upgrade/update_script.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/file_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <filesystem>
#include <optional>

namespace qvx::client {

namespace fs = std::filesystem;

namespace {

boost::system::error_code sys_error(int e) { return {e, boost::system::system_category()}; }

std::optional<error> stdout_failure() {
  const int e = stdout_write_error();
  if (e == 0) return std::nullopt;
  return error(fmt::format("Failed to write to standard output: {}", describe(sys_error(e))));
}

}  // namespace

void raise_open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    QVX_WARN("quorvex_client::base", "Failed to raise file descriptor limit: {}", describe(sys_error(errno)));
}

result<initialized> initialize(const cli& command) {
  raise_open_file_limit();

  auto log_dir = get_cache_dir();
  if (!log_dir) return log_dir.error();
  std::error_code ec;
  fs::create_directories(*log_dir, ec);
  if (ec)
    return file_error("create", *log_dir, ec)
        .context("Can't create log dir");

  auto guard = init_logging(*log_dir / "client.log", command.log_level, command.verbose);
  if (!guard) return std::move(guard.error()).context("Failed to initialize logging");

  auto path = resolve_config_path(command.conf);
  if (!path) {
    guard->release();
    return path.error();
  }
  auto config = load_or_create(*path, command.readonly);
  if (!config) {
    guard->release();
    return config.error();
  }
  return initialized{std::move(*guard), std::make_shared<shared_config>(std::move(*config))};
}

boost::asio::awaitable<result<void>> main_task(cli command, shared_config_ptr config) {
  if (auto r = install_sigint_watcher(); !r) co_return r;
  auto [commands_tx, commands_rx] = async::make_bounded_channel<proto::message>(command_queue_capacity);
  co_return co_await run_command(std::move(command), std::move(config), std::move(commands_tx),
                                 std::move(commands_rx));
}

result<void> run_runtime(cli command, shared_config_ptr config) {
  boost::asio::io_context context;
  std::optional<result<void>> outcome;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, main_task(std::move(command), std::move(config)),
                        [&](std::exception_ptr e, result<void> r) {
                          failure = e;
                          outcome = std::move(r);
                          context.stop();
                        });
  context.run();
  // Whatever the outcome, no supervised program outlives the agent, nor a file
  // that must not.
  stop_children_and_remove_files(exit_grace);
  // An exception out of the top-level task is a bug: it ends in the crash handler.
  if (failure) std::rethrow_exception(failure);
  if (!outcome) panic("the top-level task ended without a result");
  return std::move(*outcome);
}

void reopen_closed_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, since the lower ones are open.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd && got >= 0) ::close(got);
  }
}

int run_main(int argc, char** argv) {
  // Before anything opens a file: a closed stdout would otherwise be the log file's
  // descriptor, and results (a token) would land in it.
  reopen_closed_standard_streams();
  // A peer that went away makes writes fail with EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);

  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<cli_exit>(&parsed)) {
    write_all(exit->to_stderr() ? 2 : 1, exit->text);
    if (auto failed = stdout_failure()) {
      write_all(2, failed->message() + "\n");
      return 1;
    }
    return exit->status;
  }
  cli command = std::move(std::get<cli>(parsed));
  // Kept for an upgrade, which starts the agent again the way it was started.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  set_process_invocation(invocation_of(std::move(args), command.command.kind == command_kind::upgrade));

  auto init = initialize(command);
  if (!init) {
    error e = std::move(init.error()).context("Failed to initialize config");
    write_all(2, "Error: " + e.report() + "\n");
    return 1;
  }
  log_guard guard = std::move(init->guard);
  // A command that logs nothing more (most that never connect) ends without a
  // writer thread.
  guard.hand_over_to_writer();
  auto outcome = run_runtime(std::move(command), std::move(init->config));
  // A result that could not be written is no success (a closed pipe is: the reader
  // had what it wanted).
  if (auto failed = stdout_failure(); outcome && failed) outcome = std::move(*failed);
  if (outcome) {
    guard.release();
    return 0;
  }
  QVX_ERROR("qvx", "Exiting with error: {}", outcome.error().message());
  // The message may quote the server or the network (an Error's text, an address).
  write_all(2, terminal_safe(outcome.error().message()) + "\n");
  guard.release();
  return 1;
}

}  // namespace qvx::client
