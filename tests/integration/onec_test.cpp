// The 1C plugin: choosing the installation, the descriptor it writes (and keeps),
// the module search, and a publication served through the tunnel by Debian's
// Apache with a stand-in extension module that answers with the descriptor.

#include "client/l10n/l10n.hpp"
#include "client/plugins/onec.hpp"
#include "common/async/bounded_channel.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/plugin_waits.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills the descriptor template for one base by replacing the first "[[IB]]" with the already
// escaped connection text; 6 is that placeholder's length. A template without the placeholder
// makes find return npos, and replace then throws std::out_of_range.
std::string replace_ib(std::string_view connection) {
  std::string vrd(onec_vrd_template());
  vrd.replace(vrd.find("[[IB]]"), 6, connection);
  return vrd;
}

// Each test gets its own temporary cache, with XDG_CACHE_HOME pointing at it, so everything the
// plugin writes under "quorvex" lands in that cache. A fake 1C home inside the cache holds the
// web-server module under a versioned platform folder.
class OneC : public ::testing::Test {
 protected:
  OneC() {
    env.set("XDG_CACHE_HOME", cache.path.string());
    // Apache started as root serves as "daemon", which must reach the descriptor.
    fs::permissions(cache.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // The module sits four levels below the home, so the plugin has to search for it rather than
    // look in one fixed place.
    fs::create_directories(module_dir);
    fs::copy_file(QVX_ONEC_MODULE, module_dir / "wsap24.so");
  }

  // An installed web-server build whose httpd is `program` (a path), or Debian's
  // Apache by default.
  void install_httpd(const fs::path& program = fs::path(QVX_TEST_DATA_DIR) / "onec" / "httpd") {
    // "httpd-x64" is the folder the plugin picks for the x64 platform, as InstallationChoice
    // checks.
    const fs::path root = quorvex() / "httpd-x64";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "conf");
    fs::create_directories(root / "logs");
    fs::create_directories(root / "lib");
    // Overwriting lets a later call swap in another program, such as the quick stub that exits at
    // once.
    fs::copy_file(program, root / "bin" / "httpd", fs::copy_options::overwrite_existing);
    // Modules resolve to the system's Apache modules through a link rather than copies.
    fs::create_directory_symlink("/usr/lib/apache2/modules", root / "modules");
    test::write_file((root / "conf" / "mime.types").string(), "text/plain txt\n");
    // The marker completes the installed tree; its text says that deleting it triggers a
    // reinstall.
    test::write_file((root / "installed.txt").string(), "Delete to reinstall");
  }

  // Default configuration pointed at the fixture home with the x64 platform; tests edit copies of
  // it before wrapping them.
  client_config config_value() const {
    auto c = default_client_config();
    EXPECT_TRUE(c);
    c->one_c_platform = one_c_platform::x64;
    c->one_c_home = home.string();
    return std::move(*c);
  }
  // A fresh shared configuration on each call, so one publish never sees another's edits.
  shared_config_ptr config() const { return std::make_shared<shared_config>(config_value()); }

  fs::path quorvex() const { return cache.path / "quorvex"; }

  // Declared first because home and module_dir are built from cache.path, and members initialise
  // in declaration order.
  test::temp_dir cache{"qvx-onec"};
  test::env_guard env;
  // The space in "1C home" puts a space into every derived path, including the LoadModule line
  // checked below.
  fs::path home = cache.path / "1C home";
  fs::path module_dir = home / "v8.3" / "x86_64" / "8.3.25.1257";
};

TEST_F(OneC, InstallationChoice) {
  const std::string missing = (cache.path / "no such 1C").string();
  struct row {
    std::string name;
    std::optional<one_c_platform> platform;
    std::optional<std::string> home;
    // Found rows also name the expected folder; error rows leave it empty.
    std::string error;  // empty: found, with the home as its root
    std::string folder = {};
  };
  std::vector<row> rows{
      {"X32 has no build", one_c_platform::x32, home.string(),
       l10n::localize_plain(l10n::key::error_onec_platform_not_found)},
      {"configured home missing", one_c_platform::x64, missing,
       l10n::localize(l10n::key::error_onec_path_not_found, {{"path", missing}})},
      {"Aarch64 with its home", one_c_platform::aarch64, home.string(), "", "httpd-aarch64"},
      {"X64 with its home", one_c_platform::x64, home.string(), "", "httpd-x64"},
  };
  // These rows depend on there being no default root, so they are added only on machines without
  // /opt/1C.
  if (!fs::exists("/opt/1C")) {
    // No default root: without a platform nothing is found, whatever the home says.
    rows.push_back({"no platform, no /opt/1C", std::nullopt, home.string(),
                    l10n::localize_plain(l10n::key::error_onec_platform_not_found)});
    // With no home configured, the default root /opt/1C is tried, and the error names that path.
    rows.push_back({"default root missing", one_c_platform::arm, std::nullopt,
                    l10n::localize(l10n::key::error_onec_path_not_found, {{"path", "/opt/1C"}})});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = config_value();
    c.one_c_platform = r.platform;
    c.one_c_home = r.home;
    shared_config sc(std::move(c));
    auto found = find_onec_installation(sc);
    if (!r.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().joined();
    // The root found is exactly the configured home, and the folder is "httpd-" followed by the
    // platform name.
    EXPECT_EQ(found->onec_root, *r.home);
    EXPECT_EQ(found->folder, r.folder);
  }

  // The host architecture comes first in the search order; each of the three platforms appears
  // exactly once, and x32 is not among them.
  const auto order = onec_platform_order();
  ASSERT_EQ(order.size(), 3u);
#if defined(__x86_64__)
  EXPECT_EQ(order.front(), one_c_platform::x64);
#elif defined(__aarch64__)
  EXPECT_EQ(order.front(), one_c_platform::aarch64);
#endif
  for (auto p : {one_c_platform::x64, one_c_platform::aarch64, one_c_platform::arm})
    EXPECT_EQ(std::count(order.begin(), order.end(), p), 1) << one_c_platform_name(p);
}

// Escaping covers quotes, ampersands, angle brackets and apostrophes, and writes CR and LF as
// numeric references. Input that is already escaped is escaped again, and non-ASCII and empty text
// pass through unchanged.
TEST(OneCText, EscapingAndConnectionText) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"Srvr=\"host\";Ref=\"base\";", "Srvr=&quot;host&quot;;Ref=&quot;base&quot;;"},
      {"a&b<c>d'e", "a&amp;b&lt;c&gt;d&apos;e"},
      {"line\r\nnext", "line&#xD;&#xA;next"},
      {"&amp;", "&amp;amp;"},
      {"База/тест", "База/тест"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(escape_xml_attribute(in), out) << in;

  test::temp_dir base{"qvx-onec-base"};
  // A path to an existing folder becomes a File= connection with the path in quotes.
  EXPECT_EQ(onec_connection_text(base.path.string()), "File=\"" + base.path.string() + "\"");
  // Inside a quoted value of a connection string a quote is doubled.
  const fs::path quoted = base.path / "say \"hi\"";
  fs::create_directories(quoted);
  // For example, …/say "hi" becomes File="…/say ""hi""", with each inner quote doubled.
  EXPECT_EQ(onec_connection_text(quoted.string()), "File=\"" + base.path.string() + "/say \"\"hi\"\"\"");
  // Text that is already a connection string is returned as is.
  EXPECT_EQ(onec_connection_text("Srvr=\"h\";Ref=\"b\";"), "Srvr=\"h\";Ref=\"b\";");
  // The template is 429 bytes, and every LF has a CR, which the equal counts check.
  EXPECT_EQ(onec_vrd_template().size(), 429u);
  EXPECT_EQ(std::count(onec_vrd_template().begin(), onec_vrd_template().end(), '\n'),
            std::count(onec_vrd_template().begin(), onec_vrd_template().end(), '\r'));
}

// Control characters anywhere in the text are refused, including CR/LF, tab, DEL, a NUL and
// invalid UTF-8. Ampersands, quotes, angle brackets and Cyrillic are accepted, because escaping
// can carry them.
TEST(OneCText, BaseTextsTheDescriptorCannotHold) {
  const std::vector<std::pair<std::string, bool>> rows{
      {"ctl\x01x", false},
      {"Srvr=\"a\x01b\";Ref=\"c\";", false},
      {"line\r\nnext", false},
      {"tab\there", false},
      {"del\x7f", false},
      {std::string("nul\0x", 5), false},
      {"bad \xff UTF-8", false},
      {"Srvr=\"1c.local\";Ref=\"trade & co\";", true},
      {"/srv/Базы/say \"hi\" 'x' <y>", true},
  };
  for (const auto& [text, ok] : rows) {
    SCOPED_TRACE(text);
    const auto checked = check_onec_base_text(text);
    EXPECT_EQ(checked.has_value(), ok);
    if (!checked) {
      // Every refusal names the information base, so the user knows which setting to change.
      EXPECT_NE(checked.error().message().find("information base"), std::string::npos);
    }
  }
}

TEST(OneCText, ModuleSearchDoesNotFollowLinks) {
  test::temp_dir t{"qvx-onec-walk"};
  const fs::path outside = t.path / "outside";
  fs::create_directories(outside / "deep");
  test::write_file((outside / "deep" / "wsap24.so").string(), "x");
  const fs::path root = t.path / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(outside, root / "a" / "linked");
  // The only module lies behind a directory link, so finding nothing shows that the search does
  // not enter links.
  EXPECT_FALSE(find_below(root, "wsap24.so")) << "a link below the root is not followed";

  fs::create_directories(root / "a" / "b" / "c" / "8.3.25");
  test::write_file((root / "a" / "b" / "c" / "8.3.25" / "wsap24.so").string(), "x");
  const auto found = find_below(root, "wsap24.so");
  ASSERT_TRUE(found);
  // A real file three levels down is found, with its full path returned.
  EXPECT_EQ(*found, root / "a" / "b" / "c" / "8.3.25" / "wsap24.so");
  // A root that does not exist gives an empty result rather than failing.
  EXPECT_FALSE(find_below(t.path / "no such root", "wsap24.so"));
}

// Publishes through a fresh plugin with default session options and hands back the started process
// or the error.
asio::awaitable<result<subprocess_handle>> run_publish(proto::server_endpoint ep, shared_config_ptr config,
                                                       progress_sender progress) {
  onec_plugin plugin;
  session_options options;
  co_return co_await plugin.publish(ep, config, options, progress);
}

// An endpoint whose client side asks for 1C, with the base text (a folder path or a connection
// string) as its local address.
proto::server_endpoint endpoint_for(std::string guid, std::string base) {
  proto::server_endpoint ep;
  ep.guid = std::move(guid);
  ep.client.emplace();
  ep.client->local_proto = proto::protocol::one_c;
  ep.client->local_addr = std::move(base);
  return ep;
}

TEST_F(OneC, AnEditedDescriptorSurvivesWhileTheConfigurationIsRewritten) {
  test::temp_dir quick{"qvx-onec-httpd"};
  // A stub httpd that exits at once lets publishing finish without a real web server.
  test::write_file(test::file_in(quick, "httpd"), "#!/bin/sh\nexit 0\n");
  install_httpd(quick.path / "httpd");
  const fs::path base = cache.path / "bases" / "accounting";
  fs::create_directories(base);
  const fs::path publish_dir = quorvex() / "1c" / "ib1";
  const fs::path descriptor = publish_dir / "default.vrd";
  const fs::path conf = quorvex() / "1c" / "ib1.conf";

  asio::io_context io;
  // Progress messages go into a bounded channel that no one reads here; the receiver is kept only
  // so the channel stays open.
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  {
    auto handle = test::run_io(io, run_publish(endpoint_for("ib1", base.string()), config(), ptx));
    ASSERT_TRUE(handle) << handle.error().joined();
    EXPECT_EQ(test::slurp(descriptor), replace_ib("File=&quot;" + base.string() + "&quot;"));
    const auto text = test::slurp(conf);
    // The LoadModule line ends in CRLF and quotes the module path, which contains the space from
    // the home name.
    EXPECT_NE(text.find("LoadModule _1cws_module \"" + (module_dir / "wsap24.so").string() + "\"\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("ManagedApplicationDescriptor \"" + publish_dir.string() + "/default.vrd\""),
              std::string::npos);
  }
  // The user's edit to the descriptor and the corrupted configuration test the two files'
  // different rules.
  test::write_file(descriptor.string(), "<point edited-by-the-user/>");
  test::write_file(conf.string(), "stale");
  {
    auto handle = test::run_io(io, run_publish(endpoint_for("ib1", base.string()), config(), ptx));
    ASSERT_TRUE(handle) << handle.error().joined();
  }
  // The existing descriptor is left alone, while the configuration is regenerated.
  EXPECT_EQ(test::slurp(descriptor), "<point edited-by-the-user/>");
  EXPECT_NE(test::slurp(conf).find("_1cws_module"), std::string::npos) << "the configuration is written anew";

  // Elsewhere when a publish folder is configured; a missing module is named.
  auto c = config_value();
  // With a publish folder configured, the descriptor goes to <folder>/<guid>/default.vrd.
  c.one_c_publish_dir = (cache.path / "published").string();
  {
    auto handle = test::run_io(
        io, run_publish(endpoint_for("ib2", "Srvr=\"s\";Ref=\"b\";"), std::make_shared<shared_config>(c), ptx));
    ASSERT_TRUE(handle) << handle.error().joined();
    EXPECT_EQ(test::slurp(cache.path / "published" / "ib2" / "default.vrd"),
              replace_ib("Srvr=&quot;s&quot;;Ref=&quot;b&quot;;"));
  }
  // Once the only module is gone, publishing fails with an error that names both the module and
  // the home searched.
  fs::remove(module_dir / "wsap24.so");
  auto missing = test::run_io(io, run_publish(endpoint_for("ib3", "x"), config(), ptx));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            l10n::localize(l10n::key::error_onec_wsap_not_found, {{"module", "wsap24.so"}, {"path", home.string()}}));
  // An endpoint without a client part cannot be published.
  proto::server_endpoint bare;
  bare.guid = "ib4";
  missing = test::run_io(io, run_publish(bare, config(), ptx));
  EXPECT_FALSE(missing);
  // The sender is released and io drained before the locals go away.
  ptx = {};
  test::drain_io(io);
}

// What cannot stand in the descriptor or in the web server's configuration is
// refused before anything is written, and the endpoint does not start.
TEST_F(OneC, RefusedBasesAndFoldersWriteNothing) {
  test::temp_dir quick{"qvx-onec-httpd"};
  test::write_file(test::file_in(quick, "httpd"), "#!/bin/sh\nexit 0\n");
  install_httpd(quick.path / "httpd");
  struct row {
    std::string name, guid, base;
    std::optional<std::string> publish_dir;
    std::string error;
  };
  const std::vector<row> rows{
      {"control character in the base", "ib1", "ctl\x01x", std::nullopt, "control character"},
      {"control character in a quoted value", "ib2", "Srvr=\"a\x01b\";", std::nullopt, "control character"},
      {"server variable in the publish folder", "ib3", "Srvr=\"s\";", (cache.path / "x${SRVROOT}y").string(),
       "${"},
      {"environment variable in the publish folder", "ib4", "Srvr=\"s\";", (cache.path / "${PWD}").string(), "${"},
  };
  asio::io_context io;
  auto [ptx, prx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = config_value();
    c.one_c_publish_dir = r.publish_dir;
    auto handle = test::run_io(io, run_publish(endpoint_for(r.guid, r.base), std::make_shared<shared_config>(c), ptx));
    ASSERT_FALSE(handle);
    EXPECT_NE(handle.error().message().find(r.error), std::string::npos) << handle.error().message();
    const fs::path publish_root = r.publish_dir ? fs::path(*r.publish_dir) : quorvex() / "1c";
    EXPECT_FALSE(fs::exists(publish_root / r.guid)) << "no publish folder made";
    EXPECT_FALSE(fs::exists(quorvex() / "1c" / (r.guid + ".conf"))) << "no configuration written";
  }

  // A file base whose path holds a quote: the descriptor is well-formed XML and
  // the platform reads the path back whole.
  const fs::path base = cache.path / "bases" / "say \"hi\"";
  fs::create_directories(base);
  {
    auto handle = test::run_io(io, run_publish(endpoint_for("ib5", base.string()), config(), ptx));
    ASSERT_TRUE(handle) << handle.error().joined();
  }
  const fs::path descriptor = quorvex() / "1c" / "ib5" / "default.vrd";
  EXPECT_EQ(test::slurp(descriptor),
            replace_ib("File=&quot;" + (cache.path / "bases").string() + "/say &quot;&quot;hi&quot;&quot;&quot;"));
  const auto parse_log = test::file_in(quick, "parse.log");
  // Python's minidom parses the descriptor and prints the ib attribute; print adds the trailing
  // newline expected below.
  EXPECT_TRUE(test::run_command("/usr/bin/python3 -c 'import sys, xml.dom.minidom; "
                                "print(xml.dom.minidom.parse(sys.argv[1]).documentElement.getAttribute(\"ib\"))' '" +
                                descriptor.string() + "' > " + parse_log + " 2>&1"))
      << test::slurp(parse_log);
  EXPECT_EQ(test::slurp(parse_log), "File=\"" + (cache.path / "bases").string() + "/say \"\"hi\"\"\"\n");
  ptx = {};
  test::drain_io(io);
}

TEST_F(OneC, TheDescriptorIsServedThroughTheTunnel) {
  install_httpd();
  test::test_server server;
  test::test_relay relay(server);
  test::temp_dir agent_home{"qvx-onec-home"};
  auto c = test::client_config_for(server, agent_home.path);
  c.one_c_platform = one_c_platform::x64;
  c.one_c_home = home.string();
  test::client_runner client(std::make_shared<shared_config>(std::move(c)));
  ASSERT_TRUE(client.wait_event(test::is_connect_state(proto::connect_state_value::connected)));

  // The ampersand in the connection string means the served body must match the escaped form.
  const std::string base = "Srvr=\"1c.local\";Ref=\"trade & co\";";
  proto::endpoint_start start;
  start.local_proto = proto::protocol::one_c;
  start.local_addr = base;
  proto::message m{std::move(start)};
  ASSERT_TRUE(client.command(std::move(m)));
  const auto ep = relay.wait_for_endpoint();
  ASSERT_TRUE(ep);
  const auto online = server.wait_for(test::endpoint_status_is(ep->guid, "online"), 20s);
  // If the endpoint never comes online, Apache's error log is shown to explain why.
  ASSERT_TRUE(online) << test::slurp(quorvex() / "httpd-x64" / "logs" / "error.log");

  const std::string expected = replace_ib(escape_xml_attribute(base));
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(ep->remote_port)});
    // "Connection: close" makes the server end the stream, so reading until EOF collects the whole
    // response.
    const std::string request = "GET /1c/ HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(response), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    const auto body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(response.substr(body + 4), expected);
  }

  // The web server's pid is written beside its configuration as <guid>.pid.
  const int pid = std::stoi(test::slurp(quorvex() / "1c" / (ep->guid + ".pid")));
  proto::endpoint_stop stop;
  stop.guid = ep->guid;
  proto::message s{std::move(stop)};
  ASSERT_TRUE(client.command(std::move(s)));
  // kill with signal 0 only checks that the process exists; it starts failing once the web server
  // has exited.
  EXPECT_TRUE(test::eventually([pid] { return ::kill(pid, 0) != 0; })) << "the web server stops with its endpoint";
  // The search starts after the online event, so an earlier status cannot satisfy the wait.
  EXPECT_TRUE(server.wait_for(test::endpoint_status_is(ep->guid, "offline"), 10s, online->index + 1));
}

}  // namespace
}  // namespace qvx::client
