// The Minecraft plugin against stand-ins served over HTTPS: a runtime archive whose
// java is the machine's own, a server jar that echoes on its configured port (and
// saves its "world" on SIGTERM), and one that fails at start.

#include "client/l10n/l10n.hpp"
#include "client/plugins/minecraft.hpp"
#include "client/session/endpoints.hpp"
#include "common/async/bounded_channel.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/io_fixture.hpp"
#include "tests/support/plugin_waits.hpp"
#include "tests/support/proc_children.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tls_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path standins = QVX_MINECRAFT_STANDINS;

std::string sha256_of(const fs::path& file) {
  test::temp_dir d;
  const auto out = test::file_in(d, "digest");
  EXPECT_TRUE(test::run_command("sha256sum '" + file.string() + "' | cut -c1-64 > " + out));
  return test::slurp(out).substr(0, 64);
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct setup_outcome {
  result<void> r;
  std::vector<proto::progress> progress;
};

asio::awaitable<void> run_setup(const minecraft_plugin* plugin, shared_config_ptr config,
                                plugin_command_receiver commands, progress_sender progress,
                                std::optional<result<void>>* out) {
  session_options options;
  auto r = co_await plugin->setup(config, options, commands, progress);
  out->emplace(std::move(r));
}

class Minecraft : public ::testing::Test {
 protected:
  Minecraft() : peer(std::make_pair(test::get_tls_fixtures().good_cert, test::get_tls_fixtures().good_key)) {
    env.set("XDG_CACHE_HOME", cache.path.string());
    for (const char* name : {"jdk-stand-in.tar.gz", "server.jar", "failing.jar"})
      peer.put(name, test::slurp(standins / name));
    sources = {peer.base() + "/file/jdk-stand-in.tar.gz", sha256_of(standins / "jdk-stand-in.tar.gz"),
               peer.base() + "/file/server.jar", sha256_of(standins / "server.jar")};
  }

  shared_config_ptr config(std::optional<std::string> server = std::nullopt,
                           std::optional<std::string> java_opts = std::nullopt) const {
    auto c = default_client_config();
    EXPECT_TRUE(c);
    c->transport.tls->trusted_root = test::get_tls_fixtures().ca_cert;
    c->minecraft_server = std::move(server);
    c->minecraft_java_opts = std::move(java_opts);
    return std::make_shared<shared_config>(std::move(*c));
  }

  // Runs `count` setups of `plugin` at once and collects what they report.
  std::vector<setup_outcome> setup(const minecraft_plugin& plugin, const shared_config_ptr& cfg,
                                   std::size_t count = 1) {
    asio::io_context io;
    std::vector<std::optional<result<void>>> results(count);
    std::vector<progress_receiver> receivers;
    std::vector<plugin_command_sender> senders;
    for (std::size_t i = 0; i < count; ++i) {
      auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
      auto [ctx, crx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
      receivers.push_back(std::move(prx));
      senders.push_back(std::move(ctx));
      asio::co_spawn(io, run_setup(&plugin, cfg, std::move(crx), std::move(ptx), &results[i]),
                     test::expect_no_exception{"setup"});
    }
    io.run_for(20s);
    EXPECT_TRUE(io.stopped()) << "setup did not finish";
    std::vector<setup_outcome> out;
    for (std::size_t i = 0; i < count; ++i) {
      setup_outcome o{results[i] ? std::move(*results[i]) : result<void>(error("did not finish")), {}};
      while (auto m = receivers[i].try_recv())
        if (auto* p = m->get_if<proto::progress>()) o.progress.push_back(*p);
      out.push_back(std::move(o));
    }
    return out;
  }

  std::size_t gets(std::string_view name) const { return count_of(peer.log(), fmt::format("GET /file/{} ", name)); }
  fs::path quorvex() const { return cache.path / "quorvex"; }
  fs::path marker() const { return quorvex() / "jdk" / "installed.txt"; }
  fs::path jar() const { return quorvex() / "download" / "server.jar"; }

  test::temp_dir cache{"qvx-minecraft"};
  test::env_guard env;
  test::http_peer peer;
  minecraft_sources sources;
};

TEST_F(Minecraft, SetupInstallsOnceWhileAnotherWaitsThenDoesNothing) {
  minecraft_plugin plugin(sources);
  const auto cfg = config();
  auto both = setup(plugin, cfg, 2);
  for (const auto& o : both) ASSERT_TRUE(o.r) << o.r.error().joined();
  EXPECT_EQ(gets("jdk-stand-in.tar.gz"), 1u) << "the second setup waited for the first: " << peer.log();
  EXPECT_EQ(gets("server.jar"), 1u);
  EXPECT_EQ(test::slurp(marker()), "Delete to reinstall");
  struct stat st {};
  ASSERT_EQ(::stat((quorvex() / "jdk" / "bin" / "java").c_str(), &st), 0) << "unpacked without its top folder";
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(test::slurp(jar()), test::slurp(standins / "server.jar"));

  // What the installing one reported: the runtime download, the unpack by output
  // line (0 and 1 before tar starts, 450 at its end), the jar download.
  const auto& shown = both[0].progress.empty() ? both[1].progress : both[0].progress;
  const auto with = [&](std::string_view text) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
    for (const auto& p : shown)
      if (p.message == text) v.emplace_back(p.current, p.total);
    return v;
  };
  const auto jdk = with(l10n::localize_plain(l10n::key::downloading_jdk));
  ASSERT_FALSE(jdk.empty());
  EXPECT_EQ(jdk.front().first, 0u);
  EXPECT_EQ(jdk.back().first, fs::file_size(standins / "jdk-stand-in.tar.gz"));
  const auto unpack = with(l10n::localize_plain(l10n::key::installing_jdk));
  ASSERT_GE(unpack.size(), 3u);
  EXPECT_EQ(unpack.front(), std::make_pair(0u, 450u));
  EXPECT_EQ(unpack.back(), std::make_pair(450u, 450u));
  EXPECT_FALSE(with(l10n::localize_plain(l10n::key::downloading_minecraft_server)).empty());

  auto again = setup(plugin, cfg);
  ASSERT_TRUE(again[0].r) << again[0].r.error().joined();
  EXPECT_EQ(gets("jdk-stand-in.tar.gz"), 1u) << "the marker stands for the whole installation";
  EXPECT_EQ(gets("server.jar"), 1u);
  EXPECT_TRUE(again[0].progress.empty());
}

TEST_F(Minecraft, DigestMismatchIsRefusedAndNothingIsUnpackedOrMarked) {
  struct row {
    std::string name;
    bool bad_runtime;
    std::string context;
  };
  const std::vector<row> rows{
      {"runtime", true, l10n::localize_plain(l10n::key::error_downloading_jdk)},
      {"server jar", false,
       l10n::localize(l10n::key::error_downloading_minecraft_server, {{"url", sources.server_jar_url}})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(quorvex());
    auto bad = sources;
    (r.bad_runtime ? bad.jdk_archive_sha256 : bad.server_jar_sha256) = std::string(64, '0');
    minecraft_plugin plugin(bad);
    auto o = setup(plugin, config());
    ASSERT_FALSE(o[0].r);
    EXPECT_EQ(o[0].r.error().message(), r.context);
    EXPECT_NE(o[0].r.error().joined().find("SHA-256 digest mismatch"), std::string::npos) << o[0].r.error().joined();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(fs::exists(quorvex() / "jdk" / "bin" / "java"), !r.bad_runtime) << "tar never ran on a bad archive";
    EXPECT_FALSE(fs::exists(quorvex() / "download" / "jdk-stand-in.tar.gz") && r.bad_runtime);
    EXPECT_FALSE(fs::exists(jar()));
  }
}

TEST_F(Minecraft, ProgramsComeOnlyOverVerifiedHttps) {
  // The switch that accepts any certificate is for the server connection, never
  // for programs: a peer whose certificate the agent cannot verify is refused.
  auto c = default_client_config();
  ASSERT_TRUE(c);
  c->transport.tls->danger_ignore_certificate_verification = true;
  minecraft_plugin plugin(sources);
  auto o = setup(plugin, std::make_shared<shared_config>(std::move(*c)));
  ASSERT_FALSE(o[0].r);
  EXPECT_EQ(o[0].r.error().message(), l10n::localize_plain(l10n::key::error_downloading_jdk));
  EXPECT_NE(o[0].r.error().joined().find("certificate"), std::string::npos) << o[0].r.error().joined();
  EXPECT_FALSE(fs::exists(quorvex() / "jdk" / "bin" / "java"));
}

TEST_F(Minecraft, JarSourceTable) {
  const std::string local = (standins / "failing.jar").string();
  const std::string folder = cache.path.string();
  const std::string user_url = peer.base() + "/file/failing.jar";
  const std::string plain = "http://127.0.0.1:" + std::to_string(peer.port()) + "/file/failing.jar";
  struct row {
    std::string source;
    std::string error;  // outermost; empty: the jar is failing.jar
    std::string cause = {};
  };
  const std::vector<row> rows{
      {local, ""},
      {folder, l10n::localize(l10n::key::error_invalid_minecraft_jar_directory, {{"path", folder}})},
      {user_url, ""},  // the user's own address: no digest to match
      {plain, l10n::localize(l10n::key::error_downloading_minecraft_server, {{"url", plain}}), "only HTTPS"},
      {"ftp://127.0.0.1/server.jar",
       l10n::localize(l10n::key::error_invalid_minecraft_path, {{"path", "ftp://127.0.0.1/server.jar"}})},
      {"/no/such/server.jar",
       l10n::localize(l10n::key::error_invalid_minecraft_path, {{"path", "/no/such/server.jar"}})},
  };
  minecraft_plugin plugin(sources);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source);
    fs::remove(marker());
    fs::remove(jar());
    auto o = setup(plugin, config(r.source));
    if (r.error.empty()) {
      ASSERT_TRUE(o[0].r) << o[0].r.error().joined();
      EXPECT_EQ(test::slurp(jar()), test::slurp(standins / "failing.jar"));
      EXPECT_TRUE(fs::exists(marker()));
      continue;
    }
    ASSERT_FALSE(o[0].r);
    EXPECT_EQ(o[0].r.error().message(), r.error);
    EXPECT_NE(o[0].r.error().joined().find(r.cause), std::string::npos) << o[0].r.error().joined();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(jar()));
  }
}

TEST(MinecraftFiles, ServerPortRule) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"server-port = 1\n", "server-port=4321\n"},
      {"a=1\nserver-port=25565\nb=2\nserver-port  =\t7\n", "a=1\nserver-port=4321\nb=2\nserver-port=4321\n"},
      {"motd=no port here\nquery.port=25565\n", "motd=no port here\nquery.port=25565\n"},
      {"server-port=\n", "server-port=\n"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(rewrite_server_port(in, 4321), out) << in;
  const auto defaults = minecraft_server_properties();
  EXPECT_EQ(defaults.size(), 1392u);
  EXPECT_EQ(count_of(defaults, "\n"), 64u);
  EXPECT_EQ(count_of(defaults, "\nserver-port=25565\n"), 1u);
  EXPECT_TRUE(defaults.ends_with("\neula=true\n"));
}

TEST(MinecraftFiles, JavaArguments) {
  using args = std::vector<std::string>;
  struct row {
    std::optional<std::string> opts;
    bool gui;
    args expected;
  };
  const std::vector<row> rows{
      {std::nullopt, false, {"-Xmx2048M", "-Xms2048M", "-jar", "/c/server.jar", "nogui"}},
      {"  -Xmx1G \t  -Dname=a=b  ", false, {"-Xmx1G", "-Dname=a=b", "-jar", "/c/server.jar", "nogui"}},
      {"", false, {"-jar", "/c/server.jar", "nogui"}},
      {"-Xmx1G", true, {"-Xmx1G", "-jar", "/c/server.jar"}},
  };
  for (const auto& r : rows) EXPECT_EQ(minecraft_java_args(r.opts, "/c/server.jar", r.gui), r.expected);
  EXPECT_EQ(archive_name_of("https://h/a/b/openjdk-23_linux-x64_bin.tar.gz"), "openjdk-23_linux-x64_bin.tar.gz");
  EXPECT_EQ(archive_name_of("https://h/a/"), "jdk-archive");
}

struct publish_outcome {
  result<subprocess_handle> r;
  std::string properties;
  std::optional<std::string> eula;
};

asio::awaitable<result<subprocess_handle>> run_publish(const minecraft_plugin* plugin, proto::server_endpoint ep,
                                                       shared_config_ptr config, progress_sender progress) {
  session_options options;
  co_return co_await plugin->publish(ep, config, options, progress);
}

TEST_F(Minecraft, PublishPreparesTheServerFolder) {
  const fs::path base = cache.path / "worlds";
  struct row {
    std::string name;
    std::optional<std::string> properties;  // written before; none: a new folder
    std::optional<std::string> eula_before;
    std::string expected;                   // "{port}" for the chosen port
    bool linked = false;                    // server.properties is a link to a file elsewhere
  };
  std::string defaults(minecraft_server_properties());
  defaults.replace(defaults.find("server-port=25565"), 17, "server-port={port}");
  const std::vector<row> rows{
      {"first publish", std::nullopt, std::nullopt, defaults},
      {"spaced line", "motd=mine\nserver-port = 1\n", std::nullopt, "motd=mine\nserver-port={port}\n"},
      {"no port line", "motd=mine\n", "eula=false", "motd=mine\n"},
      {"a link stays a link", "server-port=9\n", std::nullopt, "server-port={port}\n", true},
  };
  minecraft_plugin plugin(sources);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dir = base / r.name / "server";
    if (r.properties) {
      fs::create_directories(dir);
      if (r.linked) {
        test::write_file((base / r.name / "kept-elsewhere").string(), *r.properties);
        fs::create_symlink(base / r.name / "kept-elsewhere", dir / "server.properties");
      } else {
        test::write_file((dir / "server.properties").string(), *r.properties);
      }
    }
    if (r.eula_before) test::write_file((dir / "eula.txt").string(), *r.eula_before);
    proto::server_endpoint ep;
    ep.guid = "mc1";
    ep.client.emplace();
    ep.client->local_proto = proto::protocol::minecraft;
    ep.client->local_addr = dir.string();
    asio::io_context io;
    auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
    {
      auto handle = test::run_io(io, run_publish(&plugin, ep, config(std::nullopt, "-Xmx64M"), ptx));
      ASSERT_TRUE(handle) << handle.error().joined();
      auto expected = r.expected;
      if (auto at = expected.find("{port}"); at != std::string::npos)
        expected.replace(at, 6, std::to_string(handle->port()));
      EXPECT_EQ(test::slurp(dir / "server.properties"), expected);
      EXPECT_EQ(fs::is_symlink(dir / "server.properties"), r.linked);
      if (r.properties) {
        EXPECT_EQ(fs::exists(dir / "eula.txt"), r.eula_before.has_value()) << "eula.txt only with a new file";
        if (r.eula_before) { EXPECT_EQ(test::slurp(dir / "eula.txt"), *r.eula_before); }
      } else {
        EXPECT_EQ(test::slurp(dir / "eula.txt"), "eula=true");
      }
      EXPECT_EQ(handle->command(), (quorvex() / "jdk" / "bin" / "java").string());
      EXPECT_EQ(handle->args(),
                (std::vector<std::string>{"-Xmx64M", "-jar", jar().string(), "nogui"}));
    }
    ptx = {};
    test::drain_io(io);
  }

  // A server folder that cannot be made, and an endpoint without its service.
  test::write_file((base / "a-file").string(), "x");
  proto::server_endpoint ep;
  ep.guid = "mc2";
  ep.client.emplace();
  ep.client->local_addr = (base / "a-file" / "server").string();
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto failed = test::run_io(io, run_publish(&plugin, ep, config(), ptx));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), l10n::localize_plain(l10n::key::error_creating_server_directory));
  ep.client.reset();
  failed = test::run_io(io, run_publish(&plugin, ep, config(), ptx));
  ASSERT_FALSE(failed);
  test::drain_io(io);
}

// The whole road: the agent publishes a Minecraft endpoint through the test
// server and installs everything from the test server's HTTPS downloads.
class MinecraftTunnel : public Minecraft {
 protected:
  MinecraftTunnel() {
    server.serve_download_dir(standins.string());
    test::write_file(ca_file.string(), server.ca_cert_pem());
    const minecraft_sources from_server{server.download_url("jdk-stand-in.tar.gz"), sources.jdk_archive_sha256,
                                        server.download_url("server.jar"), sources.server_jar_sha256};
    endpoint_settings settings;
    settings.registry = [from_server] {
      plugin_registry r;
      r.insert(proto::protocol::minecraft, std::make_shared<minecraft_plugin>(from_server));
      return r;
    };
    scope.emplace(std::move(settings));
  }

  std::unique_ptr<test::client_runner> start(std::optional<std::string> jar_source) {
    auto c = test::client_config_for(server, home.path);
    c.transport.tls->trusted_root = ca_file.string();
    // Small and quick: the stand-in needs neither the default heap nor the JIT.
    c.minecraft_java_opts = "-Xmx64M -XX:TieredStopAtLevel=1 -Xshare:auto";
    c.minecraft_server = std::move(jar_source);
    auto client = std::make_unique<test::client_runner>(std::make_shared<shared_config>(std::move(c)));
    EXPECT_TRUE(client->wait_event(test::is_connect_state(proto::connect_state_value::connected)));
    proto::endpoint_start start;
    start.local_proto = proto::protocol::minecraft;
    start.local_addr = world.string();
    proto::message m{std::move(start)};
    EXPECT_TRUE(client->command(std::move(m)));
    return client;
  }

  std::optional<scoped_endpoint_settings> scope;
  test::temp_dir home{"qvx-minecraft-home"};
  fs::path ca_file = home.path / "test-server-ca.pem";
  test::test_server server{{.tls = true}};
  test::test_relay relay{server};
  fs::path world = cache.path / "my world";
};

TEST_F(MinecraftTunnel, OnlineEchoesThroughTheTunnelAndAStopLetsTheWorldBeSaved) {
  auto client = start(std::nullopt);
  const auto ep = relay.wait_for_endpoint();
  ASSERT_TRUE(ep);
  const auto online = server.wait_for(test::endpoint_status_is(ep->guid, "online"), 20s);
  ASSERT_TRUE(online) << "no online status";
  EXPECT_EQ(server.download_requests(),
            (std::vector<std::string>{"/download/jdk-stand-in.tar.gz", "/download/server.jar"}));
  EXPECT_EQ(test::slurp(world / "argv.txt"),
            "-Xmx64M\n-XX:TieredStopAtLevel=1\n-Xshare:auto\n-jar\n" + jar().string() + "\nnogui");

  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(ep->remote_port)});
    const std::string hello = "a block of bytes for the world";
    asio::write(sock, asio::buffer(hello));
    std::string back(hello.size(), '\0');
    asio::read(sock, asio::buffer(back));
    EXPECT_EQ(back, hello);
  }

  proto::endpoint_stop stop;
  stop.guid = ep->guid;
  proto::message m{std::move(stop)};
  ASSERT_TRUE(client->command(std::move(m)));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(world / "world-saved.txt"); }, 20s))
      << "the server was not asked to stop with SIGTERM, or had no time to save";
  const int pid = std::stoi(test::slurp(world / "pid.txt"));
  EXPECT_TRUE(test::eventually([pid] { return test::process_state(pid) == 0; })) << "the server was stopped and reaped";
  EXPECT_TRUE(server.wait_for(test::endpoint_status_is(ep->guid, "offline"), 10s, online->index + 1));
  EXPECT_FALSE(server.wait_for_kind<proto::error>(0ms)) << "a requested stop is no failure";
}

TEST_F(MinecraftTunnel, AServerThatFailsToStartIsReportedAsExecuteFailed) {
  auto client = start((standins / "failing.jar").string());
  const auto ep = relay.wait_for_endpoint();
  ASSERT_TRUE(ep);
  const auto failed = server.wait_for(
      [](const test::received_message& r) {
        const auto* e = r.message.get_if<proto::error>();
        return e && e->kind == proto::error_kind::execute_failed;
      },
      20s);
  ASSERT_TRUE(failed);
  const auto& text = failed->message.get_if<proto::error>()->message;
  EXPECT_NE(text.find("java: exit code 1 (Failed to start the server: the world folder is locked)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(server.wait_for(test::endpoint_status_is(ep->guid, "offline"), 10s));
  EXPECT_FALSE(server.wait_for(test::endpoint_status_is(ep->guid, "online"), 0ms));
}

}  // namespace
}  // namespace qvx::client
