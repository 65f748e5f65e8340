/*
 * Tests a message channel whose receiver first hands out control messages, meaning those with no
 * group key, in send order. It then takes one message from each per-channel group in turn. A group
 * holds at most 1024 messages. Once it is full, further data and EOFs on that channel are refused
 * by try_send and wait in send, while acks still join it. Coroutine tests use the fixture's spawn
 * and drain to check wake-ups, closing, cancellation and a shared notify. The make and label
 * helpers turn short strings into messages and back, so tables can state the expected order.
 */
#include "common/async/task.hpp"
#include "common/fair_queue.hpp"
#include "common/log.hpp"
#include "tests/support/io_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace proto = qvx::proto;
using qvx::fair_channel;
using qvx::async::send_status;
using qvx::async::task;
using qvx::async::try_send_status;

using FairChannel = qvx::test::io_fixture;

// Compact messages for tables: "A1" is data #1 of channel A (id 10 + letter),
// "kA3" an ack of channel A consuming 3, "eA" an EOF of channel A, "s:x" an
// endpoint status with guid x, "p:x" a progress with message x.
proto::message make(const std::string& label) {
  // An rfind at position 0 is a prefix test, so only labels starting with "s:" or "p:" take these
  // branches.
  if (label.rfind("s:", 0) == 0) {
    proto::endpoint_status s;
    s.guid = label.substr(2);
    return s;
  }
  if (label.rfind("p:", 0) == 0) {
    proto::progress p;
    p.message = label.substr(2);
    return p;
  }
  // The channel id is 10 plus the letter's offset, so "kA3" becomes an ack on channel 10 with 3
  // consumed.
  if (label[0] == 'k') return proto::data_channel_ack{static_cast<std::uint32_t>(10 + label[1] - 'A'),
                                                      static_cast<std::uint32_t>(std::stoul(label.substr(2)))};
  if (label[0] == 'e') return proto::data_channel_eof{static_cast<std::uint32_t>(10 + label[1] - 'A'), ""};
  proto::data_channel_data d;
  // "B7" becomes data on channel 11 with the single byte '7'.
  d.channel_id = 10 + label[0] - 'A';
  d.data.assign(label.begin() + 1, label.end());
  return d;
}

// Reverses make, so the labels it produces compare directly with the tables; any other kind falls
// back to its kind_name.
std::string label(const proto::message& m) {
  if (auto* s = m.get_if<proto::endpoint_status>()) return "s:" + s->guid;
  if (auto* p = m.get_if<proto::progress>()) return "p:" + p->message;
  if (auto* k = m.get_if<proto::data_channel_ack>())
    return "k" + std::string(1, static_cast<char>('A' + k->channel_id - 10)) + std::to_string(k->consumed);
  if (auto* e = m.get_if<proto::data_channel_eof>())
    return "e" + std::string(1, static_cast<char>('A' + e->channel_id - 10));
  if (auto* d = m.get_if<proto::data_channel_data>())
    return std::string(1, static_cast<char>('A' + d->channel_id - 10)) + std::string(d->data.begin(), d->data.end());
  return proto::kind_name(m);
}

// Uses try_recv, which never waits, so this stops at the first empty poll.
std::vector<std::string> drain_labels(qvx::fair_receiver& rx) {
  std::vector<std::string> out;
  while (auto m = rx.try_recv()) out.push_back(label(*m));
  return out;
}

// Round robin trace: groups A{1,2,3}, B{1}, C{1,2} give A1 B1 C1. B is then empty, so the next
// turn gives A2 C2 and the last gives A3.
TEST(FairChannelOrder, ControlFirstThenChannelsInTurn) {
  struct order_case {
    const char* name;
    std::vector<std::string> sent;
    std::vector<std::string> received;
  };
  const std::vector<order_case> cases = {
      {"round robin", {"A1", "A2", "A3", "B1", "C1", "C2"}, {"A1", "B1", "C1", "A2", "C2", "A3"}},
      {"control first, in order", {"A1", "s:x", "B1", "A2", "p:y", "s:z"}, {"s:x", "p:y", "s:z", "A1", "B1", "A2"}},
      {"one channel keeps its order across kinds", {"kA1", "A1", "kA2", "A2", "eA"}, {"kA1", "A1", "kA2", "A2", "eA"}},
      {"emptied group in the middle", {"A1", "B1", "B2", "C1", "A2"}, {"A1", "B1", "C1", "A2", "B2"}},
      {"only control", {"s:1", "s:2"}, {"s:1", "s:2"}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = fair_channel::create();
    for (const auto& l : c.sent) ASSERT_EQ(tx.try_send(make(l)), try_send_status::sent) << c.name;
    EXPECT_EQ(drain_labels(rx), c.received) << c.name;
  }
}

// After A1 is taken, A's group is empty and removed. A2 then opens a group behind B and C1 one
// behind that, so the order is B1, A2, C1, B2.
TEST(FairChannelOrder, GroupOnlyLivesWhileItHoldsMessages) {
  auto [tx, rx] = fair_channel::create();
  // A's group empties and goes; a later A message forms a new group at the end.
  for (auto l : {"A1", "B1", "B2"}) tx.try_send(make(l));
  EXPECT_EQ(label(*rx.try_recv()), "A1");
  tx.try_send(make("A2"));
  tx.try_send(make("C1"));
  EXPECT_EQ(drain_labels(rx), (std::vector<std::string>{"B1", "A2", "C1", "B2"}));
}

// Control messages go ahead of every group, however many data messages are already queued.
TEST(FairChannelOrder, ProgressOvertakesAThousandDataMessages) {
  auto [tx, rx] = fair_channel::create();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(make("A" + std::to_string(i))), try_send_status::sent);
  tx.try_send(make("p:now"));
  EXPECT_EQ(label(*rx.try_recv()), "p:now");
  EXPECT_EQ(label(*rx.try_recv()), "A0");
}

// Data, UDP data, EOF and ack are grouped by channel id, up to the largest 32-bit value. Channel
// creation, heartbeat and progress have no key, so they are treated as control.
TEST(FairChannelOrder, GroupKeyOfEachKind) {
  EXPECT_EQ(qvx::group_key(proto::data_channel_data{7, {}}), 7u);
  EXPECT_EQ(qvx::group_key(proto::data_channel_data_udp{8, {}, std::nullopt}), 8u);
  EXPECT_EQ(qvx::group_key(proto::data_channel_eof{9, "x"}), 9u);
  EXPECT_EQ(qvx::group_key(proto::data_channel_ack{4294967295u, 1}), 4294967295u);
  EXPECT_EQ(qvx::group_key(proto::create_data_channel_with_id{std::nullopt, 3}), std::nullopt);
  EXPECT_EQ(qvx::group_key(proto::heart_beat{}), std::nullopt);
  EXPECT_EQ(qvx::group_key(proto::progress{}), std::nullopt);
}

// Takes the message by reference so the test can still read it after a closed or cancelled send,
// which leaves it unchanged.
asio::awaitable<void> send_one(qvx::fair_sender tx, proto::message& m, std::optional<send_status>& out) {
  out = co_await tx.send(std::move(m));
}

asio::awaitable<void> recv_one(qvx::fair_receiver& rx, std::optional<proto::message>& out) {
  out = co_await rx.recv();
}

// Counts only error records from the fair_channel target with the exact "group is full" text; each
// one marks a failed attempt to insert.
std::size_t count_full_lines(const qvx::log::capture_sink& sink) {
  std::size_t n = 0;
  for (const auto& r : sink.records())
    if (r.lvl == qvx::log::level::error && r.target == "quorvex_common::fair_channel" &&
        r.message == "Cannot insert value into group: group is full")
      ++n;
  return n;
}

// The 1024 messages fill A's group. A refused try_send leaves extra intact, so it can be handed to
// send afterwards. The parked send logs once per attempt: once at first, once more when s:1 is
// taken and wakes it, and not again once A0 frees a slot.
TEST_F(FairChannel, MessageBeyondTheGroupLimitWaitsForThatGroup) {
  qvx::log::capture_guard logs;
  auto [tx, rx] = fair_channel::create();
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(tx.try_send(make("A" + std::to_string(i))), try_send_status::sent);
  auto extra = make("Aextra");
  EXPECT_EQ(tx.try_send(std::move(extra)), try_send_status::full);

  std::optional<send_status> status;
  spawn(send_one(tx, extra, status));
  drain();
  EXPECT_FALSE(status);
  EXPECT_EQ(count_full_lines(logs.sink()), 1u);

  // Other channels and control messages are still accepted.
  EXPECT_EQ(tx.try_send(make("B1")), try_send_status::sent);
  EXPECT_EQ(tx.try_send(make("s:1")), try_send_status::sent);

  // Taking a control message wakes the sender, which finds its group still full.
  EXPECT_EQ(label(*rx.try_recv()), "s:1");
  drain();
  EXPECT_FALSE(status);
  EXPECT_EQ(count_full_lines(logs.sink()), 2u);

  EXPECT_EQ(label(*rx.try_recv()), "A0");
  drain();
  EXPECT_EQ(status, send_status::sent);
  EXPECT_EQ(count_full_lines(logs.sink()), 2u);
  auto rest = drain_labels(rx);
  // 1025 = B1 + A1..A1023 + Aextra. B1 comes first because A's group moved behind B after A0 was
  // taken.
  ASSERT_EQ(rest.size(), 1025u);
  EXPECT_EQ(rest.front(), "B1");
  EXPECT_EQ(rest.back(), "Aextra");
}

// A full group still accepts acks, which queue behind its data, but refuses data and EOF. That
// leaves 1024 data messages + 2 acks = 1026.
TEST(FairChannelOrder, AcksJoinAFullGroupBehindItsData) {
  auto [tx, rx] = fair_channel::create();
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(tx.try_send(make("A" + std::to_string(i))), try_send_status::sent);
  EXPECT_EQ(tx.try_send(make("kA7")), try_send_status::sent);
  EXPECT_EQ(tx.try_send(make("Aextra")), try_send_status::full) << "data still waits";
  EXPECT_EQ(tx.try_send(make("kA8")), try_send_status::sent);
  EXPECT_EQ(tx.try_send(make("eA")), try_send_status::full) << "so does the end";
  auto all = drain_labels(rx);
  ASSERT_EQ(all.size(), 1026u);
  EXPECT_EQ(all[1023], "A1023");
  EXPECT_EQ(all[1024], "kA7");
  EXPECT_EQ(all[1025], "kA8");
}

// Closing the receiver ends a parked send with closed and hands the message back. Every later
// send, even a control one, returns closed at once.
TEST_F(FairChannel, ClosingHandsBlockedAndLaterMessagesBack) {
  auto [tx, rx] = fair_channel::create();
  for (int i = 0; i < 1024; ++i) tx.try_send(make("A" + std::to_string(i)));
  auto blocked = make("Ablocked");
  std::optional<send_status> status;
  spawn(send_one(tx, blocked, status));
  drain();
  ASSERT_FALSE(status);

  rx.close();
  drain();
  EXPECT_EQ(status, send_status::closed);
  EXPECT_EQ(label(blocked), "Ablocked") << "the message comes back unchanged";
  EXPECT_TRUE(tx.is_closed());

  auto later = make("s:late");
  std::optional<send_status> later_status;
  spawn(send_one(tx, later, later_status));
  drain();
  EXPECT_EQ(later_status, send_status::closed);
  EXPECT_EQ(label(later), "s:late");
}

// A receive parked on an empty channel completes as soon as a message is sent.
TEST_F(FairChannel, WaitingReceiverWakesOnSend) {
  auto [tx, rx] = fair_channel::create();
  std::optional<proto::message> got;
  spawn(recv_one(rx, got));
  drain();
  EXPECT_FALSE(got);
  auto m = make("B7");
  std::optional<send_status> status;
  spawn(send_one(tx, m, status));
  drain();
  EXPECT_EQ(status, send_status::sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(label(*got), "B7");
}

// got starts filled, so a value still present after the first drain shows the receive is waiting.
// Its reset to empty after close shows the receive ended with nothing.
TEST_F(FairChannel, ClosingEndsAWaitingReceive) {
  auto [tx, rx] = fair_channel::create();
  std::optional<proto::message> got = make("s:unset");
  spawn(recv_one(rx, got));
  drain();
  ASSERT_TRUE(got);
  rx.close();
  drain();
  EXPECT_FALSE(got) << "the receive should have ended with nothing";
}

// The cancelled receive leaves got empty, and s:kept stays queued, as all.front() shows later.
TEST_F(FairChannel, CancelledOperationsLoseNothing) {
  auto [tx, rx] = fair_channel::create();

  // A receive abandoned while waiting: the next message stays queued.
  std::optional<proto::message> got;
  auto waiting = task::spawn(ctx.get_executor(), recv_one(rx, got));
  drain();
  waiting.cancel();
  drain();
  ASSERT_TRUE(waiting.done());
  tx.try_send(make("s:kept"));
  drain();
  EXPECT_FALSE(got);

  // A send abandoned while its group is full: nothing queued, message kept.
  for (int i = 0; i < 1024; ++i) tx.try_send(make("A" + std::to_string(i)));
  auto blocked = make("Ablocked");
  std::optional<send_status> status;
  auto sending = task::spawn(ctx.get_executor(), send_one(tx, blocked, status));
  drain();
  // After cancelling, status stays unset and blocked is intact. The 1025 messages are s:kept plus
  // A0..A1023, with A1023 last, so the cancelled message never entered the queue.
  sending.cancel();
  drain();
  ASSERT_TRUE(sending.done());
  EXPECT_FALSE(status);
  EXPECT_EQ(label(blocked), "Ablocked");
  auto all = drain_labels(rx);
  ASSERT_EQ(all.size(), 1025u);
  EXPECT_EQ(all.front(), "s:kept");
  EXPECT_EQ(all.back(), "A1023");
}

// prepare returns a token that changes once something rings the bell. A send through a channel
// created with that bell changes it.
TEST_F(FairChannel, SendersRingASharedDoorbell) {
  auto bell = std::make_shared<qvx::async::notify>();
  auto [tx, rx] = fair_channel::create(bell);
  const auto t = bell->prepare();
  tx.try_send(make("A1"));
  EXPECT_NE(bell->prepare(), t);
  EXPECT_EQ(label(*rx.try_recv()), "A1");
}

}  // namespace

namespace {

// Sets *done only after wait_closed completes.
asio::awaitable<void> wait_fair_closed(qvx::fair_sender tx, bool* done) {
  co_await tx.wait_closed();
  *done = true;
}

// A send and a receive leave the wait pending; only close completes it. A wait started after close
// completes on the next drain.
TEST_F(FairChannel, WaitClosedWakesOnlyOnClose) {
  auto [tx, rx] = fair_channel::create();
  bool done = false;
  spawn(wait_fair_closed(tx, &done));
  ASSERT_EQ(tx.try_send(make("A1")), try_send_status::sent);
  ASSERT_TRUE(rx.try_recv());
  drain();
  EXPECT_FALSE(done);
  rx.close();
  drain();
  EXPECT_TRUE(done);
  // Already closed: at once.
  bool again = false;
  spawn(wait_fair_closed(tx, &again));
  drain();
  EXPECT_TRUE(again);
}

}  // namespace
