// perform_upgrade end to end against an HTTPS download side: the package of the
// running build is fetched, unpacked and handed over to the update script (the
// hand-over is observed through its hooks, so the test process goes on).

#include "client/config.hpp"
#include "client/l10n/l10n.hpp"
#include "client/upgrade/update_script.hpp"
#include "client/upgrade/upgrade.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/client/handover_recorder.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_fixtures.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <thread>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) old_cache_ = old;
    ::setenv("XDG_CACHE_HOME", (root.path / "cache").c_str(), 1);
    fs::create_directories(root.path / "bin");
    set_process_invocation({root.path / "bin" / "qvx", args, true});
  }
  void TearDown() override {
    set_process_invocation({});
    if (old_cache_) ::setenv("XDG_CACHE_HOME", old_cache_->c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
  }

  std::string package_name(const std::string& version) const {
    return "qvx-" + version + "-stable-linux-" + std::string(running_arch()) + ".tar.gz";
  }

  // A package holding `member` (a stand-in agent, `content`) at the archive's root.
  void put_package(const std::string& version, const std::string& member) { put_package(version, member, stand_in); }
  void put_package(const std::string& version, const std::string& member, const std::string& content) {
    const fs::path dir = root.path / "pack";
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::write_file((dir / member).string(), content);
    ::chmod((dir / member).c_str(), 0755);
    ASSERT_TRUE(test::run_command("tar -czf '" + (peer.root() / package_name(version)).string() + "' -C '" +
                                  dir.string() + "' " + member));
  }

  shared_config_ptr config(const std::string& base, bool trusted = true) {
    auto c = default_client_config();
    EXPECT_TRUE(c);
    auto server = url::parse(base + "/");
    EXPECT_TRUE(server);
    c->server = *server;
    tls_config tls;
    if (trusted) tls.trusted_root = fx.ca_cert;
    tls.danger_ignore_certificate_verification = !trusted;
    c->transport.tls = tls;
    return std::make_shared<shared_config>(std::move(*c));
  }

  struct outcome {
    result<void> r;
    std::vector<proto::progress_info> progress;
  };

  outcome upgrade(std::string version, shared_config_ptr cfg) {
    asio::io_context io;
    auto [etx, erx] = async::make_bounded_channel<proto::message>(event_queue_capacity);
    auto [ctx, crx] = async::make_bounded_channel<proto::message>(command_queue_capacity);
    outcome o;
    o.r = test::run_io(io, perform_upgrade(std::move(version), std::move(cfg), crx, etx, false));
    etx = {};
    while (auto m = erx.try_recv())
      if (auto* p = m->get_if<proto::progress>()) o.progress.push_back(*p);
    test::drain_io(io);
    return o;
  }

  test::temp_dir root{"qvx-upgrade"};
  const test::tls_fixtures& fx = test::get_tls_fixtures();
  test::http_peer peer{std::make_pair(fx.good_cert, fx.good_key)};
  fs::path updates = root.path / "cache" / "quorvex" / "updates";
  const std::vector<std::string> args{"--conf", "/etc/a.toml", "publish", "tcp", "22"};
  // It answers "--version" as an agent does.
  const std::string stand_in =
      "#!/bin/sh\n[ \"$1\" = --version ] && echo 'quorvex-client 9.9.9' && exit 0\necho stand-in\n";
  test::handover_recorder recorded{root.path / "units", "/bin/false"};
  std::vector<std::vector<std::string>>& started = recorded.started;
  fs::path& started_in = recorded.started_in;
  std::optional<handover>& exited = recorded.exited;
  std::optional<std::string> old_cache_;
};

// Sets the modification time of `p` (not following a link) `age` into the past.
void age_by(const fs::path& p, std::chrono::seconds age) {
  const timespec when[2] = {{::time(nullptr) - age.count(), 0}, {::time(nullptr) - age.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(Upgrade, DownloadsUnpacksAndHandsOverWithTheRightValues) {
  put_package("9.9.9", "qvx");
  // What earlier hand-overs left: old ones go, a recent one may be another
  // agent's under way and stays, and so do the latest logs.
  fs::create_directories(updates / "1_1");
  fs::create_directories(updates / "2_2");
  test::write_file((updates / "quorvex_update_1_1.sh").string(), "stale");
  test::write_file((updates / "qvx").string(), "stale");
  test::write_file((updates / "quorvex_update_1_1.log").string(), "an old failure");
  for (const char* old : {"1_1", "quorvex_update_1_1.sh", "qvx", "quorvex_update_1_1.log"})
    age_by(updates / old, std::chrono::hours(2));
  const fs::path cwd_before = fs::current_path();

  auto o = upgrade("9.9.9", config(peer.base()));
  ASSERT_TRUE(o.r) << o.r.error().joined() << "\n" << peer.log();
  EXPECT_EQ(fs::current_path(), cwd_before) << "the agent's working directory stays";
  for (const char* gone : {"1_1", "quorvex_update_1_1.sh", "qvx"}) EXPECT_FALSE(fs::exists(updates / gone)) << gone;
  EXPECT_TRUE(fs::exists(updates / "2_2"));
  EXPECT_TRUE(fs::exists(updates / "quorvex_update_1_1.log"));

  ASSERT_TRUE(exited);
  const fs::path folder = exited->script.parent_path();
  EXPECT_EQ(folder.parent_path(), updates) << "a folder of its own";
  EXPECT_TRUE(folder.filename().string().starts_with(std::to_string(::getpid()) + "_")) << folder;
  EXPECT_TRUE(fs::exists(folder / "quorvex-9.9.9.tar.gz"));
  EXPECT_EQ(test::slurp(folder / "qvx"), stand_in);
  EXPECT_TRUE(exited->unit.empty());
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"nohup", "/bin/bash", exited->script.string()}}));
  EXPECT_EQ(started_in, folder);
  const std::string script = test::slurp(exited->script);
  EXPECT_NE(script.find("Quorvex Client Update Script"), std::string::npos);
  for (const std::string& line :
       {"NEW_EXE=\"" + (folder / "qvx").string() + "\"\n",
        "CURRENT_EXE=\"" + (root.path / "bin" / "qvx").string() + "\"\n",
        std::string("ARGS=(\"--conf\" \"/etc/a.toml\" \"publish\" \"tcp\" \"22\")\n"), std::string("RESTART=\"1\"\n"),
        "WORKING_DIR=\"" + cwd_before.string() + "\"\n", "LOG_FILE=\"" + (updates / "quorvex_update_").string(),
        "AGENT_PID=\"" + std::to_string(::getpid()) + "\"\n",
        "AGENT_START=\"" + process_start_time(::getpid()) + "\"\n", std::string("AGENT_EXIT_WAIT=\"90\"\n")}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << "\n" << script;
  }

  // Download progress in bytes, then the unpacking's.
  ASSERT_FALSE(o.progress.empty());
  EXPECT_NE(o.progress.front().message.find((folder / "quorvex-9.9.9.tar.gz").string()), std::string::npos);
  EXPECT_EQ(o.progress.back().message, "Unpacking update");
}

// An agent whose working folder was removed under it (a temporary build folder,
// an unmounted share) still upgrades: the new version starts in "/".
TEST_F(Upgrade, AnAgentWhoseWorkingFolderIsGoneStillHandsOver) {
  put_package("9.9.9", "qvx");
  struct back_to {
    fs::path dir;
    ~back_to() { fs::current_path(dir); }
  } restore{fs::current_path()};
  const fs::path gone = root.path / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  fs::remove(gone);
  log::capture_guard logs;

  auto o = upgrade("9.9.9", config(peer.base()));
  ASSERT_TRUE(o.r) << o.r.error().joined();
  ASSERT_TRUE(exited);
  const std::string script = test::slurp(exited->script);
  EXPECT_NE(script.find("WORKING_DIR=\"/\"\n"), std::string::npos) << script;
  EXPECT_NE(logs.sink().text().find("WARN quorvex_client::upgrade: The working directory cannot be read ("),
            std::string::npos)
      << logs.sink().text();
}

// A second hand-over while the first one's script has yet to run (two agents
// sharing a cache) leaves the first one's files as they were.
TEST_F(Upgrade, TwoHandOversNeverCross) {
  const std::string first = stand_in + "# the first\n", second = stand_in + "# the second\n";
  put_package("1.0.0", "qvx", first);
  auto a = upgrade("1.0.0", config(peer.base()));
  ASSERT_TRUE(a.r) << a.r.error().joined();
  ASSERT_TRUE(exited);
  const handover one = *exited;
  exited.reset();
  put_package("2.0.0", "qvx", second);
  auto b = upgrade("2.0.0", config(peer.base()));
  ASSERT_TRUE(b.r) << b.r.error().joined();
  ASSERT_TRUE(exited);
  const handover two = *exited;

  EXPECT_NE(one.script.parent_path(), two.script.parent_path());
  EXPECT_TRUE(fs::exists(one.script)) << "the first script is still there to run";
  for (const auto& [h, content] : {std::pair{one, first}, std::pair{two, second}}) {
    const std::string script = test::slurp(h.script);
    const fs::path new_exe = h.script.parent_path() / "qvx";
    EXPECT_NE(script.find("NEW_EXE=\"" + new_exe.string() + "\"\n"), std::string::npos) << script;
    EXPECT_EQ(test::slurp(new_exe), content) << "what its script installs is its own version";
  }
}

TEST_F(Upgrade, FailuresComeBackAsErrorsAndHandNothingOver) {
  put_package("1.0.0", "other-name");
  // Built for another machine: it cannot run here.
  put_package("1.0.1", "qvx", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\xb7\0", 20));
  test::http_peer plain;
  const std::string url_404 = peer.base() + "/download/stable/" + package_name("0.0.404");
  struct row {
    std::string name, version;
    shared_config_ptr cfg;
    std::string message;  // the outermost message starts so
    std::string cause;    // somewhere in the chain, and in the log
  };
  const std::vector<row> rows{
      {"not on the server", "0.0.404", config(peer.base()), "Failed to download update (" + url_404 + ")",
       "404 Not Found"},
      {"plain HTTP", "1.0.0", config(plain.base()),
       "Failed to download update (" + plain.base() + "/download/stable/" + package_name("1.0.0") + ")",
       "only HTTPS"},
      {"verification switched off does not apply", "1.0.0", config(peer.base(), false),
       "Failed to download update (" + peer.base() + "/download/stable/" + package_name("1.0.0") + ")",
       "certificate"},
      {"archive without the executable", "1.0.0", config(peer.base()),
       "The update holds no executable at " + updates.string() + "/", ""},
      {"an executable that cannot run here", "1.0.1", config(peer.base()),
       "The downloaded executable does not run: " + updates.string() + "/", "Exec format error"},
      {"path in the version", "../x", config(peer.base()), "Refusing to upgrade to version", ""},
      {"space in the version", "a b", config(peer.base()), "Refusing to upgrade to version", ""},
      {"empty version", "", config(peer.base()), "Refusing to upgrade to version", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::capture_guard logs;
    auto o = upgrade(r.version, r.cfg);
    ASSERT_FALSE(o.r);
    EXPECT_THAT(o.r.error().message(), ::testing::StartsWith(r.message));
    // The whole cause, which the server and the terminal never see, is logged.
    const std::string logged = logs.sink().text();
    EXPECT_NE(logged.find("ERROR quorvex_client::upgrade: Upgrade to version"), std::string::npos) << logged;
    if (!r.cause.empty()) {
      EXPECT_NE(o.r.error().joined().find(r.cause), std::string::npos) << o.r.error().joined();
      EXPECT_NE(logged.find(r.cause), std::string::npos) << logged;
    }
    EXPECT_FALSE(exited);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(!fs::exists(updates) || fs::is_empty(updates)) << "a failed attempt leaves nothing behind";
  }
  EXPECT_EQ(peer.log().find("GET /download/stable/qvx-..%2Fx"), std::string::npos);
  EXPECT_EQ(peer.log().find("../x"), std::string::npos) << "a refused version is never requested";
}

// The upgrade, holding its event sender for as long as it runs: the queue ends
// when it is done.
asio::awaitable<void> run_upgrade(std::string version, shared_config_ptr cfg, command_receiver* commands,
                                  event_sender events, std::optional<result<void>>* out) {
  out->emplace(co_await perform_upgrade(std::move(version), std::move(cfg), *commands, events, false));
}

// Runs the upgrade and sends Break once a Progress with `message_part` in its
// text has reported `at`, and `ready` (when not empty) exists.
asio::awaitable<result<void>> break_upgrade_at(std::string version, shared_config_ptr cfg, std::string message_part,
                                               std::uint32_t at, fs::path ready) {
  auto [etx, erx] = async::make_bounded_channel<proto::message>(event_queue_capacity);
  auto [ctx, crx] = async::make_bounded_channel<proto::message>(command_queue_capacity);
  std::optional<result<void>> r;
  auto ex = co_await asio::this_coro::executor;
  auto run = run_upgrade(std::move(version), std::move(cfg), &crx, std::move(etx), &r);
  auto t = async::task::spawn(ex, std::move(run));
  bool sent = false;
  for (;;) {
    auto m = co_await erx.recv();
    if (!m) break;
    const auto* p = m->get_if<proto::progress>();
    if (!p || sent || p->current != at || p->message.find(message_part) == std::string::npos) continue;
    // Bounded wait for what the program under way must have done first.
    asio::steady_timer timer(ex);
    for (int i = 0; i < 500 && !ready.empty() && !fs::exists(ready); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    sent = true;
    proto::message brk(proto::break_{});
    co_await ctx.send(std::move(brk));
  }
  co_await t.wait();
  co_return std::move(*r);
}

TEST_F(Upgrade, BreakCancelsTheDownload) {
  // A package's first 5000 bytes, then silence until the client goes.
  peer.put(package_name("2.0.0"), std::string(20000, 'p'));
  peer.put(package_name("2.0.0") + ".stall", "5000");
  asio::io_context io;
  auto r = test::run_io(io, break_upgrade_at("2.0.0", config(peer.base()), "2.0.0", 5000, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to download update (" + peer.base() + "/download/stable/" + package_name("2.0.0") + ")");
  EXPECT_NE(r.error().joined().find("Download cancelled"), std::string::npos) << r.error().joined();
  EXPECT_FALSE(exited);
  EXPECT_TRUE(started.empty());
  test::drain_io(io);
}

// A Break while the archive is unpacked stops the archiver; what it had written
// so far is never handed over as the new agent.
TEST_F(Upgrade, BreakDuringUnpackingHandsNothingOver) {
  put_package("3.0.0", "qvx");
  const fs::path stubs = root.path / "stubs";
  fs::create_directories(stubs);
  // An archiver that has written part of the executable when it is stopped; it
  // names the folder it unpacks into.
  const fs::path unpacking_in = root.path / "unpacking-in";
  test::write_file((stubs / "tar").string(),
                   "#!/bin/sh\nprintf partial > qvx\npwd > '" + unpacking_in.string() + ".tmp'\nmv '" +
                       unpacking_in.string() + ".tmp' '" + unpacking_in.string() + "'\nexec sleep 30\n");
  ::chmod((stubs / "tar").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (stubs.string() + ":" + old_path).c_str(), 1);
  asio::io_context io;
  auto r = test::run_io(io, break_upgrade_at("3.0.0", config(peer.base()), "Unpacking update", 1, unpacking_in));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to unpack tar.gz update");
  EXPECT_NE(r.error().joined().find("Unpacking cancelled"), std::string::npos) << r.error().joined();
  std::string folder = test::slurp(unpacking_in);
  if (!folder.empty() && folder.back() == '\n') folder.pop_back();
  EXPECT_EQ(fs::path(folder).parent_path(), updates);
  EXPECT_FALSE(fs::exists(folder)) << "the partial executable is gone with its folder";
  EXPECT_FALSE(exited);
  EXPECT_TRUE(started.empty());
  test::drain_io(io);
}

// The session's two ways in: a failure ordered by the server goes back to the
// server, one asked for by the dispatcher goes to the dispatcher; the session and
// its connection go on either way.
TEST(UpgradeInTheSession, FailuresAreReportedAndTheSessionGoesOn) {
  test::test_server server;
  test::temp_dir dir;
  test::client_runner client(test::shared_config_for(server, dir.path));
  ASSERT_TRUE(client.wait_event(test::is_connect_state(proto::connect_state_value::connected)));

  server.send(proto::message{proto::perform_upgrade{"../x"}});
  ASSERT_TRUE(server.wait_until([&] {
    for (const auto& r : server.received())
      if (r.message.is<proto::error>()) return true;
    return false;
  }));
  for (const auto& r : server.received()) {
    if (const auto* e = r.message.get_if<proto::error>()) {
      EXPECT_EQ(e->kind, proto::error_kind::upgrade_failed);
      EXPECT_THAT(e->message, ::testing::StartsWith("Refusing to upgrade to version \"../x\""));
      EXPECT_TRUE(e->guid.empty());
    }
  }

  ASSERT_TRUE(client.command(proto::message{proto::perform_upgrade{"a b"}}));
  auto reported = client.wait_event([](const proto::message& m) { return m.is<proto::error>(); });
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->get_if<proto::error>()->kind, proto::error_kind::fatal);
  EXPECT_THAT(reported->get_if<proto::error>()->message, ::testing::StartsWith("Refusing to upgrade to version"));

  EXPECT_FALSE(client.wait_done(std::chrono::milliseconds(100)));
  EXPECT_EQ(server.connections(), 1u);
}

// The built agent (a copy in its own folder) against the test server, whose
// download side offers version 9.9.9: a stand-in that answers "--version", then
// records its arguments and working directory and ends.
class UpgradeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(stubs);
    fs::copy_file(QVX_BINARY_PATH, bin / "qvx");
    // The script's waits are for a real agent's exit; here it has exited already.
    test::write_file((stubs / "sleep").string(), "#!/bin/sh\nexit 0\n");
    ::chmod((stubs / "sleep").c_str(), 0755);

    const fs::path pack = home.path / "pack";
    fs::create_directories(pack);
    test::write_file((pack / "qvx").string(), stand_in);
    ::chmod((pack / "qvx").c_str(), 0755);
    const std::string name = "qvx-9.9.9-stable-linux-" + std::string(running_arch()) + ".tar.gz";
    ASSERT_TRUE(test::run_command("tar -czf '" + (home.path / name).string() + "' -C '" + pack.string() + "' qvx"));
    server.add_download("stable/" + name, test::slurp(home.path / name));

    auto c = default_client_config().value();
    c.server = url::parse(server.tls_url() + "/").value();
    c.token = "tok";
    c.transport.tcp.connect_timeout_secs = 5;
    test::write_file((home.path / "root.pem").string(), server.ca_cert_pem());
    c.transport.tls->trusted_root = (home.path / "root.pem").string();
    c.config_path = toml;
    ASSERT_TRUE(save_config(c).has_value());
  }

  // Orders the upgrade once the agent has asked for its endpoints.
  std::thread order_upgrade() {
    return std::thread([this] {
      if (server.wait_for_kind<proto::endpoint_start_all>(std::chrono::seconds(20)))
        server.send(proto::message{proto::perform_upgrade{"9.9.9"}});
    });
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home.path.string(), "XDG_CACHE_HOME=" + (home.path / "cache").string(),
            "PATH=" + stubs.string() + ":/usr/bin:/bin", "QVX_TEST_RECORD=" + record.string()};
  }

  std::string update_logs() const {
    std::string all;
    std::error_code ec;
    for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".log") all += test::slurp(it->path());
    return all;
  }

  test::test_server server{{.tls = true}};
  test::temp_dir home{"qvx-upgrade-e2e"};
  const fs::path bin = home.path / "bin", stubs = home.path / "stubs", record = home.path / "record";
  const fs::path toml = home.path / "client.toml";
  const fs::path updates = home.path / "cache" / "quorvex" / "updates";
  const std::string stand_in =
      "#!/bin/bash\nif [ \"$1\" = --version ]; then echo 'quorvex-client 9.9.9'; exit 0; fi\n"
      "{ printf '%s\\0' \"$@\"; printf '%s' \"$PWD\"; } > \"$QVX_TEST_RECORD.tmp\"\n"
      "mv \"$QVX_TEST_RECORD.tmp\" \"$QVX_TEST_RECORD\"\n";
};

// Ordered by the server to upgrade, the agent downloads the package over TLS,
// hands over to the update script and exits with status 0 and its log written;
// the script puts the new version in place of the agent and starts it with the
// same arguments, from the agent's working directory, so that a relative
// configuration path still names the same file.
TEST_F(UpgradeEndToEnd, TheAgentHandsOverAndTheNewVersionStartsWithTheSameArguments) {
  std::thread order = order_upgrade();
  const std::vector<std::string> args{"--conf", "./client.toml", "run"};
  std::vector<std::string> in_home{"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", home.path.string(),
                                   (bin / "qvx").string()};
  in_home.insert(in_home.end(), args.begin(), args.end());
  auto r = test::run_process("/bin/sh", in_home, env());
  order.join();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string said = l10n::localize(l10n::key::update_downloaded, {{"path", "@"}});
  EXPECT_NE(r.err.find(said.substr(0, said.find('@')) + updates.string() + "/"), std::string::npos) << r.err;
  const std::string log = test::slurp(home.path / "cache" / "quorvex" / "client.log");
  EXPECT_NE(log.find("Script execution initiated, exiting current process"), std::string::npos)
      << "the log is flushed before the process ends:\n"
      << log;

  // The script runs on its own now; its result shows within a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (update_logs().find("Update completed successfully") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(update_logs().find("Update completed successfully"), std::string::npos) << "update log:\n"
                                                                                      << update_logs();
  std::string expected;
  for (const auto& a : args) expected += a + std::string(1, '\0');
  expected += home.path.string();
  EXPECT_EQ(test::slurp(record), expected) << "the same arguments, from the agent's working directory";
  EXPECT_EQ(test::slurp(bin / "qvx"), stand_in);
  struct stat st {};
  ASSERT_EQ(::stat((bin / "qvx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::vector<std::string> in_bin;
  for (const auto& e : fs::directory_iterator(bin)) in_bin.push_back(e.path().filename().string());
  EXPECT_EQ(in_bin, std::vector<std::string>{"qvx"}) << "the previous version's copy is gone once the new one runs";
}

// An agent that may not replace its own executable (a packaged /usr/bin/qvx run
// by a user) says so to the server once, downloads nothing, and stays connected.
TEST_F(UpgradeEndToEnd, AnAgentThatCannotReplaceItsExecutableReportsItOnceAndDownloadsNothing) {
  std::vector<std::string> argv;
  // Whatever happens, the folder can be cleaned up again.
  struct writable_again {
    fs::path dir;
    ~writable_again() { ::chmod(dir.c_str(), 0755); }
  } restore{bin};
  if (::geteuid() == 0) {
    // As root every folder is writable: the agent runs as nobody, and only its
    // executable's folder stays root's.
    for (const fs::path& p : {home.path, toml, home.path / "root.pem", stubs})
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    ASSERT_EQ(::chmod(home.path.c_str(), 0755), 0);
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  } else {
    ASSERT_EQ(::chmod(bin.c_str(), 0555), 0);
  }
  argv.push_back("env");
  argv.push_back("-i");
  for (const auto& e : env()) argv.push_back(e);
  argv.insert(argv.end(), {(bin / "qvx").string(), "--conf", toml.string(), "run"});
  std::thread order = order_upgrade();
  std::optional<test::child_process> agent;
  agent.emplace(argv, (home.path / "agent.out").string());
  order.join();

  auto failed = server.wait_for(
      [](const test::received_message& r) {
        const auto* e = r.message.get_if<proto::error>();
        return e && e->kind == proto::error_kind::upgrade_failed;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(failed) << server.download_requests().size() << " downloads; the agent said:\n" << agent->log();
  EXPECT_THAT(failed->message.get_if<proto::error>()->message,
              ::testing::StartsWith("Cannot replace the executable " + (bin / "qvx").string() + ": no permission"));
  // A heartbeat answered after the report: the session goes on, and nothing more
  // came of the order.
  server.send(proto::message{proto::heart_beat{}});
  std::size_t beats = 0;
  ASSERT_TRUE(server.wait_until([&] {
    beats = 0;
    for (const auto& r : server.received())
      if (r.message.is<proto::heart_beat>()) ++beats;
    return beats > 0;
  }));
  std::size_t reports = 0;
  for (const auto& r : server.received())
    if (r.message.is<proto::error>()) ++reports;
  EXPECT_EQ(reports, 1u);
  EXPECT_TRUE(server.download_requests().empty()) << "nothing downloaded";
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace qvx::client
