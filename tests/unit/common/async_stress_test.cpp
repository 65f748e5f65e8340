// Many tasks on several threads, with operations cancelled at random moments.
// Each test counts every item so that a loss or a duplicate shows, and checks the
// order per producer. Meant to run under ThreadSanitizer as well.

#include "common/async/bounded_channel.hpp"
#include "common/async/task.hpp"
#include "common/fair_queue.hpp"
#include "common/send_window.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace proto = qvx::proto;
using qvx::async::send_status;
using qvx::async::task;

// Counts finished tasks; the test thread waits for all of them, bounded.
class finish_line {
 public:
  explicit finish_line(int expected) : left_(expected) {}
  void arrive() {
    std::lock_guard lock(mutex_);
    if (--left_ == 0) cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

struct arrive_on_exit {
  finish_line& line;
  ~arrive_on_exit() { line.arrive(); }
};

// Opens once; tasks waiting in passed() go on from then. Orders a test's first steps
// whatever the scheduling of the threads.
class gate {
 public:
  void open() {
    open_.store(true);
    bell_.notify_all();
  }
  asio::awaitable<void> passed() {
    for (;;) {
      const auto t = bell_.prepare();
      if (open_.load()) co_return;
      co_await bell_.wait(t);
    }
  }

 private:
  std::atomic<bool> open_{false};
  qvx::async::notify bell_;
};

// Cancels `attempt` now, after one yield, or not at all (now for certain when
// `always`), then waits until it has ended. An attempt that is waiting when the
// cancellation reaches its strand always ends cancelled.
asio::awaitable<void> finish_attempt(task& attempt, std::minstd_rand& rng, bool always = false) {
  switch (always ? 0 : rng() % 6) {
    case 0: attempt.cancel(); break;
    case 1:
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      attempt.cancel();
      break;
    default: break;
  }
  co_await attempt.wait();
}

// --- bounded channel ---

struct item {
  int sender = 0;
  int seq = 0;
  std::string payload;  // moved-from shows as empty
};

asio::awaitable<void> send_attempt(qvx::async::bounded_sender<item> tx, item& v, std::optional<send_status>& st) {
  st = co_await tx.send(std::move(v));
}

asio::awaitable<void> recv_attempt(qvx::async::bounded_receiver<item>& rx, std::optional<std::optional<item>>& out) {
  out = co_await rx.recv();
}

struct channel_tally {
  std::atomic<int> received{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> damaged{0};
  std::atomic<int> cancelled{0};
};

asio::awaitable<void> channel_sender(qvx::async::bounded_sender<item> tx, int id, int count, channel_tally& tally,
                                     gate& start, finish_line& line) {
  arrive_on_exit guard{line};
  co_await start.passed();
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(static_cast<unsigned>(id) * 7919u);
  for (int seq = 0; seq < count;) {
    item v{id, seq, "payload-" + std::to_string(id) + "-" + std::to_string(seq) + std::string(16, 'x')};
    std::optional<send_status> st;
    auto attempt = task::spawn(ex, send_attempt(tx, v, st));
    co_await finish_attempt(attempt, rng);
    if (!st) {
      ++tally.cancelled;
      if (v.payload.empty() || v.seq != seq) ++tally.damaged;  // a cancelled send must keep the item
      continue;
    }
    if (*st != send_status::sent) co_return;
    ++seq;
  }
}

asio::awaitable<void> channel_receiver(qvx::async::bounded_receiver<item> rx, int senders, channel_tally& tally,
                                       gate& start, finish_line& line) {
  arrive_on_exit guard{line};
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(12345);
  std::vector<int> next(static_cast<std::size_t>(senders), 0);
  for (bool first = true;; first = false) {
    std::optional<std::optional<item>> out;
    auto attempt = task::spawn(ex, recv_attempt(rx, out));
    // The first receive waits on the empty queue (the senders are held at the gate)
    // and is always cancelled, so the run cancels at least once however the
    // threads are scheduled; the later ones are cancelled at random.
    co_await finish_attempt(attempt, rng, first);
    if (first) start.open();
    if (!out) {
      ++tally.cancelled;
      continue;
    }
    if (!*out) co_return;  // every sender is gone and the queue is drained
    auto& v = **out;
    if (v.seq != next[static_cast<std::size_t>(v.sender)]++) ++tally.out_of_order;
    if (v.payload.empty()) ++tally.damaged;
    ++tally.received;
  }
}

TEST(AsyncStress, BoundedChannelDeliversEveryItemOnceInOrderDespiteCancellation) {
  constexpr int senders = 8, per_sender = 1500;
  asio::thread_pool pool(4);
  channel_tally tally;
  finish_line line(senders + 1);
  gate start;
  std::vector<task> tasks;
  {
    auto [tx, rx] = qvx::async::make_bounded_channel<item>(4);
    tasks.push_back(task::spawn(pool.get_executor(), channel_receiver(std::move(rx), senders, tally, start, line)));
    for (int s = 0; s < senders; ++s)
      tasks.push_back(task::spawn(pool.get_executor(), channel_sender(tx, s, per_sender, tally, start, line)));
  }
  ASSERT_TRUE(line.wait()) << "tasks still running; received " << tally.received;
  pool.join();
  EXPECT_EQ(tally.received, senders * per_sender);
  EXPECT_EQ(tally.out_of_order, 0);
  EXPECT_EQ(tally.damaged, 0);
  EXPECT_GT(tally.cancelled, 0) << "the test should have cancelled some operations";
}

// --- fair channel ---

// Data messages carry (channel, seq); control messages are progress with "sender:seq".
proto::message data_message(std::uint32_t channel, int seq) {
  proto::data_channel_data d;
  d.channel_id = channel;
  d.data.resize(sizeof seq);
  std::memcpy(d.data.data(), &seq, sizeof seq);
  return d;
}

asio::awaitable<void> fair_send_attempt(qvx::fair_sender tx, proto::message& m, std::optional<send_status>& st) {
  st = co_await tx.send(std::move(m));
}

asio::awaitable<void> fair_recv_attempt(qvx::fair_receiver& rx, std::optional<std::optional<proto::message>>& out) {
  out = co_await rx.recv();
}

proto::message make_message(int id, bool control, int seq) {
  if (!control) return data_message(static_cast<std::uint32_t>(id), seq);
  proto::progress p;
  p.message = std::to_string(id) + ":" + std::to_string(seq);
  return p;
}

asio::awaitable<void> fair_sender_task(qvx::fair_sender tx, int id, bool control, int count, channel_tally& tally,
                                       gate& start, finish_line& line) {
  arrive_on_exit guard{line};
  co_await start.passed();
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(static_cast<unsigned>(id) * 31u + 7u);
  for (int seq = 0; seq < count;) {
    // On the heap: a coroutine frame holding messages by value trips a false
    // -Wmismatched-new-delete in GCC 12.
    auto m = std::make_unique<proto::message>(make_message(id, control, seq));
    std::optional<send_status> st;
    auto attempt = task::spawn(ex, fair_send_attempt(tx, *m, st));
    co_await finish_attempt(attempt, rng);
    if (!st) {
      ++tally.cancelled;
      if (!(*m == make_message(id, control, seq))) ++tally.damaged;
      continue;
    }
    if (*st != send_status::sent) co_return;
    ++seq;
  }
}

asio::awaitable<void> fair_receiver_task(qvx::fair_receiver rx, int total, channel_tally& tally, gate& start,
                                         finish_line& line) {
  arrive_on_exit guard{line};
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(999);
  std::map<std::string, int> next;
  for (bool first = true; tally.received < total; first = false) {
    std::optional<std::optional<proto::message>> out;
    auto attempt = task::spawn(ex, fair_recv_attempt(rx, out));
    // As in the bounded channel's test: the first receive waits on an empty
    // channel and is always cancelled.
    co_await finish_attempt(attempt, rng, first);
    if (first) start.open();
    if (!out) {
      ++tally.cancelled;
      continue;
    }
    if (!*out) break;
    std::string key;
    int seq = -1;
    if (auto* p = (*out)->get_if<proto::progress>()) {
      const auto colon = p->message.find(':');
      key = "c" + p->message.substr(0, colon);
      seq = std::stoi(p->message.substr(colon + 1));
    } else if (auto* d = (*out)->get_if<proto::data_channel_data>()) {
      key = "d" + std::to_string(d->channel_id);
      std::memcpy(&seq, d->data.data(), sizeof seq);
    }
    if (seq != next[key]++) ++tally.out_of_order;
    ++tally.received;
  }
}

TEST(FairChannelStress, EveryMessageOnceAndInOrderPerChannelDespiteCancellation) {
  constexpr int data_senders = 6, control_senders = 2, per_data = 1500, per_control = 300;
  constexpr int total = data_senders * per_data + control_senders * per_control;
  asio::thread_pool pool(4);
  channel_tally tally;
  finish_line line(data_senders + control_senders + 1);
  gate start;
  std::vector<task> tasks;
  {
    auto [tx, rx] = qvx::fair_channel::create();
    tasks.push_back(task::spawn(pool.get_executor(), fair_receiver_task(std::move(rx), total, tally, start, line)));
    for (int s = 0; s < data_senders; ++s)
      tasks.push_back(
          task::spawn(pool.get_executor(), fair_sender_task(tx, s + 1, false, per_data, tally, start, line)));
    for (int s = 0; s < control_senders; ++s)
      tasks.push_back(
          task::spawn(pool.get_executor(), fair_sender_task(tx, s, true, per_control, tally, start, line)));
  }
  ASSERT_TRUE(line.wait()) << "tasks still running; received " << tally.received;
  pool.join();
  EXPECT_EQ(tally.received, total);
  EXPECT_EQ(tally.out_of_order, 0);
  EXPECT_EQ(tally.damaged, 0);
  EXPECT_GT(tally.cancelled, 0);
}

// --- send window ---

struct credit_tally {
  std::atomic<std::uint64_t> granted{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<int> overdrawn{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> first_attempts_done{0};
};

asio::awaitable<void> take_attempt(std::shared_ptr<qvx::data_channel> ch, std::uint32_t n,
                                   std::optional<qvx::data_channel::capacity_result>& out) {
  out = co_await ch->wait_for_capacity(n);
}

asio::awaitable<void> credit_taker(std::shared_ptr<qvx::data_channel> ch, unsigned seed, int takers,
                                   credit_tally& tally, gate& start, finish_line& line) {
  arrive_on_exit guard{line};
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(seed);
  for (bool first = true;; first = false) {
    // The first attempt asks for more than will ever be granted and is always
    // cancelled, so the run waits and cancels at least once however the threads
    // are scheduled (the granter, which could close the channel, waits at the gate
    // until every taker has had its first attempt); the later ones are cancelled
    // at random.
    const auto n = first ? std::uint32_t{1} << 31 : static_cast<std::uint32_t>(1 + rng() % 256);
    std::optional<qvx::data_channel::capacity_result> out;
    auto attempt = task::spawn(ex, take_attempt(ch, n, out));
    co_await finish_attempt(attempt, rng, first);
    if (first && ++tally.first_attempts_done == takers) start.open();
    if (!out) {
      ++tally.cancelled;
      continue;
    }
    if (*out == qvx::data_channel::capacity_result::closed) co_return;
    // Granted is raised before the credit is added, so this can only fail if
    // two takers got the same bytes.
    const auto taken = tally.taken += n;
    if (taken > tally.granted.load()) ++tally.overdrawn;
  }
}

asio::awaitable<void> credit_granter(std::shared_ptr<qvx::data_channel> ch, int grants, credit_tally& tally,
                                     gate& start, finish_line& line) {
  arrive_on_exit guard{line};
  co_await start.passed();
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(4242);
  for (int i = 0; i < grants; ++i) {
    const auto n = static_cast<std::uint32_t>(rng() % 100);
    tally.granted += n;
    ch->add_capacity(n);
    co_await asio::post(ex, asio::use_awaitable);
  }
  ch->close();
}

TEST(SendWindowStress, RacingTakersNeverTakeMoreThanGranted) {
  asio::thread_pool pool(4);
  credit_tally tally;
  finish_line line(3);
  gate start;
  auto [ch, rx] = qvx::data_channel::create(1, 0);
  std::vector<task> tasks;
  tasks.push_back(task::spawn(pool.get_executor(), credit_taker(ch, 1, 2, tally, start, line)));
  tasks.push_back(task::spawn(pool.get_executor(), credit_taker(ch, 2, 2, tally, start, line)));
  tasks.push_back(task::spawn(pool.get_executor(), credit_granter(ch, 20000, tally, start, line)));
  ASSERT_TRUE(line.wait());
  pool.join();
  EXPECT_EQ(tally.overdrawn, 0);
  EXPECT_EQ(tally.taken + ch->capacity(), tally.granted) << "credit was lost or made up";
  EXPECT_GT(tally.cancelled, 0);
}

}  // namespace
