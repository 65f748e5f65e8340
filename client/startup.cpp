#include "client/startup.hpp"
#include "common/fd_write.hpp"

#include "client/dirs.hpp"
#include "client/dispatch/dispatcher.hpp"
#include "client/process/child.hpp"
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
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <filesystem>
#include <optional>
#include <thread>

namespace qvx::client {

namespace fs = std::filesystem;

namespace {

boost::system::error_code sys_error(int e) { return {e, boost::system::system_category()}; }

// Supervised programs run in groups of their own, out of reach of the terminal's
// Ctrl-C and of a signal sent to the agent alone: the agent stops them itself.
constexpr std::chrono::milliseconds children_grace{5000};

sem_t sigint_semaphore;
std::atomic<void (*)()> sigint_cleanup{nullptr};
std::atomic<int> stop_signal{0};
// Set once the watcher thread exists. It is started by the first thing that gives
// it work (a cleanup, a file to remove, a program to stop), before that work is
// registered: until then a stop signal has nothing to wait for.
std::atomic<bool> watcher_running{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int sig) {
  int saved = errno;
  int none = 0;
  stop_signal.compare_exchange_strong(none, sig);
  if (!watcher_running.load()) {
    // Nothing to clean up or stop: end now, the way the watcher would.
    if (sig == SIGTERM) {
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);  // delivered when the handler returns
    } else {
      ::_exit(1);
    }
  }
  ::sem_post(&sigint_semaphore);
  errno = saved;
}

std::mutex removals_mutex;
std::multiset<std::string>& removals() {
  static std::multiset<std::string> paths;  // guarded by removals_mutex
  return paths;
}

[[noreturn]] void sigint_watcher() {
  while (::sem_wait(&sigint_semaphore) != 0) {
    // Interrupted or failed: wait again.
  }
  if (auto cleanup = sigint_cleanup.load()) cleanup();
  {
    // Held to the end: a file registered from now on is not created any more.
    removals_mutex.lock();
    for (const auto& path : removals()) ::unlink(path.c_str());
  }
  stop_all_children(children_grace);
  if (stop_signal.load() == SIGTERM) {
    // Ends as SIGTERM would have ended it, now that the programs are stopped.
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  }
  ::_exit(1);
}

// Initialised once, by whichever comes first: the handler's installation or the
// watcher that waits on it.
bool semaphore_ready() noexcept {
  static const bool ready = ::sem_init(&sigint_semaphore, 0, 0) == 0;
  return ready;
}

std::once_flag watcher_once;

// Starts the watcher thread unless it runs already. Should the thread fail to
// start, a stop signal ends the process at once, as without work to do.
void start_watcher() noexcept {
  if (!semaphore_ready()) return;
  std::call_once(watcher_once, [] {
    try {
      std::thread([] {
        ::pthread_setname_np(::pthread_self(), "qvx-ctrlc");
        sigint_watcher();
      }).detach();
      watcher_running.store(true);
    } catch (const std::system_error& e) {
      QVX_WARN("quorvex_client::base", "Failed to start the Ctrl-C watcher: {}", describe(e.code()));
    }
  });
}

std::optional<error> stdout_failure() {
  const int e = stdout_write_error();
  if (e == 0) return std::nullopt;
  return error(fmt::format("Failed to write to standard output: {}", describe(sys_error(e))));
}

}  // namespace

removed_on_sigint::removed_on_sigint(std::string path) : path_(std::move(path)) {
  start_watcher();
  std::lock_guard lock(removals_mutex);
  removals().insert(path_);
}

removed_on_sigint::~removed_on_sigint() {
  std::lock_guard lock(removals_mutex);
  removals().erase(removals().find(path_));
}

void set_sigint_cleanup(void (*cleanup)()) noexcept {
  if (cleanup != nullptr) start_watcher();
  sigint_cleanup.store(cleanup);
}

void raise_open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    QVX_WARN("quorvex_client::base", "Failed to raise file descriptor limit: {}", describe(sys_error(errno)));
}

result<void> install_sigint_watcher() {
  static bool installed = false;
  if (installed) return {};
  if (!semaphore_ready()) return error("Error setting Ctrl-C handler", sys_error(errno));
  struct sigaction sa {};
  sa.sa_handler = &on_stop_signal;
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  // Before the handler: a program started from now on finds the watcher running.
  set_before_child_start(&start_watcher);
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
    return error("Error setting Ctrl-C handler", sys_error(errno));
  // Programs already started (none in the agent; a test may have some) need it now.
  if (any_children()) start_watcher();
  installed = true;
  return {};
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
  // Whatever the outcome, no supervised program outlives the agent.
  stop_all_children(children_grace);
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
