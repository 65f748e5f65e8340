// The three built-in plugins. Their installers and servers come with their own
// modules; until a module is part of the build its plugin fails clearly at setup,
// so the user learns why the endpoint does not come up.

#include "client/plugins/minecraft.hpp"
#include "client/plugins/onec.hpp"
#include "client/plugins/plugin.hpp"

#include <string>

namespace qvx::client {

namespace {

class unavailable_plugin final : public plugin {
 public:
  unavailable_plugin(std::string_view name, std::string_view what) : name_(name), what_(what) {}

  std::string_view name() const override { return name_; }

  boost::asio::awaitable<result<void>> setup(const shared_config_ptr&, const session_options&,
                                             plugin_command_receiver&, const progress_sender&) const override {
    co_return error(std::string(what_) + " is not available in this build");
  }

  boost::asio::awaitable<result<subprocess_handle>> publish(const proto::server_endpoint&,
                                                            const shared_config_ptr&, const session_options&,
                                                            const progress_sender&) const override {
    co_return error(std::string(what_) + " is not available in this build");
  }

 private:
  std::string_view name_;
  std::string_view what_;
};

}  // namespace

plugin_registry plugin_registry::standard() {
  plugin_registry r;
  r.insert(proto::protocol::webdav, std::make_shared<unavailable_plugin>("webdav", "WebDAV publishing"));
  r.insert(proto::protocol::one_c, std::make_shared<onec_plugin>());
  r.insert(proto::protocol::minecraft, std::make_shared<minecraft_plugin>());
  return r;
}

}  // namespace qvx::client
