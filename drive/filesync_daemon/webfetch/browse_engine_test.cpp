// Listings beside the running sync engine: both read the user's collections cache, its access
// trees and key sets while another party's changes reach the engine as notifications. Run under
// ThreadSanitizer ("scripts/test tsan -R BrowseBesideTheEngine") it shows that they share them
// safely.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"

namespace zx::webfetch {
namespace {

class BrowseBesideTheEngine : public testing::BroughtUpUser {
 protected:
  BrowseBesideTheEngine() { runEngine = true; }
};

TEST_F(BrowseBesideTheEngine, ListingsAndTheEnginesNotificationsShareTheCachedKeys) {
  auto v2 = newV2("Team");
  ASSERT_TRUE(v2);
  const ID collID = v2->GetID();
  const ID folder = *collection::NewID();
  const auto dirKey = *collection::NewFileKey(user->UID());
  createDirWithKey(collID, v2->RootNodeID(), "Folder", folder, *collection::NewVer(), dirKey);
  const ID node = newACLNode(collID, v2->RootNodeID(), "Node", v2->RootNodeID());
  const auto queuedBefore = pipe->Queue.Len();

  constexpr int kRounds = 20;
  std::mutex mu;
  std::vector<std::string> failures;
  auto check = [&](const auto& result) {
    if (result) return;
    std::lock_guard lock(mu);
    failures.push_back(result.error().message());
  };
  std::thread lister([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The provider's folder page: with its path and the local sync status.
      csclient::FetchDirParams params;
      params.IncludePath = true;
      params.LoadSyncStatus = true;
      check(BrowseCollectionPaginated(*user, {}, collID, {}));
      check(BrowseDirPaginated(*user, {}, {collID, folder, params}));
      check(BrowseDirPaginated(*user, {}, {collID, node, {}}));
      check(BrowseDir(*user, false, collID, folder));
    }
  });
  // Another party adds folders meanwhile: each is a notification the engine handles.
  for (int i = 0; i < kRounds; ++i) {
    ::collection::FSMessage_Dir child;
    child.set_id(collection::NewID()->str());
    child.set_parent_id(folder.str());
    child.set_version(collection::NewVer()->str());
    standIn->Collections().AddDirs(collID.str(), {child},
                                   {*collection::EncryptFilename(dirKey, "added " + std::to_string(i), user->UID())});
  }
  lister.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  auto listed = BrowseDir(*user, false, collID, folder);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Entries.size(), static_cast<std::size_t>(kRounds));
  // The engine turned the changes into the provider's events.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return pipe->Queue.Len() > queuedBefore; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace zx::webfetch
