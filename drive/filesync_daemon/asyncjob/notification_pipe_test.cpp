/*
 * Exercises the queue and the wake-up channel, first each queue rule alone on a hand-moved clock,
 * then the two together through a pipe. The pipe tests start real threads, so they wait with
 * testing::eventually for a state to be reached instead of assuming it. The channel is filled to
 * its capacity to show where a wake-up goes when nobody reads.
 */
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drive/filesync_daemon/asyncjob/test_support.hpp"
#include "proto/async_job.pb.h"

namespace zx::asyncjob {
namespace {

namespace pb = ::filesync_daemon;
using namespace std::chrono_literals;

PipeItem job(const std::string& id) {
  auto j = std::make_shared<pb::AsyncJob>();
  j->set_requestid(id);
  return j;
}

// The cast to a reference throws std::bad_cast when the item holds another kind of message.
std::string idOf(const PipeItem& item) { return dynamic_cast<const pb::AsyncJob&>(*item).requestid(); }

TEST(ItemQueue, HandsOutItemsInOrderAtMostNAtATime) {
  ManualClock clock;
  ItemQueue q(clock);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.Put(job(std::to_string(i))));
  auto first = q.Poll(4, 1s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ(idOf((*first)[0]), "0");
  EXPECT_EQ(idOf((*first)[3]), "3");
  auto rest = q.Poll(4, 1s);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(idOf((*rest)[1]), "5");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(ItemQueue, AnEmptyPollTimesOutOnTheClockAndADisposedQueueRefusesPuts) {
  ManualClock clock;
  ItemQueue q(clock);
  std::optional<Result<std::vector<PipeItem>>> polled;
  std::thread reader([&] { polled = q.Poll(4, 30s); });
  // The reader's timer must be set before the clock moves; a Poll that started after the advance
  // would wait for another 30 s.
  clock.await_timers(1);
  clock.advance(30s);
  reader.join();
  ASSERT_FALSE(polled->has_value());
  EXPECT_TRUE(polled->error().is(kErrTimeout));

  ASSERT_TRUE(q.Put(job("left")));
  q.Dispose();
  EXPECT_TRUE(q.Disposed());
  auto put = q.Put(job("late"));
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().is(kErrChannelClosed));
}

// With no subscriber, wake-ups pile up in Notify and then in the signalling task, while the
// writers go on: nothing a job does waits on the readers.
TEST(NotificationPipe, EveryPublishOwesExactlyOneWakeUpAndNoneIsDropped) {
  NotificationPipe pipe;
  // One more than Notify holds, so 1024 wake-ups fill it and the last stays owed.
  for (std::size_t i = 0; i < kNotifyCapacity + 1; ++i) ASSERT_TRUE(pipe.Publish(job(std::to_string(i))));
  EXPECT_EQ(pipe.Queue.Len(), kNotifyCapacity + 1);
  ASSERT_TRUE(testing::eventually([&] { return pipe.Notify.size() == kNotifyCapacity; }));
  EXPECT_EQ(pipe.PendingWakeUps(), 1u);  // one signal waiting for room

  // Taking one wake-up makes room for the owed one: owed goes from 1 to 0 and Notify is back at
  // 1024.
  ASSERT_TRUE(pipe.Notify.try_receive().has_value());
  ASSERT_TRUE(testing::eventually([&] { return pipe.PendingWakeUps() == 0; }));
  EXPECT_EQ(pipe.Notify.size(), kNotifyCapacity);

  std::size_t wakeUps = 0;
  while (pipe.Notify.try_receive()) ++wakeUps;
  EXPECT_EQ(wakeUps, kNotifyCapacity);

  pipe.Queue.Dispose();
  EXPECT_FALSE(pipe.Publish(job("late")).has_value());
  EXPECT_EQ(pipe.PendingWakeUps(), 0u);  // a failed put owes no wake-up
}

TEST(NotificationPipe, AnInlineWakeUpWaitsForRoomUntilItsContextEnds) {
  NotificationPipe pipe;
  // Notify is filled directly, without items, so a queue length of 1 below shows that the inline
  // writer has put its item and has only the wake-up left.
  for (std::size_t i = 0; i < kNotifyCapacity; ++i) ASSERT_TRUE(pipe.Notify.try_send(std::monostate{}));
  auto cancel = with_cancel(Context::background());
  std::optional<Status> sent;
  std::thread writer([&] { sent = pipe.PublishInline(job("x"), cancel.ctx); });
  ASSERT_TRUE(testing::eventually([&] { return pipe.Queue.Len() == 1; }));
  cancel.cancel();
  writer.join();
  ASSERT_FALSE(sent->has_value());
  EXPECT_TRUE(sent->error().is(kErrCanceled));
}

}  // namespace
}  // namespace zx::asyncjob
