// Installing the web server against a real HTTPS peer that counts its downloads:
// one GET, none once installed, one for two endpoints that set up together, and a
// failed download that leaves no marker. Then the start of one publication's
// server, with a stand-in program that records how it was started.

#include "client/config.hpp"
#include "client/dispatch/publish_target.hpp"
#include "client/l10n/l10n.hpp"
#include "client/plugins/web_server.hpp"
#include "client/plugins/webdav.hpp"
#include "common/async/bounded_channel.hpp"
#include "common/log.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view zip_name = "httpd-2.4.68-linux.zip";

// A package as the server offers it: everything below one top folder.
void make_package(const fs::path& zip) {
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for d in ['Apache24/', 'Apache24/bin/', 'Apache24/lib/', 'Apache24/logs/', 'Apache24/conf/']:\n"
      "        z.writestr(d, '')\n"
      "    z.writestr('Apache24/bin/httpd', '#!/bin/sh\\nexit 0\\n')\n"
      "    z.writestr('Apache24/conf/mime.types', 'text/plain txt\\n')\n";
  test::temp_dir dir{"qvx-zip-script"};
  const auto path = test::file_in(dir, "make.py");
  test::write_file(path, script);
  ASSERT_TRUE(test::run_command("/usr/bin/python3 " + path + " " + zip.string()));
}

class HttpdSetup : public ::testing::Test {
 protected:
  HttpdSetup() {
    env.set("XDG_CACHE_HOME", cache.path.string());
    make_package(peer.root() / std::string(zip_name));
  }

  shared_config_ptr config() {
    auto c = default_client_config();
    EXPECT_TRUE(c);
    c->server = *url::parse(peer.base() + "/");
    tls_config tls;
    tls.trusted_root = test::get_tls_fixtures().ca_cert;
    c->transport.tls = tls;
    return std::make_shared<shared_config>(std::move(*c));
  }

  std::size_t downloads() const {
    const auto log = peer.log();
    std::size_t n = 0;
    for (auto at = log.find("GET /download/"); at != std::string::npos; at = log.find("GET /download/", at + 1)) ++n;
    return n;
  }

  fs::path root() const { return cache.path / "quorvex" / "httpd-x64"; }

  test::env_guard env;
  test::temp_dir cache{"qvx-httpd-cache"};
  test::http_peer peer{std::make_pair(test::get_tls_fixtures().good_cert, test::get_tls_fixtures().good_key)};
};

asio::awaitable<result<void>> setup_once(shared_config_ptr config, progress_sender progress) {
  auto [ctx, crx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  httpd_package package = webdav_httpd_package();
  auto r = co_await setup_httpd(std::move(package), config, crx, progress);
  co_return r;
}

asio::awaitable<void> setup_into(shared_config_ptr config, progress_sender progress, result<void>* out) {
  *out = co_await setup_once(config, progress);
}

TEST_F(HttpdSetup, InstallsOnceAndMarks) {
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto r = test::run_io(io, setup_once(config(), ptx));
  ASSERT_TRUE(r) << r.error().joined() << "\n" << peer.log();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(test::slurp(root() / "installed.txt"), "Delete to reinstall");
  EXPECT_EQ(test::slurp(root() / "conf" / "mime.types"), "text/plain txt\n") << "unpacked without its top folder";
  struct stat st {};
  ASSERT_EQ(::stat((root() / "bin" / "httpd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(cache.path / "quorvex" / "download" / std::string(zip_name)));
  bool downloading = false, unpacking = false;
  while (auto m = prx.try_recv()) {
    if (auto* p = m->get_if<proto::progress>()) {
      downloading |= p->message == l10n::localize_plain(l10n::key::downloading_webserver);
      unpacking |= p->message == l10n::localize_plain(l10n::key::unpacking_webserver);
    }
  }
  EXPECT_TRUE(downloading);
  EXPECT_TRUE(unpacking);

  // Installed: nothing is fetched again, even with the server root gone.
  fs::remove_all(root() / "bin");
  r = test::run_io(io, setup_once(config(), ptx));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_FALSE(fs::exists(root() / "bin"));
  test::drain_io(io);
}

asio::awaitable<result<void>> setup_through_plugin(shared_config_ptr config, progress_sender progress) {
  auto [ctx, crx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  const auto plugin = make_webdav_plugin();
  session_options options;
  auto r = co_await plugin->setup(config, options, crx, progress);
  co_return r;
}

TEST_F(HttpdSetup, WebdavAlwaysUsesTheX64Build) {
  auto cfg = config();
  cfg->write([](client_config& c) { c.one_c_platform = one_c_platform::aarch64; });
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto r = test::run_io(io, setup_through_plugin(cfg, ptx));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_NE(peer.log().find("GET /download/httpd-2.4.68-linux.zip"), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / "installed.txt"));
  EXPECT_FALSE(fs::exists(cache.path / "quorvex" / "httpd-aarch64"));
  test::drain_io(io);
}

TEST_F(HttpdSetup, TwoEndpointsAtOnceDownloadOnce) {
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  // Each result stays an error unless its setup runs to its end; an exception
  // thrown by either fails the test.
  result<void> a = error(std::string("the first setup did not finish"));
  result<void> b = error(std::string("the second setup did not finish"));
  std::vector<std::exception_ptr> thrown;
  const auto keep = [&thrown](std::exception_ptr e) {
    if (e) thrown.push_back(e);
  };
  asio::co_spawn(io, setup_into(config(), ptx, &a), keep);
  asio::co_spawn(io, setup_into(config(), ptx, &b), keep);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io.stopped()) << "both setups end";
  for (const auto& e : thrown) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "a setup threw: " << x.what();
    } catch (...) {
      ADD_FAILURE() << "a setup threw";
    }
  }
  ASSERT_TRUE(a) << a.error().joined();
  ASSERT_TRUE(b) << b.error().joined();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(fs::exists(root() / "installed.txt"));
}

// A cached archive of the right size whose data is damaged: the failed unpacking
// removes it, so the next start downloads it again instead of failing for ever.
TEST_F(HttpdSetup, DamagedCachedArchiveIsDownloadedAgain) {
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto r = test::run_io(io, setup_once(config(), ptx));
  ASSERT_TRUE(r) << r.error().joined();
  ASSERT_EQ(downloads(), 1u);

  fs::remove(root() / "installed.txt");
  const fs::path cached = cache.path / "quorvex" / "download" / std::string(zip_name);
  std::string bytes = test::slurp(cached);
  const auto at = bytes.find("exit 0");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5] = '9';  // same size, wrong checksum
  test::write_file(cached.string(), bytes);
  r = test::run_io(io, setup_once(config(), ptx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), l10n::localize_plain(l10n::key::error_unpacking_webserver));
  EXPECT_FALSE(fs::exists(cached)) << "the damaged archive is removed";
  EXPECT_FALSE(fs::exists(root() / "installed.txt"));

  r = test::run_io(io, setup_once(config(), ptx));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(test::slurp(cached), test::slurp(peer.root() / std::string(zip_name))) << "downloaded again";
  EXPECT_EQ(test::slurp(root() / "bin" / "httpd"), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(fs::exists(root() / "installed.txt"));
  test::drain_io(io);
}

TEST_F(HttpdSetup, FailedDownloadLeavesNoMarker) {
  fs::remove(peer.root() / std::string(zip_name));
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto r = test::run_io(io, setup_once(config(), ptx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), l10n::localize_plain(l10n::key::error_downloading_webserver));
  EXPECT_EQ(r.error().joined(), l10n::localize_plain(l10n::key::error_downloading_webserver) +
                                    ": HTTP request failed with status: 404 Not Found");
  EXPECT_FALSE(fs::exists(root() / "installed.txt"));
  test::drain_io(io);
}

// A server root whose bin/httpd notes its arguments and LD_LIBRARY_PATH, then ends.
class HttpdStart : public ::testing::Test {
 protected:
  HttpdStart() {
    env.set("XDG_CACHE_HOME", cache.path.string());
    fs::create_directories(root / "bin");
    test::write_file((root / "bin" / "httpd").string(),
                     "#!/bin/sh\n"
                     "here=$(dirname \"$0\")/..\n"
                     "printf '%s\\n' \"$@\" > \"$here/args\"\n"
                     "printf '%s' \"$LD_LIBRARY_PATH\" > \"$here/ld_path\"\n"
                     "pid_file=$(sed -n 's/^PidFile \"\\(.*\\)\"$/\\1/p' \"$3\")\n"
                     "if [ -e \"$here/pid_of_parent\" ]; then echo $PPID > \"$pid_file\"; "
                     "else echo $$ > \"$pid_file\"; fi\n");
    fs::permissions(root / "bin" / "httpd", fs::perms::owner_all);
    endpoint.guid = "g-1";
  }
  // Run as root, a publication's lock database lives outside the cache.
  ~HttpdStart() override {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(instance, ec)) {
      if (e.path().extension() != ".conf") continue;
      const auto lock = lock_file_of(test::slurp(e.path()));
      if (lock.string().starts_with("/run/quorvex/")) fs::remove_all(lock.parent_path(), ec);
    }
  }

  // Where the lock database of publication `guid` belongs: in the instance
  // directory, or run as root in a folder of its own outside the cache (whose
  // name depends on the cache, which the test takes from the configuration).
  fs::path expected_lock(const std::string& guid) const {
    if (::geteuid() != 0) return instance / (guid + ".lock");
    const auto conf = test::slurp(instance / (guid + ".conf"));
    const auto lock = lock_file_of(conf);
    const auto folder = lock.parent_path().filename().string();
    if (lock.parent_path().parent_path() == "/run/quorvex" && folder.starts_with("dav-") &&
        folder.ends_with("-" + guid))
      return lock.parent_path() / (guid + ".lock");
    return "/run/quorvex/dav-<cache>-" + guid + "/" + guid + ".lock";
  }

  // The path of the configuration's DavLockDB directive.
  static fs::path lock_file_of(const std::string& conf) {
    constexpr std::string_view directive = "\nDavLockDB \"";
    const auto at = conf.find(directive);
    if (at == std::string::npos) return {};
    const auto from = at + directive.size();
    return conf.substr(from, conf.find('"', from) - from);
  }

  test::env_guard env;
  test::temp_dir cache{"qvx-httpd-cache"};
  fs::path root = cache.path / "quorvex" / "httpd-x64";
  fs::path instance = cache.path / "quorvex" / "webdav";
  proto::server_endpoint endpoint;
  log::capture_guard logs{log::level::warn};
};

// The port of a started server, once its program has ended: the progress queue
// closes when the supervising task lets go of its sender.
asio::awaitable<result<std::uint16_t>> port_after_end(result<subprocess_handle> handle, progress_receiver prx) {
  if (!handle) co_return std::move(handle.error());
  const auto port = handle->port();
  for (;;) {
    auto m = co_await prx.recv();
    if (!m) break;
  }
  co_return port;
}

asio::awaitable<result<std::uint16_t>> start_and_wait(proto::server_endpoint endpoint, std::string folder) {
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  httpd_package package = webdav_httpd_package();
  std::string conf(httpd_conf_webdav());
  std::string name = "webdav";
  auto handle = co_await start_httpd(std::move(package), endpoint, std::move(conf), std::move(name),
                                     std::move(folder), std::move(ptx));
  auto port = co_await port_after_end(std::move(handle), std::move(prx));
  co_return port;
}

TEST_F(HttpdStart, WritesTheConfigurationAndRunsTheServer) {
  asio::io_context io;
  auto port = test::run_io(io, start_and_wait(endpoint, "/srv/my share"));
  ASSERT_TRUE(port) << port.error().joined();
  const auto conf = instance / "g-1.conf";
  EXPECT_EQ(test::slurp(root / "args"), "-X\n-f\n" + conf.string() + "\n");
  EXPECT_EQ(test::slurp(root / "ld_path"), (root / "lib").string());
  const auto text = test::slurp(conf);
  EXPECT_NE(text.find("Listen 127.0.0.1:" + std::to_string(*port) + "\n"), std::string::npos);
  EXPECT_NE(text.find("PidFile \"" + (instance / "g-1.pid").string() + "\""), std::string::npos);
  EXPECT_EQ(lock_file_of(text), expected_lock("g-1"));
  EXPECT_NE(text.find("DocumentRoot \"/srv/my share\""), std::string::npos);
  EXPECT_FALSE(fs::exists(instance / "g-1.pid")) << "the server has ended: its process-id file goes";
  if (::geteuid() == 0) {
    // Started by root, the server answers requests as "daemon", who cannot enter
    // root's cache (mode 0700): the lock database lives in a folder of daemon's
    // own outside it, which daemon can reach and write.
    const auto lock = lock_file_of(text);
    EXPECT_FALSE(lock.string().starts_with(cache.path.string())) << lock;
    EXPECT_EQ(lock.filename(), "g-1.lock");
    struct stat st {};
    ASSERT_EQ(::stat(lock.parent_path().c_str(), &st), 0) << lock;
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(st.st_uid, daemon->pw_uid);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(test::run_command("setpriv --reuid=daemon --regid=daemon --clear-groups test -w '" +
                                  lock.parent_path().string() + "'"))
        << "daemon may write its lock folder";
    EXPECT_EQ(logs.sink().text().find("cannot search"), std::string::npos) << logs.sink().text();
    EXPECT_FALSE(fs::exists(instance / "g-1.lock")) << "nothing of the lock database in the cache";
  }

  // A process-id file that names a live process by then belongs to a newer server.
  test::write_file((root / "pid_of_parent").string(), "");
  port = test::run_io(io, start_and_wait(endpoint, "/srv/my share"));
  ASSERT_TRUE(port) << port.error().joined();
  EXPECT_EQ(test::slurp(instance / "g-1.pid"), std::to_string(::getpid()) + "\n");

  if (::geteuid() == 0) {
    // A published folder that daemon cannot reach is still reported.
    fs::remove(root / "pid_of_parent");
    fs::create_directories(cache.path / "inside");
    port = test::run_io(io, start_and_wait(endpoint, (cache.path / "inside").string()));
    ASSERT_TRUE(port) << port.error().joined();
    EXPECT_NE(logs.sink().text().find("The web server runs as user daemon and cannot search " + cache.path.string() +
                                      ": it will fail to serve from " + (cache.path / "inside").string()),
              std::string::npos)
        << logs.sink().text();
  }
  test::drain_io(io);
}

// Root's web servers pass through /run/quorvex to their lock folders. Under a
// strict umask (hardened systems, some service managers) the folder must still
// come out root's 0755, one found wrong is put right, and a link there is never
// followed. The test takes a private /run (a mount namespace of a child process),
// so the machine's own folder is neither needed nor touched.
TEST_F(HttpdStart, StrictUmaskStillLetsTheServersUserReachItsLockFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's web servers switch users";
  const auto report = test::file_in(cache, "child-report");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("qvx-run", "/run", "tmpfs", 0, "mode=0755") != 0)
      ::_exit(77);
    // A published folder the server's user may change, so that any WARN is the lock folder's.
    const fs::path share = "/run/qvx-share";
    if (::mkdir(share.c_str(), 0777) != 0 || ::chmod(share.c_str(), 0777) != 0) ::_exit(78);
    ::umask(077);
    std::string failures;
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    const fs::path base = "/run/quorvex";
    auto start_and_check = [&](const std::string& how) {
      asio::io_context io;
      auto port = test::run_io(io, start_and_wait(endpoint, share.string()));
      check(static_cast<bool>(port), how + ": the start failed");
      test::drain_io(io);
      struct stat st {};
      check(::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 &&
                (st.st_mode & 07777) == 0755,
            how + ": /run/quorvex is not root's with mode 0755");
      const auto lock = lock_file_of(test::slurp(instance / "g-1.conf"));
      check(lock.parent_path().parent_path() == base, how + ": the lock database is in " + lock.string());
      check(test::run_command("setpriv --reuid=daemon --regid=daemon --clear-groups test -w '" +
                              lock.parent_path().string() + "'"),
            how + ": daemon cannot write its lock folder " + lock.parent_path().string());
    };
    start_and_check("made under umask 077");
    // Made so by a start of an older agent, or by hand: put right.
    check(::chmod(base.c_str(), 0700) == 0 && ::chown(base.c_str(), 65534, 65534) == 0, "cannot spoil /run/quorvex");
    start_and_check("found with mode 0700 and another owner");
    check(logs.sink().text().empty(), "warned: " + logs.sink().text());

    // A link there is refused, its target left as it is; the lock database stays
    // in the cache, out of daemon's reach, and the log says so.
    const fs::path elsewhere = cache.path / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::remove_all(base);
    fs::create_directory_symlink(elsewhere, base);
    asio::io_context io;
    auto port = test::run_io(io, start_and_wait(endpoint, share.string()));
    check(static_cast<bool>(port), "link: the start failed");
    test::drain_io(io);
    check(fs::status(elsewhere).permissions() == fs::perms::owner_all && fs::is_empty(elsewhere),
          "the link's target was changed");
    check(lock_file_of(test::slurp(instance / "g-1.conf")) == instance / "g-1.lock",
          "link: the lock database is not in the cache");
    const auto text = logs.sink().text();
    check(text.find("The lock database stays in " + instance.string() + ": " + base.string() +
                    " is not a folder; refusing to use it") != std::string::npos,
          "link: not refused: " + text);
    check(text.find("cannot search") != std::string::npos, "link: the unreachable lock database is not reported");

    // Above the folder, nothing is the agent's to change: a lock folder out of
    // daemon's reach all the same is reported.
    fs::remove(base);
    check(::chmod("/run", 0700) == 0, "cannot close /run");
    io.restart();
    port = test::run_io(io, start_and_wait(endpoint, "/"));
    check(static_cast<bool>(port), "closed /run: the start failed");
    test::drain_io(io);
    const auto lock = lock_file_of(test::slurp(instance / "g-1.conf"));
    check(logs.sink().text().find("The web server runs as user daemon and cannot reach its lock folder " +
                                  lock.parent_path().string() + " (stopped at /run): every WebDAV lock will fail") !=
              std::string::npos,
          "closed /run: not reported: " + logs.sink().text());
    test::write_file(report, failures);
    ::_exit(0);
  }
  ASSERT_TRUE(test::wait_for_process_end(pid, std::chrono::seconds(60))) << "the child did not end";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::slurp(report), "");
}

// Publishes through the WebDAV plugin and waits for the stand-in to end; the
// port the handle carries.
asio::awaitable<result<std::uint16_t>> publish_and_wait(proto::server_endpoint endpoint) {
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  const auto plugin = make_webdav_plugin();
  auto config = std::make_shared<shared_config>(client_config{});
  session_options options;
  auto handle = co_await plugin->publish(endpoint, config, options, ptx);
  ptx = {};
  auto port = co_await port_after_end(std::move(handle), std::move(prx));
  co_return port;
}

TEST_F(HttpdStart, WebdavEndpointsGetTheirOwnFilesAndPorts) {
  asio::io_context io;
  proto::client_endpoint folder;
  folder.local_proto = proto::protocol::webdav;
  folder.local_addr = "relative dir/share";
  endpoint.client = folder;
  auto first = test::run_io(io, publish_and_wait(endpoint));
  ASSERT_TRUE(first) << first.error().joined();
  endpoint.guid = "g-2";
  auto second = test::run_io(io, publish_and_wait(endpoint));
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_NE(*first, *second);
  const auto one = test::slurp(instance / "g-1.conf");
  const auto two = test::slurp(instance / "g-2.conf");
  EXPECT_EQ(lock_file_of(two), expected_lock("g-2"));
  EXPECT_NE(lock_file_of(one), lock_file_of(two));
  EXPECT_NE(two.find("PidFile \"" + (instance / "g-2.pid").string() + "\""), std::string::npos);
  EXPECT_NE(one.find("Listen 127.0.0.1:" + std::to_string(*first) + "\n"), std::string::npos);
  // A relative folder is the agent's working directory's, not the server root's.
  const auto absolute = (fs::current_path() / "relative dir" / "share").string();
  EXPECT_NE(one.find("DocumentRoot \"" + absolute + "\""), std::string::npos) << one;

  endpoint.client.reset();
  auto none = test::run_io(io, publish_and_wait(endpoint));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("names no folder"), std::string::npos);
  test::drain_io(io);
}

// The working directory for one scope.
struct cwd_guard {
  explicit cwd_guard(const fs::path& to) { fs::current_path(to); }
  ~cwd_guard() {
    std::error_code ec;
    fs::current_path(old, ec);
  }
  cwd_guard(const cwd_guard&) = delete;
  cwd_guard& operator=(const cwd_guard&) = delete;
  fs::path old = fs::current_path();
};

// `publish webdav rel` in one directory, the endpoint started later by an agent
// running in another: the server serves the folder the user meant.
TEST_F(HttpdStart, RelativeFolderServesWhereItWasPublished) {
  test::temp_dir published_in{"qvx-published-in"};
  test::temp_dir started_in{"qvx-started-in"};
  const fs::path meant = fs::canonical(published_in.path) / "rel share";
  publish_args args;
  args.protocol = proto::protocol::webdav;
  args.address = "rel share";
  result<proto::client_endpoint> target = error(std::string("not parsed"));
  {
    cwd_guard in(published_in.path);
    target = parse_publish_target(args);
  }
  ASSERT_TRUE(target) << target.error().joined();
  EXPECT_EQ(target->local_addr, meant.string()) << "the server is sent the absolute folder";

  endpoint.client = *target;
  asio::io_context io;
  result<std::uint16_t> port = error(std::string("not started"));
  {
    cwd_guard in(started_in.path);
    port = test::run_io(io, publish_and_wait(endpoint));
  }
  ASSERT_TRUE(port) << port.error().joined();
  const auto conf = test::slurp(instance / "g-1.conf");
  EXPECT_NE(conf.find("DocumentRoot \"" + meant.string() + "\"\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("Alias \"/\" \"" + meant.string() + "/\"\n"), std::string::npos) << conf;
  test::drain_io(io);
}

TEST_F(HttpdStart, RefusesWhatWouldInjectDirectives) {
  struct row {
    std::string name, guid, folder, error;
  };
  const std::vector<row> rows{
      {"quote in the folder", "g-1", "/srv/x\"\nInclude \"/etc/passwd", "folder"},
      {"line feed in the folder", "g-1", "/srv/x\nLoadModule", "folder"},
      {"guid with a slash", "../g", "/srv/share", "guid"},
      {"environment variable in the folder", "g-1", "/srv/${PWD}", "${"},
      {"server variable in the folder", "g-1", "/srv/x${SRVROOT}y", "${"},
  };
  asio::io_context io;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    endpoint.guid = r.guid;
    auto port = test::run_io(io, start_and_wait(endpoint, r.folder));
    ASSERT_FALSE(port);
    EXPECT_NE(port.error().message().find(r.error), std::string::npos) << port.error().message();
    EXPECT_FALSE(fs::exists(root / "args")) << "nothing started";
    EXPECT_FALSE(fs::exists(instance / "g-1.conf")) << "nothing written";
  }
  test::drain_io(io);
}

}  // namespace
}  // namespace qvx::client
