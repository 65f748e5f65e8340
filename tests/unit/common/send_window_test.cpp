/*
 * Tests the send-credit window of a data channel and the byte bound on its inbound queue. A sender
 * awaits wait_for_capacity(n), which takes n bytes of credit once the channel holds them, and
 * add_capacity adds credit with 32-bit wrap-around. Each test spawns coroutines on the io_fixture
 * and calls drain() to run them as far as they can go before checking results. A wait ends with
 * result::closed when the channel is closed or its inbound receiver is dropped. Trace lines of the
 * data target are captured and compared word for word.
 */
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "common/send_window.hpp"
#include "tests/support/io_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using qvx::data_channel;
using result = qvx::data_channel::capacity_result;

using SendWindow = qvx::test::io_fixture;

// out stays empty while the wait is suspended or if it is cancelled, so a test can tell "still
// waiting" apart from a result.
asio::awaitable<void> take(std::shared_ptr<data_channel> ch, std::uint32_t n, std::optional<result>& out) {
  out = co_await ch->wait_for_capacity(n);
}

asio::awaitable<void> wait_closed(std::shared_ptr<data_channel> ch, bool& closed) {
  co_await ch->wait_closed();
  closed = true;
}

// Keeps only trace-level messages of the data target, in order, so other log output cannot shift
// the expected lines.
std::vector<std::string> data_lines(const qvx::log::capture_sink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.target == "quorvex_common::data" && r.lvl == qvx::log::level::trace) out.push_back(r.message);
  return out;
}

TEST(SendWindowDebug, ShowsIdAndCurrentCapacity) {
  auto [ch, rx] = data_channel::create(7);
  // With only an id given, create starts the channel at 65536 bytes of credit.
  EXPECT_EQ(qvx::debug_form(*ch), "DataChannel { id: 7, capacity: 65536 }");
  ch->add_capacity(4);
  EXPECT_EQ(fmt::format("{}", *ch), "DataChannel { id: 7, capacity: 65540 }");
}

TEST_F(SendWindow, CreditArithmetic) {
  // Each step: +n adds credit, -n takes n (must succeed at once); then the credit.
  struct step {
    char op;
    std::uint32_t n;
    std::uint32_t credit_after;
  };
  struct credit_case {
    const char* name;
    std::uint32_t initial;
    std::vector<step> steps;
  };
  // The wrap rows add with 32-bit wrap-around: 1 + 4294967295 = 2^32, which becomes 0, and
  // 4294967295 + 2 becomes 1.
  const std::vector<credit_case> cases = {
      {"four full reads", 65536, {{'-', 16384, 49152}, {'-', 16384, 32768}, {'-', 16384, 16384}, {'-', 16384, 0}}},
      {"zero bytes with no credit", 0, {{'-', 0, 0}}},
      {"ack beyond the initial window", 65536, {{'+', 100000, 165536}, {'-', 165536, 0}}},
      {"wraps modulo 2^32", 1, {{'+', 4294967295u, 0}}},
      {"wraps past the top", 4294967295u, {{'+', 2, 1}}},
  };
  for (const auto& c : cases) {
    auto [ch, rx] = data_channel::create(1, c.initial);
    for (const auto& s : c.steps) {
      if (s.op == '+') {
        ch->add_capacity(s.n);
      } else {
        std::optional<result> r;
        spawn(take(ch, s.n, r));
        drain();
        // drain runs every ready handler, so an empty r here means the take blocked, which this
        // table counts as a failure.
        EXPECT_EQ(r, result::taken) << c.name;
      }
      EXPECT_EQ(ch->capacity(), s.credit_after) << c.name;
    }
  }
}

TEST_F(SendWindow, FifthFullReadWaitsForAnAck) {
  auto [ch, rx] = data_channel::create(3);
  std::vector<std::optional<result>> r(5);
  // Five takes of 16384 bytes ask for 81920 bytes against 65536 of credit. The first four use it
  // up exactly and leave 0 for the fifth.
  for (auto& x : r) spawn(take(ch, 16384, x));
  drain();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], result::taken) << i;
  EXPECT_FALSE(r[4]);
  ch->add_capacity(16384);
  drain();
  EXPECT_EQ(r[4], result::taken);
  EXPECT_EQ(ch->capacity(), 0u);
}

TEST_F(SendWindow, WaitsUntilAcksCoverTheWholeRequest) {
  qvx::log::capture_guard logs;
  auto [ch, rx] = data_channel::create(9, 100);
  std::optional<result> r;
  spawn(take(ch, 16384, r));
  drain();
  EXPECT_FALSE(r);
  auto lines = data_lines(logs.sink());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DataChannel { id: 9, capacity: 100 } checking capacity: 100 bytes available, required: 16384 bytes",
                       "DataChannel { id: 9, capacity: 100 } insufficient capacity: 100 bytes available, waiting for "
                       "16384 more",
                   }));
  // 100 + 16283 = 16383, one byte short of 16384, so the waiter wakes, checks again and keeps
  // waiting. The log prefixes show the capacity from before each add.
  ch->add_capacity(16283);
  drain();
  EXPECT_FALSE(r) << "one byte short";
  ch->add_capacity(1);
  drain();
  EXPECT_EQ(r, result::taken);
  EXPECT_EQ(ch->capacity(), 0u);
  lines = data_lines(logs.sink());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "DataChannel { id: 9, capacity: 100 } acked, consumed 16283 bytes");
  EXPECT_EQ(lines[3], "DataChannel { id: 9, capacity: 16383 } notified, checking capacity again");
  EXPECT_EQ(lines.back(),
            "DataChannel { id: 9, capacity: 0 } has sufficient capacity: 16384 bytes available, consuming 16384 bytes");
}

TEST_F(SendWindow, CloseWakesEveryWaiter) {
  qvx::log::capture_guard logs;
  auto [ch, rx] = data_channel::create(4, 0);
  std::optional<result> r;
  bool closed = false;
  spawn(take(ch, 10, r));
  spawn(wait_closed(ch, closed));
  drain();
  ch->add_capacity(5);  // credit alone only makes the waiters look again
  drain();
  EXPECT_FALSE(r);
  EXPECT_FALSE(closed);
  ch->close();
  ch->close();  // harmless
  drain();
  EXPECT_EQ(r, result::closed);
  EXPECT_TRUE(closed);
  // A wait that ends by close leaves the 5 bytes added earlier untouched.
  EXPECT_EQ(ch->capacity(), 5u) << "a closed wait takes nothing";

  bool after = false;
  spawn(wait_closed(ch, after));
  drain();
  EXPECT_TRUE(after);
  std::optional<result> late;
  spawn(take(ch, 0, late));
  drain();
  EXPECT_EQ(late, result::closed);
  auto lines = data_lines(logs.sink());
  EXPECT_EQ(lines.back(), "DataChannel { id: 4, capacity: 5 } channel is closed, cannot wait for capacity");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DataChannel { id: 4, capacity: 5 } closing channel"), lines.end());
  // The wake-up caused by the 5 bytes of credit does not make the first wait_closed log its
  // waiting line a second time.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DataChannel { id: 4, capacity: 0 } waiting for channel to close"), 1);
}

TEST_F(SendWindow, DroppedInboundReceiverEndsTheWaitWithoutALogLine) {
  qvx::log::capture_guard logs;
  auto [ch, rx] = data_channel::create(5, 0);
  std::optional<result> r;
  spawn(take(ch, 1, r));
  drain();
  const auto before = data_lines(logs.sink()).size();
  // Dropping the receiver ends the pending take with closed, but the channel itself does not count
  // as closed and no trace line is written.
  rx.close();
  drain();
  EXPECT_EQ(r, result::closed);
  EXPECT_FALSE(ch->is_closed());
  EXPECT_EQ(data_lines(logs.sink()).size(), before);
}

TEST_F(SendWindow, CancelledWaitTakesNothing) {
  auto [ch, rx] = data_channel::create(6, 0);
  std::optional<result> r;
  auto waiting = qvx::async::task::spawn(ctx.get_executor(), take(ch, 10, r));
  drain();
  // Cancelling ends the coroutine before out is assigned. The 10 bytes added afterwards stay in
  // the channel, so the cancelled wait held no claim on credit.
  waiting.cancel();
  drain();
  ASSERT_TRUE(waiting.done());
  ch->add_capacity(10);
  drain();
  EXPECT_FALSE(r);
  EXPECT_EQ(ch->capacity(), 10u);
}

TEST_F(SendWindow, InboundQueueIsBoundedByBytes) {
  // Items are charged their size, at least 256 bytes; an empty queue takes any one.
  struct row {
    const char* name;
    std::size_t item_size;
    std::size_t fit;
  };
  const std::vector<row> rows = {
      {"one-byte items are charged 256 bytes", 1, (16u << 20) / 256},
      {"full-size messages", 16384, 1024},
      {"an item larger than the bound", 20u << 20, 1},
  };
  for (const auto& r : rows) {
    auto [ch, rx] = data_channel::create(8);
    for (std::size_t i = 0; i < r.fit; ++i)
      ASSERT_EQ(ch->sender().try_send(qvx::inbound_data{std::nullopt, qvx::proto::bytes(r.item_size, 1)}),
                qvx::async::try_send_status::sent)
          << r.name << " #" << i;
    // A one-byte item is still charged 256 bytes, so it is refused once the queue is at its bound.
    EXPECT_EQ(ch->sender().try_send(qvx::inbound_data{std::nullopt, {2}}), qvx::async::try_send_status::full)
        << r.name;
    // Taking one item out makes room again.
    EXPECT_EQ(rx.try_recv()->data.size(), r.item_size) << r.name;
    EXPECT_EQ(ch->sender().try_send(qvx::inbound_data{std::nullopt, {2}}), qvx::async::try_send_status::sent)
        << r.name;
  }
}

}  // namespace
