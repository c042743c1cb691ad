/*
 * Feeds hand-built pages through storeCollUUIDToRootAndUpdateIconCaches and checks the trackers,
 * the link map and the recorded shell calls afterwards. Each test gets a fresh user context with
 * its own default collection, and passing own or other to list decides whether the page counts as
 * the user's own or as shared. Pages listed within one test act on the same trackers, so the order
 * of the list calls is part of what is tested.
 */
#include "provider/drive_interface/callback/server_caches.hpp"

#include <gtest/gtest.h>

#include "platform/shell/shell_record.hpp"
#include "platform/win32/testing.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {
namespace {

const std::string kFolder = "C:\\r\\Folder";

// Reader is set in every case, so writer = false gives an entry that should be marked read-only,
// while the default should leave it without a permission mark.
drivetype::Entry serverEntryOf(std::string name, std::string type, bool writer = true) {
  drivetype::Entry e{};
  e.ID = drivetype::ToID(uuid::random_v4());
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.ACL.Reader = true;
  e.ACL.Writer = writer;
  return e;
}

drivetype::Entry linkOf(std::string name, const uuid::Bytes& coll) {
  auto e = serverEntryOf(std::move(name), "LINK");
  e.LinkedCollectionID = drivetype::ToID(coll);
  return e;
}

class ServerCaches : public ::testing::Test {
 protected:
  ServerCaches() {
    usercontext::NewUserContextArgs args;
    args.UserInfo = std::make_shared<usercontext::UserInfo>();
    args.UserInfo->DefaultCollUUID = own;
    args.UserInfo->SyncRootPath = "C:\\r";
    user = usercontext::NewUserContext(std::move(args));
  }

  // The default access record grants writing, so tests that are not about the folder's own
  // permissions leave it unmarked.
  void list(std::vector<drivetype::Entry> entries, const uuid::Bytes& coll, drivetype::ACLNodeInfo acl = writerACL()) {
    browseResult page;
    page.Entries = std::move(entries);
    page.CollUUID = coll;
    page.ACLInfo = acl;
    storeCollUUIDToRootAndUpdateIconCaches(page, kFolder, *user, "[T] ", {});
  }
  static drivetype::ACLNodeInfo writerACL() {
    drivetype::ACLNodeInfo acl;
    acl.Reader = acl.Writer = true;
    return acl;
  }
  // Counts exact matches only. One lock notification makes two shell calls, for the file and for
  // its parent folder, and the second is not counted here, so one notification adds one.
  std::size_t shellToldAbout(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& c : platform::shell::testing::RecordedShellCalls()) n += c.item == path ? 1 : 0;
    return n;
  }
  usercontext::UserTrackers& caches() const { return *user->Trackers; }

  // Declared before user, so the test environment exists when the constructor body builds the
  // context and is destroyed after the fixture's reference to it.
  platform::win32::testing::TempWindows win;
  uuid::Bytes own = uuid::random_v4(), other = uuid::random_v4();
  std::shared_ptr<usercontext::UserContext> user;
};

TEST_F(ServerCaches, TheOwnCollectionMarksOnlyLinksWhileASharedOneMarksEverything) {
  const auto linked = uuid::random_v4();
  // Neither writable nor unlocked, so this file would gain the shared, locked and read-only marks
  // if the own collection were not skipped.
  auto locked = serverEntryOf("locked.txt", "FILE", false);
  locked.LockInfo.LockedByUserID = "bob";
  list({locked, serverEntryOf("dir", "DIR", false), linkOf("link", linked)}, own);
  EXPECT_EQ(caches().ListIconCacheByType("shared"), std::vector<std::string>{kFolder + "\\link"});
  EXPECT_TRUE(caches().ListIconCacheByType("locked").empty());
  EXPECT_TRUE(caches().ListIconCacheByType("read_only").empty());
  EXPECT_EQ(user->CollUUIDToRoot.Load(linked), kFolder + "\\link");

  // The link is left out of this second page, yet its path is expected below: its shared mark from
  // the first page stays.
  list({locked, serverEntryOf("dir", "DIR", false)}, other);
  auto shared = caches().ListIconCacheByType("shared");
  // Sorted so that the comparison does not depend on the order in which the tracker lists its
  // paths.
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<std::string>{kFolder, kFolder + "\\dir", kFolder + "\\link", kFolder + "\\locked.txt"}));
  EXPECT_TRUE(caches().PathToIsLocked->Has(kFolder + "\\locked.txt"));
  EXPECT_TRUE(caches().PathToIsReadOnly->Has(kFolder + "\\dir"));
}

TEST_F(ServerCaches, TheListedFolderTakesItsMarksFromThePageInEveryCollection) {
  struct Case {
    bool reader, viewer, writer;
    bool readOnly, viewOnly;
  };
  // Starting marked both ways, so that "unchanged" shows.
  const Case cases[] = {
      {true, true, true, false, false},   // a writer loses both
      {false, true, false, true, true},   // no read access: unchanged
      {true, true, false, false, true},   // a viewer is view-only
      {true, false, false, true, false},  // a reader is read-only
  };
  for (const auto& c : cases) {
    // Stored again for each case, because the case before may have removed either mark.
    caches().PathToIsReadOnly->Store(kFolder);
    caches().PathToIsViewOnly->Store(kFolder);
    drivetype::ACLNodeInfo acl;
    acl.Reader = c.reader, acl.Viewer = c.viewer, acl.Writer = c.writer;
    // No entries and the own collection: what changes can only come from the folder's own access
    // record.
    list({}, own, acl);
    EXPECT_EQ(caches().PathToIsReadOnly->Has(kFolder), c.readOnly) << c.reader << c.viewer << c.writer;
    EXPECT_EQ(caches().PathToIsViewOnly->Has(kFolder), c.viewOnly) << c.reader << c.viewer << c.writer;
  }
  EXPECT_FALSE(caches().PathToIsShared->Has(kFolder)) << "the user's own collection";
}

TEST_F(ServerCaches, TheShellHearsOfALockOnlyWhenItsMarkChanges) {
  const std::string path = kFolder + "\\doc.txt";
  auto file = serverEntryOf("doc.txt", "FILE");
  // Uses the other collection, since lock state is not looked at for files in the user's own. The
  // file was never marked and is not locked, so nothing is announced.
  list({file}, other);
  EXPECT_EQ(shellToldAbout(path), 0u);
  // One filled field out of the four is enough to count as locked.
  file.LockInfo.LockedByUserID = "bob";
  list({file}, other);
  // The same locked state again: the count stays at 1 after two listings.
  list({file}, other);
  EXPECT_TRUE(caches().PathToIsLocked->Has(path));
  EXPECT_EQ(shellToldAbout(path), 1u);
  // Clearing the lock is a second change of the mark, which brings the count to 2.
  file.LockInfo = {};
  list({file}, other);
  EXPECT_FALSE(caches().PathToIsLocked->Has(path));
  EXPECT_EQ(shellToldAbout(path), 2u);
}

TEST_F(ServerCaches, LinksTakeTheirMarksFromTheLinkedRootUnlessItIsThePseudoRoot) {
  const std::string pseudo = kFolder + "\\pseudo", absent = kFolder + "\\absent", viewed = kFolder + "\\viewed";
  // Both paths start with both marks, so a skipped update and a clearing one can be told apart.
  for (const auto& p : {pseudo, absent}) caches().PathToIsReadOnly->Store(p), caches().PathToIsViewOnly->Store(p);
  auto pseudoLink = linkOf("pseudo", uuid::random_v4());
  // Writer is set on purpose: if this record were applied, it would delete both marks, so their
  // survival shows that it was skipped.
  pseudoLink.LinkedRootACL = drivetype::ACLNodeInfo{.NodeID = uuid::format(uuid::Bytes{}), .Writer = true};
  auto viewedLink = linkOf("viewed", uuid::random_v4());
  viewedLink.LinkedRootACL = drivetype::ACLNodeInfo{.NodeID = uuid::format(uuid::random_v4()), .Reader = true, .Viewer = true};
  // An unknown type fails in the per-entry function. It stands before viewedLink in the page, so
  // the last check also shows that the loop went on.
  auto bad = serverEntryOf("odd", "SYMLINK");
  list({pseudoLink, linkOf("absent", uuid::random_v4()), bad, viewedLink}, own);
  EXPECT_TRUE(caches().PathToIsReadOnly->Has(pseudo) && caches().PathToIsViewOnly->Has(pseudo));
  EXPECT_FALSE(caches().PathToIsReadOnly->Has(absent) || caches().PathToIsViewOnly->Has(absent));
  EXPECT_TRUE(caches().PathToIsViewOnly->Has(viewed)) << "the entry after a bad one is still processed";
}

TEST_F(ServerCaches, TheLinkListedLastIsTheCollectionsFolder) {
  const auto coll = uuid::random_v4();
  // Both links name the same collection, and entries are handled in page order, so the second path
  // overwrites the first.
  list({linkOf("first", coll), linkOf("second", coll)}, own);
  EXPECT_EQ(user->CollUUIDToRoot.Load(coll), kFolder + "\\second");
}

}  // namespace
}  // namespace zx::skyfold::callback
