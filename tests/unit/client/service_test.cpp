// The system service manager against a temporary machine: the unit directory,
// root's configuration and the home directories live in a temporary directory,
// and systemctl is a stand-in script that records its arguments.

#include "client/service/service_manager.hpp"

#include "client/l10n/l10n.hpp"
#include "common/debug_format.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0600)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

std::string config_text(std::optional<std::string> token) {
  auto c = default_client_config();
  c->token = std::move(token);
  return serialize_client_config(*c).value();
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.unit_dir = dir_.path / "units";
    fs::create_directories(host_.unit_dir);
    host_.root_config_path = dir_.path / "root/.config/quorvex/client.toml";
    host_.home_base = dir_.path / "home";
    host_.executable = dir_.path / "bin/qvx";
    host_.systemctl = (dir_.path / "systemctl").string();
    host_.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    // Records each call as one line; answers is-active with the word in `answer`
    // and fails every call named in `fail` with a message on stderr.
    write_text(host_.systemctl,
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo \"$*\" >> \"$d/calls\"\n"
               "if [ -f \"$d/fail\" ] && grep -qx \"$1\" \"$d/fail\"; then\n"
               "  if [ -f \"$d/why\" ]; then cat \"$d/why\" >&2; else echo \"Access denied\" >&2; fi; exit 1\n"
               "fi\n"
               "if [ \"$1\" = is-active ] && [ -f \"$d/answer\" ]; then cat \"$d/answer\"; exit 3; fi\n",
               fs::perms(0755));
    write_text(user_config(), config_text("user-token"));
  }

  fs::path user_config() const { return dir_.path / "home/alice/.config/quorvex/client.toml"; }
  fs::path unit_file() const { return host_.unit_dir / "quorvex.service"; }
  std::string calls() const { return test::slurp(dir_.path / "calls"); }
  void fail_on(const std::string& verb) { write_text(dir_.path / "fail", verb + "\n"); }

  // The running configuration as start-up would have loaded it from `path`.
  shared_config running(const fs::path& path) {
    auto c = load_or_create(path, true);
    EXPECT_TRUE(c) << c.error().joined();
    return shared_config(*c);
  }

  result<std::string> act(service_kind kind, const fs::path& running_path,
                          std::optional<std::string> conf = std::nullopt) {
    auto cfg = running(running_path);
    service_action a;
    a.kind = kind;
    a.conf = std::move(conf);
    return run_service_action(a, cfg, host_);
  }

  test::temp_dir dir_{"qvx-service"};
  service_host host_;
  std::map<std::string, std::string> env_;
};

TEST_F(ServiceTest, ChoosesTheSourceConfig) {
  const fs::path root_own = dir_.path / "root-own.toml";  // the running config, no token
  const fs::path with_token = dir_.path / "with-token.toml";
  const fs::path given = dir_.path / "given.toml";
  write_text(root_own, config_text(std::nullopt));
  write_text(with_token, config_text("t"));
  write_text(given, config_text("g"));
  struct case_t {
    const char* name;
    fs::path running;
    std::optional<std::string> conf;
    std::optional<std::string> sudo_user;
    fs::path expected;
  };
  const std::vector<case_t> cases = {
      {"token: the running file", with_token, {}, "alice", with_token},
      {"token and --conf: the --conf file", with_token, given.string(), "alice", given},
      {"no token, sudo user's file exists", root_own, {}, "alice", user_config()},
      {"no token, sudo user without a file", root_own, {}, "bob", root_own},
      {"no token, no SUDO_USER", root_own, {}, {}, root_own},
      {"--conf wins over the sudo user's file", root_own, given.string(), "alice", given},
      {"a sudo user name that is a path is ignored", root_own, {}, "../home/alice", root_own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    if (c.sudo_user) env_["SUDO_USER"] = *c.sudo_user;
    auto cfg = running(c.running);
    auto source = service_source_config(c.conf, cfg, host_);
    ASSERT_TRUE(source) << source.error().joined();
    EXPECT_EQ(*source, c.expected);
  }

  const std::string missing = (dir_.path / "missing.toml").string();
  auto cfg = running(with_token);
  auto source = service_source_config(missing, cfg, host_);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(),
            l10n::localize(l10n::key::error_config_not_found, {{"path", missing}}));
}

TEST_F(ServiceTest, InstallCopiesTheConfigWritesTheUnitAndEnables) {
  const fs::path root_own = dir_.path / "root-own.toml";
  write_text(root_own, config_text(std::nullopt));
  env_["SUDO_USER"] = "alice";
  auto line = act(service_kind::install, root_own);
  ASSERT_TRUE(line) << line.error().joined();
  EXPECT_EQ(*line, l10n::localize_plain(l10n::key::service_installed));
  EXPECT_EQ(calls(), "daemon-reload\nenable quorvex\n");

  EXPECT_EQ(test::slurp(host_.root_config_path), test::slurp(user_config()));
  EXPECT_EQ(fs::status(host_.root_config_path).permissions() & fs::perms::all, fs::perms(0600));
  const std::string unit = test::slurp(unit_file());
  EXPECT_NE(unit.find("ExecStart=\"" + host_.executable->string() + "\" --conf " +
                      host_.root_config_path.string() + " run --run-as-service\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=Quorvex Client Service\n"), std::string::npos);
  EXPECT_NE(unit.find("# User={USER}\n"), std::string::npos);
  EXPECT_EQ(fs::status(unit_file()).permissions() & fs::perms::all, fs::perms(0644));

  ASSERT_TRUE(act(service_kind::uninstall, root_own));
  EXPECT_EQ(calls(), "daemon-reload\nenable quorvex\nstop quorvex\ndisable quorvex\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_TRUE(fs::exists(host_.root_config_path));  // root's configuration stays
}

TEST_F(ServiceTest, InstallOntoTheSameFileKeepsItsData) {
  const std::string original = config_text("root-token");
  write_text(host_.root_config_path, original);
  fs::create_directories(dir_.path / "links");
  fs::create_symlink(host_.root_config_path, dir_.path / "links/client.toml");
  const std::vector<fs::path> names = {
      host_.root_config_path,
      host_.root_config_path.parent_path() / ".." / "quorvex" / "client.toml",
      dir_.path / "links/client.toml",
  };
  const auto inode = [&] {
    struct stat st {};
    ::stat(host_.root_config_path.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  for (const auto& name : names) {
    SCOPED_TRACE(name.string());
    auto line = act(service_kind::install, name, name.string());
    ASSERT_TRUE(line) << line.error().joined();
    EXPECT_EQ(test::slurp(host_.root_config_path), original);
    EXPECT_EQ(inode(), before);  // not even rewritten
  }
}

TEST_F(ServiceTest, FailingSystemctlIsAFailureWithItsStderr) {
  struct case_t {
    service_kind kind;
    const char* verb;
    const char* context;
  };
  const std::vector<case_t> cases = {
      {service_kind::install, "enable", "Failed to enable service"},
      {service_kind::install, "daemon-reload", "Failed to reload systemd"},
      {service_kind::uninstall, "disable", "Failed to disable service"},
      {service_kind::start, "start", "Failed to start service"},
      {service_kind::stop, "stop", "Failed to stop service"},
  };
  // The command shows the outermost message alone: it carries systemctl's words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    fail_on(c.verb);
    auto line = act(c.kind, user_config());
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), std::string(c.context) + ": Access denied");
  }

  // Several lines of it make one.
  write_text(dir_.path / "why",
             "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
             "Failed to connect to bus: Host is down\n");
  fail_on("daemon-reload");
  auto booted = act(service_kind::install, user_config());
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error().message(),
            "Failed to reload systemd: System has not been booted with systemd as init system (PID 1). Can't "
            "operate. Failed to connect to bus: Host is down");

  // A systemctl that cannot be run at all.
  host_.systemctl = (dir_.path / "no-such-systemctl").string();
  auto line = act(service_kind::start, user_config());
  ASSERT_FALSE(line);
  EXPECT_THAT(line.error().message(), testing::StartsWith("Failed to start service: " + host_.systemctl + ": "));
  EXPECT_NE(line.error().message().find("No such file or directory"), std::string::npos) << line.error().message();
}

// systemd refuses an executable whose path holds a quote or a backslash, however
// it is quoted: installing from there would report success for a service that
// never starts. Nothing is changed on the machine.
TEST_F(ServiceTest, InstallRefusesAnExecutablePathSystemdRefuses) {
  for (const std::string dir : {"it's", "say \"hi\"", "back\\slash"}) {
    SCOPED_TRACE(dir);
    host_.executable = dir_.path / dir / "qvx";
    env_["SUDO_USER"] = "alice";
    const fs::path root_own = dir_.path / "root-own.toml";
    write_text(root_own, config_text(std::nullopt));
    auto line = act(service_kind::install, root_own);
    ASSERT_FALSE(line);
    EXPECT_THAT(line.error().message(),
                testing::StartsWith("The executable path " + debug_str((dir_.path / dir / "qvx").string())));
    EXPECT_NE(line.error().message().find("cannot be written into a service unit"), std::string::npos);
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(host_.root_config_path)) << "nothing copied either";
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(ServiceTest, StatusComesFromIsActive) {
  auto not_installed = act(service_kind::status, user_config());
  ASSERT_TRUE(not_installed) << not_installed.error().joined();
  EXPECT_EQ(*not_installed, l10n::localize_plain(l10n::key::service_not_installed));
  EXPECT_EQ(calls(), "");  // systemctl is not asked without a unit file

  write_text(unit_file(), "[Unit]\n", fs::perms(0644));
  const std::vector<std::pair<std::string, l10n::message_key>> cases = {
      {"active\n", l10n::key::service_running},
      {"inactive\n", l10n::key::service_stopped_status},
      {"failed\n", l10n::key::service_status_unknown},
      {"activating", l10n::key::service_status_unknown},
  };
  for (const auto& [answer, key] : cases) {
    SCOPED_TRACE(answer);
    write_text(dir_.path / "answer", answer);
    auto line = act(service_kind::status, user_config());
    ASSERT_TRUE(line) << line.error().joined();
    EXPECT_EQ(*line, l10n::localize_plain(key));
  }
  EXPECT_NE(calls().find("is-active quorvex\n"), std::string::npos);

  // No word at all: systemctl could not answer.
  fs::remove(dir_.path / "answer");
  fail_on("is-active");
  auto failed = act(service_kind::status, user_config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to check service status: Access denied");
}

TEST_F(ServiceTest, EveryActionNeedsAToken) {
  const fs::path no_token = dir_.path / "no-token.toml";
  write_text(no_token, config_text(std::nullopt));
  for (auto kind : {service_kind::status, service_kind::install}) {
    auto line = act(kind, no_token);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), l10n::localize_plain(l10n::key::error_config_token_missing));
  }
  write_text(dir_.path / "broken.toml", "agent_id = 1\n");
  auto line = act(service_kind::install, user_config(), (dir_.path / "broken.toml").string());
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), l10n::localize(l10n::key::error_config_load_failed,
                                                   {{"path", (dir_.path / "broken.toml").string()}}));
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(host_.root_config_path));
}

TEST(ServiceUnit, ExecStartWordsSurviveSystemdParsing) {
  test::temp_dir dir("qvx-unit");
  // An executable whose path needs quoting, a specifier and a variable escaped.
  const fs::path exe = dir.path / "my agent %h $HOME" / "qvx";
  write_text(exe, "#!/bin/sh\n", fs::perms(0755));
  service_config c;
  c.executable_path = exe;
  c.args = {"--conf", (dir.path / "conf 100% $HOME.toml").string(), "run", "--run-as-service"};
  auto unit = service_unit_text(c);
  ASSERT_TRUE(unit) << unit.error().joined();
  const std::string exec_line = "ExecStart=\"" + (dir.path / "my agent %%h $HOME").string() + "/qvx\" --conf \"" +
                                (dir.path / "conf 100%% $$HOME.toml").string() + "\" run --run-as-service\n";
  EXPECT_NE(unit->find(exec_line), std::string::npos) << *unit;

  // Every executable path is either refused or written so that systemd accepts it.
  const std::vector<std::pair<std::string, bool>> folders{
      {"my agent %h $HOME", true}, {"semi;colon", true},    {"ünï cödé", true},   {"a'b", false},
      {"a\"b", false},              {"a\\b", false},         {"a\nb", false},        {"a\tb", false},
      {"bad \xff utf-8", false},
  };
  std::vector<std::string> units;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& [folder, accepted] = folders[i];
    SCOPED_TRACE(folder);
    c.executable_path = dir.path / folder / "qvx";
    auto text = service_unit_text(c);
    ASSERT_EQ(static_cast<bool>(text), accepted) << (text ? *text : text.error().joined());
    if (!accepted) continue;
    write_text(c.executable_path, "#!/bin/sh\n", fs::perms(0755));
    units.push_back((dir.path / ("quorvex" + std::to_string(i) + ".service")).string());
    write_text(units.back(), *text, fs::perms(0644));
  }

  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  std::vector<std::string> verify{"verify", "--man=no"};
  verify.insert(verify.end(), units.begin(), units.end());
  auto r = test::run_process("/usr/bin/systemd-analyze", verify, {"PATH=/usr/bin:/bin", "SYSTEMD_LOG_LEVEL=warning"});
  // It needs a system manager's environment that some containers lack; only a
  // complaint about our unit counts.
  if (r.status != 0 && r.err.find("quorvex") == std::string::npos)
    GTEST_SKIP() << "systemd-analyze cannot run here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qvx::client
