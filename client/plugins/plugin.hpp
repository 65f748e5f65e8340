#pragma once
// The services the agent runs itself (WebDAV folders, 1C databases, Minecraft
// servers) are plugins: each installs what it needs, then starts its local server
// as a supervised program. The runner takes one endpoint from acknowledgement to a
// listening server.

#include "client/config.hpp"
#include "client/process/subprocess.hpp"
#include "client/queues.hpp"
#include "client/session_options.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace qvx::client {

// A stateless plugin, shared. Every argument is lent for the duration of the
// operation; nothing is kept.
class plugin {
 public:
  virtual ~plugin() = default;

  // "webdav", "onec", "minecraft".
  virtual std::string_view name() const = 0;

  // One-time installation before publishing (downloads, unpacking, checks). Work
  // that takes long watches `commands` and stops early on Break or when it closes.
  virtual boost::asio::awaitable<result<void>> setup(const shared_config_ptr& config,
                                                     const session_options& options,
                                                     plugin_command_receiver& commands,
                                                     const progress_sender& progress) const = 0;

  // Starts the local server for `endpoint`; the handle's port is where it will
  // listen.
  virtual boost::asio::awaitable<result<subprocess_handle>> publish(const proto::server_endpoint& endpoint,
                                                                    const shared_config_ptr& config,
                                                                    const session_options& options,
                                                                    const progress_sender& progress) const = 0;
};

using plugin_ptr = std::shared_ptr<const plugin>;

// Protocol to plugin. The standard registry has WebDAV, 1C and Minecraft; every
// other protocol has none.
class plugin_registry {
 public:
  static plugin_registry standard();

  void insert(proto::protocol protocol, plugin_ptr p) { plugins_[protocol] = std::move(p); }
  // Null when the protocol has no plugin.
  plugin_ptr find(proto::protocol protocol) const {
    auto it = plugins_.find(protocol);
    return it == plugins_.end() ? nullptr : it->second;
  }
  std::size_t size() const noexcept { return plugins_.size(); }

 private:
  std::map<proto::protocol, plugin_ptr> plugins_;
};

// Where a plugin endpoint's running server is kept, shared by the session's
// endpoint record and the runner. The runner stores the handle once the server
// listens; the session reads its port and its failure. Releasing the last share
// stops the server.
struct plugin_server_slot {
  mutable std::shared_mutex mutex;
  std::optional<subprocess_handle> server;  // guarded by mutex
};
using plugin_server_ptr = std::shared_ptr<plugin_server_slot>;

}  // namespace qvx::client
