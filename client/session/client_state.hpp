#pragma once
// What one client task owns for its whole life, and the queues that connect it with
// the dispatcher. Every control session borrows this state; data-channel tasks and
// plugin runners hold their own references to the parts they use.

#include "client/config.hpp"
#include "client/queues.hpp"
#include "client/session_options.hpp"
#include "common/protocol/messages.hpp"
#include "common/send_window.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvx {
struct websocket_transport;
}

namespace qvx::client {

// A map shared between the session and the tasks it spawns. Values are shared, so
// a task keeps what it looked up after the lock is gone; removed values are
// released outside the lock, because dropping one may run arbitrary clean-up.
template <class K, class V>
class concurrent_map {
 public:
  using value_ptr = std::shared_ptr<V>;

  std::shared_ptr<V> find(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // Puts `value` under `key`; returns what it replaced (the caller drops it).
  value_ptr insert(const K& key, value_ptr value) {
    std::lock_guard lock(mutex_);
    auto& slot = map_[key];
    std::swap(slot, value);
    return value;
  }
  // Removes and returns the entry under `key`, if any.
  value_ptr erase(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    auto v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  // Removes the entry only while it is still `expected`; true when removed.
  bool erase_if_same(const K& key, const V* expected) {
    value_ptr removed;
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second.get() != expected) return false;
    removed = std::move(it->second);
    map_.erase(it);
    return true;
  }
  // Empties the map and hands its values to the caller.
  std::unordered_map<K, value_ptr> take_all() {
    std::unordered_map<K, value_ptr> old;
    std::lock_guard lock(mutex_);
    old.swap(map_);
    return old;
  }
  // Calls f(key, value) for every entry, under the lock: f must not touch the map.
  template <class F>
  void for_each(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : map_) f(k, v);
  }
  // Empties the map; the values are released after the lock.
  void clear() {
    std::unordered_map<K, value_ptr> old;
    {
      std::lock_guard lock(mutex_);
      old.swap(map_);
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  bool empty() const { return size() == 0; }
  std::vector<K> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<K> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, value_ptr> map_;
};

// One running plugin endpoint; defined by the endpoint code. Dropping the last
// reference stops its runner and its local server.
struct endpoint_handle;

using endpoint_map = concurrent_map<std::string, endpoint_handle>;
using data_channel_map = concurrent_map<std::uint32_t, data_channel>;

struct client_state {
  session_options options;
  shared_config_ptr config;
  std::shared_ptr<const websocket_transport> transport;
  std::shared_ptr<endpoint_map> endpoints = std::make_shared<endpoint_map>();
  std::shared_ptr<data_channel_map> data_channels = std::make_shared<data_channel_map>();
  // What the channels of a session hold toward their services, together.
  std::shared_ptr<inbound_pool> inbound = std::make_shared<inbound_pool>();
  // Where data-channel tasks are spawned (on the session's own thread, without a
  // strand); set by whoever runs the sessions.
  boost::asio::any_io_executor executor;
  // Set once a session's WebSocket is up; cleared when its loss has been reported.
  bool connected = false;
  // Channels whose task holds server bytes that the session must write (see
  // flush_data_channels); the session's thread only.
  std::vector<std::shared_ptr<data_channel>> unflushed;
};

}  // namespace qvx::client
