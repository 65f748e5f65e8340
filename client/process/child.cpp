#include "client/process/child.hpp"

#include "client/process/stop_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>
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

// What the forked child needs, all prepared before the fork: after it only
// async-signal-safe calls are made (another thread may have held malloc's lock).
struct exec_plan {
  std::vector<std::string> candidates;  // where the program may be, in PATH order
  char** argv = nullptr;
  char** envp = nullptr;
  int out = -1;  // becomes stdout
  int err = -1;  // becomes stderr
  bool null_stdin = false;  // stdin is the null device, not the agent's
  const char* chdir_to = nullptr;
  int report = -1;  // close-on-exec: receives the errno of a step that failed
  pid_t agent = 0;
  int max_fd = 0;  // for closing descriptors where close_range is missing
  std::uint32_t guard_grace_ms = 0;  // what the guard allows it between SIGTERM and SIGKILL
};

// The places execvp would try, in its order: `program` itself when it names a
// path, else each PATH entry (the system's default path when PATH is unset).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* env_path = std::getenv("PATH");
  const std::string_view path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    std::string dir(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

[[noreturn]] void child_fail(const exec_plan& plan, int e) noexcept {
  (void)!::write(plan.report, &e, sizeof e);
  // Not exit() nor a sanitizer's _exit: nothing of the agent's may run here.
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

void move_to(int fd, int target) noexcept {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);  // keep it across exec
  } else {
    ::dup2(fd, target);
  }
}

void close_from(int first, int last, int max_fd) noexcept {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
}

// The forked child, on its way to the program. Every signal is blocked (the
// spawning thread blocks them all), so no handler of the agent's runs here.
[[noreturn]] void exec_child(const exec_plan& plan) noexcept {
  // The agent ends, the program gets SIGTERM: killed outright, the agent cannot
  // stop it otherwise. The signal comes when the thread that forked ends, which
  // is why only the spawner thread, which lives as long as the process, forks.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(plan, errno);
  // The agent may have gone before the line above: nobody would signal us then.
  if (::getppid() != plan.agent) ::syscall(SYS_exit_group, 127);
  // A group of its own: a stop reaches everything the program forked. It also
  // keeps the terminal's Ctrl-C and hang-up away from it; the agent stops it itself.
  if (::setpgid(0, 0) != 0) child_fail(plan, errno);
  // The agent ignores SIGPIPE; a program must start with the usual dispositions.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  move_to(plan.out, STDOUT_FILENO);
  move_to(plan.err, STDERR_FILENO);
  // In a group of its own, the program's first read of the agent's terminal would
  // stop it (SIGTTIN): a game server reading console commands would freeze while
  // serving. The terminal is the agent's alone.
  if (plan.null_stdin) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) child_fail(plan, errno);
    move_to(null, STDIN_FILENO);
    if (null != STDIN_FILENO) ::close(null);
  }
  // Nothing of ours leaks into the program, whether or not its opener asked for
  // close-on-exec (sockets of other tasks, the log file).
  close_from(STDERR_FILENO + 1, plan.report - 1, plan.max_fd);
  close_from(plan.report + 1, INT_MAX, plan.max_fd);
  if (plan.chdir_to && ::chdir(plan.chdir_to) != 0) child_fail(plan, errno);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: go on past a place without the program, remember a refusal.
  sigset_t all;
  ::sigfillset(&all);
  int e = ENOENT;
  bool refused = false;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv, plan.envp);
    e = errno;
    if (e == EACCES) {
      refused = true;
    } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
      break;
    }
  }
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  child_fail(plan, refused && (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT)
                       ? EACCES
                       : e);
}

// The guard: a process of the agent's that stops every program's group once the
// agent is gone, however it went. The parent-death signal alone is not enough: the
// kernel clears it when a program changes its user (a web server started as root
// switches to its own), and such a program would outlive an agent killed outright.
// The guard keeps its credentials and learns of the agent's end from a socket whose
// other end only the agent holds: end of file. A socket, not a pipe: a message to a
// guard that is gone fails with EPIPE instead of raising SIGPIPE in the agent.

// One message to the guard: a group to stop when the agent is gone, or one to
// forget because its program has been reaped. Small and sent whole (a sequenced
// packet): a record is never read in parts.
struct guard_record {
  std::int32_t pgid = 0;
  std::uint32_t grace_ms = 0;  // zero: forget the group
};

// The guard's own table, in static storage: the forked guard allocates nothing.
struct guarded_group {
  std::int32_t pgid;
  std::uint32_t grace_ms;
};
constexpr std::size_t guard_capacity = 1024;
guarded_group guarded[guard_capacity];
std::size_t guarded_count = 0;

std::int64_t monotonic_ms() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// What the agent does for its programs when it exits: SIGTERM to every group, up
// to each one's grace, then SIGKILL. A group counts as gone once no process of it
// is left to signal.
void stop_guarded_groups() noexcept {
  for (std::size_t i = 0; i < guarded_count; ++i) ::kill(-guarded[i].pgid, SIGTERM);
  const std::int64_t start = monotonic_ms();
  while (guarded_count > 0) {
    const std::int64_t elapsed = monotonic_ms() - start;
    for (std::size_t i = guarded_count; i-- > 0;) {
      const bool over = elapsed >= guarded[i].grace_ms;
      if (over) ::kill(-guarded[i].pgid, SIGKILL);
      if (over || ::kill(-guarded[i].pgid, 0) != 0) guarded[i] = guarded[--guarded_count];
    }
    if (guarded_count == 0) break;
    timespec pause{0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void run_guard(int from_agent) noexcept {
  for (;;) {
    guard_record r;
    const ssize_t got = ::recv(from_agent, &r, sizeof r, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file: the agent is gone (an error can mean nothing else)
    if (got != sizeof r || r.pgid <= 0) continue;
    std::size_t i = 0;
    while (i < guarded_count && guarded[i].pgid != r.pgid) ++i;
    if (r.grace_ms == 0) {
      if (i < guarded_count) guarded[i] = guarded[--guarded_count];
    } else if (i < guarded_count) {
      guarded[i].grace_ms = r.grace_ms;
    } else if (guarded_count < guard_capacity) {
      guarded[guarded_count++] = {r.pgid, r.grace_ms};
    }
  }
  stop_guarded_groups();
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// How the guard's fresh image knows itself: its name, a mark no user types, and
// the socket on the first descriptor after the standard three.
constexpr const char* guard_name = "qvx-guard";
constexpr const char* guard_mark = "--guard-the-agents-programs";
constexpr int guard_fd = STDERR_FILENO + 1;

// Runs before anything else of the program (no static of ours is built, no main):
// a guard started by become_guard is only the loop above.
[[gnu::constructor(101), gnu::used]] void guard_entry(int argc, char** argv, char**) {
  if (argc != 2 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr) return;
  if (std::strcmp(argv[0], guard_name) != 0 || std::strcmp(argv[1], guard_mark) != 0) return;
  struct stat st {};
  if (::fstat(guard_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ::prctl(PR_SET_NAME, guard_name);
  run_guard(guard_fd);
}

// The forked guard, from a copy of the agent: async-signal-safe calls only.
[[noreturn]] void become_guard(int from_agent, int max_fd) noexcept {
  // A session of its own: the terminal's signals and a kill of the agent's whole
  // job (a shell's `kill -9 %1`) do not reach it.
  ::setsid();
  ::prctl(PR_SET_NAME, "qvx-guard");
  // No handler of the agent's may run here. The stop signals the agent acts on
  // itself, stopping its programs; the guard acts on the agent's end only.
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &act, nullptr);
  act.sa_handler = SIG_IGN;
  for (const int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE}) ::sigaction(sig, &act, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the agent's is kept open (a socket, a pipe whose reader waits for
  // its end, the agent's own end of ours), nor its working folder.
  (void)!::chdir("/");
  constexpr int kept = guard_fd;
  move_to(from_agent, kept);  // kept across the exec below
  close_from(kept + 1, INT_MAX, max_fd);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null < 0) {
      ::close(fd);
    } else if (null != fd) {
      ::dup2(null, fd);
    }
  }
  if (null > STDERR_FILENO) ::close(null);
  // A fresh image of our own program rather than this copy of the agent: the copy
  // would come to hold a private page for every page of the agent's that the agent
  // writes after the fork, as much memory in the end as the agent had then. The
  // image is our own file even when an upgrade has replaced it on disk.
  char* const args[] = {const_cast<char*>(guard_name), const_cast<char*>(guard_mark), nullptr};
  ::execve("/proc/self/exe", args, environ);
  run_guard(kept);  // no fresh image: the copy guards all the same
}

// Forks every program. A parent-death signal fires when the thread that forked
// ends, not the process: a worker that ends (a pool's idle thread, a test's
// thread) would take the programs it started along. This thread lives as long as
// the process, with every signal blocked, so it is the one that forks.
class spawner {
 public:
  // Never destroyed: its thread runs to the end. A process forked from ours (a
  // test's) has none of our threads: it makes a spawner, and a guard, of its own.
  // It must not keep our end of our guard's socket either, or our guard would
  // wait for that process's end as well as ours.
  static spawner& get() {
    static const bool reset_in_forks = ::pthread_atfork(nullptr, nullptr, [] {
      if (auto* s = instance.load()) {
        const int fd = s->guard_.exchange(-1);
        if (fd >= 0) ::close(fd);
      }
      instance.store(nullptr);
    }) == 0;
    (void)reset_in_forks;
    if (auto* s = instance.load()) return *s;
    auto* fresh = new spawner;
    spawner* existing = nullptr;
    if (instance.compare_exchange_strong(existing, fresh)) return *fresh;
    delete fresh;
    return *existing;
  }

  // The child's pid, or the errno of fork (or of starting the thread).
  result<pid_t> fork_exec(const exec_plan& plan) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error& e) {
        return error(e.code().value() != 0 ? errno_code(e.code().value()) : errno_code(EAGAIN));
      }
    }
    idle_.wait(lock, [this] { return job_ == nullptr; });
    job_ = &plan;
    done_ = false;
    work_.notify_all();
    idle_.wait(lock, [this] { return done_; });
    const pid_t pid = pid_;
    const int e = errno_;
    job_ = nullptr;
    done_ = false;
    idle_.notify_all();
    if (pid < 0) return error(errno_code(e));
    return pid;
  }

  // Tells this process's guard that the group of `pid`, whose program has been
  // reaped, is no longer ours to stop. Never waits (the caller holds the
  // registry's lock) and leaves errno alone.
  static void forget(pid_t pid) noexcept {
    auto* s = instance.load();
    const int fd = s ? s->guard_.load() : -1;
    if (fd < 0) return;
    const int saved = errno;
    const guard_record r{pid, 0};
    (void)::send(fd, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = saved;
  }

 private:
  void run() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "qvx-spawn");
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return job_ != nullptr && !done_; });
      const exec_plan* plan = job_;
      pid_t pid = -1;
      int e = start_guard(plan->max_fd);
      if (e == 0) {
        pid = ::fork();
        if (pid == 0) exec_child(*plan);
        e = pid < 0 ? errno : 0;
        // Before start() returns, so before anything can reap and forget it.
        if (pid > 0) watch(pid, plan->guard_grace_ms);
      }
      pid_ = pid;
      errno_ = e;
      done_ = true;
      idle_.notify_all();
    }
  }

  // Starts this process's guard unless it runs: 0, or the errno of what failed.
  int start_guard(int max_fd) noexcept {
    if (guard_.load() >= 0) return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    // Forked twice, the first child ending at once: the guard is no child of the
    // agent's, which waits for and counts only its programs.
    const pid_t first = ::fork();
    if (first == 0) {
      const pid_t guard = ::_Fork();
      if (guard == 0) become_guard(ends[1], max_fd);
      ::syscall(SYS_exit_group, guard > 0 ? 0 : 1);
      __builtin_unreachable();
    }
    const int e = errno;
    ::close(ends[1]);
    bool started = false;
    if (first > 0) {
      int status = 0;
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
      started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!started) {
      ::close(ends[0]);
      return first < 0 ? e : EAGAIN;
    }
    guard_.store(ends[0]);
    return 0;
  }

  // A guard that is gone (someone killed it) leaves the program its parent-death
  // signal only; nothing better can be done here.
  void watch(pid_t pid, std::uint32_t grace_ms) noexcept {
    const guard_record r{pid, grace_ms};
    while (::send(guard_.load(), &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  static inline std::atomic<spawner*> instance{nullptr};
  // Our end of the guard's socket; -1 until the guard runs. Never closed while
  // this process may use it: a thread that forgets a group may be sending on it.
  std::atomic<int> guard_{-1};
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  bool started_ = false;
  const exec_plan* job_ = nullptr;  // the plan being forked, or null
  bool done_ = false;
  pid_t pid_ = -1;
  int errno_ = 0;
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
  if (got == pid || (got < 0 && errno == ECHILD)) {
    forget_child(r, pid);
    spawner::forget(pid);
  }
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

  pipe_pair report;
  if (::pipe2(fds, O_CLOEXEC) != 0) return error(errno_code(errno));
  report.read = fds[0];
  report.write = fds[1];

  exec_plan plan;
  plan.candidates = exec_candidates(request.program);
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.out = out.write;
  plan.err = err.write;
  plan.null_stdin = ::isatty(STDIN_FILENO) == 1;
  const std::string dir = request.working_dir ? request.working_dir->string() : std::string();
  if (request.working_dir && *request.working_dir != ".") plan.chdir_to = dir.c_str();
  plan.report = report.write;
  plan.agent = ::getpid();
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(INT_MAX)
                    ? static_cast<int>(files.rlim_cur)
                    : INT_MAX;
  // What the agent itself would allow it when it exits.
  plan.guard_grace_ms =
      static_cast<std::uint32_t>(std::min<std::int64_t>(std::max(exit_grace, request.exit_grace).count(), UINT32_MAX));

  if (auto hook = before_child_start.load()) hook();
  auto forked = spawner::get().fork_exec(plan);
  if (!forked) return forked.error();
  const pid_t pid = *forked;
  // The child's copy goes with exec; ours must go for the read below to end.
  close_fd(report.write);
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // The program never ran: reap what is left of the child.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    spawner::forget(pid);
    return error(errno_code(got == sizeof failure ? failure : EIO));
  }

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
