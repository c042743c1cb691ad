#include "drive/filesync_daemon/ediscovery/export_store.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"
#include "drive/filesync_daemon/ediscovery/export_csv_writer.hpp"
#include "drive/filesync_daemon/ediscovery/test_support.hpp"

namespace zx::ediscovery {
namespace export_store_test {

namespace fs = std::filesystem;
using testing::idOf;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

collection::Version verOf(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  return collection::Version(b);
}

std::vector<std::string> schema(const std::string& file) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT sql FROM sqlite_master ORDER BY rowid");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

TEST(ExportStore, RecordsEachVersionOfEachItemOnceAndOnlyInTheUsersFile) {
  zx::testing::TestDir dir("exportstore");
  auto store = newExportStore(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  const auto id = idOf(1), coll = idOf(2);
  EXPECT_FALSE((*store)->isDone(id, verOf(1), coll, "ann@example.test").value());
  ASSERT_TRUE((*store)->markDone(id, verOf(1), coll, "ann@example.test"));
  EXPECT_TRUE((*store)->isDone(id, verOf(1), coll, "ann@example.test").value());
  // Every part of the key counts.
  EXPECT_FALSE((*store)->isDone(id, verOf(2), coll, "ann@example.test").value());
  EXPECT_FALSE((*store)->isDone(id, verOf(1), idOf(3), "ann@example.test").value());
  EXPECT_FALSE((*store)->isDone(id, verOf(1), coll, "bob@example.test").value());
  EXPECT_FALSE((*store)->isDone(idOf(4), verOf(1), coll, "ann@example.test").value());
  (*store)->close();
  EXPECT_FALSE((*store)->isDone(id, verOf(1), coll, "ann@example.test"));
  EXPECT_FALSE((*store)->markDone(id, verOf(1), coll, "ann@example.test"));

  // SQLite keeps each statement as run, less its "IF NOT EXISTS".
  for (auto name : {kJobDBName, kJobDBAdminName}) {
    auto got = schema(dir / std::string(name));
    ASSERT_EQ(got.size(), 4u) << name;
    EXPECT_EQ(got[0],
              "CREATE TABLE entities (id BLOB NOT NULL, version BLOB NOT NULL, collid BLOB NOT NULL, uid TEXT NOT NULL)");
    EXPECT_EQ(got[1], "CREATE TABLE users (uid TEXT NOT NULL PRIMARY KEY, prepared blob NOT NULL)");
    EXPECT_EQ(got[3], "CREATE INDEX entities_key ON entities (id, version, collid, uid)");
  }
  SQLite::Database user(dir / std::string(kJobDBName), SQLite::OPEN_READONLY);
  SQLite::Statement row(user, "SELECT id, version, collid, uid FROM entities");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), id.str());
  EXPECT_EQ(row.getColumn(1).getString(), verOf(1).str());
  EXPECT_EQ(row.getColumn(2).getString(), coll.str());
  EXPECT_EQ(row.getColumn(3).getString(), "ann@example.test");
  EXPECT_FALSE(row.executeStep());
  SQLite::Database admin(dir / std::string(kJobDBAdminName), SQLite::OPEN_READONLY);
  EXPECT_EQ(admin.execAndGet("SELECT count(*) FROM entities").getInt(), 0);

  // Opened again, the store knows what it recorded.
  auto again = newExportStore(dir.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->isDone(id, verOf(1), coll, "ann@example.test").value());
}

TEST(ExportCSV, HeaderOnlyForANewFileAndRowsAppendedAcrossRuns) {
  zx::testing::TestDir dir("exportcsv");
  {
    auto w = createCSVLockedWriter(dir.path(), "errlog", "admin@example.test");
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*w)->writeErrorLogs("ann@example.test", "", "failed to fetch user collections", "no, \"keys\""));
    ASSERT_TRUE((*w)->close());
  }
  {
    auto w = createCSVLockedWriter(dir.path(), "errlog", "admin@example.test");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->writeErrorLogs(" lead", "\\.", "x", "two\nlines"));
  }
  EXPECT_EQ(readAll(dir / "error_log.csv"),
            "userId,collectionId,outcome,error\n"
            "ann@example.test,,failed to fetch user collections,\"no, \"\"keys\"\"\"\n"
            "\" lead\",\"\\.\",x,\"two\nlines\"\n");

  auto log = createCSVLockedWriter(dir.path(), "log", "admin@example.test");
  ASSERT_TRUE(log);
  EXPECT_EQ(readAll(dir / "Log.csv"), "topic,userId,message,action,timestamp,device name ,device id,platform\n");
  EXPECT_FALSE(createCSVLockedWriter(dir.path(), "other", "admin@example.test"));
}

// The job removes only what it made: a leftover of its own, or its own drop folder.
TEST(DataDropFolders, PrepareAbortAndSiemCancelRemoveOnlyTheJobsFolders) {
  zx::testing::TestDir dir("dropfolders");
  const std::string drop = dir / "drop";
  auto job = NewDataDropJob(drop, idOf(1), {}, true, true, false, false, false, "", "");

  // A failed earlier Prepare left a store file in the temporary sibling.
  fs::create_directories(dir / "drop.tmp");
  { std::ofstream(dir / "drop.tmp/.zembrix-nosync.jobdb") << ""; }
  ASSERT_TRUE(job->Prepare("admin@example.test"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(drop)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".zembrix-nosync.jobdb", ".zembrix-nosync.jobdbAdmin"}));
  EXPECT_FALSE(fs::exists(dir / "drop.tmp"));
  EXPECT_EQ(fs::status(drop).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(dir / "drop/ann@example.test/Drive");
  ASSERT_TRUE(job->Abort());
  EXPECT_FALSE(fs::exists(drop));

  // A folder that is not the job's is never removed.
  fs::create_directories(drop);
  { std::ofstream(dir / "drop/precious.txt") << "keep"; }
  auto refused = job->Abort();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrNotAJobFolder));
  EXPECT_TRUE(fs::exists(dir / "drop/precious.txt"));

  auto siem = NewDataDropJobWithSiemEnabled(drop, idOf(2), {}, false, false, true, false, false, "", "",
                                            "127.0.0.1:1");
  siem->Cancel();
  EXPECT_TRUE(siem->isCancelled());
  EXPECT_TRUE(fs::exists(dir / "drop/precious.txt"));
  fs::remove(dir / "drop/precious.txt");
  fs::remove(drop);
  auto siem2 = NewDataDropJobWithSiemEnabled(drop, idOf(3), {}, false, false, true, false, false, "", "",
                                             "127.0.0.1:1");
  ASSERT_TRUE(siem2->Prepare("admin@example.test"));
  siem2->Cancel();
  siem2->Cancel();
  EXPECT_FALSE(fs::exists(drop)) << "with a SIEM receiver nothing is kept";
  EXPECT_EQ(siem2->Progress().NumDone, 0);
  EXPECT_EQ(siem2->Progress().TotalFiles, 0);
}

}  // namespace export_store_test
}  // namespace zx::ediscovery
