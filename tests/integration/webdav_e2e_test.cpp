// A folder published over WebDAV end to end: the built qvx against the test server
// over TLS, the web server package (made from Debian's apache2) downloaded over
// verified HTTPS, a file uploaded with curl through the published address, the
// litmus suite's basic, copymove, props and locks groups through the tunnel, and
// Ctrl-C leaving neither a listener nor a process behind.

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
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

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

class WebdavEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/sbin/apache2")) << "Debian's apache2 is needed (scripts/install-deps.sh)";
    ASSERT_TRUE(fs::exists("/usr/bin/litmus")) << "litmus is needed (scripts/install-deps.sh)";
    server.add_download_file("httpd-2.4.68-linux.zip", httpd_package_zip());
    fs::create_directories(share);
    if (::geteuid() == 0) {
      // Started by root, the web server answers as "daemon" (its User directive):
      // that user must reach the cache and own the published folder, as on any
      // machine where a folder is shared by root.
      fs::permissions(home.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      const passwd* daemon = ::getpwnam("daemon");
      ASSERT_NE(daemon, nullptr);
      ASSERT_EQ(::chown(share.c_str(), daemon->pw_uid, daemon->pw_gid), 0);
    }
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
  }

  std::string agent_log() const { return test::slurp(home.path / "cache" / "quorvex" / "client.log"); }

  test::temp_dir home{"qvx-webdav-e2e"};
  fs::path share = home.path / "my share";
  test::env_guard env;
  std::optional<test::child_process> agent;
  test::test_server server{{.record_data = false, .tls = true}};
  test::test_relay relay{server};
};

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

TEST_F(WebdavEndToEnd, PublishedFolderPassesLitmusAndStopsClean) {
  auto& qvx = agent.emplace(std::vector<std::string>{QVX_BINARY_PATH, "--conf", (home.path / "client.toml").string(),
                                                      "publish", "webdav", share.string()},
                            test::file_in(home, "qvx.log"));
  const auto endpoint = relay.wait_for_endpoint(std::chrono::seconds(20));
  ASSERT_TRUE(endpoint) << qvx.log();
  ASSERT_TRUE(server.wait_for(is_online_status, std::chrono::seconds(20))) << qvx.log() << agent_log();
  const std::string base = "http://127.0.0.1:" + std::to_string(endpoint->remote_port) + "/";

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
  EXPECT_EQ(test::live_processes_in_group(httpd_pid), std::vector<int>{}) << "nothing is left of its group";
  EXPECT_FALSE(accepts_connections(local_port)) << "nothing listens on the web server's port";
}

}  // namespace
}  // namespace qvx::client
