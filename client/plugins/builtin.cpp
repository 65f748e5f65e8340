// The three built-in plugins, in the order the registry is built: WebDAV folders,
// 1C databases and Minecraft servers.

#include "client/plugins/minecraft.hpp"
#include "client/plugins/onec.hpp"
#include "client/plugins/plugin.hpp"
#include "client/plugins/webdav.hpp"

namespace qvx::client {

plugin_registry plugin_registry::standard() {
  plugin_registry r;
  r.insert(proto::protocol::webdav, make_webdav_plugin());
  r.insert(proto::protocol::one_c, std::make_shared<onec_plugin>());
  r.insert(proto::protocol::minecraft, std::make_shared<minecraft_plugin>());
  return r;
}

}  // namespace qvx::client
