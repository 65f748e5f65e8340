// A folder published over WebDAV end to end: the built qvx against the test server
// over TLS, the web server package (made from Debian's apache2) downloaded over
// verified HTTPS, a file uploaded with curl through the published address, the
// litmus suite's basic, copymove, props and locks groups through the tunnel, and
// Ctrl-C leaving neither a listener nor a process behind; uploads above the web
// server's default limit on a request body. Run as root (as CI runs), the cache
// lies where the server's user cannot enter, as root's own does.

#include "client/config.hpp"
#include "common/protocol/messages.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/proc_children.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

const std::string source_dir = std::string(QVX_TEST_DATA_DIR) + "/../..";

// The package the server offers, made once per test program.
const std::string& httpd_package_zip() {
  static test::temp_dir dir{"qvx-httpd-package"};
  static const std::string zip = [] {
    const auto path = test::file_in(dir, "httpd-2.4.68-linux.zip");
    const auto log = test::file_in(dir, "make.log");
    EXPECT_TRUE(test::run_command("bash " + source_dir + "/scripts/make-httpd-package.sh " + path + " > " + log +
                                  " 2>&1"))
        << test::slurp(log);
    return path;
  }();
  return zip;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool is_online_status(const test::received_message& r) {
  const auto* s = r.message.get_if<proto::endpoint_status>();
  return s && s->status == std::optional<std::string>("online");
}

class WebdavEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/sbin/apache2")) << "Debian's apache2 is needed (scripts/install-deps.sh)";
    ASSERT_TRUE(fs::exists("/usr/bin/litmus")) << "litmus is needed (scripts/install-deps.sh)";
    server.add_download_file("httpd-2.4.68-linux.zip", httpd_package_zip());
    fs::create_directories(share);
    if (::geteuid() == 0) {
      // Started by root, the web server answers as "daemon" (its User directive),
      // who cannot enter the cache (in `home`, mode 0700, as root's own home is):
      // daemon must reach and own the published folder, as on any machine where a
      // folder is shared by root, and nothing more.
      fs::permissions(shares.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      const passwd* daemon = ::getpwnam("daemon");
      ASSERT_NE(daemon, nullptr);
      ASSERT_EQ(::chown(share.c_str(), daemon->pw_uid, daemon->pw_gid), 0);
    }
    ASSERT_EQ(fs::status(home.path).permissions() & fs::perms::others_all, fs::perms::none);
    env.set("XDG_CACHE_HOME", (home.path / "cache").string());

    test::write_file(test::file_in(home, "root.pem"), server.ca_cert_pem());
    auto c = default_client_config().value();
    c.server = url::parse(server.tls_url() + "/").value();
    c.token = "token";
    c.transport.tcp.connect_timeout_secs = 5;
    tls_config tls;
    tls.trusted_root = test::file_in(home, "root.pem");
    c.transport.tls = tls;
    c.config_path = home.path / "client.toml";
    ASSERT_TRUE(save_config(c).has_value());
  }

  // The instance files of the published endpoint.
  fs::path instance(const std::string& guid, std::string_view ext) const {
    return home.path / "cache" / "quorvex" / "webdav" / (guid + std::string(ext));
  }

  // A failed test still stops the agent the way a user does, so that it takes its
  // web server along.
  void TearDown() override {
    if (agent && agent->signal(SIGINT)) agent->wait_for_exit(std::chrono::seconds(20));
    // Run as root, the lock database lives outside the cache.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.path / "cache" / "quorvex" / "webdav", ec)) {
      if (e.path().extension() != ".conf") continue;
      std::smatch lock;
      const auto conf = test::slurp(e.path());
      if (std::regex_search(conf, lock, std::regex("\nDavLockDB \"(/run/quorvex/[^\"/]+)/")))
        fs::remove_all(lock[1].str(), ec);
    }
  }

  // Publishes the share and waits for it to be online; the published address.
  std::optional<std::string> publish_share() {
    auto& qvx = agent.emplace(std::vector<std::string>{QVX_BINARY_PATH, "--conf",
                                                        (home.path / "client.toml").string(), "publish", "webdav",
                                                        share.string()},
                              test::file_in(home, "qvx.log"));
    endpoint = relay.wait_for_endpoint(std::chrono::seconds(20));
    EXPECT_TRUE(endpoint) << qvx.log();
    if (!endpoint) return std::nullopt;
    const bool online = server.wait_for(is_online_status, std::chrono::seconds(20)).has_value();
    EXPECT_TRUE(online) << qvx.log() << agent_log();
    if (!online) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(endpoint->remote_port) + "/";
  }

  std::string agent_log() const { return test::slurp(home.path / "cache" / "quorvex" / "client.log"); }

  test::temp_dir home{"qvx-webdav-e2e"};
  test::temp_dir shares{"qvx-webdav-shares"};
  fs::path share = shares.path / "my share";
  test::env_guard env;
  std::optional<test::child_process> agent;
  std::optional<proto::server_endpoint> endpoint;
  test::test_server server{{.record_data = false, .tls = true}};
  test::test_relay relay{server};
};

TEST_F(WebdavEndToEnd, PublishedFolderPassesLitmusAndStopsClean) {
  const auto base_url = publish_share();
  ASSERT_TRUE(base_url);
  const std::string& base = *base_url;
  auto& qvx = *agent;

  // The web server runs from the downloaded package, on its own loopback port.
  const auto conf = test::slurp(instance(endpoint->guid, ".conf"));
  std::smatch listen;
  ASSERT_TRUE(std::regex_search(conf, listen, std::regex("\nListen 127\\.0\\.0\\.1:([0-9]+)\n"))) << conf;
  const auto local_port = static_cast<std::uint16_t>(std::stoi(listen[1]));
  const int httpd_pid = std::stoi(test::slurp(instance(endpoint->guid, ".pid")));
  ASSERT_GT(httpd_pid, 0);

  // A file uploaded through the published address lands in the folder.
  const auto upload = test::file_in(home, "upload.txt");
  test::write_file(upload, "sent through the tunnel\n");
  const auto curl_log = test::file_in(home, "curl.log");
  ASSERT_TRUE(test::run_command("curl -sS --fail --max-time 20 -T " + upload + " " + base + "hello.txt > " +
                                curl_log + " 2>&1"))
      << test::slurp(curl_log) << qvx.log();
  EXPECT_EQ(test::slurp(share / "hello.txt"), "sent through the tunnel\n");

  const auto litmus_log = test::file_in(home, "litmus.log");
  const bool litmus_ok = test::run_command("cd " + home.path.string() +
                                           " && TESTS='basic copymove props locks' timeout 60 litmus " + base +
                                           " > " + litmus_log + " 2>&1");
  const auto litmus = test::slurp(litmus_log);
  EXPECT_TRUE(litmus_ok) << litmus;
  for (const char* group : {"basic", "copymove", "props", "locks"})
    EXPECT_NE(litmus.find(std::string("<- summary for `") + group + "': of "), std::string::npos) << group;
  EXPECT_EQ(litmus.find("FAIL"), std::string::npos) << litmus;

  // Ctrl-C: the agent stops its web server, whose port is free again.
  ASSERT_TRUE(qvx.signal(SIGINT));
  EXPECT_TRUE(qvx.wait_for_exit(std::chrono::seconds(20)).has_value()) << qvx.log();
  EXPECT_TRUE(test::wait_for_process_end(httpd_pid, std::chrono::seconds(10))) << "the web server is gone";
  EXPECT_EQ(test::live_processes_in_group_after(httpd_pid, std::chrono::seconds(10)), std::vector<int>{}) << "nothing is left of its group";
  EXPECT_FALSE(accepts_connections(local_port)) << "nothing listens on the web server's port";
}

// The status line of the server's first answer to a PUT of `length` bytes that
// asks to be told before it sends its body ("Expect: 100-continue"): the server
// judges the declared length before any byte of the body travels. Empty when
// nothing complete comes within 20 s.
std::string first_answer_to_put(std::uint16_t port, std::uint64_t length) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "PUT /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      char buf[4096];
      while (answer.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (answer.find("\r\n\r\n") == std::string::npos) return {};
  return answer.substr(0, answer.find("\r\n"));
}

// A shared folder takes files of any size, as it serves them: the web server,
// whose default limit on a request body is 1 GiB, invites bodies above it (and
// above 4 GiB) instead of refusing them before they are sent. The bodies are not
// sent: through the sanitizer build a gigabyte costs tens of seconds, and what
// decides is the declared length.
TEST_F(WebdavEndToEnd, UploadsAboveOneGibAreInvited) {
  const auto base = publish_share();
  ASSERT_TRUE(base);
  for (const std::uint64_t length : {(std::uint64_t{1} << 30) + 1, std::uint64_t{5} << 30}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(first_answer_to_put(static_cast<std::uint16_t>(endpoint->remote_port), length),
              "HTTP/1.1 100 Continue");
  }
}

}  // namespace
}  // namespace qvx::client
