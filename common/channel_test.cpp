/*
 * Exercises the channel in its buffered and hand-over forms: order, bounds, timeouts, closing,
 * contexts, runs of values, and races between many threads. Where a timeout matters, the channel
 * runs on a ManualClock: a thread starts a blocking call, await_timers returns once the timer is
 * registered, and the test then serves the call or advances the clock. Threads leave their results
 * in locals of the test, which are compared after the join that orders those accesses. The last
 * two tests compare everything sent with everything received.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "common/test_wait.hpp"

namespace {

using namespace std::chrono_literals;

// With capacity 2, the values 1 and 2 fill the buffer and 3 is refused. The move-only element type
// shows that values pass through the channel without being copied.
TEST(Channel, BufferedKeepsOrderAndBound) {
  zx::Channel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(ch.send(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(ch.try_send(std::move(third)));
  ASSERT_NE(third, nullptr);  // a refused value is left with the caller
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(**ch.try_receive(), 1);
  EXPECT_EQ(**ch.receive(), 2);
  EXPECT_FALSE(ch.try_receive());
}

TEST(Channel, HandOverReturnsOnlyOnceAReceiverTookTheValue) {
  zx::ManualClock clock;
  zx::Channel<int> ch(0, clock);
  EXPECT_FALSE(ch.try_send(1));  // nobody is waiting
  EXPECT_FALSE(ch.try_receive());

  std::atomic<bool> returned{false};
  zx::Status sent;
  std::thread sender([&] {
    // The hour never passes, because nobody advances this clock. The timeout is there for its
    // timer, which await_timers can wait for.
    sent = ch.send_for(42, 1h);
    returned = true;
  });
  clock.await_timers(1);  // the sender is blocked now
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch.size(), 0u);
  // The buffer of a hand-over channel stays empty, so 42 comes straight from the blocked sender's
  // Offer. Marking that offer taken is what lets send_for succeed.
  EXPECT_EQ(*ch.try_receive(), 42);
  sender.join();
  EXPECT_TRUE(sent);

  // try_send succeeds exactly when a receiver is waiting.
  zx::Result<int> got = zx::fail("unset");
  // The receiver queues its Slot before it waits, so once its timer exists try_send finds somebody
  // to give 7 to. Without await_timers, try_send could run first and be refused.
  std::thread receiver([&] { got = ch.receive_for(1h); });
  clock.await_timers(1);
  EXPECT_TRUE(ch.try_send(7));
  receiver.join();
  EXPECT_EQ(*got, 7);
}

TEST(Channel, TimeoutsRunOnTheChannelClock) {
  zx::ManualClock clock;
  zx::Channel<int> ch(1, clock);
  ASSERT_TRUE(ch.send(1));

  zx::Status sent;
  std::thread sender([&] { sent = ch.send_for(2, 5s); });
  // The send computes its deadline as now + 5s, so the clock must not move before that. Advanced
  // too early, it would leave the deadline 5s away and the join would hang.
  clock.await_timers(1);
  clock.advance(5s);
  sender.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(zx::kErrTimeout));
  EXPECT_EQ(*ch.receive(), 1);
  EXPECT_FALSE(ch.try_receive());  // the timed-out value was never delivered

  zx::Result<int> got = 0;
  std::thread receiver([&] { got = ch.receive_for(3s); });
  clock.await_timers(1);
  clock.advance(3s);
  receiver.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(zx::kErrTimeout));

  // Delivery is tried before the deadline counts, so a zero timeout still allows one attempt: 3
  // enters the empty buffer, while 4 finds it full and times out without the clock moving.
  EXPECT_TRUE(ch.send_for(3, 0s));  // room: no wait needed
  EXPECT_TRUE(ch.send_for(4, 0s).error().is(zx::kErrTimeout));
}

TEST(Channel, CloseDrainsBufferAndWakesEveryone) {
  zx::Channel<int> full(1);
  ASSERT_TRUE(full.send(1));
  zx::Status blocked_send;
  // Nobody takes the 1 before the close, so 2 can never find room and this send can only end by
  // failing.
  std::thread sender([&] { blocked_send = full.send(2); });
  zx::Channel<int> empty(0);
  zx::Result<int> blocked_receive = 0;
  std::thread receiver([&] { blocked_receive = empty.receive(); });
  // Closing does not depend on the threads being blocked yet: either way they fail closed.
  full.close();
  empty.close();
  empty.close();
  sender.join();
  receiver.join();
  EXPECT_TRUE(blocked_send.error().is(zx::kErrChannelClosed));
  EXPECT_TRUE(blocked_receive.error().is(zx::kErrChannelClosed));

  EXPECT_EQ(*full.receive(), 1);  // buffered before the close
  EXPECT_TRUE(full.receive().error().is(zx::kErrChannelClosed));
  EXPECT_TRUE(full.send(3).error().is(zx::kErrChannelClosed));
  EXPECT_FALSE(full.try_send(3));
  EXPECT_TRUE(full.closed());
}

TEST(Channel, ContextEndsBlockedOperations) {
  zx::ManualClock clock;
  zx::Channel<int> ch(0, clock);
  auto [ctx, cancel] = zx::with_cancel(zx::Context::background(clock));
  zx::Result<int> got = 0;
  std::thread receiver2([&] { got = ch.receive(ctx); });
  // The error given to cancel does not change the kind that the receive reports. There is no need
  // to wait for the thread to block: a receive that starts late finds the context ended before it
  // looks for a value.
  cancel(zx::Error("shutting down"));
  receiver2.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(zx::kErrCanceled));

  // An ended context neither sends nor receives, even when it could.
  zx::Channel<int> roomy(4);
  EXPECT_TRUE(roomy.send(5, ctx).error().is(zx::kErrCanceled));
  // Sent without a context, so that the receive below fails although a value is waiting for it.
  ASSERT_TRUE(roomy.send(6));
  EXPECT_TRUE(roomy.receive(ctx).error().is(zx::kErrCanceled));

  auto [timed, c2] = zx::with_timeout(zx::Context::background(clock), 2s);
  zx::Status sent;
  std::thread sender([&] { sent = ch.send(9, timed); });
  clock.await_timers(1);  // the context's deadline
  // The send fails alike whether it is already waiting or starts after the advance, since an ended
  // context is checked before delivery and nobody is receiving.
  clock.advance(2s);
  sender.join();
  EXPECT_TRUE(sent.error().is(zx::kErrDeadlineExceeded));
}

// Runs: a run larger than the buffer waits for room and arrives whole and in order, a receiver
// takes what waits up to its limit, and a run cut short keeps the values it did not deliver.
TEST(Channel, RunsKeepOrderWaitForRoomAndKeepWhatWasNotDelivered) {
  for (std::size_t capacity : {0u, 3u}) {
    zx::Channel<int> ch(capacity);
    std::vector<int> run(10);
    std::iota(run.begin(), run.end(), 0);
    zx::Status sent;
    std::thread sender([&] { sent = ch.send_all(run, zx::Context::background()); });
    std::vector<int> got;
    while (got.size() < 10) {
      // One call can return more than the buffer holds. With capacity 3, the buffer has 0, 1, 2
      // and the sender waits with 3; taking 0 moves 3 into the freed place, so the call can return
      // all four.
      auto part = ch.receive_all(zx::Context::background(), 4);
      ASSERT_TRUE(part);
      ASSERT_LE(part->size(), 4u);
      got.insert(got.end(), part->begin(), part->end());
    }
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(run.empty());
    std::vector<int> want(10);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want) << "capacity " << capacity;
  }

  zx::ManualClock clock;
  zx::Channel<int> ch(2, clock);
  std::vector<int> run{1, 2, 3, 4};
  zx::Status sent;
  std::thread sender([&] { sent = ch.send_all(run, zx::Context::background(clock)); });
  // A size of 2 means that 1 and 2 are delivered. Whether the sender is already blocked on 3 or
  // about to be, the close makes that send fail, and send_all then erases just the first two.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return ch.size() == 2; }));
  ch.close();
  sender.join();
  EXPECT_TRUE(sent.error().is(zx::kErrChannelClosed));
  EXPECT_EQ(run, (std::vector<int>{3, 4})) << "the values not delivered stay with the sender";
  auto buffered = ch.receive_all_for(1s, 10);
  ASSERT_TRUE(buffered);
  EXPECT_EQ(*buffered, (std::vector<int>{1, 2}));
  // A closed, empty channel is reported before any waiting starts; the 1s would never run out on
  // this clock.
  EXPECT_TRUE(ch.receive_all_for(1s, 10).error().is(zx::kErrChannelClosed));
}

// Many producers and consumers: every value arrives exactly once, for hand-over and buffered.
TEST(Channel, ManyProducersAndConsumers) {
  for (std::size_t capacity : {0u, 1u, 64u}) {
    zx::Channel<int> ch(capacity);
    constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      // Each consumer appends only to its own vector, and the outer vector keeps its size, so no
      // lock is needed. The loop ends when receive fails after the close.
      threads.emplace_back([&, c] {
        while (auto v = ch.receive()) got[c].push_back(*v);
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          // Every third value goes through try_send, so both ways of sending compete. It is
          // repeated because it fails whenever the buffer is full and no receiver is waiting.
          if (i % 3 == 0) {
            while (!ch.try_send(p * kEach + i)) std::this_thread::yield();
          } else {
            ASSERT_TRUE(ch.send(p * kEach + i));
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    // Closing must come after the producers are joined, or blocked sends would fail and their
    // values be dropped. The consumers still drain what is buffered.
    ch.close();
    for (auto& t : threads) t.join();
    std::vector<int> all;
    for (auto& g : got) {
      // Each consumer sees each producer's values in the order they were sent.
      for (int p = 0; p < kProducers; ++p) {
        std::vector<int> from_p;
        // A value tells its producer by division: producer 2 sends 4005 for i = 5, and 4005 / 2000
        // is 2.
        std::copy_if(g.begin(), g.end(), std::back_inserter(from_p),
                     [&](int v) { return v / kEach == p; });
        EXPECT_TRUE(std::is_sorted(from_p.begin(), from_p.end()));
      }
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> want(kProducers * kEach);
    std::iota(want.begin(), want.end(), 0);
    // The sorted values must be exactly 0 to 7999, so a lost value and a duplicate both show.
    EXPECT_EQ(all, want) << "capacity " << capacity;
  }
}

// Cancellation racing with sends and receives: a value is counted as sent exactly when some
// receiver got it.
TEST(Channel, CancellationRacingWithSend) {
  for (std::size_t capacity : {0u, 8u}) {
    for (int round = 0; round < 30; ++round) {
      zx::Channel<int> ch(capacity);
      auto [ctx, cancel] = zx::with_cancel(zx::Context());
      std::vector<std::vector<int>> sent(3), received(3);
      std::vector<std::thread> threads;
      for (int p = 0; p < 3; ++p) {
        threads.emplace_back([&, p] {
          for (int i = 0;; ++i) {
            // A value is recorded only after its send succeeded. A send that was taken just as the
            // context ended still succeeds, because send_impl looks at offer.taken before the
            // context.
            if (!ch.send(p * 1000000 + i, ctx)) return;
            sent[p].push_back(p * 1000000 + i);
          }
        });
        threads.emplace_back([&, p] {
          while (auto v = ch.receive(ctx)) received[p].push_back(*v);
        });
      }
      // The cancel may land before, during or between operations, and the rounds vary this. A
      // round in which nothing was sent passes too, with both sets empty.
      std::this_thread::yield();
      cancel();
      for (auto& t : threads) t.join();
      std::multiset<int> s, r;
      for (auto& v : sent) s.insert(v.begin(), v.end());
      for (auto& v : received) r.insert(v.begin(), v.end());
      while (auto v = ch.try_receive()) r.insert(*v);  // left in the buffer
      // Buffered values count as sent, so up to 8 may remain once the receivers are cancelled;
      // try_receive takes no context and can still collect them.
      EXPECT_EQ(s, r) << "capacity " << capacity << " round " << round;
    }
  }
}

}  // namespace
