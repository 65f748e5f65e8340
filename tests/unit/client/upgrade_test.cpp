// Self-upgrade without the network: the package table, file extensions, version
// checks, the choice of package type and the filling of the scripts.

#include "client/upgrade/update_script.hpp"
#include "client/upgrade/upgrade.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

// download_base joins server and channel into the download folder with a single slash, despite the
// server's trailing slash; download_table builds the per-OS, per-architecture table for version
// 3.6.1.
TEST(UpgradeTable, UrlOfEveryArchitectureAndPackageType) {
  const std::string b = download_base("https://example.net:8443/", "stable");
  EXPECT_EQ(b, "https://example.net:8443/download/stable/");
  const auto table = download_table(b, "3.6.1");
  struct row {
    std::string os, arch;
    package_type type;
    std::string expected;  // the URL, or the outermost error
    bool ok;
  };
  // Archives use the qvx prefix, while the deb and rpm packages use the quorvex prefix, as the
  // rows show.
  const std::string stem = b + "qvx-3.6.1-stable-linux-";
  // Only Linux x86_64 has deb and rpm packages, no Linux row has a GUI package, riscv64 is not in
  // the table, windows is known but lacks x86_64, and freebsd is not known at all.
  const std::vector<row> rows{
      {"linux", "x86_64", package_type::cli, stem + "x86_64.tar.gz", true},
      {"linux", "x86_64", package_type::deb, b + "quorvex-3.6.1-stable-linux-x86_64.deb", true},
      {"linux", "x86_64", package_type::rpm, b + "quorvex-3.6.1-stable-linux-x86_64.rpm", true},
      {"linux", "x86_64", package_type::gui, "GUI download not available for this platform", false},
      {"linux", "i686", package_type::cli, stem + "i686.tar.gz", true},
      {"linux", "i686", package_type::deb, "DEB download not available for this platform", false},
      {"linux", "i686", package_type::rpm, "RPM download not available for this platform", false},
      {"linux", "aarch64", package_type::cli, stem + "aarch64.tar.gz", true},
      {"linux", "arm", package_type::cli, stem + "arm.tar.gz", true},
      {"linux", "armv5te", package_type::cli, stem + "armv5te.tar.gz", true},
      {"linux", "mips", package_type::cli, stem + "mips.tar.gz", true},
      {"linux", "mipsel", package_type::cli, stem + "mipsel.tar.gz", true},
      {"linux", "riscv64", package_type::cli, "Unsupported architecture riscv64 for OS linux", false},
      {"windows", "x86_64", package_type::cli, "Unsupported architecture x86_64 for OS windows", false},
      {"freebsd", "x86_64", package_type::cli, "Failed to get OS downloads", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.os + " " + r.arch + " " + std::to_string(static_cast<int>(r.type)));
    auto url = package_url(table, r.os, r.arch, r.type);
    // The success flag is checked first, so a wrong outcome stops before the wrong side of the
    // result is read.
    ASSERT_EQ(static_cast<bool>(url), r.ok);
    // Failures compare only the outermost message; the inner cause of the freebsd case is checked
    // separately below.
    EXPECT_EQ(r.ok ? *url : url.error().message(), r.expected);
  }
  auto unknown = package_url(table, "freebsd", "x86_64", package_type::cli);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().joined(), "Failed to get OS downloads: Unsupported OS: freebsd");
  // The running build finds its own row.
  EXPECT_TRUE(package_url(table, running_os(), running_arch(), package_type::cli));
}

TEST(UpgradeTable, PackageExtension) {
  // The extension comes from the URL path: .tar.gz, .zip, .deb and .rpm are kept, and anything
  // else falls back to .tar.gz. The query and fragment are ignored, so "qvx.zip?sig=a.b#x.y" still
  // gives .zip, and a dot in a directory name or in the host gives nothing.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"https://h/download/stable/qvx-1-stable-linux-x86_64.tar.gz", ".tar.gz"},
      {"https://h/download/stable/qvx-1.zip", ".zip"},
      {"https://h/download/stable/quorvex-1-stable-linux-x86_64.deb", ".deb"},
      {"https://h/download/stable/quorvex-1.rpm", ".rpm"},
      {"https://h/download/stable/qvx.gz", ".tar.gz"},
      {"https://h/download/stable/qvx", ".tar.gz"},
      {"https://h/download/stable/.hidden", ".tar.gz"},
      {"https://h/download/stable/qvx.zip?sig=a.b#x.y", ".zip"},
      {"https://h.example.net", ".tar.gz"},
      {"https://h/v1.2/qvx", ".tar.gz"},
  };
  for (const auto& [url, ext] : rows) EXPECT_EQ(package_extension(url), ext) << url;
}

TEST(UpgradeTable, VersionTextMustBeAFileNamePart) {
  // "1..2" is accepted even though "." and ".." alone are refused, so the check is not a plain ban
  // on dots.
  for (std::string_view good : {"3.6.1", "3.6.1-beta_2", "V10", "1..2"}) {
    EXPECT_TRUE(check_version_text(good)) << good;
  }
  for (std::string_view bad : {"", ".", "..", "../x", "a b", "x/y", "1;rm", "$(id)", "a\nb", "é"}) {
    auto r = check_version_text(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("Refusing to upgrade to version"), std::string::npos);
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << "control characters are escaped";
  }
}

TEST(UpgradeTable, PackageTypeFollowsGuiAndThePackageManagers) {
  test::temp_dir dir;
  // Sets up three PATH folders: one with an executable dpkg, one with an executable rpm, and one
  // whose dpkg is a plain file without the execute bit.
  fs::create_directories(dir.path / "dpkg-bin");
  fs::create_directories(dir.path / "rpm-bin");
  fs::create_directories(dir.path / "plain-file");
  test::write_file((dir.path / "dpkg-bin" / "dpkg").string(), "#!/bin/sh\n");
  test::write_file((dir.path / "rpm-bin" / "rpm").string(), "#!/bin/sh\n");
  test::write_file((dir.path / "plain-file" / "dpkg").string(), "not executable");
  ::chmod((dir.path / "dpkg-bin" / "dpkg").c_str(), 0755);
  ::chmod((dir.path / "rpm-bin" / "rpm").c_str(), 0755);
  const std::string dpkg = (dir.path / "dpkg-bin").string(), rpm = (dir.path / "rpm-bin").string(),
                    plain = (dir.path / "plain-file").string();
  // Even with the rpm folder first in the PATH, deb is chosen when both managers are found.
  const std::string both = rpm + ":" + dpkg;
  EXPECT_EQ(choose_package_type(false, both.c_str()), package_type::cli) << "no gui: the archive, dpkg or not";
  EXPECT_EQ(choose_package_type(true, both.c_str()), package_type::deb);
  EXPECT_EQ(choose_package_type(true, rpm.c_str()), package_type::rpm);
  EXPECT_EQ(choose_package_type(true, plain.c_str()), package_type::cli) << "a file that cannot run is no dpkg";
  // A null PATH finds no package manager, which leaves the archive.
  EXPECT_EQ(choose_package_type(true, nullptr), package_type::cli);
}

TEST(UpdateScriptText, FillingReplacesEveryOccurrenceOnceAndNeverReadsValuesAgain) {
  const replacement_list r{{"{A}", "x{B}y"}, {"{B}", "b"}};
  // Filling is a single pass: the "{B}" inside the value of "{A}" stays as it is, the unknown
  // "{C}" and a lone "{" are kept, and every "{A}" is replaced.
  EXPECT_EQ(fill_template("{A}-{B}-{A}-{C}-{", r), "x{B}y-b-x{B}y-{C}-{");
  // A backslash goes before each double quote, $, backquote and backslash; the newline and the
  // single quote stay as they are, as they would inside a double-quoted shell string.
  EXPECT_EQ(shell_double_quote_escape("a\"b$c`d\\e\nf'g"), "a\\\"b\\$c\\`d\\\\e\nf'g");
  // Each word is escaped and double-quoted, an empty word becomes "", and an empty list gives an
  // empty string.
  EXPECT_EQ(shell_array_words({"a b", "", "$x"}), "\"a b\" \"\" \"\\$x\"");
  EXPECT_EQ(shell_array_words({}), "");
}

TEST(UpdateScriptText, TemplatesHoldTheirPlaceholdersAndLineEnds) {
  struct row {
    std::string_view name, text;
    std::vector<std::string_view> placeholders;
  };
  const std::vector<row> rows{
      {"client",
       update_script_client(),
       {"{LOG_FILE}", "{NEW_EXE}", "{CURRENT_EXE}", "{ARGS}", "{ARGS_TEXT}", "{WORKING_DIR}", "{RESTART}",
        "{AGENT_PID}", "{AGENT_START}", "{AGENT_EXIT_WAIT}"}},
      {"service",
       update_script_service(),
       {"{LOG_FILE}", "{NEW_EXE}", "{CURRENT_EXE}", "{SERVICE_ARGS}", "{ARGS_TEXT}"}},
      {"deb",
       install_script_deb(),
       {"{PACKAGE_PATH}", "{CURRENT_EXE}", "{CURRENT_ARGS}", "{WORKING_DIR}", "{RESTART}"}},
      {"rpm",
       install_script_rpm(),
       {"{PACKAGE_PATH}", "{CURRENT_EXE}", "{CURRENT_ARGS}", "{WORKING_DIR}", "{RESTART}"}},
      {"unit", upgrade_unit_template(), {"{TIMESTAMP}", "{SCRIPT_PATH}"}},
  };
  // Each template must be non-empty, end with a newline, hold no carriage return and contain each
  // placeholder its filler replaces; all but the unit must start as a bash script with set -e.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.text.empty());
    EXPECT_EQ(r.text.back(), '\n');
    EXPECT_EQ(r.text.find('\r'), std::string_view::npos);
    for (auto p : r.placeholders) EXPECT_NE(r.text.find(p), std::string_view::npos) << p;
    if (r.name != "unit") { EXPECT_TRUE(r.text.starts_with("#!/bin/bash\nset -e\n")); }
  }
  // The package scripts must call the package manager's own install command.
  EXPECT_NE(install_script_rpm().find("rpm -Uvh"), std::string_view::npos);
  EXPECT_NE(install_script_deb().find("dpkg -i"), std::string_view::npos);
}

TEST(UpdateScriptText, InvocationRestartsEveryCommandButUpgrade) {
  // An ordinary command keeps its arguments and asks for a restart, while the upgrade command
  // itself does not.
  const auto run = invocation_of({"--conf", "a.toml", "run"}, false);
  EXPECT_EQ(run.args, (std::vector<std::string>{"--conf", "a.toml", "run"}));
  EXPECT_TRUE(run.restart);
  EXPECT_FALSE(invocation_of({"-v", "upgrade"}, true).restart);
  // The running executable fills an invocation that names none.
  set_process_invocation({});
  auto current = current_invocation();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(current->working_dir, fs::current_path());
}

TEST(UpdateScriptText, ServiceDetectionAndMaskedArguments) {
  EXPECT_TRUE(runs_as_service({"run", "--run-as-service"}));
  // Only the exact "--run-as-service" argument counts; a form with a value or a longer word
  // containing it does not.
  EXPECT_FALSE(runs_as_service({"run", "--run-as-service=1", "x--run-as-service"}));
  // A password is masked both as the argument after -P or --password and when attached, as in
  // -Ppw4 or --password=pw3; other arguments pass through unchanged.
  EXPECT_EQ(masked_args_debug({"publish", "-P", "pw1", "--password", "pw2", "--password=pw3", "-Ppw4", "tcp"}),
            "[\"publish\", \"-P\", \"MASKED\", \"--password\", \"MASKED\", \"--password=MASKED\", \"-PMASKED\", "
            "\"tcp\"]");
  // The text form joins the arguments with spaces and adds no quoting, so "a b" reads like two
  // words.
  EXPECT_EQ(masked_args_text({"publish", "-P", "pw1", "--password=pw3", "a b"}),
            "publish -P MASKED --password=MASKED a b");
}

// The new executable must answer "--version" like an agent before anything is
// handed over to it; whatever else it does is refused with what it did.
TEST(NewExecutable, MustAnswerItsVersion) {
  test::temp_dir dir;
  struct row {
    std::string name;
    std::optional<std::string> content;  // none: no file at all
    std::string refusal;                 // empty: accepted
    std::chrono::milliseconds limit = std::chrono::seconds(10);
  };
  // Each row is a fake executable and the start of the refusal expected for it. The 300 ms rows
  // check the time limit, including one where the program answers but leaves a background sleep
  // holding its output.
  const std::vector<row> rows{
      {"an agent", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'quorvex-client 9.9.9 (x)'\n", ""},
      {"built for another machine", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\xb7\0", 20),
       "cannot be started: Exec format error"},
      {"an empty file", "", "cannot be started: Exec format error"},
      {"missing", std::nullopt, "cannot be started: No such file or directory"},
      {"ends in failure", "#!/bin/sh\necho 'bad option' >&2\nexit 3\n", "exited with code 3 (\"bad option\")"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "was killed by signal 9"},
      {"another program", "#!/bin/sh\necho 'GNU bash, version 5'\n", "answered \"GNU bash, version 5\""},
      {"never answers", "#!/bin/sh\nexec sleep 30\n", "gave no answer within 0.3 s", std::chrono::milliseconds(300)},
      {"leaves something holding its output",
       "#!/bin/sh\necho 'quorvex-client 1'\nsleep 30 &\necho $! > '" + (dir.path / "left.pid").string() + "'\n",
       "gave no answer within 0.3 s", std::chrono::milliseconds(300)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own folder, so every candidate can be named qvx.
    const fs::path exe = dir.path / (r.name + "/qvx");
    fs::create_directories(exe.parent_path());
    // A row without content writes no file, which gives the missing-executable case.
    if (r.content) {
      test::write_file(exe.string(), *r.content);
      ::chmod(exe.c_str(), 0755);
    }
    auto ok = verify_executable(exe, r.limit);
    if (r.refusal.empty()) {
      EXPECT_TRUE(ok) << ok.error().joined();
      continue;
    }
    ASSERT_FALSE(ok);
    // Only the start of the message is compared, since the refusal may carry more text after it.
    EXPECT_THAT(ok.error().message(), ::testing::StartsWith("The downloaded executable does not run: " + exe.string() +
                                                            " --version " + r.refusal));
  }
  // Nothing the check started outlives it.
  const int left = std::stoi(test::slurp(dir.path / "left.pid"));
  EXPECT_TRUE(test::wait_for_process_end(left, std::chrono::seconds(5)));
}

TEST(NewExecutable, ReplaceableOnlyInAFolderThisProcessMayWrite) {
  test::temp_dir dir;
  fs::create_directories(dir.path / "bin" / "qvx-dir");
  test::write_file((dir.path / "bin" / "qvx").string(), "x");
  EXPECT_TRUE(check_replaceable(dir.path / "bin" / "qvx"));
  // A missing executable in a writable folder is still accepted.
  EXPECT_TRUE(check_replaceable(dir.path / "bin" / "gone")) << "put in place all the same";
  // A missing folder is reported as no write permission on it, and a directory at the executable's
  // path is refused.
  const std::vector<std::pair<fs::path, std::string>> refused{
      {dir.path / "no-such-dir" / "qvx", "no permission to write to " + (dir.path / "no-such-dir").string()},
      {dir.path / "bin" / "qvx-dir", "it is a directory"},
  };
  for (const auto& [exe, why] : refused) {
    auto r = check_replaceable(exe);
    ASSERT_FALSE(r) << exe;
    EXPECT_THAT(r.error().message(),
                ::testing::StartsWith("Cannot replace the executable " + exe.string() + ": " + why));
  }
  // Root may write anywhere: the end-to-end upgrade test runs the agent as
  // another user for this case.
  if (::geteuid() != 0) {
    ::chmod((dir.path / "bin").c_str(), 0555);
    auto r = check_replaceable(dir.path / "bin" / "qvx");
    ::chmod((dir.path / "bin").c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Permission denied"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qvx::client
