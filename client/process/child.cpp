#include "client/process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

extern char** environ;

namespace qvx::client {

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The agent's environment with the overlay applied, as "NAME=value" entries.
std::vector<std::string> merged_environment(const environment_overlay& overlay) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (overlay.count(name) == 0) out.emplace_back(entry);
  }
  for (const auto& [name, value] : overlay) out.push_back(name + "=" + value);
  return out;
}

struct pipe_pair {
  int read = -1;
  int write = -1;
  ~pipe_pair() {
    close_fd(read);
    close_fd(write);
  }
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawn_setup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~spawn_setup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

// Every program started and not yet reaped, with a duplicate of its pidfd, so the
// agent can stop them all when it exits. Reaping takes the lock, so a pid in here
// is never a reused one. Never destroyed: exit paths run while statics go away.
struct child_registry {
  struct entry {
    int pidfd = -1;  // our own duplicate
    std::chrono::milliseconds exit_grace{0};
  };
  std::mutex mutex;
  std::map<int, entry> pidfds;  // by pid
};

child_registry& registry() {
  static auto* r = new child_registry;
  return *r;
}

void register_child(int pid, int pidfd, std::chrono::milliseconds exit_grace) {
  const int dup = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.pidfds[pid] = {dup, exit_grace};
}

// Called with the registry's lock held.
void forget_child(child_registry& r, int pid) {
  auto it = r.pidfds.find(pid);
  if (it == r.pidfds.end()) return;
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  r.pidfds.erase(it);
}

// The program's group, or the program alone when it has left its group.
bool signal_group(int pid, int pidfd, int sig) noexcept {
  if (::kill(-pid, sig) == 0) return true;
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// waitpid without EINTR; the registry entry goes in the same locked step.
pid_t reap(int pid, int* status, int flags) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  pid_t got;
  do {
    got = ::waitpid(pid, status, flags);
  } while (got < 0 && errno == EINTR);
  if (got == pid || (got < 0 && errno == ECHILD)) forget_child(r, pid);
  return got;
}

}  // namespace

namespace {
std::atomic<void (*)()> before_child_start{nullptr};
}  // namespace

void set_before_child_start(void (*hook)()) noexcept { before_child_start.store(hook); }

bool any_children() noexcept {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.pidfds.empty();
}

void stop_all_children(std::chrono::milliseconds grace) noexcept {
  using clock = std::chrono::steady_clock;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.pidfds.empty()) return;
  struct waiter {
    int pid;
    int pidfd;
    clock::time_point deadline;
  };
  const auto now = clock::now();
  std::vector<waiter> waiting;
  for (const auto& [pid, e] : r.pidfds) {
    if (signal_group(pid, e.pidfd, SIGTERM) && e.pidfd >= 0)
      waiting.push_back({pid, e.pidfd, now + std::max(grace, e.exit_grace)});
  }
  // A pidfd turns readable when its program has ended. A program whose grace is
  // over is killed at once; the others keep theirs (a game server saving its world
  // must not be cut short by a quick one's limit).
  std::vector<pollfd> fds;
  while (!waiting.empty()) {
    const auto t = clock::now();
    std::erase_if(waiting, [&](const waiter& w) {
      if (w.deadline > t) return false;
      signal_group(w.pid, w.pidfd, SIGKILL);
      return true;
    });
    if (waiting.empty()) break;
    auto first = waiting.front().deadline;
    fds.clear();
    for (const auto& w : waiting) {
      first = std::min(first, w.deadline);
      fds.push_back(pollfd{w.pidfd, POLLIN, 0});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - t);
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = fds.size(); i-- > 0;)
      if (fds[i].revents != 0) waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Whatever is left of each group, the program itself or what it forked. The
  // programs are not reaped yet (that needs this lock), so every id is still ours.
  for (const auto& [pid, e] : r.pidfds) signal_group(pid, e.pidfd, SIGKILL);
}

child::child(child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

child& child::operator=(child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

child::~child() { release(); }

void child::release() noexcept {
  // The last resort of an owner that went away early (a cancelled task, a
  // destroyed runtime): the program must neither outlive us unsupervised nor stay
  // a zombie. SIGKILL cannot be ignored, so the wait is short.
  if (pid_ > 0 && !reaped_) {
    if (!signal(SIGKILL)) ::kill(pid_, SIGKILL);
    int status = 0;
    (void)reap(pid_, &status, 0);
  }
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
  pid_ = -1;
  reaped_ = false;
}

result<child> child::start(const spawn_request& request) {
  pipe_pair out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error(errno_code(errno));
  out.read = fds[0];
  out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error(errno_code(errno));
  err.read = fds[0];
  err.write = fds[1];

  spawn_setup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write, STDERR_FILENO);
  // Nothing of ours leaks into the program, whether or not its opener asked for
  // close-on-exec (sockets of other tasks, the log file).
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (request.working_dir && *request.working_dir != ".")
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir->c_str());

  // The agent ignores SIGPIPE; a program must start with the usual dispositions.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  // A group of its own: a stop reaches everything the program forked. It also
  // keeps the terminal's Ctrl-C away from it; the agent stops it itself.
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text;
  argv_text.reserve(request.args.size() + 1);
  argv_text.push_back(request.program);
  for (const auto& a : request.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(request.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (auto hook = before_child_start.load()) hook();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                envp.data());
  if (rc != 0) return error(errno_code(rc));

  child c;
  c.pid_ = pid;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    c.release();  // kills and reaps by pid
    return error(errno_code(e));
  }
  c.pidfd_ = pidfd;
  register_child(pid, pidfd, request.exit_grace);
  c.out_ = std::exchange(out.read, -1);
  c.err_ = std::exchange(err.read, -1);
  return c;
}

int child::take_stdout() noexcept { return std::exchange(out_, -1); }
int child::take_stderr() noexcept { return std::exchange(err_, -1); }

bool child::signal(int sig) noexcept {
  if (pid_ <= 0 || reaped_) return false;
  return signal_group(pid_, pidfd_, sig);
}

result<std::optional<exit_status>> child::try_reap() {
  if (reaped_) return std::optional<exit_status>{};
  int status = 0;
  const pid_t r = reap(pid_, &status, WNOHANG);
  if (r < 0) return error(errno_code(errno));
  if (r == 0) return std::optional<exit_status>{};
  reaped_ = true;
  exit_status st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else {
    st.code = -1;
    if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  }
  return std::optional<exit_status>{st};
}

}  // namespace qvx::client
