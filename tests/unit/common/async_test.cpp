/*
 * Exercises the async primitives (the ticket-based notify signal, the bounded channel with
 * copyable senders and a single receiver, and the task handle) on the fixture's io_context. Each
 * test spawns coroutines, calls drain() to run what is ready, then checks what the coroutines
 * recorded through references. A notify wait completes only for a notification given after its
 * ticket was taken from prepare(). The channel's stream ends once every sender is gone, and a
 * refused or cancelled operation leaves its value with the caller. A task handle cancels its
 * coroutine when dropped or assigned over, and it keeps any failure.
 */
#include "common/async/bounded_channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "tests/support/io_fixture.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <thread>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using qvx::async::notify;
using qvx::async::send_status;
using qvx::async::task;
using qvx::async::try_send_status;
namespace asio = boost::asio;

using AsyncNotify = qvx::test::io_fixture;
using AsyncBoundedChannel = qvx::test::io_fixture;
using AsyncTask = qvx::test::io_fixture;

// Waits with ticket `t`; records "woken" or "aborted".
asio::awaitable<void> wait_and_record(notify& n, notify::ticket t, std::string& outcome) {
  // A wait ends with a system_error when it is cancelled or when its notify is destroyed; both
  // show up here as operation_aborted and are recorded as "aborted".
  try {
    co_await n.wait(t);
    outcome = "woken";
  } catch (const boost::system::system_error& e) {
    // Any other error code records the exception text, so an unexpected failure shows in the
    // test's comparison instead of passing as "aborted".
    outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
}

TEST_F(AsyncNotify, WakesEveryCurrentWaiterAndStoresNothing) {
  notify n;
  std::vector<std::string> outcome(3);
  // Each waiter's ticket is taken when the spawn arguments are evaluated, before the coroutine
  // first runs, so all three tickets come before the notify_all below.
  for (auto& o : outcome) spawn(wait_and_record(n, n.prepare(), o));
  drain();
  // Nothing has been notified yet, so all three waits are still suspended and counted.
  EXPECT_EQ(n.waiting(), 3u);
  n.notify_all();
  drain();
  EXPECT_EQ(outcome, std::vector<std::string>(3, "woken"));

  // A notification given before the ticket was taken does not count.
  n.notify_all();
  std::string late;
  // This ticket is taken after the notify_all just above, so that notification does not complete
  // it and the outcome stays empty until the next one.
  spawn(wait_and_record(n, n.prepare(), late));
  drain();
  EXPECT_EQ(late, "");
  n.notify_all();
  drain();
  EXPECT_EQ(late, "woken");
}

TEST_F(AsyncNotify, NotifyHereResumesAWaiterOfThisThreadInsideTheCall) {
  notify n;
  std::string outcome;
  spawn(wait_and_record(n, n.prepare(), outcome));
  drain();
  // From a handler of the waiter's own io_context: resumed before the call returns.
  std::string seen_after_call;
  // Posting onto ctx makes the call run inside a handler of the waiter's own context, so the read
  // right after the call already sees the result.
  asio::post(ctx, [&] {
    n.notify_all_here();
    seen_after_call = outcome;
  });
  drain();
  EXPECT_EQ(seen_after_call, "woken");

  // From a thread that does not run the context: resumed later, there.
  outcome.clear();
  spawn(wait_and_record(n, n.prepare(), outcome));
  drain();
  // The thread is joined before the check, so notify_all_here has returned there; the resumption
  // is only queued, and the outcome stays empty until drain runs it.
  std::thread([&] { n.notify_all_here(); }).join();
  EXPECT_EQ(outcome, "");
  drain();
  EXPECT_EQ(outcome, "woken");
}

TEST_F(AsyncNotify, TicketTakenBeforeTheNotificationCompletesAtOnce) {
  notify n;
  // Order is ticket, then notification, then wait: the wait sees a notification newer than its
  // ticket and completes without suspending, so waiting() reads 0.
  const auto t = n.prepare();
  n.notify_all();  // lands between the waiter's check and its wait
  std::string outcome;
  spawn(wait_and_record(n, t, outcome));
  drain();
  EXPECT_EQ(outcome, "woken");
  EXPECT_EQ(n.waiting(), 0u);
}

TEST_F(AsyncNotify, CancelledWaitLeavesTheSignalUntouched) {
  notify n;
  std::string cancelled, other;
  // Only this waiter is started through task::spawn, whose handle can cancel it; the other is left
  // to the fixture's spawn.
  auto t = task::spawn(ctx.get_executor(), wait_and_record(n, n.prepare(), cancelled));
  spawn(wait_and_record(n, n.prepare(), other));
  drain();
  EXPECT_EQ(n.waiting(), 2u);
  // Cancelling removes just this waiter (2 to 1), and the notify_all afterwards still wakes the
  // other, so the cancellation neither used up nor blocked the signal.
  t.cancel();
  drain();
  EXPECT_EQ(cancelled, "aborted");
  EXPECT_EQ(n.waiting(), 1u);
  n.notify_all();
  drain();
  EXPECT_EQ(other, "woken");
}

// A notify destroyed while a wait is pending ends that wait; a cancellation already
// on its way to the waiter must then find nothing, not the destroyed signal (its
// storage is wiped here so that a stale reference shows at once).
TEST_F(AsyncNotify, DestroyedWithAWaiterWhoseCancellationIsOnItsWay) {
  // Placement new into raw storage lets the test run the destructor and then zero the bytes while
  // the task still holds a reference; any later read of the object finds zeros.
  alignas(notify) unsigned char storage[sizeof(notify)];
  auto* n = new (storage) notify;
  std::string outcome;
  auto t = task::spawn(ctx.get_executor(), wait_and_record(*n, n->prepare(), outcome));
  drain();
  ASSERT_EQ(n->waiting(), 1u);
  t.cancel();  // queued on the task's strand ahead of the destructor's completion
  // Destruction ends the pending wait; the outcome must be "aborted", and the task must still
  // reach done.
  n->~notify();
  std::memset(storage, 0, sizeof storage);
  drain();
  EXPECT_EQ(outcome, "aborted");
  EXPECT_TRUE(t.done());
}

// --- bounded channel ---

using int_sender = qvx::async::bounded_sender<int>;
using int_receiver = qvx::async::bounded_receiver<int>;

// The sender is taken by value, so the coroutine keeps a sender alive until it returns; each
// send's status is appended in order.
asio::awaitable<void> send_values(int_sender tx, std::vector<int> values, std::vector<send_status>& out) {
  for (auto v : values) out.push_back(co_await tx.send(std::move(v)));
}

// recv yields an empty optional once the stream has ended, which ends the loop and sets the flag.
asio::awaitable<void> receive_all(int_receiver& rx, std::vector<int>& out, bool& ended) {
  while (auto v = co_await rx.recv()) out.push_back(*v);
  ended = true;
}

TEST_F(AsyncBoundedChannel, DeliversInOrderAndEndsWhenTheLastSenderIsGone) {
  auto [tx, rx] = qvx::async::make_bounded_channel<int>(2);
  std::vector<send_status> sent;
  std::vector<int> got;
  bool ended = false;
  {
    // A copy moved into the coroutine makes two senders; leaving the block drops the local name,
    // and the coroutine's copy dies when its sends are done.
    auto second = tx;
    spawn(send_values(std::move(second), {1, 2, 3, 4, 5}, sent));
  }
  drain();
  // Capacity 2 takes values 1 and 2; the third send suspends until the receiver makes room.
  EXPECT_EQ(sent.size(), 2u) << "the third send waits for room";
  spawn(receive_all(rx, got, ended));
  drain();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(ended) << "one sender is still there";
  // Assigning an empty sender drops the last sender still held, which ends the stream for the
  // suspended receive.
  tx = int_sender();
  drain();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(rx.ended());
  EXPECT_EQ(sent, std::vector<send_status>(5, send_status::sent));
}

TEST_F(AsyncBoundedChannel, TrySendAndTryRecv) {
  auto [tx, rx] = qvx::async::make_bounded_channel<std::string>(1);
  std::string a = "a", b = "b";
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(tx.try_send(std::move(a)), try_send_status::sent);
  // Capacity 1 is already taken by "a", so this is refused, and the rvalue argument keeps its
  // contents.
  EXPECT_EQ(tx.try_send(std::move(b)), try_send_status::full);
  EXPECT_EQ(b, "b") << "a refused value stays with the caller";
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(tx.try_send(std::move(b)), try_send_status::sent);
  // Closing the receiver makes later sends report closed, flags the receiver as gone on the sender
  // side, and releases whatever was still queued.
  rx.close();
  std::string c = "c";
  EXPECT_EQ(tx.try_send(std::move(c)), try_send_status::closed);
  EXPECT_EQ(c, "c");
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_TRUE(rx.ended()) << "a closed receiver has released what was queued";
  EXPECT_FALSE(rx.try_recv());
}

// The value is moved from a reference, so the test can check afterwards that a refused send left
// it with the caller.
asio::awaitable<void> send_string(qvx::async::bounded_sender<std::string> tx, std::string& value,
                                  std::optional<send_status>& out) {
  out = co_await tx.send(std::move(value));
}

asio::awaitable<void> wait_gone(qvx::async::bounded_sender<std::string> tx, bool& gone) {
  co_await tx.wait_receiver_gone();
  gone = true;
}

TEST_F(AsyncBoundedChannel, DroppingTheReceiverHandsBlockedAndLaterValuesBack) {
  auto [tx, rx] = qvx::async::make_bounded_channel<std::string>(1);
  std::string first = "first", blocked = "blocked", later = "later";
  std::optional<send_status> r1, r2, r3;
  bool gone = false;
  // Each coroutine gets its own sender copy; with capacity 1 the first send fits and the second
  // suspends.
  spawn(send_string(tx, first, r1));
  spawn(send_string(tx, blocked, r2));
  spawn(wait_gone(tx, gone));
  drain();
  EXPECT_EQ(r1, send_status::sent);
  EXPECT_FALSE(r2);
  EXPECT_FALSE(gone);
  // Closing wakes the blocked send with closed, returning its value, and completes
  // wait_receiver_gone.
  rx.close();
  drain();
  EXPECT_EQ(r2, send_status::closed);
  EXPECT_EQ(blocked, "blocked");
  EXPECT_TRUE(gone);
  // A send after close returns closed at once, without suspending.
  spawn(send_string(tx, later, r3));
  drain();
  EXPECT_EQ(r3, send_status::closed);
  EXPECT_EQ(later, "later");
  EXPECT_EQ(qvx::async::to_string(*r3), "channel closed");
}

asio::awaitable<void> recv_one(qvx::async::bounded_receiver<std::string>& rx, std::optional<std::string>& out) {
  out = co_await rx.recv();
}

// Cancelling each operation while it waits: the data stays where it was.
TEST_F(AsyncBoundedChannel, CancelledOperationsLeaveTheirDataWhereItWas) {
  auto [tx, rx] = qvx::async::make_bounded_channel<std::string>(1);

  std::optional<std::string> got;
  // This receive waits on an empty channel, so cancelling it must leave the channel as it was.
  auto waiting_recv = task::spawn(ctx.get_executor(), recv_one(rx, got));
  drain();
  waiting_recv.cancel();
  drain();
  EXPECT_TRUE(waiting_recv.done());
  EXPECT_FALSE(got);
  std::string queued = "queued";
  ASSERT_EQ(tx.try_send(std::move(queued)), try_send_status::sent);
  EXPECT_TRUE(waiting_recv.done()) << "the cancelled receive took nothing";

  std::string blocked = "blocked";
  std::optional<send_status> status;
  // The channel now holds "queued" at capacity 1, so this send suspends until it is cancelled.
  auto waiting_send = task::spawn(ctx.get_executor(), send_string(tx, blocked, status));
  drain();
  waiting_send.cancel();
  drain();
  EXPECT_TRUE(waiting_send.done());
  EXPECT_FALSE(status);
  EXPECT_EQ(blocked, "blocked") << "a cancelled send keeps the value with the caller";
  EXPECT_EQ(rx.try_recv(), "queued");
  EXPECT_FALSE(rx.try_recv()) << "the cancelled send queued nothing";
}

TEST_F(AsyncBoundedChannel, RingsAnExternalDoorbellOnInsertAndOnTheLastSender) {
  auto bell = std::make_shared<notify>();
  // The pair holds a shared notify as its first member and nullptr as its second; only the first
  // is exercised here.
  auto [tx, rx] = qvx::async::make_bounded_channel<int>(4, {bell, nullptr});
  auto t = bell->prepare();
  EXPECT_EQ(tx.try_send(1), try_send_status::sent);
  // A ticket taken after a ring differs from one taken before it, so this inequality shows that
  // the insert rang the bell.
  EXPECT_NE(bell->prepare(), t);
  t = bell->prepare();
  // Dropping the only sender rings the bell again; the queued 1 can still be received, and then
  // the stream has ended.
  tx = int_sender();
  EXPECT_NE(bell->prepare(), t);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(rx.ended());
}

// --- task ---

struct flag_on_exit {
  bool& flag;
  ~flag_on_exit() { flag = true; }
};

asio::awaitable<void> wait_forever(notify& n, bool& unwound) {
  flag_on_exit guard{unwound};
  // The loop ends only through cancellation; each round takes a fresh ticket before waiting.
  for (;;) co_await n.wait(n.prepare());
}

asio::awaitable<void> throw_bug() {
  // The post suspends once, so the exception is thrown in a later handler and not during spawn.
  co_await asio::post(asio::use_awaitable);
  throw std::logic_error("invariant broken");
}

asio::awaitable<void> count_to(int n, int& counter) {
  for (int i = 0; i < n; ++i) {
    // Each increment follows a post, so count_to(n) needs n rounds of the context to finish.
    co_await asio::post(asio::use_awaitable);
    ++counter;
  }
}

asio::awaitable<void> join(const task& t, bool& joined) {
  co_await t.wait();
  joined = true;
}

TEST_F(AsyncTask, DroppingTheHandleCancelsTheCoroutine) {
  notify n;
  bool unwound = false;
  {
    // The handle lives only in this block; the drain after the block lets the cancellation run,
    // which unwinds the frame and unregisters its wait.
    auto t = task::spawn(ctx.get_executor(), wait_forever(n, unwound));
    drain();
    EXPECT_FALSE(t.done());
  }
  drain();
  EXPECT_TRUE(unwound);
  EXPECT_EQ(n.waiting(), 0u);
}

TEST_F(AsyncTask, WaitCompletesWhenTheTaskEnds) {
  int counter = 0;
  bool joined = false;
  auto t = task::spawn(ctx.get_executor(), count_to(5, counter));
  spawn(join(t, joined));
  drain();
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(joined);
  EXPECT_EQ(counter, 5);
  EXPECT_FALSE(t.failure());

  bool again = false;
  // The task has already finished, so a second join has nothing to wait for.
  spawn(join(t, again));
  drain();
  EXPECT_TRUE(again) << "waiting on a finished task returns at once";
}

TEST_F(AsyncTask, DetachedTaskRunsToItsEnd) {
  int counter = 0;
  // detach gives up the handle without cancelling, so the coroutine still counts to 3.
  task::spawn(ctx.get_executor(), count_to(3, counter)).detach();
  drain();
  EXPECT_EQ(counter, 3);
}

TEST_F(AsyncTask, AnExceptionIsLoggedAndKept) {
  // The guard collects log output for the duration of the test, so the failure line can be
  // searched below.
  qvx::log::capture_guard logs;
  auto t = task::spawn(ctx.get_executor(), throw_bug());
  drain();
  ASSERT_TRUE(t.done());
  EXPECT_TRUE(t.failure());
  EXPECT_NE(logs.sink().text().find("ERROR quorvex_common::async: Task failed: invariant broken"), std::string::npos)
      << logs.sink().text();
}

}  // namespace

namespace {

asio::awaitable<void> wait_once(notify& n) { co_await n.wait(n.prepare()); }

// What the fixture's end-of-test check relies on: a coroutine left suspended keeps
// the context from running out of work.
TEST(AsyncFixture, ASuspendedCoroutineCountsAsWorkLeft) {
  // A bare io_context, not the fixture, so its stopped() flag shows directly whether work is left.
  asio::io_context ctx;
  notify n;
  asio::co_spawn(ctx, wait_once(n), qvx::test::expect_no_exception{"waiter"});
  // poll runs only ready handlers; the suspended coroutine still counts as outstanding work, so
  // the context does not stop.
  ctx.poll();
  EXPECT_FALSE(ctx.stopped());
  n.notify_all();
  ctx.restart();
  // The notify queues the resumption; this poll runs it, the coroutine ends, no work is left, and
  // the context stops.
  ctx.poll();
  EXPECT_TRUE(ctx.stopped());
}

TEST_F(AsyncTask, AssigningOverAHandleCancelsWhatItHeld) {
  notify n;
  bool first_unwound = false, second_unwound = false;
  auto t = task::spawn(ctx.get_executor(), wait_forever(n, first_unwound));
  drain();
  // Assigning a new task cancels the old one, which is waiting on the same notify; the new one
  // keeps running until it is cancelled explicitly.
  t = task::spawn(ctx.get_executor(), wait_forever(n, second_unwound));
  drain();
  EXPECT_TRUE(first_unwound);
  EXPECT_FALSE(second_unwound);
  t.cancel();
  drain();
  EXPECT_TRUE(second_unwound);
}

}  // namespace
