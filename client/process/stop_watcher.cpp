#include "client/process/stop_watcher.hpp"

#include "client/process/child.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace qvx::client {

namespace {

boost::system::error_code sys_error(int e) { return {e, boost::system::system_category()}; }

sem_t stop_semaphore;
std::atomic<void (*)()> stop_cleanup{nullptr};
std::atomic<int> stop_signal{0};
// Set once the watcher thread exists. It is started by the first thing that gives
// it work (a cleanup, a file to remove, a program to stop), before that work is
// registered: until then a stop signal has nothing to wait for.
std::atomic<bool> watcher_running{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Ends the process the way `sig` does: SIGINT with status 1, the others by the
// signal itself (its default action, now that the handler is gone).
// Not for the handler itself, where the signal is blocked until it returns.
[[noreturn]] void end_as(int sig) {
  if (sig != SIGINT) {
    ::signal(sig, SIG_DFL);
    sigset_t just;
    ::sigemptyset(&just);
    ::sigaddset(&just, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
  }
  ::_exit(1);
}

extern "C" void on_stop_signal(int sig) {
  int saved = errno;
  int none = 0;
  stop_signal.compare_exchange_strong(none, sig);
  if (!watcher_running.load()) {
    // Nothing to clean up or stop: end now, the way the watcher would.
    if (sig != SIGINT) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);  // delivered when the handler returns
    } else {
      ::_exit(1);
    }
  }
  ::sem_post(&stop_semaphore);
  errno = saved;
}

std::mutex removals_mutex;
std::multiset<std::string>& removals() {
  static auto* paths = new std::multiset<std::string>;  // guarded by removals_mutex; never destroyed
  return *paths;
}

void remove_registered_files() noexcept {
  std::lock_guard lock(removals_mutex);
  for (const auto& path : removals()) ::unlink(path.c_str());
}

[[noreturn]] void stop_watcher() {
  while (::sem_wait(&stop_semaphore) != 0) {
    // Interrupted or failed: wait again.
  }
  if (auto cleanup = stop_cleanup.load()) cleanup();
  stop_all_children(exit_grace);
  // Held to the end: a file registered from now on is not created any more.
  removals_mutex.lock();
  for (const auto& path : removals()) ::unlink(path.c_str());
  end_as(stop_signal.load());
}

// Initialised once, by whichever comes first: the handler's installation or the
// watcher that waits on it.
bool semaphore_ready() noexcept {
  static const bool ready = ::sem_init(&stop_semaphore, 0, 0) == 0;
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
        stop_watcher();
      }).detach();
      watcher_running.store(true);
    } catch (const std::system_error& e) {
      QVX_WARN("quorvex_client::base", "Failed to start the Ctrl-C watcher: {}", describe(e.code()));
    }
  });
}

}  // namespace

removed_at_exit::removed_at_exit(std::string path) : path_(std::move(path)) {
  start_watcher();
  std::lock_guard lock(removals_mutex);
  removals().insert(path_);
}

removed_at_exit::~removed_at_exit() {
  std::lock_guard lock(removals_mutex);
  removals().erase(removals().find(path_));
}

void set_sigint_cleanup(void (*cleanup)()) noexcept {
  if (cleanup != nullptr) start_watcher();
  stop_cleanup.store(cleanup);
}

void stop_children_and_remove_files(std::chrono::milliseconds grace) noexcept {
  stop_all_children(grace);
  remove_registered_files();
}

result<void> install_sigint_watcher() {
  static bool installed = false;
  if (installed) return {};
  if (!semaphore_ready()) return error("Error setting Ctrl-C handler", sys_error(errno));
  struct sigaction sa {};
  sa.sa_handler = &on_stop_signal;
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  // Before the handlers: a program started from now on finds the watcher running.
  set_before_child_start(&start_watcher);
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
    return error("Error setting Ctrl-C handler", sys_error(errno));
  // Closing the terminal is a stop like SIGTERM, unless whoever started us asked
  // for the agent to outlive its terminal (nohup).
  struct sigaction hup {};
  if (::sigaction(SIGHUP, nullptr, &hup) != 0) return error("Error setting Ctrl-C handler", sys_error(errno));
  if (hup.sa_handler != SIG_IGN && ::sigaction(SIGHUP, &sa, nullptr) != 0)
    return error("Error setting Ctrl-C handler", sys_error(errno));
  // Programs already started (none in the agent; a test may have some) need it now.
  if (any_children()) start_watcher();
  installed = true;
  return {};
}

}  // namespace qvx::client
