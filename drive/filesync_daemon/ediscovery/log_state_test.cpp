#include "drive/filesync_daemon/ediscovery/log_state.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/ediscovery/test_support.hpp"

namespace zx::ediscovery {
namespace {

class LogState : public ::testing::Test {
 protected:
  zx::testing::TestDir dir{"logstate"};
  std::string path = dir.path() + "/.zembrix-nosync.jobdb";
  collection::ID coll = testing::idOf(1);
};

TEST_F(LogState, StoresOneDecimalIndexPerCollectionUnderItsBase64ID) {
  auto none = findLastIndex(path, coll, "admin");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0u);

  ASSERT_TRUE(updateLastIndex(path, coll, 18446744073709551615u, "admin"));
  ASSERT_TRUE(updateLastIndex(path, coll, 1501, "admin"));
  ASSERT_TRUE(updateLastIndex(path, testing::idOf(2), 7, "admin"));
  EXPECT_EQ(*findLastIndex(path, coll, "admin"), 1501u);
  EXPECT_EQ(*findLastIndex(path, testing::idOf(2), "admin"), 7u);

  SQLite::Database db(path);
  SQLite::Statement q(db, "select idx, typeof(idx), collID from logExportState where collID = ?");
  q.bind(1, coll.String());
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "1501");
  EXPECT_EQ(q.getColumn(1).getString(), "text");
  EXPECT_EQ(q.getColumn(2).getString().size(), 24u);
  EXPECT_FALSE(q.executeStep());
}

TEST_F(LogState, AnEmptyValueIsNoIndexAndAMalformedOneIsAnError) {
  ASSERT_TRUE(newLogStateDB(path, "admin").has_value());
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("insert into logExportState (collID, idx) values ('" + coll.String() + "', '')");
    db.exec("insert into logExportState (collID, idx) values ('" + testing::idOf(2).String() + "', '12x')");
  }
  EXPECT_EQ(*findLastIndex(path, coll, "admin"), 0u);
  EXPECT_FALSE(findLastIndex(path, testing::idOf(2), "admin").has_value());
}

TEST_F(LogState, AFileThatIsNoDatabaseFails) {
  {
    std::ofstream(path) << "not a database, just text long enough to be read as a header";
  }
  EXPECT_FALSE(findLastIndex(path, coll, "admin").has_value());
  EXPECT_FALSE(updateLastIndex(path, coll, 5, "admin"));
}

}  // namespace
}  // namespace zx::ediscovery
