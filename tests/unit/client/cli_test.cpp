#include "client/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qvx::client;
namespace proto = qvx::proto;

std::variant<cli, cli_exit> parse(std::vector<std::string> args, const char* password_env = nullptr) {
  return parse_cli("qvx", args, password_env);
}

cli parsed(std::vector<std::string> args, const char* password_env = nullptr) {
  auto r = parse(std::move(args), password_env);
  if (auto* e = std::get_if<cli_exit>(&r)) {
    ADD_FAILURE() << "parse failed: " << e->text;
    return {};
  }
  return std::get<cli>(r);
}

cli_exit exited(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  if (auto* e = std::get_if<cli_exit>(&r)) return *e;
  ADD_FAILURE() << "parse succeeded";
  return {};
}

TEST(CliParse, GlobalOptionsAndDefaults) {
  auto c = parsed({"ls"});
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_FALSE(c.verbose);
  EXPECT_FALSE(c.conf);
  EXPECT_FALSE(c.readonly);
  EXPECT_EQ(c.command.kind, command_kind::ls);

  c = parsed({"-l", "info", "-vr", "--conf=/tmp/x.toml", "get", "server"});
  EXPECT_EQ(c.log_level, "info");
  EXPECT_TRUE(c.verbose);
  EXPECT_TRUE(c.readonly);
  EXPECT_EQ(c.conf, "/tmp/x.toml");
  EXPECT_EQ(c.command.kind, command_kind::get);
  EXPECT_EQ(std::get<get_args>(c.command.args).key, "server");

  c = parsed({"--log-level=trace", "-c/etc/q.toml", "break"});
  EXPECT_EQ(c.log_level, "trace");
  EXPECT_EQ(c.conf, "/etc/q.toml");
  EXPECT_EQ(c.command.kind, command_kind::brk);
}

TEST(CliParse, EveryCommandByName) {
  struct {
    std::vector<std::string> args;
    command_kind kind;
  } cases[] = {
      {{"set", "k", "v"}, command_kind::set},       {{"get", "k"}, command_kind::get},
      {{"options"}, command_kind::options},         {{"run"}, command_kind::run},
      {{"start", "g"}, command_kind::start},        {{"stop", "g"}, command_kind::stop},
      {{"break"}, command_kind::brk},               {{"register", "tcp", "22"}, command_kind::register_},
      {{"publish", "http", "80"}, command_kind::publish}, {{"unpublish", "g"}, command_kind::unpublish},
      {{"ls"}, command_kind::ls},                   {{"clean"}, command_kind::clean},
      {{"purge"}, command_kind::purge},             {{"ping"}, command_kind::ping},
      {{"login"}, command_kind::login},             {{"logout"}, command_kind::logout},
      {{"upgrade"}, command_kind::upgrade},         {{"report"}, command_kind::report},
      {{"service", "status"}, command_kind::service},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = parsed(c.args);
    EXPECT_EQ(r.command.kind, c.kind);
    EXPECT_EQ(command_name(r.command.kind), c.args[0]);
  }
}

TEST(CliParse, CommandArguments) {
  auto c = parsed({"run", "--run-as-service"});
  EXPECT_TRUE(std::get<run_args>(c.command.args).run_as_service);

  c = parsed({"ping", "-N", "-5", "-B"});
  EXPECT_EQ(std::get<ping_args>(c.command.args), (ping_args{-5, true}));
  c = parsed({"ping", "--num=2147483647"});
  EXPECT_EQ(std::get<ping_args>(c.command.args).num, 2147483647);
  c = parsed({"ping", "-N", "-2147483648"});
  EXPECT_EQ(std::get<ping_args>(c.command.args).num, -2147483648LL);

  c = parsed({"report", "-m", "it broke"});
  EXPECT_EQ(std::get<report_args>(c.command.args).message, "it broke");

  c = parsed({"service", "install", "-c", "/etc/qvx.toml"});
  EXPECT_EQ(std::get<service_action>(c.command.args), (service_action{service_kind::install, "/etc/qvx.toml"}));

  c = parsed({"publish", "https", "localhost:8443", "-U", "u", "-P", "p", "-n", "site", "-a", "basic",
              "-A", "bob:admin", "-H", "X-A: 1", "-A", ":reader", "-R", "deny:10.0.0.0/8", "-H", "B:2"});
  const auto& p = std::get<publish_args>(c.command.args);
  EXPECT_EQ(p.protocol, proto::protocol::https);
  EXPECT_EQ(p.address, "localhost:8443");
  EXPECT_EQ(p.username, "u");
  EXPECT_EQ(p.password, "p");
  EXPECT_EQ(p.name, "site");
  EXPECT_EQ(p.auth, proto::auth::basic);
  ASSERT_EQ(p.acl.size(), 2u);
  EXPECT_EQ(p.acl[0], (proto::acl{"bob", proto::role::admin}));
  EXPECT_EQ(p.acl[1], (proto::acl{"", proto::role::reader}));
  ASSERT_EQ(p.headers.size(), 2u);
  EXPECT_EQ(p.headers[0], (proto::header{"X-A", "1"}));
  EXPECT_EQ(p.headers[1], (proto::header{"B", "2"}));
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0].action_type, proto::filter_action::filter_deny);
  EXPECT_EQ(p.rules[0].data, "10.0.0.0/8");
}

TEST(CliParse, LoginPasswordFromEnvironment) {
  auto c = parsed({"login", "a@b.c"}, "s3cret");
  EXPECT_EQ(std::get<login_args>(c.command.args), (login_args{"a@b.c", "s3cret"}));
  c = parsed({"login", "a@b.c", "given"}, "s3cret");
  EXPECT_EQ(std::get<login_args>(c.command.args), (login_args{"a@b.c", "given"}));
  c = parsed({"login"}, nullptr);
  EXPECT_EQ(std::get<login_args>(c.command.args), (login_args{}));
}

TEST(CliParse, LossyValuesOnlyForListOptions) {
  auto c = parsed({"publish", "http", "80", "-H", "n:\xff"});
  EXPECT_EQ(std::get<publish_args>(c.command.args).headers[0].value, "\xEF\xBF\xBD");
  auto e = exited({"publish", "http", "80", "-n", "\xff"});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.text.find("invalid UTF-8"), std::string::npos);
  e = exited({"get", "\xc3"});
  EXPECT_EQ(e.status, 2);
}

TEST(CliParse, UsageErrors) {
  struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--verbose", "--verbose", "ls"}, "error: the argument '--verbose' cannot be used multiple times"},
      {{"-c", "a", "--conf", "b", "ls"}, "error: the argument '--conf <CONF>' cannot be used multiple times"},
      {{"ls", "--verbose"}, "error: unexpected argument '--verbose' found"},
      {{"nope"}, "error: unrecognized subcommand 'nope'"},
      {{"-v"}, "error: 'qvx' requires a subcommand but one was not provided"},
      {{"set", "k"}, "error: the following required arguments were not provided:"},
      {{"ping", "-N", "2147483648"},
       "error: invalid value '2147483648' for '--num <NUM>': number does not fit into a 32-bit integer"},
      {{"ping", "-N", "x"}, "error: invalid value 'x' for '--num <NUM>': not a whole number"},
      {{"ping", "-N", "1", "-N", "2"}, "error: the argument '--num <NUM>' cannot be used multiple times"},
      {{"--conf"}, "error: a value is required for '--conf <CONF>' but none was supplied"},
      {{"publish", "ftp", "21"}, "error: invalid value 'ftp' for '<PROTOCOL>': Invalid protocol: ftp"},
      {{"publish", "http", "80", "-H", "nocolon"},
       "error: invalid value 'nocolon' for '--header <HEADERS>': Invalid Header format (should be "
       "'name:value'): nocolon"},
      {{"publish", "http", "80", "-A", "bob:Admin"}, "error: invalid value 'bob:Admin' for '--acl <ACL>': Invalid role: Admin"},
      {{"publish", "http", "80", "-A", "a:b:admin"}, "error: invalid value 'a:b:admin' for '--acl <ACL>': Invalid Acl: a:b:admin"},
      {{"publish", "http", "80", "-R", "shout:x"},
       "error: invalid value 'shout:x' for '--rule <RULES>': Invalid action type: shout"},
      {{"publish", "http", "80", "-R", "redirect"},
       "error: invalid value 'redirect' for '--rule <RULES>': FILTER_REDIRECT requires action_value: redirect"},
      {{"publish", "http", "80", "-n", "a", "-n", "b"}, "error: the argument '--name <NAME>' cannot be used multiple times"},
      {{"service"}, "Manage system service"},
      {{"service", "restart"}, "error: unrecognized subcommand 'restart'"},
      {{"run", "extra"}, "error: unexpected argument 'extra' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto e = exited(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.text.substr(0, e.text.find('\n')), c.first_line) << e.text;
  }
}

TEST(CliParse, HeaderValues) {
  struct {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"  X-Real:  a:b \t", "X-Real", "a:b"},
      {":", "", ""},
      {"\xe3\x80\x80N\xc2\xa0:v", "N", "v"},  // Unicode spaces count
  };
  for (const auto& c : cases) {
    auto h = parse_header_arg(c.text);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, c.name);
    EXPECT_EQ(h->value, c.value);
  }
}

TEST(CliParse, AclAndRuleValues) {
  auto a = parse_acl_arg(" bob:writer");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (proto::acl{" bob", proto::role::writer}));
  EXPECT_EQ(parse_acl_arg("bob").error().message(), "Invalid Acl: bob");
  EXPECT_EQ(parse_acl_arg("bob: admin").error().message(), "Invalid role:  admin");

  struct {
    const char* text;
    proto::filter_action action;
    std::optional<std::string> value;
    const char* data;
  } cases[] = {
      {"deny:10.0.0.0/8", proto::filter_action::filter_deny, std::nullopt, "10.0.0.0/8"},
      {"allow:a:b", proto::filter_action::filter_allow, std::nullopt, "a"},
      {"log", proto::filter_action::filter_log, std::nullopt, ""},
      {"redirect:https://example.net/x", proto::filter_action::filter_redirect, "https", "//example.net/x"},
      {"redirect::", proto::filter_action::filter_redirect, std::nullopt, ""},
      {"redirect:to", proto::filter_action::filter_redirect, "to", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_filter_rule_arg(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action_type, c.action);
    EXPECT_EQ(r->action_value, c.value);
    EXPECT_EQ(r->data, c.data);
    EXPECT_EQ(r->order, 0);
    EXPECT_EQ(r->id, 0);
  }
  EXPECT_EQ(parse_filter_rule_arg(":x").error().message(), "Invalid action type: ");
}

TEST(CliParse, HelpAndVersion) {
  auto e = exited({"-V"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.text, "quorvex-client 3.5.1056\n");
  e = exited({"--version"});
  EXPECT_EQ(e.text, "quorvex-client 3.5.1056-20260831165424-stable (" QVX_DEFAULT_DOMAIN ")\n");
  e = exited({"--help"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.text, exited({"help"}).text);
  EXPECT_EQ(e.text, exited({"-h"}).text);
  EXPECT_EQ(e.text.find("break"), std::string::npos);
  EXPECT_NE(e.text.find("  -v, --verbose                Ouput log to console\n"), std::string::npos) << e.text;
  EXPECT_NE(e.text.find("  -l, --log-level <LOG_LEVEL>  Log level [default: debug]\n"), std::string::npos);
  e = exited({});
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.text, exited({"--help"}).text);
  e = exited({"help", "publish"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.text, exited({"publish", "--help"}).text);
  EXPECT_NE(e.text.find("Authentification type"), std::string::npos);
  e = exited({"help", "service", "install"});
  EXPECT_EQ(e.text, exited({"service", "help", "install"}).text);
  EXPECT_EQ(e.text.rfind("Install as a system service\n\nUsage: qvx service install [OPTIONS]\n", 0), 0u) << e.text;
  e = exited({"login", "-h"});
  EXPECT_NE(e.text.find("[env: QVX_PASSWORD]"), std::string::npos);
  e = exited({"run", "--help"});
  EXPECT_EQ(e.text.find("run-as-service"), std::string::npos);
}

}  // namespace
