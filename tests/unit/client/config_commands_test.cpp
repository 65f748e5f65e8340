// The local configuration commands, driven through the built binary with a
// temporary home directory, as a user would run them.

#include "client/config_commands.hpp"
#include "tests/support/run_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

class ConfigCommands : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    home_ = fs::temp_directory_path() / ("qvx-cmd-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path config_file() const { return home_ / ".config" / "quorvex" / "client.toml"; }
  fs::path cache_dir() const { return home_ / ".cache" / "quorvex"; }

  test::process_result qvx(std::vector<std::string> args) const {
    return test::run_process(QVX_BINARY_PATH, args, {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"});
  }
  // Runs a command that must succeed without printing anything.
  void ok(std::vector<std::string> args) const {
    auto r = qvx(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "");
    ASSERT_EQ(r.err, "");
  }
  std::string get(const std::string& key) const {
    auto r = qvx({"get", key});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
    if (!r.out.empty()) r.out.pop_back();  // the line end
    return r.out;
  }
  std::string file_text() const {
    std::ifstream in(config_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path home_;
};

TEST_F(ConfigCommands, SetAcceptsNormalisesOrRejectsExactly) {
  struct row {
    std::string key, value;
    std::string error;   // empty: accepted
    std::string option;  // option read back when accepted (default: key)
    std::string shown;   // what `get` shows afterwards
  };
  const std::vector<row> table = {
      {"server", "https://Example.NET:443", "", "", "https://example.net/"},
      {"server", "http://h.example:8080/base", "", "", "http://h.example:8080/base"},
      {"server", "https://ёлка.рф/", "", "", "https://xn--80atc1g.xn--p1ai/"},
      {"server", "https://xn--a.рф/", "Invalid server URL", "", ""},
      {"server", "not a url", "Invalid server URL", "", ""},
      {"server", "", "Invalid server URL", "", ""},
      {"token", "tok-1", "", "", "tok-1"},
      {"token", "tok-2@relay.example", "", "server", "https://relay.example/"},
      {"token", "tok-3@http://relay.example:81/p", "", "server", "http://relay.example:81/p"},
      {"token", "tok-5@ЁЛКА.РФ", "", "server", "https://xn--80atc1g.xn--p1ai/"},
      {"token", "@relay2.example", "", "token", ""},
      {"token", "", "", "", ""},
      {"token", "tok-4@", "Invalid server address in token", "", ""},
      {"hwid", "machine-7", "", "", "machine-7"},
      {"hwid", "", "", "", ""},
      {"heartbeat_timeout", "+15", "", "", "15"},
      {"heartbeat_timeout", "9223372036854775807", "", "", "9223372036854775807"},
      // Parses, but a TOML integer cannot hold it: the save fails and the file stays.
      {"heartbeat_timeout", "18446744073709551615", "Failed to serialize the config", "", ""},
      {"heartbeat_timeout", "0", "", "", "0"},
      {"heartbeat_timeout", "-1", "Invalid heartbeat_timeout", "", ""},
      {"heartbeat_timeout", "", "Invalid heartbeat_timeout", "", ""},
      {"heartbeat_timeout", "10s", "Invalid heartbeat_timeout", "", ""},
      {"heartbeat_timeout", " 10", "Invalid heartbeat_timeout", "", ""},
      {"heartbeat_timeout", "18446744073709551616", "Invalid heartbeat_timeout", "", ""},
      {"1c_home", "/opt/1cv8", "", "", "/opt/1cv8"},
      {"1c_home", "", "", "", ""},
      {"1c_platform", "aarch64", "", "", "aarch64"},
      {"1c_platform", "X64", "Invalid platform", "", ""},
      {"1c_platform", "x86", "Invalid platform", "", ""},
      {"1c_platform", "x64", "", "", "x64"},
      {"1c_publish_dir", "/var/www/1c", "", "", "/var/www/1c"},
      {"minecraft_server", "https://dl.example/server.jar", "", "", "https://dl.example/server.jar"},
      {"minecraft_java_opts", "-Xmx2G", "", "", "-Xmx2G"},
      {"minecraft_java_opts", "", "", "", ""},
      {"minimize_to_tray_on_close", "false", "", "", "false"},
      {"minimize_to_tray_on_close", "True", "Invalid boolean value", "", ""},
      {"minimize_to_tray_on_start", "true", "", "", "true"},
      {"minimize_to_tray_on_start", "1", "Invalid boolean value", "", ""},
      {"unsafe_tls", "yes", "Invalid boolean value", "", ""},
      {"unsafe_tls", "false", "", "", "false"},
      {"Server", "https://x.example/", "Unknown config option: Server", "", ""},
      {"", "x", "Unknown config option: ", "", ""},
  };
  ASSERT_EQ(qvx({"options"}).status, 0);  // creates the default file
  for (const auto& r : table) {
    SCOPED_TRACE(r.key + " = '" + r.value + "'");
    std::string before = file_text();
    // A value that looks like an option comes after "--", as a user would write it.
    auto res = r.value.rfind('-', 0) == 0 ? qvx({"set", r.key, "--", r.value}) : qvx({"set", r.key, r.value});
    EXPECT_EQ(res.out, "");
    if (r.error.empty()) {
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(res.err, "");
      EXPECT_EQ(get(r.option.empty() ? r.key : r.option), r.shown);
    } else {
      EXPECT_EQ(res.status, 1);
      EXPECT_EQ(res.err, r.error + "\n");
      EXPECT_EQ(file_text(), before);
    }
  }
  // What the file holds after the table: names as the file spells them, empty
  // values present where the option keeps them, removed ones gone.
  std::string text = file_text();
  EXPECT_NE(text.find("one_c_platform = \"X64\""), std::string::npos) << text;
  EXPECT_NE(text.find("token = \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("hwid = \"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("one_c_home"), std::string::npos) << text;
  EXPECT_EQ(text.find("minecraft_java_opts"), std::string::npos) << text;
  EXPECT_NE(text.find("danger_ignore_certificate_verification = false"), std::string::npos) << text;
}

TEST_F(ConfigCommands, GetShowsDefaultsOfEveryOption) {
  ASSERT_EQ(qvx({"options"}).status, 0);
  EXPECT_EQ(get("token"), "");
  EXPECT_TRUE(std::regex_match(get("hwid"), std::regex("[0-9a-f]{64}"))) << get("hwid");
  EXPECT_EQ(get("hwid"), get("hwid"));
  EXPECT_EQ(get("heartbeat_timeout"), "40");
  for (const char* empty : {"1c_home", "1c_platform", "1c_publish_dir", "minecraft_server", "minecraft_java_opts",
                            "unsafe_tls"})
    EXPECT_EQ(get(empty), "") << empty;
  EXPECT_EQ(get("minimize_to_tray_on_close"), "true");
  EXPECT_EQ(get("minimize_to_tray_on_start"), "false");
  EXPECT_TRUE(std::regex_match(get("server"), std::regex("https://[^/]+/"))) << get("server");
  auto r = qvx({"get", "hwid2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown config option: hwid2\n");
}

// A default server under an international domain name is stored in its punycode form.
TEST_F(ConfigCommands, DefaultServerFromAnInternationalDomain) {
  auto r = test::run_process(QVX_BINARY_PATH, {"get", "server"},
                             {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "QUORVEX_DOMAIN=ёлка.рф",
                              "QUORVEX_PORT=8443"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "https://xn--80atc1g.xn--p1ai:8443/\n");
  EXPECT_NE(file_text().find("server = \"https://xn--80atc1g.xn--p1ai:8443/\""), std::string::npos)
      << file_text();
}

TEST_F(ConfigCommands, OptionsListsEveryOptionAndMasksTheToken) {
  ok({"set", "server", "https://relay.example:8443/"});
  ok({"set", "token", "very-secret-token"});
  ok({"set", "hwid", "hw-1"});
  ok({"set", "1c_platform", "arm"});
  ok({"set", "unsafe_tls", "true"});
  auto r = qvx({"options"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "server: https://relay.example:8443/\n"
            "token: MASKED\n"
            "hwid: hw-1\n"
            "heartbeat_timeout: 40\n"
            "1c_home: \n"
            "1c_platform: arm\n"
            "1c_publish_dir: \n"
            "minecraft_server: \n"
            "minecraft_java_opts: \n"
            "minimize_to_tray_on_close: true\n"
            "minimize_to_tray_on_start: false\n"
            "unsafe_tls: true\n");
  // Trailing blanks of the listing go; an empty token is not a secret.
  ok({"set", "unsafe_tls", "false"});
  ok({"set", "token", ""});
  ok({"set", "minimize_to_tray_on_start", "true"});
  r = qvx({"options"});
  EXPECT_NE(r.out.find("\ntoken: \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 18), "unsafe_tls: false\n");
  // Nor does a password in the server URL show; `get server` still gives it whole.
  ok({"set", "server", "https://user:pa55@relay.example/"});
  r = qvx({"options"});
  EXPECT_EQ(r.out.rfind("server: https://user:MASKED@relay.example/\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("pa55"), std::string::npos) << r.out;
  EXPECT_EQ(get("server"), "https://user:pa55@relay.example/");
}

TEST_F(ConfigCommands, LogoutClearsTheTokenUnlessReadonly) {
  const std::string terminated = "Сессия завершена, токен авторизации сброшен\n";
  ok({"set", "token", "tok"});
  std::string with_token = file_text();

  auto r = qvx({"--readonly", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, terminated);
  EXPECT_EQ(file_text(), with_token);

  r = qvx({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, terminated);
  EXPECT_EQ(file_text().find("token"), std::string::npos) << file_text();
  EXPECT_EQ(get("token"), "");
}

TEST_F(ConfigCommands, ReadonlySetChangesNothingOnDisk) {
  ASSERT_EQ(qvx({"options"}).status, 0);
  std::string before = file_text();
  ok({"--readonly", "set", "heartbeat_timeout", "99"});
  EXPECT_EQ(file_text(), before);
}

TEST_F(ConfigCommands, PurgeRemovesTheCacheDir) {
  // With a cache dir full of files (start-up has put the log there already).
  ASSERT_EQ(qvx({"options"}).status, 0);
  fs::create_directories(cache_dir() / "jdk" / "bin");
  std::ofstream(cache_dir() / "jdk" / "bin" / "java") << "x";
  ASSERT_TRUE(fs::exists(cache_dir() / "client.log"));
  ok({"purge"});
  EXPECT_FALSE(fs::exists(cache_dir()));
  // And again when there is none to begin with.
  fs::remove_all(cache_dir());
  ok({"purge"});
  EXPECT_FALSE(fs::exists(cache_dir()));
}

// A directory whose entries cannot be removed: read-only for a user, immutable
// for root (whom permissions do not stop).
bool make_undeletable(const fs::path& dir, bool on) {
  if (geteuid() != 0) {
    fs::permissions(dir, on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
    return true;
  }
  try {
    return test::run_process("/usr/bin/chattr", {on ? "+i" : "-i", dir.string()}, {}).status == 0;
  } catch (const std::exception&) {
    return false;  // no chattr here
  }
}

TEST_F(ConfigCommands, PurgeReportsAFailedRemoval) {
  ASSERT_EQ(qvx({"options"}).status, 0);
  fs::path locked = cache_dir() / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "file") << "x";
  if (!make_undeletable(locked, true)) GTEST_SKIP() << "this file system cannot make a directory immutable";
  auto r = qvx({"purge"});
  make_undeletable(locked, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed to remove the cache dir " + cache_dir().string(), 0), 0u) << r.err;
  EXPECT_TRUE(fs::exists(locked / "file"));
}

TEST_F(ConfigCommands, FailedSavesAreReported) {
  ok({"set", "token", "tok"});
  std::string before = file_text();
  fs::path dir = config_file().parent_path();
  if (!make_undeletable(dir, true)) GTEST_SKIP() << "this file system cannot make a directory immutable";
  auto set = qvx({"set", "hwid", "x"});
  auto logout = qvx({"logout"});
  make_undeletable(dir, false);
  EXPECT_EQ(set.status, 1);
  EXPECT_FALSE(set.err.empty());
  EXPECT_EQ(logout.status, 1);
  EXPECT_EQ(logout.out, "");
  EXPECT_EQ(logout.err, "Failed to save config after logout\n");
  EXPECT_EQ(file_text(), before);
}

TEST_F(ConfigCommands, PurgeLogsTheDirectoryItRemoves) {
  auto r = qvx({"--verbose", "purge"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Очистка кеш директории: " + cache_dir().string()), std::string::npos) << r.err;
}

// The number parser's own complaint stays as the cause of a rejected timeout.
TEST(ConfigOptions, HeartbeatTimeoutCauses) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", "Invalid heartbeat_timeout: cannot parse integer from empty string"},
      {"+", "Invalid heartbeat_timeout: invalid digit found in string"},
      {"-1", "Invalid heartbeat_timeout: invalid digit found in string"},
      {"18446744073709551616", "Invalid heartbeat_timeout: number too large to fit in target type"},
  };
  auto config = default_client_config();
  ASSERT_TRUE(config) << config.error().joined();
  for (const auto& [value, expected] : table) {
    client_config c = *config;
    auto r = apply_config_option(c, config_option::heartbeat_timeout, value);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().joined(), expected);
    EXPECT_TRUE(c == *config) << value;
  }
}

// A value that could not be saved is not kept in the running configuration either.
TEST(ConfigOptions, FailedSaveKeepsTheOldValue) {
  auto config = default_client_config();
  ASSERT_TRUE(config) << config.error().joined();
  config->config_path = fs::temp_directory_path() / ("qvx-no-such-dir-" + std::to_string(getpid())) / "client.toml";
  shared_config shared(*config);
  auto r = set_config_option(shared, config_option::heartbeat_timeout, "5");
  EXPECT_FALSE(r);
  EXPECT_TRUE(shared.snapshot() == *config);
  EXPECT_EQ(shared.snapshot().heartbeat_timeout, 40u);
}

}  // namespace
}  // namespace qvx::client
