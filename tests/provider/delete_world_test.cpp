// Deletes in Explorer carried to the real daemon: allowed or refused at once, collected for half
// a second, a folder's delete covering its subtree, and pending deletes that hold their folder
// back until the drive client has taken them.

#include "provider/drive_interface/callback/delete.hpp"
#include "tests/provider/explorer_world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;

TEST_F(ExplorerWorld, ADeletedPlaceholderIsAcknowledgedAtOnceAndGoneFromTheServerHalfASecondLater) {
  serverFileIn(rootEntry, "doomed.txt", "bye");
  const auto start = Clock::now();
  ASSERT_EQ(cf::driver::Remove(path("doomed.txt"), explorer), win32::S_OK);
  EXPECT_EQ(ackOf(cf::CF_CALLBACK_TYPE_NOTIFY_DELETE, "doomed.txt"), 0);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RemoteDelete") == 1; }, 30s));
  EXPECT_GE(Clock::now() - start, 500ms);  // the debouncer's quiet time
  EXPECT_FALSE(onServer("doomed.txt"));
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_EQ(user->ParentOfPendingDelete.Size(), 0u);
}

// Explorer deletes a folder's children before the folder: only the folder reaches the server.
// A sibling whose name merely starts with the folder's is no child of it.
// The whole burst in one batch, on a loaded machine too.
class ExplorerWorldBursts : public ExplorerWorld {
 protected:
  ExplorerWorldBursts() { deleteQuietTime = 2s; }
};

TEST_F(ExplorerWorldBursts, ABatchSendsOneDeletePerTopmostItem) {

  const auto thirty = serverDir("Thirty");
  for (int i = 0; i < 30; ++i) localOnly(fmt::format("Thirty\\f{:02}.txt", i), "FILE", &thirty);
  const auto a = serverDir("a");
  const auto ab = serverDir("ab");
  serverFileIn(ab, "ab\\x.txt", "x");
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(cf::driver::Remove(path(fmt::format("Thirty\\f{:02}.txt", i)), explorer), win32::S_OK) << i;
  ASSERT_EQ(cf::driver::Remove(path("Thirty"), explorer), win32::S_OK);
  ASSERT_EQ(cf::driver::Remove(path("a"), explorer), win32::S_OK);
  ASSERT_EQ(cf::driver::Remove(path("ab\\x.txt"), explorer), win32::S_OK);
  // The server is read once the deletes are done: a walk meeting a folder as it goes fails.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RemoteDelete") == 3; }, 30s));
  EXPECT_EQ(deletes.load(), 3);
  EXPECT_FALSE(onServer("Thirty/"));
  EXPECT_FALSE(onServer("a/"));
  EXPECT_FALSE(onServer("ab/x.txt"));
  EXPECT_TRUE(onServer("ab/"));
}

TEST_F(ExplorerWorld, WhileADeleteUnderAFolderIsPendingTheFolderStaysAndIsNotInSync) {
  const auto held = serverDir("Held");
  serverFileIn(held, "Held\\inner.txt", "inner");
  failWith(failDeletes, "the drive client is away");
  ASSERT_EQ(cf::driver::Remove(path("Held\\inner.txt"), explorer), win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RemoteDelete", true) == 1; }));
  auto inSync = [&](const std::string& rel) {
    auto info = placeholder::StateAndInfoFromPath(path(rel));
    EXPECT_TRUE(info) << rel;
    return info && info->IsPlaceholderInSync;
  };
  EXPECT_FALSE(inSync("Held"));
  EXPECT_TRUE(user->ParentOfPendingDelete.Load(path("Held")).has_value());

  // The folder, and the tree above it in another letter case, cannot go meanwhile.
  EXPECT_LT(cf::driver::Remove(path("Held"), explorer), 0);
  EXPECT_EQ(ackOf(cf::CF_CALLBACK_TYPE_NOTIFY_DELETE, "Held"), callback::STATUS_CLOUD_FILE_NOT_IN_SYNC);
  EXPECT_TRUE(platform::fs::Stat(path("Held")).has_value());
  EXPECT_TRUE(callback::hasPendingDeleteUnder(zx::utf8::ToLower(syncRoot()), *user, "t"));
  EXPECT_TRUE(onServer("Held/inner.txt"));

  // The drive client is back: the next batch sends the pending delete and the folder is in sync.
  failWith(failDeletes, std::nullopt);
  serverFileIn(rootEntry, "next.txt", "n");
  ASSERT_EQ(cf::driver::Remove(path("next.txt"), explorer), win32::S_OK);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return user->ParentOfPendingDelete.Size() == 0; }, 30s));
  EXPECT_FALSE(onServer("Held/inner.txt"));
  EXPECT_FALSE(onServer("next.txt"));
  EXPECT_TRUE(inSync("Held"));
  EXPECT_EQ(cf::driver::Remove(path("Held"), explorer), win32::S_OK);
}

// The drive client's answer decides whether a delete stays pending.
TEST_F(ExplorerWorld, AnswersThatNeedNoRetryClearAPendingDeleteAndNoWriterKeysKeepsIt) {
  struct Case {
    const char* answer;
    bool kept;
  } cases[] = {{"delete failed: No grant in DB", false},
               {"delete failed: rpc error: NOT_FOUND", false},
               {"delete failed: NO WRITER KEYS for the entry", true},
               {"delete failed: connection refused", true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = fmt::format("answer{}.txt", n++);
    localOnly(name, "FILE");
    failWith(failDeletes, c.answer);
    ASSERT_EQ(cf::driver::Remove(path(name), explorer), win32::S_OK);
    ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RemoteDelete", true) >= static_cast<std::size_t>(n); }))
        << c.answer;
    // Once the batch has let go of the table; what is kept is not sent again by the cases that follow.
    std::lock_guard lock(*user->DeleteHandlerMutex);
    auto pending = user->ParentOfPendingDelete.Load(syncRoot());
    EXPECT_EQ(pending.has_value() && pending->contains(path(name)), c.kept) << c.answer;
    user->ParentOfPendingDelete.Delete(syncRoot());
  }
}

// Refused at once, nothing sent, and the item stays where it was.
TEST_F(ExplorerWorld, DeletesThatMayNotGoAreRefusedWithTheirStatus) {
  auto notOnServer = entryOfKind("FILE");
  notOnServer.Info.HasBeenCreatedOnServer = "0";
  placeholderOf("new.txt", notOnServer, 3);
  localOnly("ReadOnly", "DIR");
  user->Trackers->BlockFolderDelete.Store(path("ReadOnly"));
  localOnly("locked.txt", "FILE");
  user->WriteBlockTracker->BlockedMap->Store(path("locked.txt"), {});
  struct Case {
    const char* name;
    cf::NTSTATUS status;
  } cases[] = {{"new.txt", callback::STATUS_CLOUD_FILE_NOT_IN_SYNC},
               {"ReadOnly", callback::STATUS_CLOUD_FILE_ACCESS_DENIED},
               {"locked.txt", callback::STATUS_CLOUD_FILE_ACCESS_DENIED}};
  for (const auto& c : cases) {
    EXPECT_LT(cf::driver::Remove(path(c.name), explorer), 0) << c.name;
    EXPECT_EQ(ackOf(cf::CF_CALLBACK_TYPE_NOTIFY_DELETE, c.name), c.status) << c.name;
    EXPECT_TRUE(platform::fs::Stat(path(c.name)).has_value()) << c.name;
  }
  // A name that is never synchronised goes without a word to the drive client.
  localOnly("~$report.docx", "FILE");
  EXPECT_EQ(cf::driver::Remove(path("~$report.docx"), explorer), win32::S_OK);
  deleteSentinel("sentinel.txt");
  EXPECT_EQ(deletes.load(), 1);
}

// With the platform asking about the provider's own removals, emptying a folder locally (as a
// cloud lock or a vanished server entry does) leaves the user's files on the server.
TEST_F(ExplorerWorld, TheProvidersOwnRemovalsLeaveTheServerAlone) {
  const auto kept = serverDir("Kept");
  serverFileIn(kept, "Kept\\a.txt", "a");
  serverFileIn(rootEntry, "b.txt", "b");
  cf::driver::NotifyOwnChanges(true);
  for (const auto& [rel, entry] : {std::pair{"Kept", &kept}, std::pair{"b.txt", static_cast<const cldapi::EntryInfoRequest*>(nullptr)}}) {
    const bool shared = entry ? placeholder::IsEntryShared(*user, *entry) : false;
    auto removed = placeholder::UnPinRemoveWithUpdateMaps(path(rel), shared, *user, *user->Trackers, {});
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(ackOf(cf::CF_CALLBACK_TYPE_NOTIFY_DELETE, rel), 0) << rel;
  }
  cf::driver::NotifyOwnChanges(false);
  deleteSentinel("sentinel.txt");
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_TRUE(onServer("Kept/a.txt"));
  EXPECT_TRUE(onServer("b.txt"));
}

}  // namespace
}  // namespace zx::skyfold::testing
