#include "common/fair_queue.hpp"

#include "common/log.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qvx {

namespace {
constexpr const char* log_target = "quorvex_common::fair_channel";
// Emptied groups are kept for reuse, so a channel that sends one message at a time
// does not allocate a queue per message. The pool follows the most groups that were
// busy at once (with many channels taking turns, each message can empty a group and
// the next one of that channel recreate it), within these bounds.
constexpr std::size_t spare_groups_min = 64;
constexpr std::size_t spare_groups_max = 4096;
}  // namespace

std::optional<std::uint32_t> group_key(const proto::message& m) noexcept {
  if (auto* d = m.get_if<proto::data_channel_data>()) return d->channel_id;
  if (auto* d = m.get_if<proto::data_channel_data_udp>()) return d->channel_id;
  if (auto* d = m.get_if<proto::data_channel_eof>()) return d->channel_id;
  if (auto* d = m.get_if<proto::data_channel_ack>()) return d->channel_id;
  return std::nullopt;
}

namespace detail {

// A first-in-first-out ring that keeps its storage: a std::deque of messages this
// large allocates a node per element, which would dominate the cost of a send.
class message_ring {
 public:
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }

  void push_back(proto::message&& m) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(m));
    ++count_;
  }
  void take_front(std::optional<proto::message>& out) noexcept {
    auto& slot = slots_[head_];
    out.emplace(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  void grow() {
    std::vector<std::optional<proto::message>> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) {
      auto& slot = slots_[(head_ + i) % slots_.size()];
      bigger[i].emplace(std::move(*slot));
      slot.reset();
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<proto::message>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class fair_core {
 public:
  explicit fair_core(std::shared_ptr<async::notify> wakeup)
      : receiver_wakeup(wakeup ? std::move(wakeup) : std::make_shared<async::notify>()) {}

  struct group {
    std::uint32_t key = 0;
    message_ring items;
  };

  enum class insert_result { inserted, full, closed };

  // Moves from `msg` only when inserted.
  insert_result try_insert(proto::message& msg) {
    const auto key = group_key(msg);
    {
      std::lock_guard lock(mutex);
      if (closed) return insert_result::closed;
      if (!key) {
        main.push_back(std::move(msg));
      } else {
        group* target = nullptr;
        // A group's key is that of its front message; every message in it shares
        // it, so the keys are kept in one array beside the groups and searched there.
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == *key) {
            target = groups[i].get();
            break;
          }
        }
        if (target) {
          // An acknowledgement never waits for its group: the task that sends it may be
          // the one the session waits on to take more of that channel's inbound bytes,
          // while the session is what empties the group. Acks are bounded by the bytes
          // the server may have in flight, and queued behind the channel's data they
          // keep their order with it.
          if (target->items.size() >= fair_channel::group_limit && !msg.is<proto::data_channel_ack>())
            return insert_result::full;
          target->items.push_back(std::move(msg));
        } else {
          auto g = new_group(*key);
          g->items.push_back(std::move(msg));
          groups.push_back(std::move(g));
          keys.push_back(*key);
          if (groups.size() > busy_peak) busy_peak = groups.size();
        }
      }
    }
    receiver_wakeup->notify_all();
    return insert_result::inserted;
  }

  std::optional<proto::message> try_take() {
    std::optional<proto::message> out;
    {
      std::lock_guard lock(mutex);
      if (!main.empty()) {
        main.take_front(out);
      } else {
        const auto attempts = groups.size();
        for (std::size_t a = 0; a < attempts && !out; ++a) {
          const auto i = cursor;
          cursor = (i + 1) % groups.size();
          auto& items = groups[i]->items;
          if (items.empty()) continue;
          items.take_front(out);
          if (items.empty()) {
            retire_group(i);
            cursor = i < groups.size() ? i : 0;
          }
        }
      }
    }
    if (out) senders_wakeup.notify_all();
    return out;
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  void close() noexcept {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    senders_wakeup.notify_all();
    closed_wakeup.notify_all();
    // A receive still waiting (close() called while another task awaits recv) must
    // see the end rather than wait for a send that can no longer come.
    receiver_wakeup->notify_all();
  }

  std::unique_ptr<group> new_group(std::uint32_t key) {
    std::unique_ptr<group> g;
    if (!spare.empty()) {
      g = std::move(spare.back());
      spare.pop_back();
    } else {
      g = std::make_unique<group>();
    }
    g->key = key;
    return g;
  }

  void retire_group(std::size_t i) {
    auto g = std::move(groups[i]);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i));
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
    const auto kept = std::clamp(busy_peak, spare_groups_min, spare_groups_max);
    if (spare.size() < kept) spare.push_back(std::move(g));
  }

  std::mutex mutex;
  message_ring main;                            // guarded by mutex
  std::vector<std::unique_ptr<group>> groups;   // guarded by mutex; never holds an empty group
  std::vector<std::uint32_t> keys;              // guarded by mutex; the key of groups[i]
  std::size_t cursor = 0;                       // guarded by mutex
  bool closed = false;                          // guarded by mutex
  std::vector<std::unique_ptr<group>> spare;    // guarded by mutex
  std::size_t busy_peak = 0;                    // guarded by mutex; most groups at once
  const std::shared_ptr<async::notify> receiver_wakeup;
  async::notify senders_wakeup;
  async::notify closed_wakeup;
};

}  // namespace detail

boost::asio::awaitable<async::send_status> fair_sender::send(proto::message&& msg) const {
  auto core = core_;
  for (;;) {
    // Taken before the check, so a message taken out in between wakes this wait.
    const auto t = core->senders_wakeup.prepare();
    switch (core->try_insert(msg)) {
      case detail::fair_core::insert_result::inserted: co_return async::send_status::sent;
      case detail::fair_core::insert_result::closed: co_return async::send_status::closed;
      case detail::fair_core::insert_result::full: break;
    }
    QVX_ERROR(log_target, "Cannot insert value into group: group is full");
    co_await core->senders_wakeup.wait(t);
  }
}

async::try_send_status fair_sender::try_send(proto::message&& msg) const {
  switch (core_->try_insert(msg)) {
    case detail::fair_core::insert_result::inserted: return async::try_send_status::sent;
    case detail::fair_core::insert_result::full: return async::try_send_status::full;
    case detail::fair_core::insert_result::closed: break;
  }
  return async::try_send_status::closed;
}

bool fair_sender::is_closed() const noexcept { return core_->is_closed(); }

std::shared_ptr<async::notify> fair_sender::room_signal() const noexcept {
  return std::shared_ptr<async::notify>(core_, &core_->senders_wakeup);
}

boost::asio::awaitable<void> fair_sender::wait_closed() const {
  auto core = core_;
  for (;;) {
    const auto t = core->closed_wakeup.prepare();
    if (core->is_closed()) co_return;
    co_await core->closed_wakeup.wait(t);
  }
}

fair_receiver& fair_receiver::operator=(fair_receiver&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

fair_receiver::~fair_receiver() { close(); }

boost::asio::awaitable<std::optional<proto::message>> fair_receiver::recv() {
  auto core = core_;
  for (;;) {
    const auto t = core->receiver_wakeup->prepare();
    if (auto m = core->try_take()) co_return m;
    if (core->is_closed()) co_return std::nullopt;
    co_await core->receiver_wakeup->wait(t);
  }
}

std::optional<proto::message> fair_receiver::try_recv() { return core_->try_take(); }

void fair_receiver::close() noexcept {
  if (core_) core_->close();
}

fair_channel::ends fair_channel::create(std::shared_ptr<async::notify> receiver_wakeup) {
  auto core = std::make_shared<detail::fair_core>(std::move(receiver_wakeup));
  return ends{fair_sender(core), fair_receiver(core)};
}

}  // namespace qvx
