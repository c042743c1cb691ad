// Folder transfer states move by compare-and-set, background population jobs are queued,
// claimed once and cancelled, and foreground populations hold background ones back.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {
namespace {

using enum TransferState;

const std::string kRoot = "C:\\Users\\a\\Zembrix-1";

struct Fixture {
  zx::Cancellable ctx = zx::with_cancel(zx::Context());
  std::shared_ptr<UserContext> u = [this] {
    NewUserContextArgs a;
    a.Ctx = ctx.ctx;
    a.UserInfo = std::make_shared<UserInfo>();
    a.UserInfo->SyncRootPath = kRoot;
    return NewUserContext(std::move(a));
  }();
};

TEST(TransferState, CompareAndSetFollowsItsPredicates) {
  struct Case {
    std::optional<TransferState> stored;
    bool inProgress, queued;
  } cases[] = {
      {std::nullopt, true, true},   {TransferQueued, true, false}, {Rescanned, true, true},
      {TransferCanceled, true, true}, {TransferErrored, true, true}, {TransferInProgress, false, false},
      {TransferDone, false, false}, {TransferDeleted, true, true},  {static_cast<TransferState>(42), true, true},
  };
  for (const auto& c : cases) {
    for (bool toInProgress : {true, false}) {
      Fixture f;
      const std::string d = kRoot + "\\d";
      if (c.stored) f.u->DirStateTracker->Store(d, *c.stored);
      auto got = toInProgress ? f.u->TrySetDirStateInProgress(d) : f.u->TrySetDirStateQueued(d);
      const bool allowed = toInProgress ? c.inProgress : c.queued;
      const TransferState target = toInProgress ? TransferInProgress : TransferQueued;
      EXPECT_EQ(got.changed, allowed) << static_cast<int>(c.stored.value_or(Undefined)) << " " << toInProgress;
      EXPECT_EQ(got.state, allowed ? target : *c.stored);
      EXPECT_EQ(f.u->GetDirState(d).state, allowed ? target : *c.stored);
    }
  }
  EXPECT_EQ(String(static_cast<TransferState>(9)), "Unknown");
  EXPECT_EQ(String(TransferCanceled), "TransferCanceled");
}

TEST(TransferState, OneOfManyRacersWinsAndNothingIsStoredOnceTheUserEnded) {
  Fixture f;
  std::atomic<int> winners{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 100; ++i)
    racers.emplace_back([&] {
      if (f.u->TrySetDirStateInProgress(kRoot + "\\d").changed) ++winners;
    });
  for (auto& r : racers) r.join();
  EXPECT_EQ(winners.load(), 1);

  f.ctx.cancel();
  auto got = f.u->TrySetDirStateQueued(kRoot + "\\e");
  EXPECT_FALSE(got.changed);
  EXPECT_EQ(got.state, Undefined);
  EXPECT_FALSE(f.u->GetDirState(kRoot + "\\e").changed);
}

TEST(TransferState, ASubtreeMarkedDeletedSparesNamesThatOnlyBeginAlike) {
  Fixture f;
  f.u->DirStateTracker->Store(kRoot + "\\d\\e", TransferDone);
  f.u->DirStateTracker->Store(kRoot + "\\dd", TransferDone);
  f.u->MarkDirStateSubtreeDeleted(kRoot + "\\d");
  EXPECT_EQ(f.u->GetDirState(kRoot + "\\d").state, TransferDeleted);
  EXPECT_EQ(f.u->GetDirState(kRoot + "\\d\\e").state, TransferDeleted);
  EXPECT_EQ(f.u->GetDirState(kRoot + "\\dd").state, TransferDone);
}

TEST(FetchOutOfBand, QueueingTwiceKeepsTheFirstJobAndSignalsOnce) {
  Fixture f;
  const std::string d = kRoot + "\\d";
  f.u->QueueFetchOutOfBand(d, {}, "t1", "[TEST] ", {});
  auto first = f.u->GetFetchOutOfBandJob(d);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->RequestID.size(), 36u);
  f.u->QueueFetchOutOfBand(d, {}, "t2", "[TEST] ", {});
  EXPECT_EQ(f.u->GetFetchOutOfBandJob(d), first);
  EXPECT_EQ(f.u->FetchPlaceholderJobWaiting.size(), 1u);
  EXPECT_EQ(f.u->GetDirState(d).state, TransferQueued);
  EXPECT_EQ(*first->MarshalJSON(),
            R"({"FullPath":"C:\\Users\\a\\Zembrix-1\\d","RequestID":")" + first->RequestID +
                R"(","Trace":"t1","Started":false})");

  // A folder already populated keeps its state; the job stays queued all the same.
  f.u->DirStateTracker->Store(kRoot + "\\done", TransferDone);
  f.u->QueueFetchOutOfBand(kRoot + "\\done", {}, "t3", "", {});
  EXPECT_EQ(f.u->GetDirState(kRoot + "\\done").state, TransferDone);
  EXPECT_NE(f.u->GetFetchOutOfBandJob(kRoot + "\\done"), nullptr);
}

TEST(FetchOutOfBand, ParallelClaimersGetEachJobOnce) {
  Fixture f;
  for (int i = 0; i < 50; ++i) f.u->QueueFetchOutOfBand(kRoot + "\\d" + std::to_string(i), {}, "t", "", {});
  std::mutex mu;
  std::vector<std::shared_ptr<FetchOutOfBandJob>> claimed;
  std::vector<std::thread> claimers;
  for (int t = 0; t < 4; ++t)
    claimers.emplace_back([&] {
      while (auto job = f.u->PeekFetchOutOfBandJob()) {
        std::lock_guard lock(mu);
        claimed.push_back(job);
      }
    });
  for (auto& c : claimers) c.join();
  std::set<FetchOutOfBandJob*> distinct;
  for (auto& j : claimed) distinct.insert(j.get());
  EXPECT_EQ(claimed.size(), 50u);
  EXPECT_EQ(distinct.size(), 50u);
  EXPECT_EQ(f.u->PeekFetchOutOfBandJob(), nullptr);
}

TEST(FetchOutOfBand, RemovalCancelsUnlessAForegroundFetchRunsThere) {
  Fixture f;
  const std::string d = kRoot + "\\d";
  f.u->QueueFetchOutOfBand(d, {}, "t", "", {});
  f.u->QueueFetchOutOfBand(d + "\\sub", {}, "t", "", {});
  f.u->QueueFetchOutOfBand(kRoot + "\\dd", {}, "t", "", {});
  f.u->PinnedDirRescaning.Store(d, {});
  OnGoingForegroundFetch fg;
  fg.RequestID = "fg";
  EXPECT_FALSE(f.u->StoreOnGoingForegroundFetch(d + "\\sub", fg));
  EXPECT_EQ(f.u->StoreOnGoingForegroundFetch(d + "\\sub", OnGoingForegroundFetch{})->RequestID, "fg");

  auto job = f.u->GetFetchOutOfBandJob(d);
  f.u->CancelAllFetchOutOfBand(d, "unpinned");
  EXPECT_TRUE(job->Ctx.done());
  EXPECT_EQ(job->Ctx.cause()->message(), "unpinned");
  EXPECT_EQ(f.u->GetFetchOutOfBandJob(d), nullptr);
  EXPECT_EQ(f.u->GetDirState(d).state, TransferCanceled);
  EXPECT_FALSE(f.u->PinnedDirRescaning.Load(d));
  EXPECT_NE(f.u->GetFetchOutOfBandJob(d + "\\sub"), nullptr) << "its folder has a foreground fetch";
  EXPECT_NE(f.u->GetFetchOutOfBandJob(kRoot + "\\dd"), nullptr);
  EXPECT_EQ(f.u->RemoveFetchOutOfBandJob(d, "again"), nullptr);
}

TEST(FetchOutOfBand, CompleteKeepsTheFirstResult) {
  FetchOutOfBandJob job;
  EXPECT_FALSE(job.Result());
  EXPECT_FALSE(job.Done().done());
  job.Complete(zx::Error("first"));
  job.Complete(std::nullopt);
  EXPECT_TRUE(job.Done().done());
  EXPECT_EQ(job.Result()->message(), "first");
}

TEST(FetchPlaceholderCond, WaitReturnsOnceForegroundFetchesEnd) {
  FetchPlaceholderCond cond;
  cond.Wait();  // none running: at once
  cond.Add();
  cond.Add();
  std::atomic<bool> waited{false};
  std::thread background([&] {
    cond.Wait();
    waited = true;
  });
  cond.Pop();
  EXPECT_FALSE(waited.load());
  cond.Pop();
  EXPECT_TRUE(zx::testing::WaitFor([&] { return waited.load(); }));
  background.join();
}

}  // namespace
}  // namespace zx::skyfold::usercontext
