#include "client/plugins/webdav.hpp"

#include "client/plugins/web_server.hpp"

#include <filesystem>
#include <string>

namespace qvx::client {

namespace {

class webdav_plugin final : public plugin {
 public:
  std::string_view name() const override { return "webdav"; }

  // One installation serves every WebDAV endpoint of the user.
  boost::asio::awaitable<result<void>> setup(const shared_config_ptr& config, const session_options&,
                                             plugin_command_receiver& commands,
                                             const progress_sender& progress) const override {
    httpd_package package = webdav_httpd_package();
    shared_config_ptr shared = config;
    progress_sender sender = progress;
    auto r = co_await setup_httpd(std::move(package), std::move(shared), commands, std::move(sender));
    co_return r;
  }

  boost::asio::awaitable<result<subprocess_handle>> publish(const proto::server_endpoint& endpoint,
                                                            const shared_config_ptr&, const session_options&,
                                                            const progress_sender& progress) const override {
    if (!endpoint.client) co_return error("The WebDAV endpoint " + endpoint.guid + " names no folder to publish");
    // The folder is served as it is, not created or checked here. Publishing makes
    // a relative folder absolute; one that an earlier version sent relative means
    // the agent's working directory, not the web server's root.
    std::string folder = endpoint.client->local_addr;
    if (!folder.empty() && folder.front() != '/') {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(folder, ec);
      if (!ec) folder = absolute.lexically_normal().string();
    }
    httpd_package package = webdav_httpd_package();
    std::string conf(httpd_conf_webdav());
    std::string instance = "webdav";
    progress_sender sender = progress;
    auto handle = co_await start_httpd(std::move(package), endpoint, std::move(conf), std::move(instance),
                                       std::move(folder), std::move(sender));
    co_return handle;
  }
};

}  // namespace

plugin_ptr make_webdav_plugin() { return std::make_shared<webdav_plugin>(); }

}  // namespace qvx::client
