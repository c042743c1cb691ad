// Hydration jobs are queued one per path, taken or cancelled exactly once, cancelled by file
// and by subtree; the sync-root prefetch restarts under a fresh context; the connection's key
// is refused while unset.

#include <gtest/gtest.h>

#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {
namespace {

const std::string kHydrateRoot = "C:\\Users\\a\\Zembrix-1";

struct HydrateFixture {
  zx::Cancellable ctx = zx::with_cancel(zx::Context());
  int prefetches = 0;
  std::shared_ptr<UserContext> u = [this] {
    NewUserContextArgs a;
    a.Ctx = ctx.ctx;
    a.UserInfo = std::make_shared<UserInfo>();
    a.UserInfo->SyncRootPath = kHydrateRoot;
    a.PrefetchSyncRoot = [this](UserContext&, const std::string&, const zx::log::Entry&) { ++prefetches; };
    return NewUserContext(std::move(a));
  }();

  std::shared_ptr<HydrateJob> job(const std::string& path) const {
    auto j = NewHydrateJob(u->Ctx);
    j->FullPath = path;
    j->RequestID = "req-" + path;
    j->RequiredLength = 42;
    j->OutOfBand = true;
    j->Trace = "pin-000001";
    return j;
  }
  std::shared_ptr<HydrateJob> queue(const std::string& path) const {
    auto j = job(path);
    u->HydrateOutOfBandJobs->Put(path, j);
    return j;
  }
  std::shared_ptr<HydrateJob> stream(const std::string& path) const {
    auto j = job(path);
    u->OnGoingDownloading->Store(path, j);
    return j;
  }
};

std::string causeOf(const HydrateJob& j) { return j.Ctx.cause() ? j.Ctx.cause()->message() : ""; }

TEST(HydrateOutOfBandTracker, KeepsOneJobPerPathAndHandsEachOutOnce) {
  HydrateFixture f;
  auto& q = *f.u->HydrateOutOfBandJobs;
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Remove("C:\\nothing"), nullptr);

  auto first = f.queue("C:\\b");
  auto second = f.queue("C:\\b");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get("C:\\b"), second);
  EXPECT_EQ(causeOf(*first), "hydrate job replaced in queue") << "nobody would take it out to end it";
  EXPECT_FALSE(second->Ctx.done());

  auto popped = q.Pop();
  EXPECT_EQ(popped, second);
  EXPECT_FALSE(popped->Ctx.done());
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Get("C:\\b"), nullptr);

  auto removed = f.queue("C:\\a\\c");
  EXPECT_EQ(q.Remove("C:\\a\\c"), removed);
  EXPECT_EQ(causeOf(*removed), "hydrate job removed from queue");
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(HydrateOutOfBandTracker, SnapshotsAreSortedByPath) {
  HydrateFixture f;
  for (const std::string p : {"C:\\b", "C:\\a\\c", "C:\\a\\b"}) f.queue(p);
  std::vector<std::string> paths;
  for (const auto& item : f.u->HydrateOutOfBandJobs->SnapshotItems()) {
    paths.push_back(item.FullPath);
    EXPECT_EQ(item.RequestID, "req-" + item.FullPath);
    EXPECT_EQ(item.RequiredLength, 42);
    EXPECT_TRUE(item.OutOfBand);
    EXPECT_EQ(item.Trace, "pin-000001");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\a\\b", "C:\\a\\c", "C:\\b"}));
}

TEST(HydrateJob, ItsJSONHoldsOnlyItsFiveFieldsInOrder) {
  HydrateFixture f;
  auto j = f.job("C:\\a.txt");
  j->CbKeys = {1, 2, 3};
  auto text = j->MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"RequestID":"req-C:\\a.txt","FullPath":"C:\\a.txt","RequiredLength":42,"OutOfBand":true,)"
                   R"("Trace":"pin-000001"})");
}

TEST(CancelHydration, OneFileLosesItsQueuedJobAndItsStreamKeepsItsEntryUntilItEnds) {
  HydrateFixture f;
  const std::string file = kHydrateRoot + "\\doc.txt";
  auto queued = f.queue(file);
  auto running = f.stream(file);
  f.u->CancelHydratingFile(file, f.u->LogEntry);
  EXPECT_EQ(causeOf(*queued), "hydrate job removed from queue");
  EXPECT_EQ(causeOf(*running), "local pin state changed to UNPINNED");
  EXPECT_EQ(f.u->HydrateOutOfBandJobs->Len(), 0u);
  EXPECT_EQ(f.u->OnGoingDownloading->Load(file).value_or(nullptr), running);
  f.u->CancelHydratingFile(kHydrateRoot + "\\other.txt", f.u->LogEntry);  // nothing there: nothing happens
}

TEST(CancelHydration, ASubtreeTakesItsFolderAndEverythingBelowButNotASiblingOfSimilarName) {
  HydrateFixture f;
  const std::string dir = kHydrateRoot + "\\Docs";
  auto queuedSelf = f.queue(dir), queuedBelow = f.queue(dir + "\\a\\b.txt"), queuedSibling = f.queue(dir + "2\\c.txt");
  auto streamBelow = f.stream(kHydrateRoot + "\\docs\\x.bin"), streamSibling = f.stream(kHydrateRoot + "\\Docs2");
  f.u->CancelAllHydrating(dir);
  EXPECT_EQ(causeOf(*queuedSelf), "hydrate job removed from queue due to base path removal");
  EXPECT_EQ(causeOf(*queuedBelow), "hydrate job removed from queue due to base path removal");
  EXPECT_EQ(causeOf(*streamBelow), "hydration cancelled due to base path removal");
  EXPECT_FALSE(queuedSibling->Ctx.done());
  EXPECT_FALSE(streamSibling->Ctx.done());
  EXPECT_EQ(f.u->HydrateOutOfBandJobs->Len(), 1u);
  // The subtree cancel frees the path at once for a new hydration.
  EXPECT_FALSE(f.u->OnGoingDownloading->Load(kHydrateRoot + "\\docs\\x.bin"));
  EXPECT_TRUE(f.u->OnGoingDownloading->Load(kHydrateRoot + "\\Docs2"));
}

TEST(SyncRootConnection, AKeyIsRefusedUntilSetAndANeverConnectedRootCannotDisconnect) {
  HydrateFixture f;
  EXPECT_TRUE(f.u->GetConnectionKey().error().is(ErrConnectionKeyNotSet));
  auto st = f.u->SyncRootDisconnect("disconnect-000001", f.u->LogEntry);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection key is not set");
  EXPECT_FALSE(f.u->IsSyncRootConnectionPaused());
  f.u->SetConnectionKey(77);
  EXPECT_EQ(*f.u->GetConnectionKey(), 77);
  f.u->SetCloudLockStatus(true);
  EXPECT_TRUE(f.u->IsCloudLocked());
  EXPECT_TRUE(f.u->UserInfo->IsCloudLocked);
}

TEST(SyncRootPrefetch, ARefetchEndsTheRunningPrefetchMarksTheRootRescannedAndRunsAnew) {
  HydrateFixture f;
  auto before = f.u->SyncRootPrefetchContext();
  f.u->DirStateTracker->Store(kHydrateRoot, TransferState::TransferInProgress);
  f.u->RescanAndRefetchSyncRoot("rescan-000001", f.u->LogEntry);
  EXPECT_TRUE(before.done());
  EXPECT_FALSE(f.u->SyncRootPrefetchContext().done());
  EXPECT_EQ(f.u->GetDirState(kHydrateRoot).state, TransferState::Rescanned);
  EXPECT_EQ(f.prefetches, 1);
  // The user's end ends the current one too.
  auto current = f.u->SyncRootPrefetchContext();
  f.ctx.cancel();
  EXPECT_TRUE(current.done());
}

}  // namespace
}  // namespace zx::skyfold::usercontext
