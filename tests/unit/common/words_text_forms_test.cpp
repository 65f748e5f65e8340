#include "common/protocol/text_forms.hpp"
#include "common/protocol/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvx::proto {
namespace {

TEST(Words, ParseExactWordsOnly) {
  struct row {
    std::string text;
    int expected;  // -1: rejected
  };
  const std::vector<row> protocols = {
      {"http", 0}, {"https", 1}, {"tcp", 2}, {"udp", 3}, {"1c", 4}, {"minecraft", 5},
      {"webdav", 6}, {"rtsp", 7}, {"rdp", 8}, {"vnc", 9}, {"ssh", 10},
      {"HTTP", -1}, {" http", -1}, {"http ", -1}, {"", -1}, {"htt", -1}, {"onec", -1},
  };
  for (const auto& r : protocols) {
    SCOPED_TRACE(r.text);
    auto p = parse_protocol(r.text);
    if (r.expected < 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().joined(), "Invalid protocol: " + r.text);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(static_cast<int>(*p), r.expected);
      EXPECT_EQ(display_protocol(*p), r.text);
    }
  }
}

TEST(Words, OtherEnumerations) {
  EXPECT_EQ(parse_auth("none").value(), auth::none);
  EXPECT_EQ(parse_auth("basic").value(), auth::basic);
  EXPECT_EQ(parse_auth("form").value(), auth::form);
  EXPECT_EQ(parse_role("none").value(), role::nobody);
  EXPECT_EQ(parse_role("admin").value(), role::admin);
  EXPECT_EQ(parse_role("reader").value(), role::reader);
  EXPECT_EQ(parse_role("writer").value(), role::writer);
  EXPECT_EQ(parse_filter_action("allow").value(), filter_action::filter_allow);
  EXPECT_EQ(parse_filter_action("deny").value(), filter_action::filter_deny);
  EXPECT_EQ(parse_filter_action("redirect").value(), filter_action::filter_redirect);
  EXPECT_EQ(parse_filter_action("log").value(), filter_action::filter_log);

  EXPECT_EQ(parse_auth("Basic").error().joined(), "Invalid auth: Basic");
  EXPECT_EQ(parse_auth("").error().joined(), "Invalid auth: ");
  EXPECT_EQ(parse_role("nobody").error().joined(), "Invalid access: nobody");
  EXPECT_EQ(parse_filter_action("rate_limit").error().joined(),
            "Invalid filter action: rate_limit");
  EXPECT_EQ(parse_filter_action("allow\n").error().joined(), "Invalid filter action: allow\n");
}

TEST(Words, DisplayOfUnknownProtocolIsItsNumber) {
  EXPECT_EQ(display_protocol(static_cast<protocol>(11)), "11");
  EXPECT_EQ(display_protocol(static_cast<protocol>(-3)), "-3");
}

TEST(TextForms, PercentEncodingAndUserinfo) {
  EXPECT_EQ(percent_encode_userinfo("a b"), "a%20b");
  EXPECT_EQ(percent_encode_userinfo("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_encode_userinfo("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_userinfo("a@b:c/%"), "a%40b%3Ac%2F%25");
  EXPECT_EQ(percent_encode_userinfo(std::string("\0", 1)), "%00");

  struct row {
    std::optional<std::string> user, password;
    std::string expected;
  };
  const std::vector<row> rows = {
      {std::nullopt, std::nullopt, ""},
      {"user", std::nullopt, "user@"},
      {"user", "secret", "user:MASKED@"},
      {std::nullopt, "secret", ":MASKED@"},
      {"", std::nullopt, ""},
      {"", "", ""},
      {"user", "", "user@"},
      {"a@b", std::nullopt, "a%40b@"},
  };
  for (const auto& r : rows) {
    client_endpoint e;
    e.username = r.user;
    e.password = r.password;
    EXPECT_EQ(endpoint_userinfo(e), r.expected);
  }
}

TEST(TextForms, EndpointLines) {
  client_endpoint docs;
  docs.local_proto = protocol::webdav;
  docs.local_addr = "/srv/share";
  docs.local_port = 8080;
  docs.local_path = "/ignored";
  docs.description = "docs";
  docs.username = "user";
  docs.password = "hunter2";

  client_endpoint ssh;
  ssh.local_proto = protocol::ssh;
  ssh.local_addr = "127.0.0.1";
  ssh.local_port = 22;
  ssh.description = "";

  client_endpoint site;
  site.local_proto = protocol::http;
  site.local_addr = "localhost";
  site.local_port = 3000;
  site.local_path = "/app";
  site.username = "";

  client_endpoint odd;
  odd.local_proto = static_cast<protocol>(99);
  odd.local_addr = "h";
  odd.local_port = 1;

  client_endpoint mc;
  mc.local_proto = protocol::minecraft;
  mc.local_addr = "/srv/mc";
  client_endpoint onec;
  onec.local_proto = protocol::one_c;
  onec.local_addr = "base";

  struct row {
    client_endpoint e;
    std::string expected;
  };
  const std::vector<row> clients = {
      {docs, "[docs] webdav://user:MASKED@/srv/share"},
      {ssh, "ssh://127.0.0.1:22"},
      {site, "http://localhost:3000/app"},
      {odd, "99://h:1"},
      {mc, "minecraft:///srv/mc"},
      {onec, "1c://base"},
  };
  for (const auto& r : clients) EXPECT_EQ(display_client_endpoint(r.e), r.expected);

  server_endpoint published;
  published.client = docs;
  published.remote_proto = protocol::https;
  published.remote_addr = "docs.example.net";
  published.remote_port = 443;
  EXPECT_EQ(display_server_endpoint(published),
            "[docs] webdav://user:MASKED@/srv/share -> https://user:MASKED@docs.example.net:443/ignored");

  server_endpoint failed = published;
  failed.error = "Port is busy";
  EXPECT_EQ(display_server_endpoint(failed), "[docs] webdav://user:MASKED@/srv/share -> Port is busy");

  server_endpoint bare;
  bare.remote_proto = static_cast<protocol>(42);
  bare.remote_addr = "r";
  bare.remote_port = 7;
  EXPECT_EQ(display_server_endpoint(bare), "42://r:7");
  bare.error = "gone";
  EXPECT_EQ(display_server_endpoint(bare), "gone");
}

}  // namespace
}  // namespace qvx::proto
