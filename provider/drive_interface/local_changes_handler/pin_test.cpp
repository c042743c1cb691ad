// The pin rules on a connected sync root of the platform stand-in: the hydrate queue, the
// refused pin states and a folder that the rescan is re-fetching.

#include <gtest/gtest.h>

#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::local_changes_handler {
namespace {

namespace cf = platform::cfapi;

// Starts no handler threads, so jobs and signals stay in their queues where the tests can count
// them.
class PinRules : public ::testing::Test {
 protected:
  // The context given to the user is the one TearDown cancels, and its sync root path is the
  // connected root the placeholders are made in.
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args;
    args.Ctx = userCtx.ctx;
    args.UserInfo = std::make_shared<usercontext::UserInfo>();
    args.UserInfo->UserID = "u1";
    args.UserInfo->SyncRootPath = cldapi::testing::kConnectedRoot;
    user = usercontext::NewUserContext(std::move(args));
  }
  void TearDown() override { userCtx.cancel(Error("test over")); }

  // Only EntryUUID is random, so entries made in one test differ in identity while sharing the
  // same fixed collection and parent values.
  static cldapi::EntryInfoRequest Entry(std::string kind) {
    cldapi::EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID.fill(10);
    e.Info.ParentUUID.fill(11);
    e.Info.EntryUUID = uuid::random_v4();
    e.Info.MaintainerUUID.fill(12);
    e.Info.LinkedCollUUID.fill(10);
    e.Info.RootDirUUID.fill(11);
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    e.Info.Version.assign(32, 1);
    e.Info.HasBeenCreatedOnServer = "1";
    return e;
  }
  // Makes the placeholder directly under the root and returns its full path, the key under which
  // the job queues hold it.
  std::string Placeholder(const std::string& name, const std::string& kind, std::int64_t size) {
    auto made = placeholder::CreateAPlaceholder(cldapi::testing::kConnectedRoot, {Entry(kind), name, 0, size}, {});
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return root.Path(name);
  }
  // Hands the pin state and on-disk size to processPinState as made-up values, while the logical
  // size comes from a real Stat. A test can thus claim 150 bytes on disk for a file of 100. Each
  // call uses a fresh handler, so only the user context carries over between calls.
  Status Apply(const std::string& path, cf::CF_PIN_STATE state, std::int64_t onDisk = 0) {
    localChangesHandler h(user, {}, log.Entry(), clock);
    auto info = platform::fs::Stat(path);
    EXPECT_TRUE(info.has_value());
    cldapi::PlaceholderStandardInfo standard{.OnDiskDataSize = onDisk, .PinState = state};
    watcher::Event event{.Path = path, .Action = watcher::Op::Update, .ID = 7, .IsOfInterest = true, .Trace = "t"};
    return h.processPinState(*info, log.Entry(), event, standard, Entry(info->is_dir ? "DIR" : "FILE"));
  }

  // Members are destroyed in reverse order: the user goes before the context and clock declared
  // above it, and the root goes last.
  cldapi::testing::ConnectedRoot root;
  ManualClock clock;
  Cancellable userCtx = with_cancel(Context::background());
  std::shared_ptr<UserContext> user;
  cldapi::testing::RecordedLog log;
};

TEST_F(PinRules, APinQueuesOneHydrationASecondReplacesItAndUnspecifiedDropsIt) {
  const std::string file = Placeholder("big.bin", "FILE", 100);
  // With the default of 0 bytes on disk against a size of 100, this takes the queueing path.
  ASSERT_TRUE(Apply(file, cf::CF_PIN_STATE_PINNED));
  auto first = user->HydrateOutOfBandJobs->Get(file);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->OutOfBand);
  EXPECT_EQ(first->RequiredLength, 100);
  ASSERT_TRUE(Apply(file, cf::CF_PIN_STATE_PINNED));
  auto second = user->HydrateOutOfBandJobs->Get(file);
  ASSERT_NE(second, nullptr);
  // Each hydration request draws a new RequestID, so differing IDs show that the job was replaced,
  // not kept.
  EXPECT_NE(second->RequestID, first->RequestID);
  EXPECT_EQ(user->HydrateOutOfBandJobs->Len(), 1u);
  EXPECT_EQ(user->HydrateJobWaiting.size(), 1u) << "one pending wake-up, the second signal dropped";

  ASSERT_TRUE(Apply(file, cf::CF_PIN_STATE_UNSPECIFIED));
  EXPECT_EQ(user->HydrateOutOfBandJobs->Len(), 0u);
  // The test's own shared pointer keeps the job alive after the queue has let it go, so its
  // context can still be checked.
  EXPECT_TRUE(second->Ctx.done()) << "the dropped job is cancelled";

  // 100 equals the size and queues nothing, whereas 150 differs from it and does queue. The single
  // job counted below therefore comes from the second call.
  ASSERT_TRUE(Apply(file, cf::CF_PIN_STATE_PINNED, 100)) << "all on disk";
  ASSERT_TRUE(Apply(file, cf::CF_PIN_STATE_PINNED, 150)) << "more on disk than its size";
  EXPECT_EQ(user->HydrateOutOfBandJobs->Len(), 1u);
}

TEST_F(PinRules, ExcludedAndInheritAreRefusedForFilesAndFolders) {
  const std::string file = Placeholder("f.txt", "FILE", 5);
  const std::string folder = Placeholder("Dir", "DIR", 0);
  for (const auto& path : {file, folder}) {
    // The values 3 and 4 are the excluded and inherit states, which neither switch has a case for.
    for (cf::CF_PIN_STATE state : {cf::CF_PIN_STATE(3), cf::CF_PIN_STATE(4)}) {
      auto applied = Apply(path, state);
      ASSERT_FALSE(applied) << path << " " << state;
      EXPECT_EQ(applied.error().message(), "local UPDATE event: invalid placeholder pin state");
    }
  }
}

TEST_F(PinRules, AFolderInsideOneTheRescanReFetchesInjectsAndQueuesNothing) {
  const std::string outer = Placeholder("Outer", "DIR", 0);
  auto inner = placeholder::CreateAPlaceholder(outer, {Entry("DIR"), "Inner", 0, 0}, {});
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(placeholder::CreateAPlaceholder(outer + "\\Inner", {Entry("FILE"), "x.txt", 0, 9}, {}).has_value());
  // Marks only the outer folder; the pin of Inner must be held back because of its parent.
  user->PinnedDirRescaning.Store(outer, std::monostate{});
  ASSERT_TRUE(Apply(outer + "\\Inner", cf::CF_PIN_STATE_PINNED));
  EXPECT_EQ(user->ManualInjectPriorityQueue->Size(), 0u);
  EXPECT_EQ(user->FetchOutOfBandJobs->Size(), 0u);

  user->PinnedDirRescaning.Delete(outer);
  // With the mark gone, the same call gets past the early return: x.txt has 0 of its 9 bytes on
  // disk and is injected, then the fetch of Inner is queued.
  ASSERT_TRUE(Apply(outer + "\\Inner", cf::CF_PIN_STATE_PINNED));
  EXPECT_EQ(user->ManualInjectPriorityQueue->Size(), 1u) << "the file not on disk";
  EXPECT_EQ(user->FetchOutOfBandJobs->Size(), 1u) << "one background population of the folder";
}

}  // namespace
}  // namespace zx::skyfold::local_changes_handler
