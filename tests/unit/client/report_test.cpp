#include "client/report.hpp"
#include "tests/support/temp_dir.hpp"

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view R = "***REDACTED***";

std::string at(const toml::table& t, std::string_view path) {
  auto node = t.at_path(path);
  if (auto s = node.value<std::string>()) return *s;
  if (node.is_table()) return "<table>";
  if (node.is_array()) return "<array>";
  if (auto i = node.value<std::int64_t>()) return std::to_string(*i);
  return "<none>";
}

TEST(ReportRedaction, SecretsGoEverythingElseStays) {
  struct row {
    std::string name;
    std::string toml;
    std::vector<std::pair<std::string, std::string>> want;  // path -> value
  };
  const std::vector<row> rows{
      {"keys with token, password or secret in any case",
       "agent_id = \"agent-1\"\nserver = \"https://example.net/\"\ntoken = \"t0k\"\nApi_Token = 5\n"
       "password_hint = \"pw\"\nhwid = \"h\"\n[secrets]\na = \"b\"\n[secrets.inner]\nc = 1\n",
       {{"token", std::string(R)}, {"Api_Token", std::string(R)}, {"password_hint", std::string(R)},
        {"secrets", std::string(R)}, {"server", "https://example.net/"}, {"agent_id", "agent-1"}, {"hwid", "h"}}},
      {"arrays of tables",
       "[[things]]\nname = \"a\"\npassword = \"x\"\n[[things]]\nname = \"b\"\nSECRET_KEY = [1, 2]\n",
       {{"things[0].name", "a"}, {"things[0].password", std::string(R)}, {"things[1].name", "b"},
        {"things[1].SECRET_KEY", std::string(R)}}},
      {"transport: pkcs12 password and a proxy with credentials",
       "[transport]\ntype = \"websocket\"\n[transport.tcp]\nproxy = \"http://alice:s3cret@10.0.0.1:3128\"\n"
       "[transport.tls]\npkcs12 = \"/id.p12\"\npkcs12_password = \"pw\"\n",
       {{"transport.tcp.proxy", std::string(R)}, {"transport.tls.pkcs12_password", std::string(R)},
        {"transport.tls.pkcs12", "/id.p12"}, {"transport.type", "websocket"}}},
      {"proxy without a password, or with a user only",
       "[a]\nproxy = \"socks5://10.0.0.1:1080\"\n[b]\nProxy = \"http://alice@10.0.0.1:3128\"\n",
       {{"a.proxy", "socks5://10.0.0.1:1080"}, {"b.Proxy", "http://alice@10.0.0.1:3128"}}},
      {"unparseable proxy", "[tcp]\nproxy = \"http://al ice:pw@[bad\"\n", {{"tcp.proxy", std::string(R)}}},
      {"proxies whose credentials a reader finds without \"//\"",
       "[a]\nproxy = \"alice:s3cret@10.0.0.1:3128\"\n[b]\nproxy = \"socks5:alice:s3cret@10.0.0.1:1080\"\n"
       "[c]\nproxy = \"http:/alice:s3cret@10.0.0.1:3128\"\n[d]\nproxy = 'http:\\\\alice:s3cret@10.0.0.1:3128'\n",
       {{"a.proxy", std::string(R)}, {"b.proxy", std::string(R)}, {"c.proxy", std::string(R)},
        {"d.proxy", std::string(R)}}},
      {"password in the server URL",
       "server = \"https://user:hunter2@example.net:8443/base/\"\n",
       {{"server", "https://user:***REDACTED***@example.net:8443/base/"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto text = redacted_config_text(r.toml);
    ASSERT_TRUE(text) << text.error().joined();
    auto parsed = toml::parse(*text);
    ASSERT_TRUE(parsed) << *text;
    for (const auto& [path, value] : r.want) EXPECT_EQ(at(parsed.table(), path), value) << path << "\n" << *text;
    for (const std::string secret : {"t0k", "s3cret", "hunter2", "\"pw\""})
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " left in\n" << *text;
  }
  // Without secrets the text reads back as the very same document, whatever the
  // kinds of its values and the spelling of its keys.
  const std::string plain =
      "s = \"q\\\"b\\\\s\\n\\t\\u0001\\u007F\u00e9\"\ni = -9223372036854775808\nf = [1.0, -0.0, 1e300, 0.1, "
      "inf, -inf, nan]\nb = true\nd = 1979-05-27\nt = 07:32:00.5\nldt = 1979-05-27T07:32:00\n"
      "odt = 1979-05-27T07:32:00-08:00\n\"key with space\" = 1\n\"\" = 2\nnested = [[1, 2], [], [\"a\"]]\n"
      "inline = [{ a = 1, b = { c = [] } }, {}]\n[empty]\n[a.\"b.c\".d]\ne = 1\n[[aot]]\nx = 1\n[[aot]]\n";
  auto same = redacted_config_text(plain);
  ASSERT_TRUE(same) << same.error().joined();
  auto reread = toml::parse(*same);
  ASSERT_TRUE(reread) << *same;
  auto original = toml::parse(plain);
  ASSERT_TRUE(original);
  // NaN never equals itself: compared by its text.
  EXPECT_EQ(at(reread.table(), "f"), "<array>");
  EXPECT_TRUE(std::isnan(reread.table()["f"][6].value<double>().value_or(0)));
  reread.table()["f"].as_array()->erase(reread.table()["f"].as_array()->cbegin() + 6);
  original.table()["f"].as_array()->erase(original.table()["f"].as_array()->cbegin() + 6);
  EXPECT_EQ(reread.table(), original.table()) << *same;

  auto bad = redacted_config_text("server = [unclosed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to parse the config as TOML");
}

TEST(ReportUrl, JoinsLikeARelativeReference) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"https://example.net/", "https://example.net/api/contact/report/"},
      {"https://example.net/base/", "https://example.net/base/api/contact/report/"},
      {"https://example.net/base", "https://example.net/api/contact/report/"},
      {"http://127.0.0.1:8080/a/b?q=1#f", "http://127.0.0.1:8080/a/api/contact/report/"},
      {"https://u:p@example.net/", "https://u:p@example.net/api/contact/report/"},
  };
  for (const auto& [server, want] : rows) {
    auto u = url::parse(server);
    ASSERT_TRUE(u) << server;
    auto joined = report_url(*u);
    ASSERT_TRUE(joined) << server;
    EXPECT_EQ(joined->href(), want);
  }
  auto opaque = url::parse("mailto:support@example.net");
  ASSERT_TRUE(opaque);
  auto r = report_url(*opaque);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to build the report URL");
}

TEST(ReportMetadata, TextWithAndWithoutMessage) {
  report_metadata m{"3.5.1056", "linux-x86_64", "agent", "hw", "https://example.net/", std::nullopt};
  EXPECT_EQ(report_metadata_text(m),
            "version: 3.5.1056\nplatform: linux-x86_64\nagent_id: agent\nhwid: hw\nserver: https://example.net/\n"
            "message: \n");
  m.message = "it broke";
  EXPECT_TRUE(report_metadata_text(m).ends_with("\nmessage: it broke\n"));
}

TEST(ReportLogFiles, OnlyRegularClientLogFilesSorted) {
  test::temp_dir dir;
  for (const char* name : {"client.log.2", "client.log", "other.log", "client.log.bak", "client.log.1", "xclient.log"})
    std::ofstream(dir.path / name) << "x";
  fs::create_directory(dir.path / "client.logs");
  fs::create_symlink(dir.path / "other.log", dir.path / "client.log.link");
  fs::create_symlink(dir.path / "gone", dir.path / "client.log.dangling");
  auto files = report_log_files(dir.path);
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.filename().string());
  const std::vector<std::string> want{"client.log", "client.log.1", "client.log.2", "client.log.bak",
                                      "client.log.link"};
  EXPECT_EQ(names, want);
  auto none = report_log_files(dir.path / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qvx::client
