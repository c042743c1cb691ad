/*
 * Drives the channel mostly on one thread with try_receive(), so that the expected results follow
 * from the order of the calls alone. One test sends from a second thread to exercise the blocking
 * receive and the waker.
 */
#include "common/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace zx {
namespace broadcast_test {

using Received = BroadcastReceived<std::string>;
using Kind = Received::Kind;

TEST(Broadcast, SendWithoutSubscribersIsDroppedAndLaterSubscribersSeeOnlyLaterValues) {
  BroadcastSender<std::string> tx(4);
  EXPECT_FALSE(tx.send("lost"));
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_receive().kind, Kind::empty);
  EXPECT_TRUE(tx.send("a"));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.try_receive().value, "a");
  EXPECT_EQ(rx.try_receive().value, "b");
  EXPECT_EQ(late.try_receive().value, "b");
  EXPECT_EQ(late.try_receive().kind, Kind::empty);
}

TEST(Broadcast, SlowSubscriberLearnsHowManyItLostThenGoesOnWithTheOldestKept) {
  BroadcastSender<std::string> tx(2);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    tx.send(std::to_string(i));
    EXPECT_EQ(fast.try_receive().value, std::to_string(i));
  }
  // Five sends through a capacity of 2 keep only "3" and "4", so the oldest kept has sequence
  // number 3. This receiver still stands at 0: it loses 3 - 0 values and moves on to 3.
  Received lag = slow.try_receive();
  EXPECT_EQ(lag.kind, Kind::lagged);
  EXPECT_EQ(lag.skipped, 3u);
  EXPECT_EQ(slow.try_receive().value, "3");
  EXPECT_EQ(slow.try_receive().value, "4");
  EXPECT_EQ(slow.try_receive().kind, Kind::empty);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDeliveringWhatIsKept) {
  std::optional<BroadcastSender<std::string>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  auto copy = std::make_optional(*tx);
  tx->send("kept");
  tx.reset();
  EXPECT_EQ(rx.try_receive().value, "kept");
  // The copy still counts as a sender, so a drained receiver gets empty here, not closed.
  EXPECT_EQ(rx.try_receive().kind, Kind::empty);
  copy.reset();
  EXPECT_EQ(rx.try_receive().kind, Kind::closed);
}

TEST(Broadcast, BlockingReceiveWakesOnSendAndWakerIsCalled) {
  BroadcastSender<std::string> tx(4);
  auto rx = tx.subscribe();
  std::atomic<int> woken{0};
  rx.set_waker([&] { ++woken; });
  std::thread sender([&] { tx.send("x"); });
  Received r = rx.receive_for(std::chrono::seconds(10));
  // Joined before the count is read: a send notifies blocked receivers first and calls the wakers
  // afterwards, so the receive can return while the count is still 0.
  sender.join();
  EXPECT_EQ(r.value, "x");
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(rx.receive_for(std::chrono::milliseconds(1)).kind, Kind::empty);
}

TEST(Broadcast, DroppedReceiverNoLongerCounts) {
  BroadcastSender<std::string> tx(4);
  {
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("nobody"));
}

}  // namespace broadcast_test
}  // namespace zx
