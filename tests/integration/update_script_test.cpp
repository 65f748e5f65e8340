// The update scripts run for real under bash, with stand-ins for the agent, the
// package managers, pkill, sleep and systemctl (and for ln and cp where they
// fail), in a folder whose name needs every escape; and the hand-over that writes
// them and starts them.

#include "client/upgrade/update_script.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/client/handover_recorder.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;
using call_list = std::vector<std::vector<std::string>>;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets an environment variable for the life of the object.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~scoped_env() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class UpdateScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(stubs);
    fs::create_directories(hostile);
    fs::create_directories(work);
    // Programs the scripts call that must not act for real in a test.
    write_stub(stubs / "sleep", "#!/bin/bash\nexit 0\n");
    write_stub(stubs / "pkexec", "#!/bin/bash\nexec \"$@\"\n");
    stand_in(stubs / "pkill", "pkill", 1);  // nothing matched
    stand_in(stubs / "dpkg", "dpkg", 0);
    stand_in(stubs / "rpm", "rpm", 0);
    stand_in(current_exe, "old");
    stand_in(new_exe, "new");
    // The service's unit as `systemctl show` tells it: one line of answers per
    // look ("ActiveState SubState NRestarts MainPID", or "fail"), the last one
    // for every later look.
    write_stub(stubs / "systemctl",
               "#!/bin/bash\n[ \"$1\" = show ] || exit 0\nmapfile -t lines < \"$QVX_TEST_UNIT\"\n"
               "n=0\n[ ! -e \"$QVX_TEST_UNIT.n\" ] || read -r n < \"$QVX_TEST_UNIT.n\"\n"
               "echo $((n + 1)) > \"$QVX_TEST_UNIT.n\"\nline=${lines[n]:-${lines[-1]}}\n"
               "[ \"$line\" != fail ] || exit 1\nread -r active sub restarts pid <<< \"$line\"\n"
               "printf 'MainPID=%s\\nNRestarts=%s\\nActiveState=%s\\nSubState=%s\\n' \"$pid\" \"$restarts\" "
               "\"$active\" \"$sub\"\n");
    unit_answers({"active running 0 4242"});
  }

  void unit_answers(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    test::write_file(unit.string(), text);
    fs::remove(unit.string() + ".n");
  }

  // How many times the unit's state was asked for.
  int unit_looks() const {
    const std::string n = test::slurp(unit.string() + ".n");
    return n.empty() ? 0 : std::stoi(n);
  }

  static void write_stub(const fs::path& path, const std::string& text) {
    test::write_file(path.string(), text);
    ::chmod(path.c_str(), 0755);
  }

  // A program that records its name and arguments, and its working directory
  // beside them, then ends with `status`.
  // `prelude` runs first.
  void stand_in(const fs::path& path, const std::string& name, int status = 0, const std::string& prelude = "") {
    write_stub(path, "#!/bin/bash\n" + prelude + "printf 'CALL\\0%s\\0' " + name +
                         " >> \"$QVX_TEST_RECORD\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> "
                         "\"$QVX_TEST_RECORD\"; done\nprintf '%s\\0' \"$PWD\" >> \"$QVX_TEST_RECORD.cwd\"\nexit " +
                         std::to_string(status) + "\n");
  }

  // The working directory of each recorded call, in order.
  std::vector<std::string> call_dirs() const {
    std::vector<std::string> out;
    const std::string text = test::slurp(record.string() + ".cwd");
    for (std::size_t i = 0, end; (end = text.find('\0', i)) != std::string::npos; i = end + 1)
      out.push_back(text.substr(i, end - i));
    return out;
  }

  std::string last_call_dir() const {
    const auto dirs = call_dirs();
    return dirs.empty() ? std::string("(nothing started)") : dirs.back();
  }

  void forget_calls() {
    fs::remove(record);
    fs::remove(record.string() + ".cwd");
  }

  // A table row's start: nothing started yet, no log, the old version in place.
  // Returns the old version's bytes.
  std::string fresh_old_version() {
    forget_calls();
    fs::remove(hostile / "update.log");
    stand_in(current_exe, "old");
    return test::slurp(current_exe);
  }

  // Every entry of `dir`, by name.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  call_list calls() const {
    call_list out;
    const std::string text = test::slurp(record);
    std::size_t i = 0;
    while (i < text.size()) {
      const auto end = text.find('\0', i);
      if (end == std::string::npos) break;
      std::string word = text.substr(i, end - i);
      i = end + 1;
      if (word == "CALL") out.emplace_back();
      else if (!out.empty()) out.back().push_back(std::move(word));
    }
    return out;
  }

  test::process_result run_script(const std::string& text, const std::vector<std::string>& extra_env = {}) {
    const fs::path script = hostile / "script.sh";
    test::write_file(script.string(), text);
    std::vector<std::string> env{"PATH=" + stubs.string() + ":/usr/bin:/bin", "QVX_TEST_RECORD=" + record.string(),
                                 "QVX_PWNED=" + pwned.string(), "QVX_TEST_UNIT=" + unit.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return test::process_result(test::run_process("/bin/bash", {script.string()}, env));
  }

  std::vector<std::string> with(std::string first, std::vector<std::string> rest) const {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  }

  test::temp_dir root{"qvx-update"};
  fs::path stubs = root.path / "stubs";
  // Every character that a double-quoted shell word treats specially, and a newline.
  fs::path hostile = root.path / "a \"q\" $(touch $QVX_PWNED) `touch $QVX_PWNED` b\\s\nnl *";
  fs::path current_exe = hostile / "qvx";
  fs::path new_exe = hostile / "new qvx";
  // Where the agent ran: its relative paths point from there.
  fs::path work = root.path / "agent's \"work\" $dir";
  fs::path record = root.path / "calls";
  fs::path unit = root.path / "unit";
  fs::path pwned = root.path / "pwned";
  const std::vector<std::string> args{"--conf", "/etc/a b.toml", "$(touch $QVX_PWNED)",
                                      "`touch $QVX_PWNED`", "back\\slash", "new\nline", "\"quoted\"", "*",
                                      "$QVX_PWNED", "", "publish"};
};

TEST_F(UpdateScripts, ClientScriptReplacesTheExecutableAndStartsItWithTheSameArguments) {
  const std::string new_bytes = test::slurp(new_exe);
  script_values v{hostile / "update.log", new_exe, {}, current_exe, args, work, true};
  auto r = run_script(fill_template(update_script_client(), update_script_replacements(v)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(), call_list{with("new", args)}) << "the new version, each argument a word of its own";
  EXPECT_EQ(call_dirs(), std::vector<std::string>{work.string()}) << "started where the agent ran";
  EXPECT_EQ(test::slurp(current_exe), new_bytes);
  EXPECT_EQ(mode_of(current_exe), 0755u);
  EXPECT_FALSE(fs::exists(pwned)) << "nothing in a value ran";
  const std::string log = test::slurp(hostile / "update.log");
  EXPECT_NE(log.find("Current executable: " + current_exe.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Executable replaced successfully"), std::string::npos) << log;
  EXPECT_EQ(mode_of(hostile / "update.log"), 0600u) << "the log names the arguments: owner only";
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(hostile)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u) << "qvx, new qvx, the log and the script: no temporary copy left";
}

TEST_F(UpdateScripts, ClientScriptFailuresAndTheUpgradeCommand) {
  struct row {
    std::string name;
    bool new_exists;
    bool restart;
    call_list expected;
    bool replaced;
  };
  const std::vector<row> rows{
      {"missing new executable: the old agent again", false, true, {with("old", args)}, false},
      {"upgrade command: replaced, nothing started", true, false, {}, true},
      {"upgrade command, missing new executable: nothing started", false, false, {}, false},
  };
  const std::string old_bytes = test::slurp(current_exe), new_bytes = test::slurp(new_exe);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    forget_calls();
    test::write_file(current_exe.string(), old_bytes);
    if (r.new_exists) test::write_file(new_exe.string(), new_bytes); else fs::remove(new_exe);
    script_values v{hostile / "update.log", new_exe, {}, current_exe, args, work, r.restart};
    auto out = run_script(fill_template(update_script_client(), update_script_replacements(v)));
    EXPECT_EQ(calls(), r.expected);
    EXPECT_EQ(test::slurp(current_exe), r.replaced ? new_bytes : old_bytes);
    // A restarted stand-in ends with 0; with nothing to start the failure shows.
    EXPECT_EQ(out.status == 0, r.replaced || r.restart) << out.err;
    if (!r.new_exists) {
      EXPECT_NE(test::slurp(hostile / "update.log").find("ERROR: Failed to replace executable"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(pwned));
    std::vector<std::string> left{"qvx", "script.sh", "update.log"};
    if (r.new_exists) left.insert(left.begin(), "new qvx");
    EXPECT_EQ(names_in(hostile), left) << "no backup or temporary copy left";
  }
}

// A new version that cannot run (built for another machine, or ending in failure
// at once) never leaves the machine without its agent: the previous executable
// goes back in place and is started again, with the same arguments, where the
// agent ran.
TEST_F(UpdateScripts, ClientScriptRestoresAndStartsThePreviousVersionWhenTheNewOneDoesNotStart) {
  struct row {
    std::string name;
    std::function<void()> make_new;
    call_list expected;
  };
  const std::string old_bytes = test::slurp(current_exe);
  const std::vector<row> rows{
      {"an executable for another machine",
       [&] { write_stub(new_exe, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\xb7\0", 20)); },
       {with("old", args)}},
      {"a new version that ends in failure", [&] { stand_in(new_exe, "new", 1); },
       {with("new", args), with("old", args)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    forget_calls();
    test::write_file(current_exe.string(), old_bytes);
    r.make_new();
    script_values v{hostile / "update.log", new_exe, {}, current_exe, args, work, true};
    auto out = run_script(fill_template(update_script_client(), update_script_replacements(v)));
    EXPECT_EQ(out.status, 0) << "the previous version ran: " << out.err;
    EXPECT_EQ(calls(), r.expected);
    EXPECT_EQ(last_call_dir(), work.string());
    EXPECT_EQ(test::slurp(current_exe), old_bytes) << "the previous version is back in place";
    EXPECT_EQ(mode_of(current_exe), 0755u);
    const std::string log = test::slurp(hostile / "update.log");
    EXPECT_NE(log.find("Previous version restored"), std::string::npos) << log;
    EXPECT_EQ(names_in(hostile), (std::vector<std::string>{"new qvx", "qvx", "script.sh", "update.log"}))
        << "no backup or temporary copy left";
    EXPECT_FALSE(fs::exists(pwned));
  }
}

// The scripts' logs name the arguments, but never a publication's password.
TEST_F(UpdateScripts, ScriptLogsMaskThePassword) {
  const std::vector<std::string> secret_args{"publish", "webdav", "/srv", "-P", "s3cret-1", "--password=s3cret-2",
                                             "-Ps3cret-3", "--password", "s3cret-4"};
  const std::string masked = "publish webdav /srv -P MASKED --password=MASKED -PMASKED --password MASKED\n";
  struct row {
    std::string name;
    std::string_view tmpl;
    call_list expected;
    std::vector<std::string> says;
  };
  // The new version fails, so the restart of the old one is logged too.
  const std::vector<row> rows{
      {"client",
       update_script_client(),
       {with("new", secret_args), with("old", secret_args)},
       {"Arguments: " + masked, "Starting the previous version again: "}},
      {"service",
       update_script_service(),
       {{"old", "service", "stop"},
        {"pkill", "-f", "qvx.*--run-as-service"},
        {"new", "service", "start"},
        {"old", "service", "start"}},
       {"Service arguments: " + masked, "Starting the service again with: "}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    forget_calls();
    fs::remove(hostile / "update.log");
    stand_in(new_exe, "new", 1);
    script_values v{hostile / "update.log", new_exe, {}, current_exe, secret_args, work, true};
    auto out = run_script(fill_template(r.tmpl, update_script_replacements(v)));
    EXPECT_EQ(calls(), r.expected) << "started with the password";
    const std::string log = test::slurp(hostile / "update.log");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    for (const auto& said : r.says) EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  }
}

// Where hard links are refused (a file system without them, or a user other than
// the file's owner under protected_hardlinks) the previous version is copied, and
// on a full disk that copy stops part-way. Whatever fails, the executable in
// place is a whole one, the previous version runs again, and the log says which
// way it went.
TEST_F(UpdateScripts, ThePreviousVersionIsKeptWholeOrNotAtAll) {
  write_stub(stubs / "ln", "#!/bin/bash\necho 'ln: Operation not permitted' >&2\nexit 1\n");
  // The copy of the running executable (named qvx) stops after 20 bytes, its mode
  // not yet set; any other copy is made.
  const std::string disk_full =
      "#!/bin/bash\nsrc=\"${*: -2:1}\" dst=\"${*: -1}\"\nif [ \"${src##*/}\" = qvx ]; then\n"
      "  head -c 20 \"$src\" > \"$dst\"; chmod 600 \"$dst\"; echo 'cp: No space left on device' >&2; exit 1\nfi\n"
      "exec /bin/cp \"$@\"\n";
  const std::vector<std::string> service_args{"--conf", "/etc/a b.toml", "run", "--run-as-service"};
  const call_list service_stop{{"old", "service", "stop"}, {"pkill", "-f", "qvx.*--run-as-service"}};
  const std::string kept_none = "ERROR: Failed to keep a copy of the previous version";
  struct row {
    std::string name;
    std::string_view tmpl;
    bool disk_full;
    call_list expected;
    std::vector<std::string> says;
  };
  const auto then = [](call_list first, const call_list& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const std::vector<row> rows{
      {"client, the copy cut short", update_script_client(), true, {with("old", args)},
       {kept_none, "The previous version was left in place", "Starting the previous version again"}},
      {"client, a whole copy, a new version that fails", update_script_client(), false,
       {with("new", args), with("old", args)}, {"Previous version restored", "Starting the previous version again"}},
      {"service, the copy cut short", update_script_service(), true,
       then(service_stop, {{"old", "service", "start"}}),
       {kept_none, "The previous version was left in place", "Starting the service again"}},
      {"service, a whole copy, a new version that fails", update_script_service(), false,
       then(service_stop, {{"new", "service", "start"}, {"old", "service", "start"}}),
       {"Previous version restored", "Starting the service again"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string old_bytes = fresh_old_version();
    // Fails only once it has been started: the copy was made by then.
    stand_in(new_exe, "new", r.disk_full ? 0 : 1);
    if (r.disk_full) write_stub(stubs / "cp", disk_full); else fs::remove(stubs / "cp");
    const bool service = r.tmpl == update_script_service();
    script_values v{hostile / "update.log", new_exe, {}, current_exe, service ? service_args : args, work, true};
    auto out = run_script(fill_template(r.tmpl, update_script_replacements(v)));
    fs::remove(stubs / "cp");
    EXPECT_EQ(calls(), r.expected) << out.err;
    EXPECT_EQ(test::slurp(current_exe), old_bytes) << "the previous version, whole";
    EXPECT_EQ(mode_of(current_exe), 0755u);
    const std::string log = test::slurp(hostile / "update.log");
    for (const auto& said : r.says) EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    if (r.disk_full) {
      EXPECT_EQ(log.find("Previous version restored"), std::string::npos) << "nothing was restored:\n" << log;
    }
    EXPECT_EQ(names_in(hostile), (std::vector<std::string>{"new qvx", "qvx", "script.sh", "update.log"}))
        << "no partial, backup or temporary copy left";
  }
}

// The agent that started the client script first stops the programs it
// supervises (a game server saving its world holds the world's lock meanwhile):
// the new version starts only once that agent has ended.
TEST_F(UpdateScripts, ClientScriptStartsTheNewVersionOnlyOnceTheAgentHasEnded) {
  const fs::path log = hostile / "update.log", ended = root.path / "agent ended";
  // An agent whose stop takes a while once the script waits for it.
  write_stub(root.path / "agent",
             "#!/bin/bash\nuntil grep -qs 'Waiting for current process' \"$1\"; do /bin/sleep 0.05; done\n"
             "/bin/sleep 0.5\n: > \"$2\"\n");
  test::child_process agent({"/bin/bash", (root.path / "agent").string(), log.string(), ended.string()},
                            (root.path / "agent.out").string());
  stand_in(new_exe, "new", 0,
           "if [ -e \"$QVX_TEST_ENDED\" ]; then echo ended; else echo running; fi > \"$QVX_TEST_RECORD.agent\"\n");
  script_values v{log, new_exe, {}, current_exe, args, work, true};
  v.agent_pid = agent.pid();
  v.agent_start = process_start_time(agent.pid());
  ASSERT_FALSE(v.agent_start.empty());
  auto out = run_script(fill_template(update_script_client(), update_script_replacements(v)),
                        {"QVX_TEST_ENDED=" + ended.string()});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(calls(), call_list{with("new", args)});
  EXPECT_EQ(test::slurp(record.string() + ".agent"), "ended\n") << "the new version started beside the old agent";
  EXPECT_EQ(agent.wait_for_exit(std::chrono::seconds(10)), 0) << "the agent ended on its own";
  const std::string text = test::slurp(log);
  EXPECT_NE(text.find("Waiting for current process (pid " + std::to_string(v.agent_pid) + ") to exit...\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Current process has exited\n"), std::string::npos) << text;
}

// An agent that outlives the wait hangs: it is ended, so that two agents never
// serve one publication, and the new version starts. A process that merely got
// the agent's pid since is neither waited for nor touched.
TEST_F(UpdateScripts, ClientScriptGivesUpWaitingAtItsBound) {
  struct row {
    std::string name;
    bool same_process;
    std::string says;
  };
  const std::vector<row> rows{
      {"an agent that does not end", true, "Warning: current process (pid @) still runs after 0 s; killing it"},
      {"another process with the agent's pid", false, "Current process has exited"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    forget_calls();
    fs::remove(hostile / "update.log");
    test::child_process other({"sleep", "60"}, (root.path / "sleep.out").string());
    script_values v{hostile / "update.log", new_exe, {}, current_exe, args, work, true};
    v.agent_pid = other.pid();
    v.agent_start = r.same_process ? process_start_time(other.pid()) : "1";
    v.exit_wait = std::chrono::seconds(0);
    auto out = run_script(fill_template(update_script_client(), update_script_replacements(v)));
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(calls(), call_list{with("new", args)}) << "the update goes on";
    std::string says = r.says;
    if (const auto at = says.find('@'); at != std::string::npos) says.replace(at, 1, std::to_string(v.agent_pid));
    const std::string log = test::slurp(hostile / "update.log");
    EXPECT_NE(log.find(says), std::string::npos) << log;
    if (r.same_process) {
      EXPECT_EQ(other.wait_for_exit(std::chrono::seconds(10)), SIGKILL);
    } else {
      EXPECT_TRUE(other.running()) << "not the agent: left alone";
    }
  }
}

// The service's unit runs a plain process: its start succeeds once the process is
// forked, and systemd restarts one that fails. A new version counts as started
// only once the unit has stayed active, with one process and no restart, for
// about ten seconds; else the previous version goes back and the service is
// stopped and started again with it.
TEST_F(UpdateScripts, ServiceScriptKeepsTheNewVersionOnlyWhenTheUnitStaysActive) {
  const std::vector<std::string> service_args{"--conf", "/etc/a b.toml", "run", "--run-as-service"};
  const std::string running = "active running 0 4242";
  const auto ten_looks_then = [&](const std::string& last) {
    std::vector<std::string> answers(10, running);
    answers.push_back(last);
    return answers;
  };
  struct row {
    std::string name;
    std::vector<std::string> answers;
    bool kept;
    std::string says;
    int looks;  // at the unit's state
  };
  const std::vector<row> rows{
      {"it stays active", {running}, true, "Service started successfully (MainPID=4242 NRestarts=0 ActiveState=active", 11},
      {"it dies at once and waits for its restart", {running, "activating auto-restart 1 0"}, false,
       "did not stay active with the new version (MainPID=0 NRestarts=1 ActiveState=activating SubState=auto-restart)",
       2},
      {"it was restarted between two looks", {running, running, "active running 1 4300"}, false, "MainPID=4300", 3},
      // Another main process without a count of restarts, as an older systemd
      // shows it, on the last of about ten seconds' looks.
      {"it has another process at the last look", ten_looks_then("active running 0 4301"), false,
       "(MainPID=4301 NRestarts=0 ActiveState=active SubState=running)", 11},
      {"it failed for good", {"failed failed 0 0"}, false, "ActiveState=failed", 1},
      {"systemctl cannot tell", {"fail"}, false, "(unknown, systemctl show failed)", 1},
  };
  const std::string new_bytes = test::slurp(new_exe);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string old_bytes = fresh_old_version();
    unit_answers(r.answers);
    test::write_file(new_exe.string(), new_bytes);
    script_values v{hostile / "update.log", new_exe, {}, current_exe, service_args, work, true};
    auto out = run_script(fill_template(update_script_service(), update_script_replacements(v)));
    call_list expected{{"old", "service", "stop"}, {"pkill", "-f", "qvx.*--run-as-service"}, {"new", "service", "start"}};
    if (!r.kept) {
      expected.push_back({"old", "service", "stop"});
      expected.push_back({"old", "service", "start"});
    }
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(out.status == 0, r.kept) << out.err;
    EXPECT_EQ(unit_looks(), r.looks);
    EXPECT_EQ(test::slurp(current_exe), r.kept ? new_bytes : old_bytes);
    EXPECT_EQ(mode_of(current_exe), 0755u);
    const std::string log = test::slurp(hostile / "update.log");
    EXPECT_NE(log.find(r.says), std::string::npos) << log;
    EXPECT_NE(log.find(r.kept ? "Update completed successfully" : "Previous version restored"), std::string::npos)
        << log;
    EXPECT_EQ(names_in(hostile), (std::vector<std::string>{"new qvx", "qvx", "script.sh", "update.log"}))
        << "no backup or temporary copy left";
  }
}

TEST_F(UpdateScripts, ServiceScriptStopsReplacesAndStartsTheService) {
  const std::vector<std::string> service_args{"--conf", "/etc/a b.toml", "run", "--run-as-service"};
  const call_list stop_part{{"old", "service", "stop"}, {"pkill", "-f", "qvx.*--run-as-service"}};
  const std::string new_bytes = test::slurp(new_exe);
  struct row {
    std::string name;
    std::function<void()> make_new;  // null: no new executable
    bool replaced;
    call_list starts;  // after the stop
  };
  const std::vector<row> rows{
      {"a new version", [&] { test::write_file(new_exe.string(), new_bytes); }, true, {{"new", "service", "start"}}},
      // Without a new version the service is started again with the old one.
      {"no new executable", nullptr, false, {{"old", "service", "start"}}},
      // One that cannot run goes, and the old one is back and starts the service.
      {"an executable for another machine",
       [&] { write_stub(new_exe, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\xb7\0", 20)); }, false,
       {{"old", "service", "start"}}},
      {"a new version that cannot start the service", [&] { stand_in(new_exe, "new", 1); }, false,
       {{"new", "service", "start"}, {"old", "service", "start"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string old_bytes = fresh_old_version();
    fs::remove(new_exe);
    if (r.make_new) r.make_new();
    script_values v{hostile / "update.log", new_exe, {}, current_exe, service_args, work, true};
    auto out = run_script(fill_template(update_script_service(), update_script_replacements(v)));
    call_list expected = stop_part;
    expected.insert(expected.end(), r.starts.begin(), r.starts.end());
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(out.status == 0, r.replaced) << out.err;
    EXPECT_EQ(test::slurp(current_exe), r.replaced ? new_bytes : old_bytes);
    EXPECT_EQ(mode_of(current_exe), 0755u);
    const std::string log = test::slurp(hostile / "update.log");
    EXPECT_NE(log.find("No running service processes found"), std::string::npos) << log;
    EXPECT_NE(log.find("Service arguments: --conf /etc/a b.toml run --run-as-service"), std::string::npos) << log;
    EXPECT_EQ(names_in(hostile).size(), r.make_new ? 4u : 3u) << "no backup or temporary copy left";
    EXPECT_FALSE(fs::exists(pwned));
  }
}

TEST_F(UpdateScripts, PackageScriptsInstallAndStartTheAgentAgainEvenWhenInstallationFails) {
  const fs::path package = hostile / "quorvex-1.0.deb";
  struct row {
    std::string name;
    std::string_view tmpl;
    std::string manager;
    std::vector<std::string> install_args;
    int status;
    bool restart;
    std::string says;
  };
  const std::vector<row> rows{
      {"deb", install_script_deb(), "dpkg", {"-i"}, 0, true, "DEB package installed successfully"},
      {"deb fails", install_script_deb(), "dpkg", {"-i"}, 1, true, "Failed to install DEB package"},
      {"rpm", install_script_rpm(), "rpm", {"-Uvh"}, 0, true, "RPM package installed successfully"},
      {"rpm fails", install_script_rpm(), "rpm", {"-Uvh"}, 1, true, "Failed to install RPM package"},
      {"deb for the upgrade command", install_script_deb(), "dpkg", {"-i"}, 0, false,
       "DEB package installed successfully"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    forget_calls();
    stand_in(stubs / r.manager, r.manager, r.status);
    script_values v{{}, {}, package, current_exe, args, work, r.restart};
    auto out = run_script(fill_template(r.tmpl, install_script_replacements(v)));
    EXPECT_NE(out.out.find(r.says), std::string::npos) << out.out;
    std::vector<std::string> install = r.install_args;
    install.push_back(package.string());
    call_list expected{with(r.manager, install)};
    if (r.restart) expected.push_back(with("old", args));
    EXPECT_EQ(calls(), expected);
    if (r.restart) {
      EXPECT_EQ(last_call_dir(), work.string()) << "started again where the agent ran";
    }
    EXPECT_FALSE(fs::exists(pwned));
  }
}

class Handover : public UpdateScripts {
 protected:
  void SetUp() override {
    UpdateScripts::SetUp();
    recorded.emplace(root.path / "units", (stubs / "systemctl").string());
    fs::create_directories(root.path / "units");
    stand_in(stubs / "systemctl", "systemctl");
  }

  scoped_env cache{"XDG_CACHE_HOME", (root.path / "cache").string()};
  scoped_env recorder{"QVX_TEST_RECORD", record.string()};
  fs::path updates = root.path / "cache" / "quorvex" / "updates";
  std::optional<test::handover_recorder> recorded;
  call_list& started() { return recorded->started; }
  std::optional<handover>& exited() { return recorded->exited; }
};

TEST_F(Handover, ClientScriptIsWrittenAndStartedDetachedInTheUpdatesFolder) {
  const fs::path folder = updates / "1_1";
  script_values v{updates / "u.log", new_exe, {}, current_exe, args, work, true};
  const auto replacements = update_script_replacements(v);
  auto r = launch_update_script(folder, "quorvex_update", update_script_client(), replacements, false);
  ASSERT_TRUE(r) << r.error().joined();
  ASSERT_TRUE(exited());
  const fs::path script = exited()->script;
  EXPECT_EQ(script.parent_path(), folder);
  const std::string name = script.filename().string();
  EXPECT_TRUE(name.starts_with("quorvex_update_" + std::to_string(::getpid()) + "_")) << name;
  EXPECT_TRUE(name.ends_with(".sh")) << name;
  EXPECT_EQ(test::slurp(script), fill_template(update_script_client(), replacements));
  EXPECT_EQ(mode_of(script), 0700u);
  EXPECT_EQ(started(), (call_list{{"nohup", "/bin/bash", script.string()}}));
  EXPECT_EQ(recorded->started_in, folder) << "the script's working directory, not the agent's";
  EXPECT_TRUE(exited()->unit.empty());
  EXPECT_TRUE(calls().empty()) << "systemctl is for services only";
}

TEST_F(Handover, ServiceUpgradeRunsThroughAOneShotUnit) {
  script_values v{updates / "u.log", new_exe, {}, current_exe, {"run", "--run-as-service"}, work, true};
  auto r = launch_update_script(updates / "1_1", "quorvex_update", update_script_service(),
                                update_script_replacements(v), true);
  ASSERT_TRUE(r) << r.error().joined();
  ASSERT_TRUE(exited());
  const std::string unit = exited()->unit;
  ASSERT_TRUE(unit.starts_with("quorvex-upgrade-") && unit.ends_with(".service")) << unit;
  const std::string suffix = unit.substr(16, unit.size() - 16 - 8);
  EXPECT_EQ(exited()->script.filename().string(), "quorvex_update_" + suffix + ".sh")
      << "script and unit share one suffix";
  EXPECT_EQ(calls(), (call_list{{"systemctl", "daemon-reload"}, {"systemctl", "start", "--no-block", unit}}))
      << "reloaded, then the start queued before the agent exits";
  EXPECT_TRUE(started().empty()) << "nothing detached: the service manager runs the script";
  const std::string text = test::slurp(root.path / "units" / unit);
  EXPECT_NE(text.find("\nExecStart=/bin/bash " + exited()->script.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rm -f " + exited()->script.string() + " /etc/systemd/system/" + unit + ";"),
            std::string::npos)
      << "the unit removes exactly its own file:\n"
      << text;
  EXPECT_NE(text.find("Description=Quorvex Upgrade " + suffix + "\n"), std::string::npos);
  // systemd itself reads the unit without a complaint.
  auto verified =
      test::run_process("/usr/bin/systemd-analyze", {"verify", (root.path / "units" / unit).string()},
                        {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
}

TEST_F(Handover, ServiceUpgradeFailuresLeaveTheAgentRunning) {
  script_values v{updates / "u.log", new_exe, {}, current_exe, {"run", "--run-as-service"}, work, true};
  struct row {
    std::string name;
    fs::path unit_dir;
    int systemctl_status;
    fs::path folder;
    std::string message;
    std::string cause;                    // somewhere in the chain
    std::vector<std::string> systemctl;  // the verbs it was called with
  };
  const std::vector<row> rows{
      // As without the right to write /etc/systemd/system.
      {"no unit directory to write to", root.path / "no-such-dir", 0, updates / "1_1",
       "Failed to create systemd one-shot service", "No such file", {}},
      // The unit goes again and the agent stays.
      {"a start that systemctl refuses", root.path / "units", 1, updates / "1_2", "Failed to start upgrade service",
       "exited with code 1", {"daemon-reload", "start"}},
      {"a folder a unit cannot hold unquoted", root.path / "units", 0, root.path / "cache dir" / "1_3",
       "Failed to create systemd one-shot service", "cannot be written into a unit", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    forget_calls();
    recorded.reset();
    recorded.emplace(r.unit_dir, (stubs / "systemctl").string());
    stand_in(stubs / "systemctl", "systemctl", r.systemctl_status);
    auto out = launch_update_script(r.folder, "quorvex_update", update_script_service(), update_script_replacements(v),
                                    true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), r.message);
    EXPECT_NE(out.error().joined().find(r.cause), std::string::npos) << out.error().joined();
    std::vector<std::string> verbs;
    for (const auto& c : calls()) verbs.push_back(c.size() > 1 ? c[1] : "");
    EXPECT_EQ(verbs, r.systemctl);
    EXPECT_FALSE(exited()) << "the agent goes on";
    EXPECT_TRUE(started().empty());
    EXPECT_TRUE(fs::is_empty(root.path / "units")) << "no unit left behind";
  }
}

TEST(SpawnDetached, StartsInItsOwnSessionWithNothingOfOursButNullStreams) {
  test::temp_dir dir;
  // A descriptor without close-on-exec, as a careless opener would leave it.
  const int leaked = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 0);
  auto pid = spawn_detached({"sleep", "60"}, dir.path);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error().joined();
  // posix_spawn returns once exec succeeds, but the dynamic loader and the program's own start-up
  // still open and close files of their own for a moment: wait for the set to settle. A descriptor
  // of ours that leaked through would never go away.
  const fs::path proc = "/proc/" + std::to_string(*pid);
  std::vector<std::string> fds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    fds.clear();
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec))
      fds.push_back(it->path().filename().string());
    std::sort(fds.begin(), fds.end());
    if (fds == std::vector<std::string>{"0", "1", "2"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  for (const auto& fd : fds) EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << fd;
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), dir.path);
  std::string stat = test::slurp(proc / "stat");
  stat = stat.substr(stat.rfind(')') + 2);  // state ppid pgrp session ...
  std::istringstream fields(stat);
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(*pid)) << "a session of its own";
  ::kill(*pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_NE(fs::current_path(), dir.path) << "only the child's working directory changes";
}

}  // namespace
}  // namespace qvx::client
