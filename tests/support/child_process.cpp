#include "tests/support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvx::test {

child_process::child_process(std::vector<std::string> argv, std::string log_path)
    : log_path_(std::move(log_path)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

child_process::~child_process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool child_process::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return r == 0;
}

bool child_process::signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

std::optional<int> child_process::wait_for_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (!wait_for_process_end(pid_, limit)) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  pid_ = -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool wait_for_process_end(int pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return ended;
}

std::string child_process::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Binds 127.0.0.1:`port` (0: any); the socket, or -1.
int bound_socket(std::uint16_t port, bool reuse_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The lowest port the kernel hands out for port 0.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return low;
}

// The socket inodes listening on `port` (IPv4 and IPv6).
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::vector<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == want) out.push_back(inode);
    }
  }
  return out;
}

// Whether process `pid` holds a socket that listens on `port`.
bool listens_on(int pid, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    for (const auto& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

// Claims `port` among every test process of the machine: a lock on a file named
// after it, held until this process ends (the kernel drops it then, crash included).
bool claim_port(std::uint16_t port) {
  static std::mutex mutex;
  static std::vector<int> held;  // never closed: the claims last as long as we do
  const auto dir = std::filesystem::temp_directory_path() / "qvx-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
  const auto file = dir / std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mutex);
  held.push_back(fd);
  return true;
}

}  // namespace

std::uint16_t free_loopback_port() {
  static std::mutex mutex;
  static std::mt19937 rng{std::random_device{}()};
  const int high = ephemeral_low() - 1;
  const int low = std::min(10000, high - 1000);
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint16_t port = 0;
    {
      std::lock_guard lock(mutex);
      port = static_cast<std::uint16_t>(pick(rng));
    }
    const int fd = bound_socket(port, false);
    if (fd < 0) continue;
    ::close(fd);
    if (claim_port(port)) return port;
  }
  throw std::runtime_error("no free port");
}

reserved_port::reserved_port() {
  fd_ = bound_socket(0, false);
  if (fd_ < 0) throw std::runtime_error("cannot reserve a port");
  port_ = port_of(fd_);
}

reserved_port::~reserved_port() {
  if (fd_ >= 0) ::close(fd_);
}

listening_program start_listening_program(const std::function<std::vector<std::string>(std::uint16_t)>& argv_for,
                                          const std::string& log_path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  listening_program p;
  while (std::chrono::steady_clock::now() < deadline) {
    p.port = free_loopback_port();
    p.process = std::make_unique<child_process>(argv_for(p.port), log_path);
    while (std::chrono::steady_clock::now() < deadline && p.process->running() &&
           !listens_on(p.process->pid(), p.port))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a condition
    if (p.process->running() && listens_on(p.process->pid(), p.port)) return p;
    p.process.reset();  // it could not take the port: another one
  }
  ADD_FAILURE() << "the program never listened on its port";
  return p;
}

bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a condition
  }
  return false;
}

std::string file_in(const temp_dir& dir, std::string_view name) {
  return (dir.path / std::string(name)).string();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace qvx::test
