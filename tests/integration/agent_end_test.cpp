// However the agent ends (Ctrl-C, a closed terminal, killed outright), the web
// server it supervises ends with it, together with what that server forked, and
// its process-id file goes wherever the agent can still remove it. The built qvx
// publishes a folder through the test server, with an installed web-server build
// whose httpd is a stand-in that forks a worker.

#include "client/config.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/plugin_waits.hpp"
#include "tests/support/proc_children.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <filesystem>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves its port, forks a worker, writes both pids; on SIGTERM it stops its
// whole group, as the real server does with its workers.
constexpr std::string_view stand_in_httpd = R"sh(#!/bin/sh
conf="$3"
port=$(sed -n 's/^Listen 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$conf")
pid_file=$(sed -n 's/^PidFile "\(.*\)"$/\1/p' "$conf")
trap 'trap "" TERM; kill 0; exit 0' TERM
sleep 600 &
echo $! > "$pid_file.worker"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(600)
' "$port" &
echo $$ > "$pid_file"
wait
)sh";

class AgentEnd : public ::testing::Test {
 protected:
  AgentEnd() {
    env.set("XDG_CACHE_HOME", (home.path / "cache").string());
    const fs::path root = home.path / "cache" / "quorvex" / "httpd-x64";
    fs::create_directories(root / "bin");
    test::write_file((root / "bin" / "httpd").string(), stand_in_httpd);
    fs::permissions(root / "bin" / "httpd", fs::perms::owner_all);
    test::write_file((root / "installed.txt").string(), "Delete to reinstall");
    fs::create_directories(share);
    auto c = test::client_config_for(server, home.path);
    c.token = "token";
    EXPECT_TRUE(save_config(c).has_value());
    conf = c.config_path;
  }

  fs::path instance(const std::string& guid, std::string_view ext) const {
    return home.path / "cache" / "quorvex" / "webdav" / (guid + std::string(ext));
  }

  test::temp_dir home{"qvx-agent-end"};
  fs::path share = home.path / "share";
  fs::path conf;
  test::env_guard env;
  test::test_server server{{.record_data = false}};
  test::test_relay relay{server};
};

TEST_F(AgentEnd, TheWebServerAndItsGroupEndWithTheAgent) {
  struct row {
    int sig;
    int ended_by;       // what the agent's end looks like: a signal, or 0 for an exit (status 1)
    bool pid_file_gone;  // nothing of the agent runs after SIGKILL
  } rows[] = {{SIGINT, 0, true}, {SIGHUP, SIGHUP, true}, {SIGKILL, SIGKILL, false}};
  std::size_t endpoints = 0, messages = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(::sigabbrev_np(r.sig));
    // Hang-ups as a terminal sends them, whatever the test's own start ignored.
    test::child_process agent({"env", "--default-signal=HUP", QVX_BINARY_PATH, "--conf", conf.string(), "publish",
                               "webdav", share.string()},
                              test::file_in(home, "qvx.log"));
    const auto endpoint = relay.wait_for_endpoint(20s, endpoints++);
    ASSERT_TRUE(endpoint) << agent.log();
    const auto online = server.wait_for(test::endpoint_status_is(endpoint->guid, "online"), 20s, messages);
    ASSERT_TRUE(online) << agent.log();
    messages = online->index + 1;
    const auto pid_file = instance(endpoint->guid, ".pid");
    const int program = std::stoi(test::slurp(pid_file));
    const int worker = std::stoi(test::slurp(instance(endpoint->guid, ".pid.worker")));
    ASSERT_GT(program, 0);
    ASSERT_GT(worker, 0);

    ASSERT_TRUE(agent.signal(r.sig));
    EXPECT_EQ(agent.wait_for_exit(20s), std::optional<int>(r.ended_by)) << agent.log();
    EXPECT_TRUE(test::wait_for_process_end(program, 10s)) << "the web server is gone";
    EXPECT_TRUE(test::wait_for_process_end(worker, 10s)) << "and what it forked";
    EXPECT_EQ(test::live_processes_in_group_after(program, 10s), std::vector<int>{});
    EXPECT_EQ(!fs::exists(pid_file), r.pid_file_gone);
    fs::remove(pid_file);
  }
}

}  // namespace
}  // namespace qvx::client
