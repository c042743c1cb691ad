// A version-1 start that fails after it loaded syncers leaves none of them behind, so the
// keep-alive's next start syncs the same roots.

#include <gtest/gtest.h>

#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

TEST_F(TwoDevices, AStartRefusedAtSubscribeAllStopsWhatItLoadedAndTheNextStartSyncs) {
  auto team = shareTeam(*one);
  ASSERT_TRUE(team);
  keepSynced(*team, {one, two});
  standIn->Server().ForceStatus(::collection::SUBSCRIBE_ALL, ::collection::SERVER_ERROR, 1);
  auto refused = filesync::InitAndRunSyncerManager(managerArgs(*one));
  ASSERT_FALSE(refused);
  startBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(present(one->local("Team")));
  ASSERT_TRUE(pfs::WriteFile(one->local("after.txt"), "in the root"));
  ASSERT_TRUE(pfs::WriteFile(one->local("Team\\shared.txt"), "in the link"));
  EXPECT_TRUE(holds(two->local("after.txt"), "in the root", 30s));
  EXPECT_TRUE(holds(two->local("Team\\shared.txt"), "in the link", 30s));
}

}  // namespace
}  // namespace zx::synce2e
