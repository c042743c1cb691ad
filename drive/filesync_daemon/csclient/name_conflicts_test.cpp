#include "drive/filesync_daemon/csclient/name_conflicts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace name_conflicts_test {

using collection::Version;
using collection::kNewest;

ID newID() { return testing::NewTestID(); }
Version newVer() { return testing::NewTestVer(); }

class NameConflicts : public testing::StandInCollection {
 protected:
  // Hides the fixture's longer overload and puts the file in the root directory. The default
  // argument is evaluated on each call, so files made without a version still get different ones.
  ID file(const std::string& name, Version v = newVer()) { return StandInCollection::file(name, root, rootKey, v); }
};

TEST_F(NameConflicts, TheFirstLiveEntryOfExactlyThatNameIsFound) {
  // A directory another client made first carries the name that a later file repeats.
  ID twinDir = newID();
  ::collection::FSMessage_Dir d;
  d.set_id(twinDir.str());
  d.set_parent_id(root.str());
  d.set_version(newVer().str());
  // Sealed under the root's name key, as the client would do it, so the lookup can open it. Adding
  // it before the file of the same name puts it first in the listing.
  store->AddDirs(collID.str(), {d}, {*collection::EncryptFilename(rootKey, "twin", "u")});
  file("twin");
  // Differs from the wanted name only in case and is listed earlier, so a comparison that ignored
  // case would return this file.
  file("Report");
  Version lowerVer = newVer();
  ID lower = file("report", lowerVer);
  Version goneVer = newVer();
  ID gone = file("gone", goneVer);
  // Deleting needs the current version, which is why it was kept when the file was made.
  ASSERT_TRUE(alice->Delete(*WriteSignature(*keys), collID.view(), gone.view(), goneVer.view()));

  auto found = FetchEntryInfoByName(*alice, collID, root, "report");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->EntryID, lower);
  EXPECT_EQ(found->Version, lowerVer.str());
  EXPECT_EQ(found->FsType, "FILE");
  EXPECT_FALSE(found->LastModTime.empty());

  auto twin = FetchEntryInfoByName(*alice, collID, root, "twin");
  ASSERT_TRUE(twin.has_value()) << twin.error().message();
  EXPECT_EQ(twin->EntryID, twinDir);
  EXPECT_EQ(twin->FsType, "DIR");

  // Three near misses: another case, a deleted file, and a mere prefix of an existing name.
  for (const char* name : {"REPORT", "gone", "repor"}) {
    auto missing = FetchEntryInfoByName(*alice, collID, root, name);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error().message(), "entry not found in parent directory") << name;
  }
}

TEST_F(NameConflicts, FailuresSayWhichStepFailed) {
  auto noColl = FetchEntryInfoByName(*alice, newID(), root, "x");
  ASSERT_FALSE(noColl.has_value());
  // A search with rfind from position 0 can match only at the start, so this checks that the text
  // begins with the name of the failed step.
  EXPECT_EQ(noColl.error().message().rfind("failed to fetch collection: ", 0), 0u) << noColl.error().message();

  auto noParent = FetchEntryInfoByName(*alice, collID, newID(), "x");
  ASSERT_FALSE(noParent.has_value());
  EXPECT_EQ(noParent.error().message().rfind("failed to fetch parent directory: ", 0), 0u);
  EXPECT_NE(noParent.error().message().find("(method=FETCH_DIR, err=NOT_FOUND)"), std::string::npos);

  collection::CollectionV1 noReader = *coll;
  // The keys are copied before the reader keys are cleared, since the copied collection would
  // otherwise share them with the fixture.
  auto readerless = std::make_shared<collection::PermissionKeys>(*keys);
  readerless->ReaderKeys.clear();
  noReader.Keys = readerless;
  // Called directly because FetchEntryInfoByName would fetch the collection again, and the copy
  // without reader keys would never be used.
  auto nilKey = fetchEntryInfoByNameV1(*alice, noReader, collID, root, "x");
  ASSERT_FALSE(nilKey.has_value());
  EXPECT_TRUE(nilKey.error().is(ErrReaderKeyNil));
  EXPECT_EQ(nilKey.error().message(), "failed to fetch parent directory: readerKey=nil");
}

// Uses the ACL node named by the listing, once with keys that open it and once with the node
// absent.
TEST_F(NameConflicts, ProtocolTwoOpensTheListingWithItsReadKeyNode) {
  auto node = *collection::NewACLPermission();
  auto v2 = init(*alice, 2, "Projects", node.get()).AsCollectionV2();
  const ID v2ID = v2->GetID(), v2Root = v2->EffectiveRootDir.ID;
  ID f = newID();
  // The file is signed for through the ACL node and named under the root's name key, which the
  // lookup must recover from the listing.
  ASSERT_TRUE(alice->CreateFile(v2ID.view(), *ACLNodeWriteSignature(*v2->Keys, *node, v2Root), v2Root.view(),
                                v2->EffectiveRootDir.NameKey, "", "plan.md", f.view(), newVer().view(), {}, ""));

  // The root directory key is sealed for the access key, which the root node's readers hold.
  auto access = v2->Keys->AccessKey(kNewest);
  auto rootReaders = std::make_shared<collection::ACLPermission>();
  // Reader keys are stored by version, so the access key is filed under its own version for the
  // lookup to find it.
  rootReaders->ReaderKeys.emplace(static_cast<std::int64_t>(access->Version()), *access);
  auto withNode = *v2;
  // The whole root record goes in first and its keys are replaced afterwards; in the opposite
  // order the assignment would overwrite them.
  withNode.ACLTree[v2Root] = v2->EffectiveRootDir;
  withNode.ACLTree[v2Root].Keys = rootReaders;
  auto found = fetchEntryInfoByNameV2(*alice, withNode, v2ID, v2Root, "plan.md");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->EntryID, f);

  auto withoutNode = *v2;
  // The listing can still be fetched, since the access key is untouched. The failure comes
  // afterwards, when its read-key node is looked up.
  withoutNode.ACLTree.clear();
  auto missing = fetchEntryInfoByNameV2(*alice, withoutNode, v2ID, v2Root, "plan.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "maintainer not found in ACL tree");
}

// An id of 20 bytes loses its last four, and one of 10 gains six zero bytes, so both end up
// sixteen long.
TEST_F(NameConflicts, GroupIdsAreCutOrFilledToSixteenBytes) {
  store->AddGroupMember(std::string(20, 'g'), 1, alice->GetUserID(), "sealed", 1);
  store->AddGroupMember(std::string(10, 'h'), 1, alice->GetUserID(), "sealed", 1);
  auto groups = alice->Groups();
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].str(), std::string(16, 'g'));
  EXPECT_EQ((*groups)[1].str(), std::string(10, 'h') + std::string(6, '\0'));
  auto req = sent(::collection::GROUPS).back();
  // The sequence is 0, so only the presence check shows that it was sent. Groups belong to the
  // user, hence no collection id.
  EXPECT_TRUE(req.has_seq());
  EXPECT_FALSE(req.has_collection_id());
}

// Builds a directory, a link and a file under the root, then marks the first two to see the marks
// come back.
TEST_F(NameConflicts, TheSyncTreeCarriesItsMarksAndRevision) {
  auto writeKeys = *WriteSignature(*keys);
  ID sub = newID(), link = newID(), linked = newID();
  auto reader = keys->ReaderKey(kNewest);
  ASSERT_TRUE(alice->CreateDir(collID.view(), &*reader, writeKeys, root.view(), "", rootKey, "Sub", sub.view(),
                               newVer().view(), *collection::NewFileKey("u")));
  ASSERT_TRUE(alice->CreateLink(collID, linked, *keys, root, Version{}, rootKey, "Shared", link, newVer()));
  file("not in the tree");
  // The last argument is the mark for a linked collection, so it is 0 for the directory and SYNC
  // for the link below, which carries one mark for itself and one for its target.
  entries->SetSyncState(collID.str(), sub.str(), ::collection::FSMessage_SyncTreeNode::DONT_SYNC, 0);
  entries->SetSyncState(collID.str(), link.str(), ::collection::FSMessage_SyncTreeNode::SYNC,
                        ::collection::FSMessage_SyncTreeNode::SYNC);

  auto tree = alice->GetSyncTree(collID, *keys);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // Binds references into the result, so tree must stay alive while nodes and rev are used.
  auto& [nodes, rev] = *tree;
  ASSERT_EQ(nodes.size(), 3u);  // the root, the directory and the link; files are not in it
  EXPECT_EQ(nodes[0].id(), root.str());
  EXPECT_EQ(nodes[1].id(), sub.str());
  EXPECT_EQ(nodes[1].sync(), ::collection::FSMessage_SyncTreeNode::DONT_SYNC);
  EXPECT_EQ(nodes[2].type(), ::collection::LINK);
  EXPECT_EQ(nodes[2].sync_linked_collection(), ::collection::FSMessage_SyncTreeNode::SYNC);
  EXPECT_EQ(rev, entries->SyncTreeRevision(collID.str()));
  EXPECT_GT(rev, 0u);

  ASSERT_TRUE(alice->CreateDir(collID.view(), &*reader, writeKeys, root.view(), "", rootKey, "More",
                               newID().view(), newVer().view(), *collection::NewFileKey("u")));
  // Creating a directory raises the revision even though no sync mark was changed.
  EXPECT_GT(alice->GetSyncTree(collID, *keys)->second, rev);
}

// The tree is kept apart from the files, so it must follow every change of a directory: a move
// takes its new parent along, a delete takes it out, a restore puts it back, and the directories
// a test driver put in the collection stand beside those made here.
TEST_F(NameConflicts, TheSyncTreeFollowsItsDirectoriesThroughMovesDeletesAndRestores) {
  auto reader = keys->ReaderKey(kNewest);
  // The default initialisers run when the map first makes an element, so naming a directory is
  // enough to give it a fresh id, version and key.
  struct Made {
    ID id = newID();
    Version ver = newVer();
    std::string key = *collection::NewFileKey("u");
  };
  std::map<std::string, Made> dirs;
  for (const char* name : {"Sub", "Moved", "Gone", "Back"}) {
    // References to elements of a std::map stay valid as more are inserted, so this one and those
    // taken after the loop are sound.
    Made& d = dirs[name];
    ASSERT_TRUE(alice->CreateDir(collID.view(), &*reader, writeKeys, root.view(), "", rootKey, name, d.id.view(),
                                 d.ver.view(), d.key));
  }
  // Must not show up in the tree, which holds no files.
  file("a file");
  ::collection::FSMessage_Dir added;
  added.set_id(newID().str());
  added.set_parent_id(root.str());
  added.set_version(newVer().str());
  store->AddDirs(collID.str(), {added}, {*collection::EncryptFilename(rootKey, "Added", "u")});

  const Made &sub = dirs["Sub"], &moved = dirs["Moved"], &gone = dirs["Gone"], &back = dirs["Back"];
  const Version movedVer = newVer();
  // The move passes the new parent's id, version and key as well as a new version for the
  // directory, because the name has to be sealed again under the key of Sub.
  ASSERT_TRUE(alice->Move(writeKeys, collID.view(), moved.id.view(), moved.ver.view(), "Moved", sub.key,
                          sub.ver.view(), sub.id.view(), movedVer.view()));
  ASSERT_TRUE(alice->Delete(writeKeys, collID.view(), gone.id.view(), gone.ver.view()));
  ASSERT_TRUE(alice->Delete(writeKeys, collID.view(), back.id.view(), back.ver.view()));
  // Restoring names the parent to put it back under and uses the same version it was deleted with.
  ASSERT_TRUE(alice->Restore(writeKeys, collID.view(), root.view(), back.id.view(), back.ver.view()));

  auto tree = alice->GetSyncTree(collID, *keys);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  std::vector<std::pair<std::string, std::string>> got;  // (id, parent) in the tree's order
  for (const auto& n : tree->first) got.emplace_back(n.id(), n.parent_id());
  // Added comes before Sub although it was made last, and Moved follows Sub, its new parent. Gone
  // and the file are absent, while Back is in its place again after the restore.
  const std::vector<std::pair<std::string, std::string>> want = {
      {root.str(), ""},
      {added.id(), root.str()},
      {sub.id.str(), root.str()},
      {moved.id.str(), sub.id.str()},
      {back.id.str(), root.str()},
  };
  // Compares whole lists, so a wrong order or an extra node fails as well as a wrong parent.
  EXPECT_EQ(got, want);
}

// Checks one failure that comes from a real call along with formatted ones, so the pattern is held
// to the text the client actually produces.
TEST_F(NameConflicts, OnlyABusyAnswerToAMethodIsALockedFile) {
  ID f = file("locked.txt");
  // Forces a single BUSY answer, which the unlock below uses up.
  server->ForceStatus(::collection::UNLOCK_FILE, ::collection::BUSY, 1);
  auto unlock = alice->UnlockFile(collID.view(), f.view(), *WriteSignature(*keys));
  ASSERT_FALSE(unlock.err.has_value());
  const std::string id(16, '\x01');
  struct Case {
    std::string text;
    bool busy;
  };
  // The cases in turn: UNLOCK_FILE fits the pattern; FETCH_DIR_ENTRIES has two separate
  // underscores and does not; BUSY_TRANSACTION matches because it starts with BUSY; BUSY as the
  // server's message does not count when the status is NOT_FOUND; a prefix in front changes
  // nothing; and a status without a method is not enough.
  const Case cases[] = {
      {unlock.err.error().message(), true},
      {FormatWSRespErrorWithID(::collection::FETCH_DIR_ENTRIES, ::collection::BUSY, id, "").message(), false},
      {FormatWSRespErrorWithID(::collection::UPDATE, ::collection::BUSY_TRANSACTION, id, "").message(), true},
      {FormatWSRespErrorWithID(::collection::LOCK_FILE, ::collection::NOT_FOUND, id, "BUSY").message(), false},
      {"upload failed: " + FormatWSRespErrorWithID(::collection::CREATE, ::collection::BUSY, id, "x").message(), true},
      {"err=BUSY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLockedFileBusyError(c.text), c.busy) << c.text;
}

}  // namespace name_conflicts_test
}  // namespace zx::csclient
