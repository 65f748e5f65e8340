#include "client/config.hpp"

#include "common/log.hpp"
#include "common/net.hpp"

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvx::test::slurp;
using qvx::test::temp_dir;
using namespace qvx::client;

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

const std::string valid_head =
    "agent_id = \"6c3f7f0e-8a57-4d8a-9d5e-1f2b3c4d5e6f\"\n"
    "server = \"https://example.net/\"\n"
    "heartbeat_timeout = 40\n";
const std::string valid_transport =
    "\n[transport]\ntype = \"websocket\"\n\n[transport.tcp]\nconnect_timeout_secs = 30\n";

TEST(ConfigReader, AcceptsMinimalFile) {
  auto c = deserialize_client_config(valid_head + valid_transport);
  ASSERT_TRUE(c) << c.error().joined();
  EXPECT_EQ(c->agent_id, "6c3f7f0e-8a57-4d8a-9d5e-1f2b3c4d5e6f");
  EXPECT_EQ(c->server.href(), "https://example.net/");
  EXPECT_EQ(c->heartbeat_timeout, 40u);
  EXPECT_FALSE(c->minimize_to_tray_on_close);  // no default filled in on reading
  EXPECT_FALSE(c->minimize_to_tray_on_start);
  EXPECT_FALSE(c->transport.tls);
  EXPECT_FALSE(c->transport.websocket);
  EXPECT_EQ(c->transport.tcp.connect_timeout_secs, 30u);
}

TEST(ConfigReader, RejectsWithReaderErrors) {
  const std::string tcp = "\n[transport]\ntype = \"websocket\"\n[transport.tcp]\n";
  struct {
    std::string text;
    std::string error;  // prefix of the reader's message
  } cases[] = {
      {"server = \"https://e.net\"\nheartbeat_timeout = 1\n" + valid_transport, "missing field `agent_id`"},
      {"agent_id = \"a\"\nheartbeat_timeout = 1\n" + valid_transport, "missing field `server`"},
      {"agent_id = \"a\"\nserver = \"https://e.net\"\n" + valid_transport, "missing field `heartbeat_timeout`"},
      {valid_head, "missing field `transport`"},
      {valid_head + "[transport]\n[transport.tcp]\n", "missing field `type`"},
      {valid_head + "[transport]\ntype = \"tcp\"\n", "missing field `tcp`"},
      {valid_head + tcp + "[transport.websocket]\n", "missing field `tls`"},
      {valid_head + "one_c_platform = \"x64\"\n" + valid_transport,
       "unknown variant `x64`, expected one of `X64`, `X32`, `Aarch64`, `Arm`"},
      {valid_head + "[transport]\ntype = \"TLS\"\n[transport.tcp]\n",
       "unknown variant `TLS`, expected one of `websocket`, `tcp`, `tls`"},
      {valid_head + "[transport]\ntype = 5\n[transport.tcp]\n", "wanted string or table"},
      {valid_head + "[transport]\ntype = {}\n[transport.tcp]\n", "wanted exactly 1 element, found 0 elements"},
      {valid_head + "[transport]\ntype = {tcp = {}, tls = {}}\n[transport.tcp]\n",
       "wanted exactly 1 element, more than 1 element"},
      {valid_head + tcp + "[transport.extra]\n",
       "unknown field `extra`, expected one of `type`, `tcp`, `tls`, `websocket`"},
      {valid_head + tcp + "[transport.tls]\nhost = \"x\"\n",
       "unknown field `host`, expected one of `hostname`, `trusted_root`, `pkcs12`, `pkcs12_password`, "
       "`danger_ignore_certificate_verification`"},
      {valid_head + tcp + "[transport.websocket]\ntls = true\nx = 1\n", "unknown field `x`, expected `tls`"},
      {valid_head + "transport = 5\n", "invalid type: integer `5`, expected struct TransportConfig"},
      {valid_head + "[transport]\ntype = \"tcp\"\ntcp = \"x\"\n", "invalid type: string \"x\", expected struct TcpConfig"},
      {"agent_id = \"a\"\nserver = \"https://e.net\"\nheartbeat_timeout = \"40\"\n" + valid_transport,
       "invalid type: string \"40\", expected u64"},
      {"agent_id = \"a\"\nserver = \"https://e.net\"\nheartbeat_timeout = -1\n" + valid_transport,
       "invalid value: integer `-1`, expected u64"},
      {"agent_id = \"a\"\nserver = \"e.net\"\nheartbeat_timeout = 1\n" + valid_transport,
       "invalid value: string \"e.net\", expected relative URL without a base"},
      {valid_head + "minimize_to_tray_on_close = \"yes\"\n" + valid_transport,
       "invalid type: string \"yes\", expected a boolean"},
      {valid_head + "agent_id = \"b\"\n" + valid_transport, "TOML parse error at line 4"},
      {valid_head + "[transport\n", "TOML parse error at line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = deserialize_client_config(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
  }
}

TEST(ConfigReader, AcceptsVariantsAndTolerantTcpTable) {
  auto c = deserialize_client_config(valid_head + "one_c_platform = \"Aarch64\"\nfuture = [1, 2]\n" +
                                     "\n[transport]\ntype = {tls = {}}\n[transport.tcp]\nretries = 3\n"
                                     "proxy = \"socks5://u:p@127.0.0.1:1080\"\n[transport.tls]\n");
  ASSERT_TRUE(c) << c.error().joined();
  EXPECT_EQ(c->one_c_platform, one_c_platform::aarch64);
  EXPECT_EQ(c->transport.transport_type, qvx::transport_type::tls);
  EXPECT_EQ(c->transport.tcp.connect_timeout_secs, 30u);
  EXPECT_EQ(c->transport.tcp.proxy->href(), "socks5://u:p@127.0.0.1:1080");
  ASSERT_TRUE(c->transport.tls);  // an empty table is a present section
  EXPECT_EQ(*c->transport.tls, qvx::tls_config{});
}

TEST(ConfigWriter, RoundTripsAwkwardTexts) {
  auto c = default_client_config();
  ASSERT_TRUE(c);
  c->token = "to\"ken\\with\nnewline\tand\x01 control";
  c->hwid = "";
  c->one_c_home = "/opt/1cv8/Платформа";
  c->minecraft_java_opts = "-Xmx2G 🎮 'quoted'";
  c->one_c_platform = one_c_platform::arm;
  c->minimize_to_tray_on_close.reset();
  c->transport.tls->pkcs12_password = "pa\"ss";
  c->transport.tls->danger_ignore_certificate_verification = true;
  c->transport.tcp.proxy = *qvx::url::parse("http://user:p%40ss@127.0.0.1:3128");
  c->transport.websocket->tls = false;
  auto text = serialize_client_config(*c);
  ASSERT_TRUE(text) << text.error().joined();
  auto back = deserialize_client_config(*text);
  ASSERT_TRUE(back) << back.error().joined() << "\n" << *text;
  EXPECT_EQ(*back, *c) << *text;
  EXPECT_EQ(serialize_client_config(*back).value(), *text);
}

TEST(ConfigWriter, ValuesTomlCannotHold) {
  auto c = default_client_config().value();
  c.heartbeat_timeout = std::uint64_t{1} << 63;
  EXPECT_FALSE(serialize_client_config(c));
  c.heartbeat_timeout = (std::uint64_t{1} << 63) - 1;
  EXPECT_TRUE(serialize_client_config(c));
  c.token = "\xff";
  EXPECT_FALSE(serialize_client_config(c));
}

TEST(ConfigFile, NewFileGoldenTextAndMode) {
  temp_dir dir;
  auto path = dir.path / "client.toml";
  auto c = load_or_create(path, false);
  ASSERT_TRUE(c) << c.error().report();
  std::string text = slurp(path);
  std::regex uuid("^agent_id = \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\n");
  EXPECT_TRUE(std::regex_search(text, uuid)) << text;
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "server = \"" + qvx::url::parse(qvx::default_server_url()).value().href() + "\"\n"
            "heartbeat_timeout = 40\n"
            "minimize_to_tray_on_close = true\n"
            "minimize_to_tray_on_start = false\n"
            "\n[transport]\ntype = \"websocket\"\n"
            "\n[transport.tcp]\nconnect_timeout_secs = 30\n"
            "\n[transport.tls]\n"
            "\n[transport.websocket]\ntls = true\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c->config_path, path);
  EXPECT_FALSE(c->readonly);

  // The second start keeps the identity, and leaves no temporary file behind.
  auto again = load_or_create(path, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->agent_id, c->agent_id);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

std::string repeated(std::string_view part, std::string_view sep, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += part;
  }
  return out;
}

// A hand-edited file with one very long dotted key once overflowed the reader's
// stack; such keys are refused before the reader sees them.
TEST(ConfigFile, KeysTooDeepAreRefusedBeforeReading) {
  const std::string too_deep = "a key or table header at line 4 has more than 128 parts";
  const std::string dots(1000, '.');
  struct row {
    std::string name, text, error;  // error empty: the file loads
  } rows[] = {
      {"dotted key of 20000 parts (40 KB)", valid_head + repeated("a", ".", 20000) + " = 1\n", too_deep},
      {"dotted key of 200000 parts (400 KB)", valid_head + repeated("a", ".", 200000) + " = 1\n", too_deep},
      {"table header", valid_head + "[" + repeated("a", ".", 200000) + "]\n", too_deep},
      {"array of tables header", valid_head + "[[" + repeated("a", ".", 200000) + "]]\n", too_deep},
      {"inline table key", valid_head + "x = { " + repeated("a", " . ", 129) + " = 1 }\n", too_deep},
      {"quoted parts", valid_head + repeated("\"a.b\"", ".", 129) + " = 1\n", too_deep},
      {"129 parts", valid_head + repeated("a", ".", 129) + " = 1\n", too_deep},
      {"128 parts", valid_head + repeated("a", ".", 128) + " = 1\n", ""},
      // Dots in strings, comments and values are not key parts.
      {"dots elsewhere",
       valid_head + "s = \"" + dots + "\\\"\"\nl = '" + dots + "'\nm = \"\"\"\n" + dots + "\\\n\"\"\"\"\n" +
           "n = '''" + dots + "''''\n# " + dots + "\nf = [" + repeated("1.5", ", ", 1000) + "]\n" +
           "d = 1979-05-27T07:32:00.999999Z\n",
       ""},
  };
  temp_dir dir;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto path = dir.path / "client.toml";
    spit(path, r.text + valid_transport);
    auto c = load_or_create(path, true);
    if (r.error.empty()) {
      EXPECT_TRUE(c) << c.error().report();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().chain(),
                (std::vector<std::string>{"Configuration is invalid. Please refer to the configuration specification.",
                                          r.error}));
    }
  }
}

TEST(ConfigFile, StartupErrorsNameTheFile) {
  temp_dir dir;
  auto missing = dir.path / "none.toml";
  auto r = load_or_create(missing, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read the config \"" + missing.string() + "\"");
  EXPECT_EQ(r.error().chain().at(1), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(missing));

  auto nodir = dir.path / "no" / "client.toml";
  r = load_or_create(nodir, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to write the default config");
  EXPECT_FALSE(fs::exists(dir.path / "no"));

  auto binary = dir.path / "bin.toml";
  spit(binary, valid_head + "one_c_home = \"\xff\"\n" + valid_transport);
  r = load_or_create(binary, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Failed to read the config \"" + binary.string() + "\"",
                                                         "stream did not contain valid UTF-8"}));

  auto bad = dir.path / "bad.toml";
  spit(bad, valid_head);
  r = load_or_create(bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"Configuration is invalid. Please refer to the configuration specification.",
                                      "missing field `transport`"}));
  EXPECT_EQ(slurp(bad), valid_head);  // never overwritten

  r = load_or_create(dir.path, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().at(1), "Is a directory (os error 21)");
}

// The resident memory of process `pid` in bytes; 0 once it has none (ended).
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;  // its shadow takes terabytes of address space
#else
constexpr bool under_asan = false;
#endif

// A file that never ends (a device) or one far larger than any configuration is
// refused at the bound with the reader's error, instead of being read into memory
// until the agent dies; a file of exactly the bound still loads. Should the bound
// be lost, the reads run in a child that is stopped once it takes far more than
// the bound (an address-space limit, and a watch on its resident memory that
// works under AddressSanitizer too), so the test fails at once instead of taking
// the machine's memory.
TEST(ConfigFile, EndlessOrHugeFilesAreRefusedAtTheBound) {
  temp_dir dir;
  const auto huge = dir.path / "huge.toml";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);  // sparse: no disk taken
    ::close(fd);
  }
  const auto report = dir.path / "report";
  constexpr std::uint64_t allowance = 128 << 20;
  const std::uint64_t before = resident_bytes(::getpid());
  rlimit address_space{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &address_space), 0);
  std::uint64_t mapped = 0;
  {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!under_asan) {
      address_space.rlim_cur = mapped + 4 * allowance;
      ::setrlimit(RLIMIT_AS, &address_space);
    }
    std::string failures;
    for (const fs::path& path : {fs::path("/dev/zero"), huge}) {
      auto r = load_or_create(path, false);
      const std::vector<std::string> want{"Failed to read the config \"" + path.string() + "\"",
                                          "the file is larger than 4 MiB"};
      if (r)
        failures += path.string() + ": loaded\n";
      else if (r.error().chain() != want)
        failures += path.string() + ": " + r.error().joined() + "\n";
    }
    spit(report, failures);
    ::_exit(0);
  }
  // Nothing but the bound ends the read of /dev/zero; within it, a few MiB and
  // a moment are all it takes.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t peak = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, resident_bytes(pid));
    if (peak > before + allowance) break;
    ended = qvx::test::wait_for_process_end(pid, 2ms);
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ended) << (peak > before + allowance ? "the read took more than " + std::to_string(allowance >> 20) +
                                                         " MiB beyond the test's own memory: the bound is lost"
                                                   : std::string("the read did not end"));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the reading child failed (status " << status << "): the bound is lost";
  EXPECT_EQ(slurp(report), "");

  const auto at_bound = dir.path / "client.toml";
  std::string text = valid_head + valid_transport + "#";
  text += std::string(config_file_max - text.size() - 1, 'c') + "\n";
  spit(at_bound, text);
  EXPECT_TRUE(load_or_create(at_bound, false));
}

// Opening a FIFO never blocks, and reading one that nobody feeds ends after the
// wait; one that a writer feeds gives the writer's text.
TEST(ConfigFile, FifosAreReadWithinTheWait) {
  temp_dir dir;
  const auto fifo = dir.path / "client.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that comes and goes lets a reader stuck in open() or read() go on, so
  // a reader that would block for good fails the test instead of hanging it.
  auto let_go = [&fifo] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  auto unfed = std::async(std::launch::async, [&fifo] { return read_whole_file(fifo, 200ms); });
  if (unfed.wait_for(10s) != std::future_status::ready) {
    let_go();
    FAIL() << "the read of a FIFO without a writer did not end";
  }
  auto r = unfed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no data from the file for 200 ms");

  auto fed = std::async(std::launch::async, [&fifo] { return read_whole_file(fifo, 10s); });
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);  // until the reader has opened it
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "agent_id = 1\n", 13), 13);
  ::close(fd);
  ASSERT_EQ(fed.wait_for(10s), std::future_status::ready);
  auto text = fed.get();
  ASSERT_TRUE(text) << text.error().joined();
  EXPECT_EQ(*text, "agent_id = 1\n");
}

TEST(ConfigFile, SaveNormalisesAndDropsUnknownKeys) {
  temp_dir dir;
  auto path = dir.path / "client.toml";
  spit(path,
       "# a comment\nagent_id = \"a\"\nserver = \"HTTPS://Example.NET:443\"\nheartbeat_timeout = 0\n"
       "legacy = true\n[transport]\ntype = \"tcp\"\n[transport.tcp]\nold = 1\n");
  ::chmod(path.c_str(), 0640);
  auto c = load_or_create(path, false);
  ASSERT_TRUE(c) << c.error().report();
  c->token = "tok";
  ASSERT_TRUE(save_config(*c));
  EXPECT_EQ(slurp(path),
            "agent_id = \"a\"\nserver = \"https://example.net/\"\ntoken = \"tok\"\nheartbeat_timeout = 0\n"
            "\n[transport]\ntype = \"tcp\"\n\n[transport.tcp]\nconnect_timeout_secs = 30\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its mode
}

TEST(ConfigFile, ReadonlyNeverWrites) {
  temp_dir dir;
  auto path = dir.path / "client.toml";
  spit(path, valid_head + valid_transport);
  auto c = load_or_create(path, true);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->readonly);
  c->token = "new";
  qvx::log::capture_guard logs(qvx::log::level::debug);
  ASSERT_TRUE(save_config(*c));
  EXPECT_EQ(slurp(path), valid_head + valid_transport);
  EXPECT_NE(logs.sink().text().find("Skipping saving the config in readonly mode"), std::string::npos);
}

TEST(ConfigFile, FailedSaveLeavesOldFileIntact) {
  temp_dir dir;
  auto path = dir.path / "client.toml";
  auto c = load_or_create(path, false);
  ASSERT_TRUE(c);
  const std::string before = slurp(path);
  c->minecraft_java_opts = std::string(64 * 1024, 'x');

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file size limit below the new text makes the write fail half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = save_config(*c);
    const std::string want = "Cannot write \"" + path.string() + "\": File too large (os error 27)";
    ::_exit(r ? 0 : (r.error().message() == want ? 7 : 8));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A save cut short by a signal leaves its temporary file (mode 0600, the token in
// it) behind; the next save removes it, and only it.
TEST(ConfigFile, SaveRemovesStaleTemporaryFilesOfItsOwn) {
  temp_dir dir;
  auto path = dir.path / "client.toml";
  auto c = load_or_create(path, false);
  ASSERT_TRUE(c);
  auto make = [&](const std::string& name, bool old) {
    spit(dir.path / name, "token = \"stale\"\n");
    if (old) {
      const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, (dir.path / name).c_str(), times, 0), 0);
    }
  };
  make(".client.toml.tmp-AbC123", true);    // stale: goes
  make(".client.toml.tmp-zz9ZZ9", true);    // stale: goes
  make(".client.toml.tmp-Held42", true);    // its writer still holds the lock: stays
  make(".client.toml.tmp-Young1", false);   // just created, maybe not locked yet: stays
  make(".client.toml.tmp-TooLong7", true);  // not a name of ours: stays
  make(".other.toml.tmp-AbC123", true);     // another file's: stays
  make(".client.toml.tmp-Ab.123", true);    // not a mkstemp name: stays
  fs::create_directory(dir.path / ".client.toml.tmp-Dir123");
  fs::create_symlink(dir.path / ".client.toml.tmp-AbC123", dir.path / ".client.toml.tmp-Lnk123");
  const int held = ::open((dir.path / ".client.toml.tmp-Held42").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  c->token = "fresh";
  ASSERT_TRUE(save_config(*c));
  ::close(held);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"client.toml", ".client.toml.tmp-Held42", ".client.toml.tmp-Young1",
                                          ".client.toml.tmp-TooLong7", ".other.toml.tmp-AbC123",
                                          ".client.toml.tmp-Ab.123", ".client.toml.tmp-Dir123",
                                          ".client.toml.tmp-Lnk123"}));
  EXPECT_NE(slurp(path).find("token = \"fresh\""), std::string::npos);
}

// Whatever step of a save fails, its temporary file goes with it.
TEST(ConfigFile, FailedSavesLeaveNoTemporaryFile) {
  temp_dir dir;
  auto c = load_or_create(dir.path / "client.toml", false);
  ASSERT_TRUE(c);
  // The rename fails: the target is now a directory that is not empty.
  fs::remove(dir.path / "client.toml");
  fs::create_directories(dir.path / "client.toml" / "inside");
  auto r = save_config(*c);
  ASSERT_FALSE(r);
  std::vector<std::string> temps;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) temps.push_back(e.path().string());
  EXPECT_TRUE(temps.empty()) << temps.front();
}

TEST(ConfigDebug, SecretsAreMasked) {
  auto c = default_client_config().value();
  c.config_path = "/home/u/.config/quorvex/client.toml";
  c.agent_id = "id";
  c.server = *qvx::url::parse("https://admin:hunter2@example.net:8443/");
  c.token = "TOKEN-SECRET";
  c.transport.tls->pkcs12_password = "PKCS-SECRET";
  c.transport.tcp.proxy = *qvx::url::parse("socks5://u:PROXY-SECRET@127.0.0.1:1080");
  std::string d = debug_client_config(c);
  for (const char* secret : {"TOKEN-SECRET", "PKCS-SECRET", "PROXY-SECRET", "hunter2"})
    EXPECT_EQ(d.find(secret), std::string::npos) << secret;
  EXPECT_EQ(d,
            "ClientConfig { config_path: \"/home/u/.config/quorvex/client.toml\", readonly: false, agent_id: \"id\", "
            "hwid: None, server: Url { scheme: \"https\", username: \"admin\", password: Some(MASKED), host: "
            "Some(\"example.net\"), port: Some(8443), path: \"/\", query: None, fragment: None }, token: "
            "Some(MASKED), heartbeat_timeout: 40, one_c_home: None, one_c_platform: None, one_c_publish_dir: None, "
            "minecraft_server: None, minecraft_java_opts: None, minimize_to_tray_on_close: Some(true), "
            "minimize_to_tray_on_start: Some(false), transport: TransportConfig { transport_type: Websocket, tcp: "
            "TcpConfig { proxy: Some(Url { scheme: \"socks5\", username: \"u\", password: Some(MASKED), host: "
            "Some(\"127.0.0.1\"), port: Some(1080), path: \"\", query: None, fragment: None }), "
            "connect_timeout_secs: 30 }, tls: Some(TlsConfig { hostname: None, trusted_root: None, pkcs12: None, "
            "pkcs12_password: Some(MASKED), danger_ignore_certificate_verification: None }), websocket: "
            "Some(WebsocketConfig { tls: true }) } }");
  c.token = "";
  EXPECT_NE(debug_client_config(c).find("token: Some(EMPTY)"), std::string::npos);
  c.token.reset();
  EXPECT_NE(debug_client_config(c).find("token: None"), std::string::npos);
}

TEST(ConfigHwid, FrozenForms) {
  auto c = default_client_config().value();
  c.hwid = "";
  EXPECT_EQ(get_hwid(c), "");
  c.hwid.reset();
  std::string computed = get_hwid(c);
  EXPECT_EQ(computed, get_hwid(c));
  if (read_machine_facts()) {
    EXPECT_TRUE(std::regex_match(computed, std::regex("[0-9a-f]{64}"))) << computed;
  } else {
    EXPECT_EQ(computed, c.agent_id);
  }
  // The key and the order of the facts are part of every identifier issued so far.
  machine_facts f{"Linux", "0123456789abcdef0123456789abcdef", "host", "BFEBFBFF000906EA"};
  EXPECT_EQ(hwid_from_facts(f), hwid_from_facts(f));
  EXPECT_EQ(hwid_from_facts(f).size(), 64u);
  // HMAC-SHA-256 of the concatenated facts, checked with Python's hmac module: a
  // short text, none at all, and one longer than a hash block with a UTF-8 name.
  struct row {
    machine_facts facts;
    std::string hwid;
  };
  const std::vector<row> rows = {
      {f, "c0025f85c8e089513ac76734636f94665d3cb020564a055df5369b7415b9713b"},
      {{}, "af6f8c9b55ae310bbb125767d3a77565c2ddbf60f853d08149ae8169d25163ad"},
      {{"Linux", std::string(32, 'f'), "h\xc3\xb6st-" + std::string(60, 'x'), "GenuineIntel-00806C1"},
       "ef9ac3ecab9b745d572b46e95d8714919bf7c20bfd4cc0c9cf53ed99852dfd45"},
  };
  for (const auto& r : rows) EXPECT_EQ(hwid_from_facts(r.facts), r.hwid) << r.facts.host_name;
}

}  // namespace
