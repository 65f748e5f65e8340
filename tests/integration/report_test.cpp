// The bug report end to end: the archive as Python's zipfile reads it, the form
// and header a loopback recorder receives, the statuses, and the archive gone
// afterwards. The last rows drive the built binary.

#include "client/config.hpp"
#include "client/report.hpp"
#include "common/net.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

using test::env_guard;

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Runs a Python snippet with the recorder's JSON files at hand; its stdout.
std::string python(const test::temp_dir& dir, const std::string& code) {
  const auto script = test::file_in(dir, "check.py");
  const auto out = test::file_in(dir, "check.out");
  test::write_file(script, code);
  EXPECT_TRUE(test::run_command("/usr/bin/python3 " + script + " > " + out + " 2>&1")) << test::slurp(out);
  return test::slurp(out);
}

class Report : public ::testing::Test {
 protected:
  Report() {
    env.set("XDG_CACHE_HOME", (home.path / "cache").string());
    env.set("TMPDIR", tmp.path.string());
    fs::create_directories(log_dir);
  }

  shared_config_ptr config_for(const std::string& server, std::optional<std::string> token) {
    auto c = default_client_config();
    EXPECT_TRUE(c);
    c->server = *url::parse(server);
    c->token = std::move(token);
    c->agent_id = "agent-42";
    c->hwid = "hw-1";
    c->config_path = home.path / "client.toml";
    auto text = serialize_client_config(*c);
    EXPECT_TRUE(text);
    test::write_file(c->config_path.string(), *text);
    return std::make_shared<shared_config>(std::move(*c));
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& p : entries_of(peer.root() / "requests")) out.push_back(p.string());
    std::sort(out.begin(), out.end());
    return out;
  }

  env_guard env;
  test::temp_dir home{"qvx-report-home"};
  test::temp_dir tmp{"qvx-report-tmp"};
  fs::path log_dir = home.path / "cache" / "quorvex";
  test::http_peer peer;
};

TEST_F(Report, ArchiveFormAndHeaderAsTheServerSeesThem) {
  test::write_file((log_dir / "client.log").string(), "current log\n");
  test::write_file((log_dir / "client.log.1").string(), "older\n");
  test::write_file((log_dir / "client.log.2").string(), "oldest\n");
  test::write_file((log_dir / "client.log.bak").string(), "backup\n");
  test::write_file((log_dir / "other.log").string(), "not ours\n");
  fs::create_directories(log_dir / "client.logs");
  fs::create_symlink(log_dir / "other.log", log_dir / "client.log.link");
  peer.set_post_status("201");
  auto config = config_for(peer.base() + "/base/", "tok-123");
  auto r = send_report(std::string("it broke"), *config);
  ASSERT_TRUE(r) << r.error().joined() << "\n" << peer.log();
  EXPECT_TRUE(entries_of(tmp.path).empty()) << "the archive is removed";
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  test::temp_dir work;
  const auto out = python(work, R"(
import base64, json, zipfile, io, time, datetime
rec = json.load(open(")" + reqs[0] + R"("))
print("path", rec["path"])
print("auth", rec["headers"].get("Authorization"))
for p in rec["form"]:
    print("part", p["name"], p["filename"], p["type"],
          base64.b64decode(p["data"]).decode() if p["name"] != "archive" else "")
z = zipfile.ZipFile(io.BytesIO(base64.b64decode(rec["form"][0]["data"])))
now = datetime.datetime.utcnow()
times = set()
for i in z.infolist():
    print("entry", i.filename, i.compress_type, i.flag_bits & 1)
    times.add(i.date_time)
print("one time", len(times) == 1)
t = datetime.datetime(*times.pop())
print("utc", abs((now - t).total_seconds()) < 120)
print("metadata", repr(z.read("metadata.txt").decode()))
cfg = z.read("client.toml").decode()
print("token gone", "tok-123" not in cfg, "REDACTED" in cfg)
print("log", repr(z.read("logs/client.log").decode()))
)");
  const std::string want_meta = "version: 3.5.1056\\nplatform: " + std::string(platform_name()) +
                                "\\nagent_id: agent-42\\nhwid: hw-1\\nserver: " + peer.base() +
                                "/base/\\nmessage: it broke\\n";
  EXPECT_NE(out.find("path /base/api/contact/report/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("auth Token tok-123\n"), std::string::npos) << out;
  EXPECT_NE(out.find("part archive report.zip application/zip \n"
                     "part version None None 3.5.1056\n"
                     "part platform None None " + std::string(platform_name()) + "\n"
                     "part agent_guid None None agent-42\n"
                     "part message None None it broke\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("entry metadata.txt 8 0\nentry client.toml 8 0\nentry logs/client.log 8 0\n"
                     "entry logs/client.log.1 8 0\nentry logs/client.log.2 8 0\nentry logs/client.log.bak 8 0\n"
                     "entry logs/client.log.link 8 0\none time True\nutc True\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("metadata '" + want_meta + "'"), std::string::npos) << out;
  EXPECT_NE(out.find("token gone True True"), std::string::npos) << out;
  EXPECT_NE(out.find("log 'current log\\n'"), std::string::npos) << out;
}

TEST_F(Report, NoMessageNoLogDirAndAnUnparseableConfig) {
  fs::remove_all(log_dir);
  peer.set_post_status("200");
  auto config = config_for(peer.base() + "/", "tok");
  test::write_file((home.path / "client.toml").string(), "this is = = not toml");
  auto r = send_report(std::nullopt, *config);
  ASSERT_TRUE(r) << r.error().joined();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  test::temp_dir work;
  const auto out = python(work, R"(
import base64, json, zipfile, io
rec = json.load(open(")" + reqs[0] + R"("))
print("path", rec["path"])
print("parts", [p["name"] for p in rec["form"]])
z = zipfile.ZipFile(io.BytesIO(base64.b64decode(rec["form"][0]["data"])))
print("names", z.namelist())
print("omitted", repr(z.read("client.toml.omitted").decode()))
print("meta end", repr(z.read("metadata.txt").decode()[-10:]))
)");
  EXPECT_NE(out.find("path /api/contact/report/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("parts ['archive', 'version', 'platform', 'agent_guid']\n"), std::string::npos) << out;
  EXPECT_NE(out.find("names ['metadata.txt', 'client.toml.omitted']\n"), std::string::npos) << out;
  EXPECT_NE(out.find("omitted 'config omitted, it could not be read or parsed: Failed to parse the config as TOML\\n'"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("meta end 'message: \\n'"), std::string::npos) << out;
}

TEST_F(Report, NothingWrittenOrSentWithoutAUsableToken) {
  struct row {
    std::string name;
    std::optional<std::string> token;
    std::string error;
  };
  const std::vector<row> rows{
      {"no token", std::nullopt,
       "Сначала войдите командой 'qvx login' - отчёт отправляется от имени вашей учётной записи"},
      {"line feed", std::string("tok\nX-Evil: 1"), "The stored token contains a line break; log in again"},
      {"carriage return", std::string("tok\rX"), "The stored token contains a line break; log in again"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto config = config_for(peer.base() + "/", r.token);
    auto result = send_report(std::nullopt, *config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), r.error);
    EXPECT_TRUE(entries_of(tmp.path).empty());
    EXPECT_TRUE(requests().empty());
  }
}

TEST_F(Report, ArchiveThatCannotBeCreatedStopsBeforeTheUpload) {
  env.set("TMPDIR", (tmp.path / "missing").string());
  auto config = config_for(peer.base() + "/", "tok");
  auto r = send_report(std::nullopt, *config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Failed to create the archive " + (tmp.path / "missing").string() +
                                              "/quorvex-report-"))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(".zip"));
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Report, StatusesGiveTheCommandsResultAndExitStatus) {
  struct row {
    std::string status;
    int exit;
    std::string out, err;
  };
  const std::vector<row> rows{
      {"201", 0, "Отчёт отправлен в поддержку. Спасибо!\n", ""},
      {"413", 1, "", "Архив с логами слишком велик для сервера. Уменьшите объём логов и попробуйте снова\n"},
      {"500 oops", 1, "", "Не удалось отправить отчёт (HTTP 500): oops\n"},
  };
  auto config = config_for(peer.base() + "/", "tok");
  test::write_file((log_dir / "client.log").string(), "log\n");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    peer.set_post_status(r.status);
    auto p = test::run_process(QVX_BINARY_PATH, {"--conf", (home.path / "client.toml").string(), "report"},
                               {"HOME=" + home.path.string(), "XDG_CACHE_HOME=" + (home.path / "cache").string(),
                                "TMPDIR=" + tmp.path.string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(p.status, r.exit) << p.err;
    EXPECT_EQ(p.out, r.out);
    EXPECT_EQ(p.err, r.err);
    EXPECT_TRUE(entries_of(tmp.path).empty()) << "the archive is removed after every upload";
  }
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(Report, ControlCharactersOfTheServersAnswerNeverReachTheTerminal) {
  peer.set_post_status("500 bad\x1b]0;title\x07 body\xc2\x9b!");
  auto config = config_for(peer.base() + "/", "tok");
  auto r = send_report(std::nullopt, *config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Не удалось отправить отчёт (HTTP 500): bad ]0;title  body !");
}

TEST_F(Report, UnreachableServerKeepsThePasswordOutAndRemovesTheArchive) {
  const test::reserved_port refusing;  // nothing listens there, nor can
  const auto port = refusing.port();
  auto config = config_for("http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/", "tok");
  auto r = send_report(std::nullopt, *config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to send the report to http://user:***REDACTED***@127.0.0.1:" + std::to_string(port) +
                "/api/contact/report/");
  EXPECT_EQ(r.error().joined().find("hunter2"), std::string::npos);
  EXPECT_TRUE(entries_of(tmp.path).empty());
}

TEST_F(Report, ServerThatNeverAnswersEndsWithTheConnectLimit) {
  test::silent_listener silent;
  const std::string server = "https://127.0.0.1:" + silent.port() + "/";
  auto config = config_for(server, "tok");
  const auto start = std::chrono::steady_clock::now();
  auto r = send_report(std::nullopt, *config, http_limits{std::chrono::milliseconds(500), std::chrono::seconds(1)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to send the report to " + server + "api/contact/report/");
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[1], "No connection within 500 ms");
  EXPECT_TRUE(entries_of(tmp.path).empty());
}

// Waits up to `limit` for a file to be written into `dir`.
bool wait_for_file_in(const fs::path& dir, std::chrono::milliseconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  const int watch = ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  bool found = watch >= 0 && !entries_of(dir).empty();
  if (watch >= 0 && !found) {
    pollfd p{fd, POLLIN, 0};
    found = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  ::close(fd);
  return found;
}

// An error page streamed without end: the command keeps what it shows (64 KiB) and
// ends the transfer there instead of reading for as long as the server sends.
TEST_F(Report, AnEndlessErrorBodyIsCutWhereTheMessageEnds) {
  peer.set_post_status("endless");
  auto config = config_for(peer.base() + "/", "tok");
  auto r = send_report(std::nullopt, *config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Не удалось отправить отчёт (HTTP 500): " + std::string(64 * 1024, 'x'));
  ASSERT_TRUE(wait_for_file_in(peer.root() / "endless", std::chrono::seconds(20)));
  const std::string ended = test::slurp(peer.root() / "endless" / "sent");
  EXPECT_TRUE(ended.starts_with("client gone")) << ended;
  EXPECT_TRUE(entries_of(tmp.path).empty());
}

TEST_F(Report, CtrlCDuringTheUploadLeavesNoArchive) {
  peer.set_post_status("silent");
  config_for(peer.base() + "/", "tok");
  test::child_process qvx({"env", "-i", "HOME=" + home.path.string(), "XDG_CACHE_HOME=" + (home.path / "cache").string(),
                           "TMPDIR=" + tmp.path.string(), "PATH=/usr/bin:/bin", QVX_BINARY_PATH, "--conf",
                           (home.path / "client.toml").string(), "report"},
                          test::file_in(home, "qvx.log"));
  ASSERT_TRUE(wait_for_file_in(peer.root() / "requests", std::chrono::seconds(20))) << qvx.log();
  ASSERT_EQ(entries_of(tmp.path).size(), 1u) << "the archive exists while the upload waits";
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, qvx.pid(), 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::kill(qvx.pid(), SIGINT), 0);
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the process ended";
  ::close(pidfd);
  EXPECT_TRUE(entries_of(tmp.path).empty());
}

}  // namespace
}  // namespace qvx::client
