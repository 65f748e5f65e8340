#include "client/config.hpp"
#include "client/config_commands.hpp"

#include <gtest/gtest.h>

namespace qvx::client {
namespace {

// The configuration's secrets set to one marker: no debug form or option text
// that goes to logs may show it.
TEST(ConfigSecrets, MarkerNeverShows) {
  const std::string marker = "S3CRET-marker-7f";
  auto config = default_client_config();
  ASSERT_TRUE(config) << config.error().joined();
  config->token = marker;
  tls_config tls;
  tls.pkcs12_password = marker;
  config->transport.tls = tls;
  auto proxy = url::parse("socks5://user:" + marker + "@127.0.0.1:1080");
  ASSERT_TRUE(proxy) << proxy.error().joined();
  config->transport.tcp.proxy = *proxy;
  auto server = url::parse("https://user:" + marker + "@relay.example/");
  ASSERT_TRUE(server) << server.error().joined();
  config->server = *server;

  std::string form = debug_client_config(*config);
  EXPECT_EQ(form.find(marker), std::string::npos) << form;
  EXPECT_NE(form.find("token: Some(MASKED)"), std::string::npos) << form;
  config->token = "";
  EXPECT_NE(debug_client_config(*config).find("token: Some(EMPTY)"), std::string::npos);
}

}  // namespace
}  // namespace qvx::client
