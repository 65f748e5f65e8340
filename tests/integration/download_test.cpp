// Downloads against a real HTTP(S) peer (Python's standard library) and through
// tinyproxy: lengths, statuses, progress, cancellation, trust and digests.

#include "client/config.hpp"
#include "client/download/download.hpp"
#include "client/download/cache_dir.hpp"
#include "client/download/curl_lib.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tls_fixtures.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

shared_config_ptr make_config(std::optional<tls_config> tls) {
  auto c = default_client_config();
  EXPECT_TRUE(c);
  c->transport.tls = std::move(tls);
  return std::make_shared<shared_config>(std::move(*c));
}

struct outcome {
  result<void> r;
  std::vector<std::uint32_t> progress;  // `current` of every Progress, in order
  std::vector<std::uint32_t> totals;
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> drain(progress_receiver& rx) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  while (auto m = rx.try_recv()) {
    if (auto* p = m->get_if<proto::progress>()) out.emplace_back(p->current, p->total);
  }
  return out;
}

outcome download(const std::string& url, const fs::path& path, shared_config_ptr config,
                 download_options options = {}) {
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto [ctx, crx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  outcome o;
  o.r = test::run_io(io, download_file(url, path, "msg", std::move(config), crx, ptx, std::move(options)));
  ptx = {};
  for (auto [c, t] : drain(prx)) {
    o.progress.push_back(c);
    o.totals.push_back(t);
  }
  test::drain_io(io);
  return o;
}

class Download : public ::testing::Test {
 protected:
  test::temp_dir out{"qvx-download"};
  fs::path target = out.path / "file.bin";
};

TEST_F(Download, LengthsStatusesAndProgress) {
  test::http_peer peer;
  peer.put("empty", "");
  peer.put("five", pattern(5000));
  peer.put("big", pattern(300000));
  struct row {
    std::string name, path;
    std::string error;  // empty: success
    std::size_t size;
  };
  const std::vector<row> rows{
      {"length 0", "/file/empty", "", 0},
      {"5000 bytes in 100-byte pieces", "/file/five", "", 5000},
      {"300000 bytes", "/file/big", "", 300000},
      {"redirect", "/redirect/five", "", 5000},
      {"404", "/file/none", "HTTP request failed with status: 404 Not Found", 0},
      {"chunked", "/chunked/five", "Failed to get content length from '" + peer.base() + "/chunked/five'", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(target);
    auto o = download(peer.base() + r.path, target, make_config(std::nullopt));
    if (!r.error.empty()) {
      ASSERT_FALSE(o.r);
      EXPECT_EQ(o.r.error().message(), r.error);
      EXPECT_FALSE(fs::exists(target)) << "nothing is written on a refused response";
      EXPECT_TRUE(o.progress.empty());
      continue;
    }
    ASSERT_TRUE(o.r) << o.r.error().joined();
    EXPECT_EQ(fs::file_size(target), r.size);
    if (r.size) { EXPECT_EQ(test::slurp(target), pattern(r.size)); }
    ASSERT_GE(o.progress.size(), 2u);
    EXPECT_EQ(o.progress.front(), 0u);
    EXPECT_EQ(o.progress.back(), r.size);
    for (auto t : o.totals) EXPECT_EQ(t, r.size);
    // Between the first and the last, a report only when the whole KiB count grew.
    for (std::size_t i = 1; i + 1 < o.progress.size(); ++i)
      EXPECT_GT(o.progress[i] / 1024, o.progress[i - 1] / 1024) << "report " << i;
    if (r.size == 300000) { EXPECT_GT(o.progress.size(), 3u) << "reports along the way, not only the ends"; }
  }
}

TEST_F(Download, ExistingFileOfTheDeclaredSizeIsKeptOtherwiseReplaced) {
  test::http_peer peer;
  peer.put("five", pattern(5000));
  test::write_file(target.string(), std::string(5000, 'x'));
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  auto o = download(peer.base() + "/file/five", target, make_config(std::nullopt));
  ASSERT_TRUE(o.r) << o.r.error().joined();
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(test::slurp(target), std::string(5000, 'x')) << "same size: not downloaded again";
  EXPECT_TRUE(o.progress.empty());

  test::write_file(target.string(), std::string(1234, 'x'));  // an interrupted earlier download
  o = download(peer.base() + "/file/five", target, make_config(std::nullopt));
  ASSERT_TRUE(o.r) << o.r.error().joined();
  EXPECT_EQ(test::slurp(target), pattern(5000));
}

TEST_F(Download, BodyEndingEarlyFailsAfterTheHeadAndKeepsWhatCame) {
  test::http_peer peer;
  peer.put("big", pattern(20000));
  for (std::size_t cut : {0u, 3000u}) {
    SCOPED_TRACE(cut);
    fs::remove(target);
    auto o = download(peer.base() + "/cut/" + std::to_string(cut) + "/big", target, make_config(std::nullopt));
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().message(), "Failed to get chunk");
    EXPECT_EQ(o.r.error().chain().size(), 2u);
    EXPECT_EQ(fs::file_size(target), cut) << "the file is left as it stands";
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.front(), 0u);
    EXPECT_EQ(o.totals.front(), 20000u);
  }
}

TEST_F(Download, WriteFailureNamesTheFile) {
  test::http_peer peer;
  peer.put("five", pattern(5000));
  auto o = download(peer.base() + "/file/five", "/dev/full", make_config(std::nullopt));
  ASSERT_FALSE(o.r);
  EXPECT_EQ(o.r.error().message(), "Error while writing to file");
  ASSERT_EQ(o.r.error().chain().size(), 2u);
  EXPECT_EQ(o.r.error().chain()[1], "Cannot write \"/dev/full\": No space left on device (os error 28)");
}

TEST_F(Download, UnreachableServerAndPasswordKeptOutOfLogsAndErrors) {
  log::capture_guard logs;
  const test::reserved_port refusing;  // nothing listens there, nor can
  const auto port = refusing.port();
  const std::string url = "http://user:s3cretpw@127.0.0.1:" + std::to_string(port) + "/x";
  auto o = download(url, target, make_config(std::nullopt));
  ASSERT_FALSE(o.r);
  EXPECT_EQ(o.r.error().message(), "Failed to GET from 'http://user:MASKED@127.0.0.1:" + std::to_string(port) + "/x'");
  EXPECT_EQ(o.r.error().chain().size(), 2u) << "the client's error is kept as the cause";
  EXPECT_EQ(o.r.error().joined().find("s3cretpw"), std::string::npos);
  EXPECT_EQ(logs.sink().text().find("s3cretpw"), std::string::npos);
  EXPECT_NE(logs.sink().text().find("Downloading http://user:MASKED@"), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Download, PasswordsStayOutOfTheLogInEveryFormLibcurlReads) {
  const auto port = std::to_string(test::free_loopback_port());  // nothing listens there
  const std::vector<std::string> forms{
      "http:/user:s3cretpw@127.0.0.1:" + port + "/x",
      "http:\\\\user:s3cretpw@127.0.0.1:" + port + "/x",
      "user:s3cretpw@127.0.0.1:" + port + "/x",
      "socks5:user:s3cretpw@127.0.0.1:" + port,
  };
  for (const auto& url : forms) {
    SCOPED_TRACE(url);
    log::capture_guard logs;
    auto o = download(url, target, make_config(std::nullopt));
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().joined().find("s3cretpw"), std::string::npos) << o.r.error().joined();
    const auto text = logs.sink().text();
    EXPECT_NE(text.find("Downloading "), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cretpw"), std::string::npos) << text;
  }
}

TEST_F(Download, SilentOrTricklingPeerEndsWithTheLimitThatEndedIt) {
  test::http_peer peer;
  peer.put("small", pattern(50));
  test::silent_listener silent;
  download_options options;
  options.limits = {std::chrono::milliseconds(500), std::chrono::seconds(1)};
  const std::string stalled = "The transfer stalled: less than 1 byte/s for 1 s";
  struct row {
    std::string name, url, outer, cause;
  };
  const std::string tls_url = "https://127.0.0.1:" + silent.port() + "/x";
  const std::string plain_url = "http://127.0.0.1:" + silent.port() + "/x";
  const std::vector<row> rows{
      {"TLS handshake never answered", tls_url, "Failed to GET from '" + tls_url + "'", "No connection within 500 ms"},
      {"request never answered", plain_url, "Failed to GET from '" + plain_url + "'", stalled},
      {"one byte every 3 s", peer.base() + "/trickle/3/small", "Failed to get chunk", stalled},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(target);
    const auto start = std::chrono::steady_clock::now();
    auto o = download(r.url, target, make_config(std::nullopt), options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().message(), r.outer);
    ASSERT_EQ(o.r.error().chain().size(), 2u) << o.r.error().joined();
    EXPECT_EQ(o.r.error().chain()[1], r.cause);
  }
  EXPECT_EQ(http_limits{}.connect, std::chrono::seconds(30));
  EXPECT_EQ(http_limits{}.stall, std::chrono::seconds(60));
}

enum class cancel_by { break_message, stop_message, closed_queue };

// Runs the download of a stalled body and, once `at` bytes have been reported,
// sends a HeartBeat (to be ignored) and then Break or Stop, or drops the command
// queue.
asio::awaitable<result<void>> cancel_after(std::string url, fs::path path, shared_config_ptr config,
                                           std::uint32_t at, cancel_by how,
                                           std::vector<std::uint32_t>* seen) {
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto [ctx, crx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  std::optional<result<void>> r;
  auto ex = co_await asio::this_coro::executor;
  auto run = download_file(std::move(url), std::move(path), "msg", std::move(config), crx, ptx);
  auto t = async::task::spawn(ex, [](asio::awaitable<result<void>> op,
                                     std::optional<result<void>>* out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(op));
  }(std::move(run), &r));
  ptx = {};
  bool acted = false;
  for (;;) {
    auto m = co_await prx.recv();
    if (!m) break;
    const auto current = m->get_if<proto::progress>()->current;
    seen->push_back(current);
    if (current == at && !acted) {
      acted = true;  // the last report repeats the count
      if (how == cancel_by::closed_queue) {
        ctx = {};
      } else {
        proto::message other(proto::heart_beat{});
        co_await ctx.send(std::move(other));
        proto::message msg = how == cancel_by::break_message ? proto::message(proto::break_{})
                                                               : proto::message(proto::stop{});
        co_await ctx.send(std::move(msg));
      }
    }
  }
  co_await t.wait();
  co_return std::move(*r);
}

TEST_F(Download, BreakOrClosedQueueStopsAStalledBodyAndKeepsThePartialFile) {
  test::http_peer peer;
  peer.put("big", pattern(20000));
  for (auto how : {cancel_by::break_message, cancel_by::stop_message, cancel_by::closed_queue}) {
    const bool close_queue = how == cancel_by::closed_queue;
    SCOPED_TRACE(static_cast<int>(how));
    fs::remove(target);
    log::capture_guard logs;
    asio::io_context io;
    std::vector<std::uint32_t> seen;
    auto r = test::run_io(io, cancel_after(peer.base() + "/stall/5000/big", target, make_config(std::nullopt),
                                           5000, how, &seen));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), close_queue ? "Command channel closed" : "Download cancelled");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), 5000u) << "a last report with the count reached";
    EXPECT_EQ(fs::file_size(target), 5000u);
    EXPECT_EQ(logs.sink().text().find("Download cancelled") != std::string::npos, !close_queue);
    test::drain_io(io);
  }
}

TEST_F(Download, TrustTable) {
  const auto& fx = test::get_tls_fixtures();
  test::http_peer peer(std::make_pair(fx.self_signed_cert, fx.self_signed_key));
  peer.put("five", pattern(5000));
  std::string digest;
  {
    test::temp_dir d;
    test::write_file(test::file_in(d, "f"), pattern(5000));
    ASSERT_TRUE(test::run_command("sha256sum " + test::file_in(d, "f") + " | cut -c1-64 > " + test::file_in(d, "h")));
    digest = test::slurp(d.path / "h").substr(0, 64);
  }
  tls_config trusted;
  trusted.trusted_root = fx.self_signed_cert;
  tls_config ignore;
  ignore.danger_ignore_certificate_verification = true;
  tls_config missing_root;
  missing_root.trusted_root = fx.dir + "/no-such-root.pem";
  struct row {
    std::string name;
    std::optional<tls_config> tls;
    download_options options;
    bool ok;
    std::string error;  // outermost, when !ok; empty: not checked
  };
  const std::string url = peer.base() + "/file/five";
  const std::vector<row> rows{
      {"no tls table: system roots only", std::nullopt, {}, false, "Failed to GET from '" + url + "'"},
      {"default tls table", tls_config{}, {}, false, "Failed to GET from '" + url + "'"},
      {"trusted_root", trusted, {}, true, ""},
      {"trusted_root that cannot be read", missing_root, {}, false, "Failed to load client config"},
      {"verification switched off", ignore, {}, true, ""},
      {"program: the switch does not apply", ignore, {true, std::nullopt}, false, "Failed to GET from '" + url + "'"},
      {"program with its root and digest", trusted, {true, digest}, true, ""},
      {"program, digest in upper case", trusted, {true, [&] {
         std::string u = digest;
         for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       }()}, true, ""},
      {"program, wrong digest", trusted, {true, std::string(64, '0')}, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(target);
    auto o = download(url, target, make_config(r.tls), r.options);
    EXPECT_EQ(static_cast<bool>(o.r), r.ok) << (o.r ? "" : o.r.error().joined());
    if (!r.ok && !r.error.empty() && !o.r) { EXPECT_EQ(o.r.error().message(), r.error); }
    if (r.ok) { EXPECT_EQ(test::slurp(target), pattern(5000)); }
    if (!r.ok) { EXPECT_FALSE(fs::exists(target)) << "no file left by a refused or mismatched download"; }
    if (r.name == "program, wrong digest" && !o.r) {
      EXPECT_NE(o.r.error().message().find("SHA-256 digest mismatch"), std::string::npos) << o.r.error().message();
    }
  }
}

TEST_F(Download, ProgramsOnlyOverHttpsAndExistingFilesCheckedByDigest) {
  test::http_peer peer;
  peer.put("five", pattern(5000));
  auto o = download(peer.base() + "/file/five", target, make_config(std::nullopt), {true, std::nullopt});
  ASSERT_FALSE(o.r);
  EXPECT_NE(o.r.error().message().find("only HTTPS"), std::string::npos) << o.r.error().message();
  EXPECT_FALSE(fs::exists(target));

  // A file of the right size but the wrong content is fetched again when a digest
  // is known (the peer is plain HTTP, so the digest is checked on the data path of
  // an ordinary download here).
  const auto& fx = test::get_tls_fixtures();
  test::http_peer tls_peer(std::make_pair(fx.self_signed_cert, fx.self_signed_key));
  tls_peer.put("five", pattern(5000));
  tls_config trusted;
  trusted.trusted_root = fx.self_signed_cert;
  test::write_file(target.string(), std::string(5000, 'x'));
  test::temp_dir d;
  test::write_file(test::file_in(d, "f"), pattern(5000));
  ASSERT_TRUE(test::run_command("sha256sum " + test::file_in(d, "f") + " | cut -c1-64 > " + test::file_in(d, "h")));
  const std::string digest = test::slurp(d.path / "h").substr(0, 64);
  o = download(tls_peer.base() + "/file/five", target, make_config(trusted), {true, digest});
  ASSERT_TRUE(o.r) << o.r.error().joined();
  EXPECT_EQ(test::slurp(target), pattern(5000));
}

// The test server's download side, the way programs are fetched from the network's
// server: verified HTTPS under "/download/<name>", trusted through `trusted_root`.
TEST_F(Download, FromTheTestServerOverVerifiedHttps) {
  test::test_server server({.record = false, .tls = true});
  test::temp_dir files;
  const auto root = test::file_in(files, "root.pem");
  test::write_file(root, server.ca_cert_pem());
  test::write_file(test::file_in(files, "big.bin"), pattern(3 << 20));
  fs::create_directories(files.path / "dir" / "sub");
  test::write_file((files.path / "dir" / "sub" / "in-dir.zip").string(), pattern(1000));
  server.add_download("httpd-2.4.68-linux.zip", pattern(70000));
  server.add_download_file("big.bin", test::file_in(files, "big.bin"));
  server.serve_download_dir((files.path / "dir").string());
  tls_config trusted;
  trusted.trusted_root = root;
  struct row {
    std::string name, path;
    std::size_t size;  // 0: refused with `error`
    std::string error;
  };
  const std::vector<row> rows{
      {"registered blob", "httpd-2.4.68-linux.zip", 70000, ""},
      {"registered file, streamed", "big.bin", 3 << 20, ""},
      {"file below the folder", "sub/in-dir.zip", 1000, ""},
      {"unknown name", "nothing.zip", 0, "HTTP request failed with status: 404 Not Found"},
      {"a way out of the folder", "sub/%2E%2E/%2E%2E/big.bin", 0, "HTTP request failed with status: 404 Not Found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(target);
    auto o = download(server.download_url(r.path), target, make_config(trusted), {true, std::nullopt});
    if (r.size == 0) {
      ASSERT_FALSE(o.r);
      EXPECT_EQ(o.r.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(o.r) << o.r.error().joined();
    EXPECT_EQ(test::slurp(target), pattern(r.size));
  }
  EXPECT_EQ(server.download_requests().size(), rows.size());
  EXPECT_EQ(server.download_requests().front(), "/download/httpd-2.4.68-linux.zip");

  // Without the throw-away root the certificate is refused.
  fs::remove(target);
  auto o = download(server.download_url("big.bin"), target, make_config(tls_config{}), {true, std::nullopt});
  ASSERT_FALSE(o.r);
  EXPECT_EQ(o.r.error().message(), "Failed to GET from '" + server.download_url("big.bin") + "'");
}

TEST_F(Download, ThroughTinyproxyFromHttpProxy) {
  test::http_peer peer;
  peer.put("five", pattern(5000));
  test::temp_dir dir;
  auto proxy = test::start_listening_program(
      [&](std::uint16_t p) {
        const auto conf = test::file_in(dir, "tinyproxy-" + std::to_string(p) + ".conf");
        test::write_file(conf, "Port " + std::to_string(p) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                               "MaxClients 20\nLogLevel Info\n");
        return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
      },
      test::file_in(dir, "log"));
  ASSERT_TRUE(proxy.process);
  const auto port = proxy.port;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  auto o = download(peer.base() + "/file/five", target, make_config(std::nullopt));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(o.r) << o.r.error().joined();
  EXPECT_EQ(test::slurp(target), pattern(5000));
  EXPECT_NE(proxy.process->log().find("/file/five"), std::string::npos) << "the request went through the proxy:\n"
                                                               << proxy.process->log();
}

TEST(CacheSubdir, FollowsXdgCacheHomeAndCreatesParents) {
  test::temp_dir dir;
  const char* old_xdg = std::getenv("XDG_CACHE_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_CACHE_HOME", (dir.path / "xdg").c_str(), 1);
  auto sub = cache_subdir("httpd-x64");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, dir.path / "xdg" / "quorvex" / "httpd-x64");
  EXPECT_TRUE(fs::is_directory(*sub));
  auto self = cache_subdir("");
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, dir.path / "xdg" / "quorvex");
  // A relative XDG_CACHE_HOME is ignored in favour of ~/.cache.
  ::setenv("XDG_CACHE_HOME", "relative/dir", 1);
  ::setenv("HOME", (dir.path / "home").c_str(), 1);
  sub = cache_subdir("updates");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, dir.path / "home" / ".cache" / "quorvex" / "updates");
  // A file where the directory should be.
  test::write_file((dir.path / "home" / ".cache" / "quorvex" / "blocked").string(), "x");
  auto blocked = cache_subdir("blocked");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Can't create cache dir");
  EXPECT_NE(blocked.error().joined().find("quorvex/blocked\""), std::string::npos) << "names the folder";
  if (old_xdg) ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace qvx::client

namespace qvx::client {
namespace {

TEST(CurlLibrary, OpenedOnFirstUseOnlyWithAClearErrorWhenMissing) {
  // Every start would otherwise load libcurl's forty dependencies.
  EXPECT_FALSE(test::run_command("ldd " QVX_BINARY_PATH " | grep -q libcurl"));
  auto missing = load_curl_from("libqvx-no-such-curl.so.4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to load libqvx-no-such-curl.so.4");
  ASSERT_EQ(missing.error().chain().size(), 2u);
  EXPECT_NE(missing.error().chain()[1].find("libqvx-no-such-curl.so.4"), std::string::npos);
  auto loaded = load_curl();
  ASSERT_TRUE(loaded) << loaded.error().joined();
  EXPECT_EQ(*load_curl(), *loaded) << "loaded once";
}

}  // namespace
}  // namespace qvx::client
