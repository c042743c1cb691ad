/*
 * Follows rename jobs from tracking to their reports with a manager opened by the fixture. The
 * single test tracks three jobs that differ in collection or new name, ends two of them through a
 * report and the third by plain deletion, and checks that the map is empty afterwards.
 */
#include "drive/filesync_daemon/asyncjob/collection_rename_job.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"

namespace zx::asyncjob {
namespace {

using namespace testing;

class CollectionRenameJobs : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    open();
  }
};

TEST_F(CollectionRenameJobs, EachCollectionAndNewNameIsOneJobReportedOnce) {
  ID shared = NewTestID(), other = NewTestID(), link = NewTestID();
  auto toA = manager->TrackCollectionRename(shared, link, "A", "Old", alice->GetUserID(), "set-coll-attributes-r1", "r1");
  ASSERT_TRUE(toA.has_value());
  EXPECT_EQ((*toA)->Status(), pb::AsyncJob_Status_IN_PROGRESS);
  EXPECT_EQ(collectionRenameJobKey(shared, "A"), shared.String() + "_A");
  // Only the trace and the request id differ from the first call, which shows that neither makes a
  // rename a separate job.
  auto twice = manager->TrackCollectionRename(shared, link, "A", "Old", alice->GetUserID(), "t", "r9");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "collectionRename job already exists");
  ASSERT_TRUE(manager->TrackCollectionRename(shared, link, "B", "Old", alice->GetUserID(), "t", "r2"));
  ASSERT_TRUE(manager->TrackCollectionRename(other, NewTestID(), "A", "x", alice->GetUserID(), "t", "r3"));
  EXPECT_EQ(manager->Count(), 3u);
  EXPECT_TRUE(reports().empty()) << "tracking sends nothing";

  auto found = manager->GetCollectionRenameJob(shared, "B");
  ASSERT_TRUE(found.has_value());
  // The job tracked second is reported first, so the order of the reports below, r2 before r1,
  // must follow the calls and not the order of tracking.
  manager->ReportCollectionRename(*found, Error("link rename failed"));
  manager->ReportCollectionRename(*toA, std::nullopt);
  ASSERT_TRUE(awaitReports(2));
  auto got = reports();
  EXPECT_EQ(got[0].requestid(), "r2");
  EXPECT_EQ(got[0].status(), pb::AsyncJob_Status_FAILED);
  EXPECT_EQ(got[0].error_message(), "link rename failed");
  EXPECT_EQ(got[1].requestid(), "r1");
  EXPECT_EQ(got[1].status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(got[1].job_type(), pb::AsyncJob_Type_COLLECTION_RENAME);
  EXPECT_EQ(got[1].error_message(), "");
  EXPECT_FALSE(manager->HasCollectionRenameJob(shared, "A"));
  // Reporting "A" for one collection must leave the job for "A" in another collection alone, since
  // the collection id is part of the key.
  EXPECT_TRUE(manager->HasCollectionRenameJob(other, "A"));
  auto missing = manager->GetCollectionRenameJob(shared, "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "collectionRename job not found");
  manager->DeleteCollectionRenameJob(other, "A");
  EXPECT_EQ(manager->Count(), 0u);
}

}  // namespace
}  // namespace zx::asyncjob
