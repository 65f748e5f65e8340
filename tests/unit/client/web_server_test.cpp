// The web server's configuration templates as filled for a publication, and the
// handling of a process-id file left by an earlier run, with real child processes.

#include "client/plugins/web_server.hpp"
#include "common/log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

// Counts non-overlapping matches: each search resumes just past the end of the previous match, so
// "aaaa" holds "aa" twice, not three times.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Splits on LF with getline and drops one trailing CR per line, so CR LF and LF templates yield
// the same lines; a final newline adds no empty last line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The directive lines, comments and blank lines left out, indentation trimmed.
std::vector<std::string> directives(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines_of(text)) {
    // A blank or whitespace-only line gives npos and is skipped. A line led by "[[IS_LINUX]]" is
    // kept, since its first character is '[' and not '#'.
    const auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    out.push_back(line.substr(b));
  }
  return out;
}

// The later assertions look for each of these strings in the filled output: publish folder, server
// root, port, process-id file and lock file, in the aggregate's field order.
httpd_template_values sample_values(std::string publish_dir) {
  return {std::move(publish_dir), "/cache/quorvex/httpd-x64", "40123", "/cache/quorvex/webdav/g-1.pid",
          "/cache/quorvex/webdav/g-1.lock"};
}

TEST(HttpdTemplates, PlaceholdersAndLineEnds) {
  struct row {
    std::string name;
    std::string_view text;
    // How often each placeholder must occur in the unfilled template; a count of 0 asserts that
    // the template does not use it.
    std::vector<std::pair<std::string, std::size_t>> markers;
    bool crlf;
  };
  const std::vector<row> rows{
      {"webdav",
       httpd_conf_webdav(),
       {{"[[PUBLISH_DIR]]", 3}, {"[[PORT]]", 2}, {"[[SRVROOT]]", 1}, {"[[PID_FILE]]", 1}, {"[[LOCK_FILE]]", 1},
        {"[[IS_LINUX]]", 1}, {"[[WSAP_MODULE]]", 0}},
       false},
      {"1c",
       httpd_conf_onec(),
       {{"[[PUBLISH_DIR]]", 4}, {"[[PORT]]", 2}, {"[[SRVROOT]]", 1}, {"[[PID_FILE]]", 1}, {"[[LOCK_FILE]]", 0},
        {"[[IS_LINUX]]", 1}, {"[[WSAP_MODULE]]", 1}},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.text.empty());
    for (const auto& [marker, n] : r.markers) EXPECT_EQ(count(r.text, marker), n) << marker;
    EXPECT_EQ(r.text.back(), '\n');
    if (r.crlf) {
      // Equal counts mean every LF is preceded by a CR, so there is no bare LF anywhere in the
      // template.
      EXPECT_EQ(count(r.text, "\r\n"), count(r.text, "\n")) << "every line of the 1C template ends with CR LF";
    } else {
      EXPECT_EQ(count(r.text, "\r"), 0u);
    }

    // The 1C plugin fills its module path before the shared markers.
    std::string prepared(r.text);
    // 15 is the length of "[[WSAP_MODULE]]". Only the first occurrence is replaced, which is
    // enough because the counts above require one in httpd_conf_onec and none in
    // httpd_conf_webdav.
    if (const auto at = prepared.find("[[WSAP_MODULE]]"); at != std::string::npos)
      prepared.replace(at, 15, "/opt/1C/v8.3/x86_64/wsap24.so");
    // The folder holds a space so that the quoting of each directive that takes it is checked.
    auto filled = fill_httpd_template(prepared, sample_values("/srv/my share"));
    ASSERT_TRUE(filled) << filled.error().joined();
    // No "[[" left means that every placeholder, [[IS_LINUX]] included, was substituted.
    EXPECT_EQ(filled->find("[["), std::string::npos);
    EXPECT_EQ(count(*filled, "\r\n"), r.crlf ? count(*filled, "\n") : 0u) << "line ends kept as they are";

    const auto d = directives(*filled);
    auto has = [&](const std::string& line) { return std::find(d.begin(), d.end(), line) != d.end(); };
    EXPECT_TRUE(has("Define SRVROOT \"/cache/quorvex/httpd-x64\""));
    EXPECT_TRUE(has("ServerRoot \"${SRVROOT}\""));
    EXPECT_TRUE(has("PidFile \"/cache/quorvex/webdav/g-1.pid\""));
    // The port fills both Listen and ServerName, matching the count of 2 for [[PORT]] in both
    // templates.
    EXPECT_TRUE(has("Listen 127.0.0.1:40123"));
    EXPECT_TRUE(has("ServerName 127.0.0.1:40123"));
    // The marker in front of it disappears, which leaves the line active.
    EXPECT_TRUE(has("LoadModule unixd_module modules/mod_unixd.so"));
    EXPECT_TRUE(has("User daemon"));
    // A folder with spaces stays one quoted argument everywhere.
    EXPECT_TRUE(has("DocumentRoot \"/srv/my share\""));
    if (r.crlf) {
      // In httpd_conf_onec the Directory block takes the folder with a trailing slash, while the
      // webdav branch below expects it without one.
      EXPECT_TRUE(has("Alias \"/1c\" \"/srv/my share/\""));
      EXPECT_TRUE(has("<Directory \"/srv/my share/\">"));
      EXPECT_TRUE(has("ManagedApplicationDescriptor \"/srv/my share/default.vrd\""));
      EXPECT_TRUE(has("LoadModule _1cws_module \"/opt/1C/v8.3/x86_64/wsap24.so\""));
      EXPECT_TRUE(has("SetHandler 1c-application"));
    } else {
      EXPECT_TRUE(has("Alias \"/\" \"/srv/my share/\""));
      EXPECT_TRUE(has("<Directory \"/srv/my share\">"));
      // Only the webdav template uses the lock file, matching its [[LOCK_FILE]] count of 1 against
      // 0 for httpd_conf_onec.
      EXPECT_TRUE(has("DavLockDB \"/cache/quorvex/webdav/g-1.lock\""));
      EXPECT_TRUE(has("RequestHeader edit Destination ^https: http:"));
      EXPECT_TRUE(has("DAV On"));
      EXPECT_TRUE(has("DirectorySlash Off"));
      EXPECT_TRUE(has("LimitRequestBody 0")) << "uploads of any size";
    }
  }
}

// The module lists are compared as whole vectors, so any extra, missing or reordered LoadModule
// line fails the test.
TEST(HttpdTemplates, ModulesInOrder) {
  std::vector<std::string> common{"actions",  "alias",     "allowmethods",    "auth_basic", "authn_core",
                                  "authn_file", "authz_core", "authz_groupfile", "authz_host", "authz_user",
                                  "autoindex", "dir",       "env",             "include",    "log_config",
                                  "mime",     "negotiation", "setenvif"};
  auto loaded = [](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& line : directives(text)) {
      // The raw templates are read here, unfilled, so lines still prefixed with "[[IS_LINUX]]"
      // must be counted as LoadModule lines too.
      if (!line.starts_with("LoadModule ") && !line.starts_with("[[IS_LINUX]]LoadModule ")) continue;
      // 11 is the length of "LoadModule "; the module name runs from there to the next space.
      const auto name_at = line.find("LoadModule ") + 11;
      out.push_back(line.substr(name_at, line.find(' ', name_at) - name_at));
    }
    return out;
  };
  std::vector<std::string> webdav, onec;
  for (const auto& m : common) webdav.push_back(m + "_module");
  onec = webdav;
  // Both templates share the common list first; webdav then adds the DAV, headers and unixd
  // modules, while httpd_conf_onec adds only unixd and then its own module last.
  for (const char* m : {"dav_module", "dav_fs_module", "headers_module", "unixd_module"}) webdav.push_back(m);
  onec.push_back("unixd_module");
  onec.push_back("_1cws_module");
  EXPECT_EQ(loaded(httpd_conf_webdav()), webdav);
  EXPECT_EQ(loaded(httpd_conf_onec()), onec);

  // The 1C configuration names its port before its process-id file.
  const auto d = directives(httpd_conf_onec());
  const auto listen = std::find(d.begin(), d.end(), "Listen 127.0.0.1:[[PORT]]");
  const auto pid = std::find(d.begin(), d.end(), "PidFile \"[[PID_FILE]]\"");
  ASSERT_NE(listen, d.end());
  ASSERT_NE(pid, d.end());
  // Comparing the iterators checks the positions of the two directives within the vector.
  EXPECT_LT(listen, pid);
}

TEST(HttpdTemplates, FolderValues) {
  struct row {
    std::string name;
    std::string folder;
    bool refused;
  };
  // The NUL row passes an explicit length of 8 so the embedded NUL stays in the string. "dollar
  // and braces apart" shows that only the joined "${" form is refused, not "$" or braces on their
  // own.
  const std::vector<row> rows{
      {"double quote", "/srv/a\"b", true},
      {"backslash", "/srv/a\\b", true},
      {"carriage return", "/srv/a\rb", true},
      {"line feed", "/srv/a\nInclude /etc/passwd", true},
      {"NUL", std::string("/srv/a\0b", 8), true},
      {"tab", "/srv/a\tb", true},
      {"invalid UTF-8", "/srv/\xff", true},
      // The server expands "${NAME}" from its own variables and its environment.
      {"environment variable", "/home/u/${PWD}", true},
      {"server variable", "/srv/x${SRVROOT}y", true},
      {"dollar and braces apart", "/srv/$HOME/{a}/$ {b}/$", false},
      {"Cyrillic and spaces", "/srv/общая папка", false},
      {"looks like a marker", "/srv/[[PORT]]", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto filled = fill_httpd_template(httpd_conf_webdav(), sample_values(r.folder));
    EXPECT_EQ(!filled, r.refused);
    if (!filled) {
      // A refusal must name the folder in its message, so the user learns which value was
      // rejected.
      EXPECT_NE(filled.error().message().find("folder"), std::string::npos) << filled.error().message();
      continue;
    }
    // An accepted folder appears verbatim inside the quotes. For "/srv/[[PORT]]" this means the
    // value is inserted as is and not substituted a second time.
    EXPECT_NE(filled->find("DocumentRoot \"" + r.folder + "\""), std::string::npos);
  }
  // The other paths come from the environment (the cache directory) and are held
  // to the same rule.
  auto values = sample_values("/srv/share");
  values.server_root = "/home/x\"y/.cache/quorvex/httpd-x64";
  auto filled = fill_httpd_template(httpd_conf_webdav(), values);
  ASSERT_FALSE(filled);
  // The error names the server root rather than the folder, so each path is checked on its own.
  EXPECT_NE(filled.error().message().find("server root"), std::string::npos);
}

// Whether the command line of process `pid` reads as `argv` within 10 s. Right
// after a spawn it is still empty, or the spawning program's, until the new
// program is set up: the check leaves such a process alone, as it should, so a
// test that expects a verdict on the program waits for it first.
bool command_line_reads(int pid, const std::vector<std::string>& argv) {
  // /proc/<pid>/cmdline holds every argument followed by a NUL, so the expected text is built the
  // same way, with a NUL after the last argument as well.
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  const auto proc = fs::path("/proc") / std::to_string(pid) / "cmdline";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every millisecond until the text matches exactly or the deadline passes.
  while (test::slurp(proc) != want) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class StalePidFile : public ::testing::Test {
 protected:
  // A copy of tail placed under root/bin stands as the server binary, so its executable path lies
  // inside the installation. The empty configuration files give tail -f something to follow.
  StalePidFile() {
    fs::create_directories(root / "bin");
    fs::copy_file("/usr/bin/tail", httpd);
    test::write_file(conf.string(), "");
    test::write_file(sibling_conf.string(), "");
  }
  void write_pid(std::string_view text) {
    // Binary mode writes "\n" unchanged, and each call replaces the file's whole content.
    std::ofstream(pid_file, std::ios::binary) << text;
  }
  // A web server of the installation in `root` that runs until it is signalled,
  // configured by `conf_file` the way the agent starts one.
  std::vector<std::string> server_argv(const fs::path& conf_file) const {
    return {httpd.string(), "-f", conf_file.string()};
  }
  test::child_process server(const fs::path& conf_file) {
    // The child's output goes to a log file in the temporary directory.
    return test::child_process(server_argv(conf_file), test::file_in(dir, "log"));
  }

  test::temp_dir dir{"qvx-httpd-pid"};
  fs::path root = dir.path / "httpd-x64";
  fs::path httpd = root / "bin" / "httpd";  // a copy of tail: it follows its -f file for ever
  fs::path pid_file = dir.path / "g-1.pid";
  fs::path conf = dir.path / "g-1.conf";
  fs::path sibling_conf = dir.path / "g-2.conf";  // another publication's
  // Captures log output at debug level so that the tests can search for the messages that
  // stop_stale_httpd writes.
  log::capture_guard logs{log::level::debug};
};

TEST_F(StalePidFile, ParsedAndSignalledOnlyForThisPublicationsServer) {
  {
    SCOPED_TRACE("this publication's server, the number between spaces and a line end");
    auto ours = server(conf);
    const int pid = ours.pid();
    ASSERT_TRUE(command_line_reads(pid, server_argv(conf)));
    // Spaces around the number and a trailing newline must still parse as the process id.
    write_pid(" " + std::to_string(pid) + " \n");
    stop_stale_httpd(pid_file, root, conf);
    // The child must end by SIGTERM, and the file is removed once the signal has been sent.
    EXPECT_EQ(ours.wait_for_exit(std::chrono::seconds(10)), SIGTERM);
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_NE(logs.sink().text().find("Successfully sent SIGTERM to process " + std::to_string(pid)),
              std::string::npos);
  }
  {
    // Every publication's server runs from the same installation: the id, reused,
    // now names a sibling's server, which must go on serving.
    SCOPED_TRACE("another publication's server");
    auto sibling = server(sibling_conf);
    ASSERT_TRUE(command_line_reads(sibling.pid(), server_argv(sibling_conf)));
    write_pid(std::to_string(sibling.pid()));
    stop_stale_httpd(pid_file, root, conf);
    // Still running after 200 ms, which is shown by nullopt, is taken to mean that no signal was
    // sent.
    EXPECT_EQ(sibling.wait_for_exit(std::chrono::milliseconds(200)), std::nullopt) << "not signalled";
    EXPECT_FALSE(fs::exists(pid_file)) << "the stale file goes anyway";
    EXPECT_NE(logs.sink().text().find("Process " + std::to_string(sibling.pid()) + " is not the web server of " +
                                      conf.string() + "; leaving it alone"),
              std::string::npos)
        << logs.sink().text();
  }
  {
    SCOPED_TRACE("a live process that is not a web server");
    // sleep runs from outside root, so it fails the installation check even though it is alive.
    test::child_process stranger({"/bin/sleep", "30"}, test::file_in(dir, "log"));
    ASSERT_TRUE(command_line_reads(stranger.pid(), {"/bin/sleep", "30"}));
    write_pid(std::to_string(stranger.pid()));
    stop_stale_httpd(pid_file, root, conf);
    EXPECT_EQ(stranger.wait_for_exit(std::chrono::milliseconds(200)), std::nullopt) << "not signalled";
    EXPECT_FALSE(fs::exists(pid_file)) << "the stale file goes anyway";
  }
  {
    SCOPED_TRACE("a program that names the configuration but is no web server of ours");
    // The system tail with the same arguments still must not be signalled: naming this
    // configuration is not enough when the executable lies outside root.
    test::child_process reader({"/usr/bin/tail", "-f", conf.string()}, test::file_in(dir, "log"));
    ASSERT_TRUE(command_line_reads(reader.pid(), {"/usr/bin/tail", "-f", conf.string()}));
    write_pid(std::to_string(reader.pid()));
    stop_stale_httpd(pid_file, root, conf);
    EXPECT_EQ(reader.wait_for_exit(std::chrono::milliseconds(200)), std::nullopt) << "not signalled";
  }
  {
    SCOPED_TRACE("a process that has ended");
    // With --version the copy exits at once with status 0. Once it is reaped, its number names no
    // process unless the id has been reused.
    test::child_process gone({httpd.string(), "--version"}, test::file_in(dir, "log"));
    const int pid = gone.pid();
    ASSERT_EQ(gone.wait_for_exit(std::chrono::seconds(10)), 0);
    write_pid(std::to_string(pid) + "\n");
    stop_stale_httpd(pid_file, root, conf);
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_NE(logs.sink().text().find("Process " + std::to_string(pid) + " not found (already dead)"),
              std::string::npos);
  }
}

TEST_F(StalePidFile, NumbersThatNameNoProcess) {
  struct row {
    std::string text;
    bool removed;
    std::string log;
  };
  // "0" would signal our own process group, "-5" a whole group: the test process
  // surviving is part of the check.
  const std::vector<row> rows{
      {"0", true, "Ignoring PID 0"},
      {"-5", true, "Ignoring PID -5"},
      {"12ab", false, "Failed to parse PID from file"},
      {"", false, "Failed to parse PID from file"},
      {"99999999999", false, "Failed to parse PID from file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    write_pid(r.text);
    stop_stale_httpd(pid_file, root, conf);
    EXPECT_EQ(!fs::exists(pid_file), r.removed);
    EXPECT_NE(logs.sink().text().find(r.log), std::string::npos) << logs.sink().text();
    // Clears any file left by this row so that the next row starts without one.
    fs::remove(pid_file);
  }
}

TEST(HttpdPackages, Rows) {
  const auto& p = httpd_packages();
  // The map holds exactly three platforms and has no entry for x32. The webdav server's package is
  // returned separately and is not looked up in this map.
  EXPECT_EQ(p.size(), 3u);
  EXPECT_FALSE(p.contains(one_c_platform::x32));
  EXPECT_EQ(p.at(one_c_platform::aarch64), (httpd_package{"/opt/1C", "httpd-2.4.68-aarch64-linux.zip", "httpd-aarch64"}));
  EXPECT_EQ(p.at(one_c_platform::arm), (httpd_package{"/opt/1C", "httpd-2.4.68-arm-linux.zip", "httpd-arm"}));
  EXPECT_EQ(webdav_httpd_package(), (httpd_package{"/opt/1C", "httpd-2.4.68-linux.zip", "httpd-x64"}));
}

}  // namespace
}  // namespace qvx::client
