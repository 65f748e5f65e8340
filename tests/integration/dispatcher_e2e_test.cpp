// The built qvx against the loopback test server, through the real client task:
// what `publish`, `ls` and `unpublish` show, a fatal server error, and a token
// from the server landing in client.toml.

#include "client/config.hpp"
#include "client/l10n/l10n.hpp"
#include "common/protocol/text_forms.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;
using test::hello_reply;
using test::test_server;

// The acknowledgement of a publication, already online, so the tests do not depend
// on who sets the status.
proto::message online_ack(const proto::endpoint_start& start) {
  proto::endpoint_ack ack;
  ack.status = "online";
  ack.guid = "g-1";
  ack.remote_proto = proto::protocol::tcp;
  ack.remote_addr = "pub.example";
  ack.remote_port = 40001;
  ack.client = static_cast<const proto::client_endpoint&>(start);
  return proto::message(std::move(ack));
}

// A server that acknowledges what the dispatcher asks for, as the real one does.
void serve_endpoints(test_server& server) {
  server.on_message([](test_server::peer& p, const proto::message& m) {
    if (const auto* start = m.get_if<proto::endpoint_start>()) {
      p.send(online_ack(*start));
      return true;
    }
    if (m.is<proto::endpoint_list>()) {
      proto::server_endpoint ep;
      ep.status = "online";
      ep.guid = "g-1";
      ep.remote_proto = proto::protocol::tcp;
      ep.remote_addr = "pub.example";
      ep.remote_port = 40001;
      proto::client_endpoint c;
      c.local_proto = proto::protocol::tcp;
      c.local_addr = "localhost";
      c.local_port = 8080;
      ep.client = c;
      p.send(proto::message(proto::endpoint_list_ack{{ep}}));
      return true;
    }
    if (const auto* rm = m.get_if<proto::endpoint_remove>()) {
      proto::endpoint_remove_ack ack;
      ack.guid = rm->guid;
      p.send(proto::message(std::move(ack)));
      return true;
    }
    return false;
  });
}

class EndToEnd : public testing::Test {
 protected:
  test::temp_dir home;
  test_server server;

  fs::path config_file() const { return home.path / ".config" / "quorvex" / "client.toml"; }

  void SetUp() override { point_at(server); }

  void point_at(const test_server& srv) {
    auto c = default_client_config().value();
    c.server = url::parse(srv.url()).value();
    c.token = "old-token";
    c.transport.websocket = websocket_config{false};
    c.transport.tcp.connect_timeout_secs = 5;
    c.config_path = config_file();
    fs::create_directories(config_file().parent_path());
    ASSERT_TRUE(save_config(c).has_value());
  }

  test::process_result qvx(std::vector<std::string> args, int interrupt_after_s = 0) {
    std::vector<std::string> env = {"HOME=" + home.path.string(), "PATH=/usr/bin:/bin"};
    if (interrupt_after_s == 0) return test::run_process(QVX_BINARY_PATH, args, env);
    // Commands that never end by themselves get Ctrl-C after a while.
    args.insert(args.begin(), {"-s", "INT", std::to_string(interrupt_after_s), QVX_BINARY_PATH});
    return test::run_process("/usr/bin/timeout", args, env);
  }
};

TEST_F(EndToEnd, PublishListUnpublish) {
  serve_endpoints(server);
  auto r = qvx({"publish", "tcp", "8080"}, 3);
  EXPECT_EQ(r.out, l10n::localize(l10n::key::service_published,
                                  {{"endpoint", "tcp://localhost:8080 -> tcp://pub.example:40001"}}) + "\n")
      << r.err;

  r = qvx({"ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "online g-1 tcp://localhost:8080 -> tcp://pub.example:40001\n\n");

  r = qvx({"unpublish", "g-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, l10n::localize(l10n::key::service_removed, {{"guid", "g-1"}}) + "\n");
  EXPECT_TRUE(server.wait_for_kind<proto::endpoint_remove>().has_value());
}

// A server that goes away between two frames (a restart, a balancer letting go) is a
// lost connection: `publish` reconnects and publishes again. Only the server's Close
// frame ends the session in order, and with it the command.
TEST_F(EndToEnd, PublishOutlivesAServerRestartButNotItsCloseFrame) {
  for (const bool close_frame : {false, true}) {
    SCOPED_TRACE(close_frame ? "close frame" : "stream ends");
    test_server srv;
    srv.on_message([&srv, close_frame](test_server::peer& p, const proto::message& m) {
      const auto* start = m.get_if<proto::endpoint_start>();
      if (start == nullptr) return false;
      if (p.id() >= 2) {
        // Published again on the new connection: end the command from here.
        proto::error done;
        done.kind = proto::error_kind::fatal;
        done.message = "republished";
        p.send(proto::message(std::move(done)));
        return true;
      }
      p.send(online_ack(*start));
      if (close_frame) p.close();
      else srv.end_connection();
      return true;
    });
    point_at(srv);

    const auto r = qvx({"publish", "tcp", "8080"});
    EXPECT_EQ(r.out, l10n::localize(l10n::key::service_published,
                                    {{"endpoint", "tcp://localhost:8080 -> tcp://pub.example:40001"}}) + "\n");
    EXPECT_EQ(r.status, 1);
    if (close_frame) {
      EXPECT_EQ(r.err, "Failed to receive message\n");
      EXPECT_EQ(srv.connections(), 1u);
    } else {
      EXPECT_EQ(r.err, l10n::localize_plain(l10n::key::error_network) + "\nrepublished\n");
      EXPECT_EQ(srv.connections(), 2u);
    }
    srv.stop();
  }
}

// A command that is done lets its session close the connection before the process
// ends: the server sees a Close frame, not a vanished peer.
TEST_F(EndToEnd, FinishedCommandsCloseTheConnectionInOrder) {
  serve_endpoints(server);
  const std::vector<std::vector<std::string>> commands = {{"ls"}, {"unpublish", "g-1"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const auto before = server.closes_received();
    const auto r = qvx(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.wait_until([&] { return server.closes_received() == before + 1; }, std::chrono::seconds(5)));
  }
  std::ifstream log(home.path / ".cache" / "quorvex" / "client.log");
  const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  std::size_t stops = 0;
  for (auto at = text.find("Stopping the client"); at != std::string::npos; at = text.find("Stopping the client", at + 1))
    ++stops;
  EXPECT_EQ(stops, commands.size());
}

// The executable opens OpenSSL only when it first needs it: over TLS the whole
// handshake, the certificate check against the configured root and the session
// run through the library opened then. A root that does not match still fails.
TEST_F(EndToEnd, ListingOverTls) {
  test_server tls_server({.tls = true});
  serve_endpoints(tls_server);
  const fs::path root = home.path / "root.pem";
  const fs::path other_root = home.path / "other-root.pem";
  std::ofstream(root) << tls_server.ca_cert_pem();
  {
    test_server other({.tls = true});
    std::ofstream(other_root) << other.ca_cert_pem();
  }
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted root" : "other root");
    auto c = default_client_config().value();
    c.server = url::parse(tls_server.tls_url()).value();
    c.token = "old-token";
    c.transport.tls->trusted_root = (trusted ? root : other_root).string();
    c.transport.tcp.connect_timeout_secs = 5;
    c.config_path = config_file();
    ASSERT_TRUE(save_config(c).has_value());
    auto r = qvx({"ls"}, trusted ? 0 : 3);
    if (trusted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "online g-1 tcp://localhost:8080 -> tcp://pub.example:40001\n\n");
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
      std::ifstream log(home.path / ".cache" / "quorvex" / "client.log");
      const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
      EXPECT_NE(text.find("invalid peer certificate: self-signed certificate in certificate chain"),
                std::string::npos);
    }
  }
}

TEST_F(EndToEnd, FatalServerErrorEndsWithStatusOne) {
  // The exit line shows the server's text without its control characters.
  const struct {
    std::string text, shown;
  } rows[] = {{"Account blocked", "Account blocked"},
              {"\x1b]0;owned\x07" "Account\rblocked\xc2\x9b" "2J", " ]0;owned Account blocked 2J"}};
  for (const auto& row : rows) {
    server.set_hello_replies({hello_reply::error_of(proto::error_kind::fatal, row.text)});
    auto r = qvx({"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.shown + "\n");
  }
}

TEST_F(EndToEnd, TokenFromTheServerIsSaved) {
  serve_endpoints(server);
  server.set_hello_replies({hello_reply::ack_with("fresh-token")});
  auto r = qvx({"ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto saved = load_or_create(config_file(), true);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->token, std::optional<std::string>("fresh-token"));
}

// What a new user meets with the test server program's own server: `login` saves
// the token the server returns, so the next command can run, and `unpublish` of a
// guid the server does not know fails with the server's error instead of saying
// that it was removed.
TEST_F(EndToEnd, TheTestServerLogsInAndRefusesUnknownGuids) {
  test_server relaying(test::test_server_options{.login_token = "issued-token"});
  test::test_relay relay(relaying);
  point_at(relaying);
  auto r = qvx({"login", "user@example.com", "secret"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, l10n::localize_plain(l10n::key::client_authorized) + "\n");
  auto saved = load_or_create(config_file(), true);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->token, std::optional<std::string>("issued-token"));

  r = qvx({"unpublish", "no-such-guid"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Endpoint no-such-guid not found\n");
  relay.stop();
  relaying.stop();
}

TEST_F(EndToEnd, ListingIntoAClosedPipeIsNoSignalDeath) {
  serve_endpoints(server);
  auto r = test::run_process("/usr/bin/python3",
                             {std::string(QVX_TEST_DATA_DIR) + "/terminal/closed_stdout.py", QVX_BINARY_PATH,
                              home.path.string(), "ls"},
                             {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.out, "ok 0\n") << r.err;
  EXPECT_TRUE(server.wait_for_kind<proto::endpoint_list>().has_value());
}

}  // namespace
}  // namespace qvx::client
