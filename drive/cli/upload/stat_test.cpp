#include "drive/cli/upload/stat.hpp"

#include <gtest/gtest.h>

#include "drive/cli/upload/uploader.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::upload {
namespace {

TEST(Stat, SummaryLineCountsBothKindsOfFailureAndFinishedCountsOnlyQueuedFiles) {
  Stat s;
  s.addNewDir();
  s.addNewDir();
  s.addExistingDir();
  for (int i = 0; i < 5; ++i) s.addQueuedFile();
  EXPECT_FALSE(s.Finished());
  for (int i = 0; i < 3; ++i) {
    s.addNewFile();
    s.addNumBytes(10);
  }
  s.addExistingFiles();
  s.addSkipped();
  s.addFailure(::collection::DIR);
  s.addFailure(::collection::LINK);  // no kind of its own: not counted
  EXPECT_FALSE(s.Finished());
  s.addFailure(::collection::FILE);
  EXPECT_TRUE(s.Finished());
  EXPECT_EQ(s.String(), "Upload stats: 2 new dirs, 3 new files, 2 failures, 1 skipped, 30 bytes");
  EXPECT_EQ(s.Counts().numExistingFiles, 1u);
}

TEST(NumConns, IsTheRequestCappedAtTheConfiguredMaximum) {
  struct Case {
    unsigned requested;
    std::int64_t max;
    unsigned want;
  };
  for (const auto& c : std::vector<Case>{{4, 4, 4}, {10, 4, 4}, {0, 4, 1}, {2, 4, 2}, {4, 0, 1}})
    EXPECT_EQ(numConns(c.requested, c.max), c.want) << c.requested << " of " << c.max;
}

}  // namespace
}  // namespace zx::cli::upload
