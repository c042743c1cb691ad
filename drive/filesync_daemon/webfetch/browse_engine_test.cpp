// Listings beside the running sync engine: both read the user's collections cache, its access
// trees and key sets while another party's changes reach the engine as notifications. Run under
// ThreadSanitizer ("scripts/test tsan -R BrowseBesideTheEngine") it shows that they share them
// safely.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "proto/async_job.pb.h"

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
  // The engine turned each change into the provider's event of the new folder (the events of
  // the test's own folders above come at any time, before or among these).
  std::set<std::string> added;
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        auto items = pipe->Queue.Poll(kRounds, std::chrono::milliseconds(50));
        if (items)
          for (const auto& item : *items)
            if (const auto* e = dynamic_cast<const ::filesync_daemon::CloudEvent*>(item.get());
                e && e->eventtype() == ::filesync_daemon::CREATE && e->parentuuid() == folder.str())
              added.insert(e->entryuuid());
        return added.size() == static_cast<std::size_t>(kRounds);
      },
      std::chrono::seconds(20)))
      << added.size() << " of " << kRounds;
}

}  // namespace
}  // namespace zx::webfetch
