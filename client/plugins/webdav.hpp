#pragma once
// WebDAV folders: the agent's own web server publishes the folder named by the
// endpoint's local address, always with the X64 build of the server.

#include "client/plugins/plugin.hpp"

namespace qvx::client {

// The plugin registered for the Webdav protocol; it holds no state.
plugin_ptr make_webdav_plugin();

}  // namespace qvx::client
