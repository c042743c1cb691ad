// list-lock-info as a program against the collection-server stand-in: a file locked through the
// stand-in's lock operation, listed with its owner, the lock time in local time and its URL.

#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "drive/cli/list_node/test_snapshot_tree.hpp"
#include "drive/filesync_daemon/collection/responses.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;
using cli::list_node::testing::SnapshotTree;
using collection::ID;

class LockInfo : public CommandWorld {
 protected:
  std::vector<std::string> listLocks(const std::vector<std::string>& rest) {
    return std::vector<std::string>{"list-lock-info", "-u", kUser} + rest + flags(0);
  }
};

TEST_F(LockInfo, ALockedFileIsOneRowWithItsOwnerLocalTimeAndURL) {
  auto dc = defaultCollection();
  ASSERT_TRUE(dc);
  auto writeKeys = csclient::WriteSignature(*dc->Keys);
  ASSERT_TRUE(writeKeys);
  const auto& root = *dc->RootDirInfo;
  const ID locked = *collection::NewID(), free = *collection::NewID();
  for (const auto& [id, name] : {std::pair{locked, "plan.txt"}, std::pair{free, "free.txt"}})
    ASSERT_TRUE(ws()->CreateFile(dc->ID.view(), *writeKeys, root.ID.view(), root.Key, root.Version.view(), name,
                                 id.view(), collection::NewVer()->view(), {}, "2026-12-16T04:00:00"));
  auto lock = ws()->LockFile(dc->ID.str(), locked.str(), *writeKeys, std::chrono::hours(1));
  ASSERT_TRUE(lock.err) << lock.err.error().message();
  // The root's listing as the server's snapshot carries it.
  SnapshotTree tree(*dc);
  tree.entry(root.ID, locked, "plan.txt", ::collection::FILE);
  tree.entry(root.ID, free, "free.txt", ::collection::FILE);
  tree.put(server->Collections());

  const auto lines = outputOf(listLocks({"-c", dc->ID.UUID()}), 0);
  std::vector<std::string> rows;
  for (const auto& l : lines)
    if (l.ends_with("/f")) rows.push_back(l);
  ASSERT_EQ(rows.size(), 1u) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "File_Relative_Path,File_ID,Lock_Owner,Locked_At,URL"));
  // The lock time the server holds, shown in this machine's zone in the server's layout.
  auto snap = ws()->Snapshot(dc->ID, {}, *dc->Keys, false, false, true);
  ASSERT_TRUE(snap);
  const auto at = collection::ParseLockedAt(snap->GetFile(locked)->lock_info().locked_at());
  ASSERT_TRUE(at) << snap->GetFile(locked)->lock_info().locked_at();
  std::string local = rfc3339::format_local(*at).substr(0, 19);
  local[10] = ' ';
  EXPECT_EQ(rows[0], fmt::format("{}\\plan.txt,{},{},{},{}/drive/{}/{}/{}/f", root.Name, locked.String(), kUser, local,
                                 config->LocalWebAddress(), dc->ID.UUID(), root.ID.UUID(), locked.UUID()));

  const auto neither = outputOf(listLocks({}), 1);
  EXPECT_TRUE(hasLine(neither, "Please provide either collection uuid or url of any node in the collection"));
}

}  // namespace
}  // namespace zx
