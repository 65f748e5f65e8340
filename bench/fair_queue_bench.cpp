// Throughput of the fair outbound queue against a plain mutex-guarded deque carrying
// the same messages in the same run, and the cost of taking send credit that is
// there (wait_for_capacity on the fast path: no lock, no allocation).
//
//   cmake --preset bench && cmake --build build/bench --target fair_queue_bench
//   build/bench/bench/fair_queue_bench

#include "common/async/task.hpp"
#include "common/fair_queue.hpp"
#include "common/send_window.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace {
// Counts every call to the replaced global operator new in the process. Relaxed ordering is enough
// because only differences between two loads taken on one thread are used.
std::atomic<std::uint64_t> allocations{0};
}
// Asks malloc for at least one byte, so a zero-size request still returns a distinct non-null
// pointer as operator new must.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up; for
// example, n = 40 with alignment 64 gives (40 + 63) & ~63 = 64.
void* operator new(std::size_t n, std::align_val_t a) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                    ~(static_cast<std::size_t>(a) - 1)))
    return p;
  throw std::bad_alloc();
}
// Every replaced new takes its memory from malloc or aligned_alloc, so each form of delete can
// free with std::free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace proto = qvx::proto;
using clock_type = std::chrono::steady_clock;

// Data messages of `channels` busy channels, interleaved, with one control message
// (a progress report) after every 16.
std::vector<proto::message> workload(int channels, std::size_t count) {
  // Slot i becomes a progress message when i % 17 == 16, so after every 16 data messages there is
  // one control message. A data message's channel is i % channels, taken over all slots including
  // control ones; with 100 channels, id 16 is skipped in the first cycle because slot 16 is a
  // progress message. Each payload is 512 bytes.
  std::vector<proto::message> out;
  out.reserve(count);
  for (std::size_t i = 0; out.size() < count; ++i) {
    if (i % 17 == 16) {
      proto::progress p;
      p.message = "downloading";
      p.current = static_cast<std::uint32_t>(i);
      out.emplace_back(std::move(p));
    } else {
      proto::data_channel_data d;
      d.channel_id = static_cast<std::uint32_t>(i % static_cast<std::size_t>(channels));
      d.data.assign(512, 0x5a);
      out.emplace_back(std::move(d));
    }
  }
  return out;
}

// The reference: what a plain queue costs for the same messages.
class plain_queue {
 public:
  // Every operation takes the mutex. pop returns nullopt on an empty deque instead of blocking.
  void push(proto::message&& m) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(m));
  }
  std::optional<proto::message> pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<proto::message> m(std::move(items_.front()));
    items_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::deque<proto::message> items_;
};

constexpr std::size_t batch = 256;

// Moves the messages through in batches of 256 and back into `msgs`, `rounds`
// times; returns messages per second.
template <class Push, class Pop>
double through(std::vector<proto::message>& msgs, int rounds, Push push, Pop pop) {
  // Pushes up to 256 messages, then pops the same number and moves each back into the slot it came
  // from, so msgs is whole again for the next round and the queue never holds more than 256. The
  // pop is dereferenced without a check, so every push must be poppable at once. Rate example:
  // 100000 messages × 10 rounds in 0.5 s gives 2,000,000 msg/s.
  const auto start = clock_type::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < msgs.size(); i += batch) {
      const auto end = std::min(msgs.size(), i + batch);
      for (std::size_t j = i; j < end; ++j) push(std::move(msgs[j]));
      for (std::size_t j = i; j < end; ++j) {
        auto m = pop();
        benchmark::DoNotOptimize(m);
        msgs[j] = std::move(*m);
      }
    }
  }
  const std::chrono::duration<double> took = clock_type::now() - start;
  return static_cast<double>(msgs.size()) * rounds / took.count();
}

// The same batching as through, with awaited send and recv. The rate goes back through a reference
// because the coroutine is spawned detached and cannot return it.
asio::awaitable<void> await_round(qvx::fair_sender tx, qvx::fair_receiver& rx, std::vector<proto::message>& msgs,
                                  int rounds, double& rate) {
  const auto start = clock_type::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < msgs.size(); i += batch) {
      const auto end = std::min(msgs.size(), i + batch);
      for (std::size_t j = i; j < end; ++j) co_await tx.send(std::move(msgs[j]));
      for (std::size_t j = i; j < end; ++j) msgs[j] = std::move(*co_await rx.recv());
    }
  }
  const std::chrono::duration<double> took = clock_type::now() - start;
  rate = static_cast<double>(msgs.size()) * rounds / took.count();
}

// Each of the three measured passes alternates plain and fair and keeps the highest rate.
// Allocations are counted only around the fair pass and summed over all three, then divided by 3 ×
// rounds × messages for a per-message figure. try_send's result is discarded.
void throughput(int channels) {
  auto msgs = workload(channels, 100'000);
  constexpr int rounds = 10;
  plain_queue plain;
  auto [tx, rx] = qvx::fair_channel::create();
  // Warm both up once, then measure them alternately and keep the best of three,
  // so that a noisy neighbour on the machine hurts both alike.
  through(msgs, 1, [&](proto::message&& m) { plain.push(std::move(m)); }, [&] { return plain.pop(); });
  double plain_rate = 0, fair_rate = 0;
  std::uint64_t fair_allocs = 0;
  for (int i = 0; i < 3; ++i) {
    plain_rate = std::max(plain_rate, through(
        msgs, rounds, [&](proto::message&& m) { plain.push(std::move(m)); }, [&] { return plain.pop(); }));
    const auto before = allocations.load();
    fair_rate = std::max(fair_rate, through(
        msgs, rounds, [&](proto::message&& m) { (void)tx.try_send(std::move(m)); }, [&] { return rx.try_recv(); }));
    fair_allocs += allocations.load() - before;
  }
  // The first round may still grow the queues; the pool should make later rounds free.
  fmt::print("{:>3} busy data channels: FairChannel allocations per message {:.4f} (goal: 0)\n", channels,
             static_cast<double>(fair_allocs) / (3.0 * rounds * static_cast<double>(msgs.size())));

  // The awaited variant runs once, not best of three, on a fresh io_context and reuses the same tx
  // and rx after the try_send runs.
  asio::io_context ctx;
  double await_rate = 0;
  asio::co_spawn(ctx, await_round(tx, rx, msgs, rounds, await_rate), asio::detached);
  ctx.run();

  fmt::print("{:>3} busy data channels + control: plain deque {:>10.0f} msg/s | FairChannel try_send/try_recv "
             "{:>10.0f} msg/s ({:.2f}x) | send/recv awaited {:>10.0f} msg/s ({:.2f}x)\n",
             channels, plain_rate, fair_rate, fair_rate / plain_rate, await_rate, await_rate / plain_rate);
}

struct capacity_figures {
  double ns_per_take = 0;
  double allocations_per_take = 0;
};

// 1000 untimed takes come first, then n timed takes of one unit each. The per-take time is elapsed
// ns / n, and the per-take allocations are the growth of the global counter / n.
asio::awaitable<void> take_credit(std::shared_ptr<qvx::data_channel> ch, int n, capacity_figures& out) {
  // Warm the executor's frame cache first.
  for (int i = 0; i < 1000; ++i) co_await ch->wait_for_capacity(1);
  const auto allocs_before = allocations.load();
  const auto start = clock_type::now();
  for (int i = 0; i < n; ++i) {
    auto r = co_await ch->wait_for_capacity(1);
    benchmark::DoNotOptimize(r);
  }
  const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
  out.ns_per_take = took.count() / n;
  out.allocations_per_take = static_cast<double>(allocations.load() - allocs_before) / n;
}

// An empty coroutine, the baseline cost of one co_await against which a credit take is compared.
asio::awaitable<bool> trivial() { co_return true; }

asio::awaitable<void> bare_awaits(int n, double& ns) {
  for (int i = 0; i < 1000; ++i) co_await trivial();
  const auto start = clock_type::now();
  for (int i = 0; i < n; ++i) {
    auto r = co_await trivial();
    benchmark::DoNotOptimize(r);
  }
  const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
  ns = took.count() / n;
}

// Both coroutines share one io_context, and run returns once both have finished. The printed ratio
// is take time over bare-await time; for example, 30 ns against 20 ns shows 1.50x.
void capacity_fast_path() {
  constexpr int n = 5'000'000;
  auto [ch, rx] = qvx::data_channel::create(1, 4'294'967'295u);
  asio::io_context ctx;
  capacity_figures fig;
  double bare_ns = 0;
  asio::co_spawn(ctx, take_credit(ch, n, fig), asio::detached);
  asio::co_spawn(ctx, bare_awaits(n, bare_ns), asio::detached);
  ctx.run();
  fmt::print("uncontended wait_for_capacity: {:.1f} ns per take, {:.3f} allocations per take "
             "(an empty awaited coroutine: {:.1f} ns, {:.2f}x)\n",
             fig.ns_per_take, fig.allocations_per_take, bare_ns, fig.ns_per_take / bare_ns);
}

}  // namespace

int main() {
  throughput(1);
  throughput(100);
  capacity_fast_path();
}
