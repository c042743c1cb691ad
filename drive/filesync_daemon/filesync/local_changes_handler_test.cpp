/*
 * Runs the handler against the fixture's server and a real folder on disk, and checks which events
 * end as a server change, a local restore, a retry or a held-back event. A test builds the server
 * tree, applies it to disk and store, starts the handler, changes the disk through pfs and only
 * then hands over the matching events. Those events are the handler's only notice of the change.
 * Uploads are queued, so a test that expects new content waits for settled() before it reads the
 * server's tree.
 */
#include "drive/filesync_daemon/filesync/local_changes_handler.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/filesync/local_changes_test_fixture.hpp"

namespace zx::filesync {
namespace {

using namespace testing;
using watcher::Op;
namespace pb = ::collection;
using collection::SyncType;

TEST(IsOfKind, FindsTheKindOrItsTextAnywhereInTheChain) {
  EXPECT_TRUE(IsOfKind(Error(errTreatRenameOrMoveAsDeleteCreate).wrap("why"), errTreatRenameOrMoveAsDeleteCreate));
  // The kind's text sits in a middle layer here, neither the innermost message nor the outermost
  // context, so looking at the two ends of the chain would miss it.
  EXPECT_TRUE(IsOfKind(Error("store down").wrap("can't handle rename so fall back").wrap("outer"),
                       errTreatRenameOrMoveAsDeleteCreate));
  EXPECT_TRUE(IsOfKind(Error("can't get item's sync state"), errItemHasASyncRuleUpdateInProcess));
  // The text must match as a whole: a message that merely begins with the kind's text is another
  // error.
  EXPECT_FALSE(IsOfKind(Error("can't get item's sync state soon"), errItemHasASyncRuleUpdateInProcess));
  EXPECT_FALSE(IsOfKind(Error("other"), errTreatRenameOrMoveAsDeleteCreate));
}

TEST_F(LocalChanges, ANewFolderTreeGoesUpFromItsOwnEventAloneWithoutRejectedNames) {
  start();
  ASSERT_TRUE(pfs::MkdirAll(local("n\\a")));
  ASSERT_TRUE(pfs::WriteFile(local("n\\a\\deep.txt"), "deep"));
  ASSERT_TRUE(pfs::WriteFile(local("n\\b.txt"), "bee"));
  ASSERT_TRUE(pfs::WriteFile(local("n\\DESKTOP.INI"), "x"));
  ASSERT_TRUE(pfs::WriteFile(local("n\\~$draft.docx"), "x"));
  // Only the top folder has an event. Its children must be found by reading the disk, two levels
  // deep for deep.txt.
  auto out = batch({ev(Op::Create, "n")});
  // The streamed key is evaluated only when the check fails, which is when the map has a first
  // entry to name.
  EXPECT_TRUE(out.failed.empty()) << out.failed.begin()->first;
  EXPECT_TRUE(out.heldBack.empty());
  ASSERT_TRUE(settled());
  // A folder's value is "/", a file's is its content. Of the six entries on disk four arrive:
  // desktop.ini is rejected even in capitals, and so is the name starting with "~$".
  std::map<std::string, std::string> want{{"n", "/"}, {"n/a", "/"}, {"n/a/deep.txt", "deep"}, {"n/b.txt", "bee"}};
  EXPECT_EQ(serverFiles(), want);

  // An empty batch changes nothing.
  out = batch({});
  EXPECT_TRUE(out.failed.empty() && out.heldBack.empty());
  EXPECT_EQ(serverFiles(), want);
}

TEST_F(LocalChanges, AProvenRenameIsOneServerRenameAndAnEditedOneFallsBack) {
  upload(top(), "a.txt", "A");
  upload(top(), "c.txt", "C");
  ASSERT_TRUE(applyAll());
  start();
  // Taken before the rename, because a delete followed by a create would show the same names and
  // contents on the server. The unchanged ID tells the two apart.
  const ID a = nodeAt("a.txt");
  ASSERT_TRUE(pfs::Rename(local("a.txt"), local("b.txt")));
  auto out = batch({ev(Op::Rename, "b.txt", "a.txt")});
  EXPECT_TRUE(out.failed.empty());
  EXPECT_FALSE(handler->IsBusy());  // nothing queued: the content is not sent again
  EXPECT_EQ(nodeAt("b.txt"), a);
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"b.txt", "A"}, {"c.txt", "C"}}));

  // Renamed, then edited before the batch: no proof that it is the same file.
  ASSERT_TRUE(pfs::Rename(local("c.txt"), local("d.txt")));
  ASSERT_TRUE(pfs::WriteFile(local("d.txt"), "edited"));
  out = batch({ev(Op::Rename, "d.txt", "c.txt")});
  // An ASSERT, since the next batch dereferences both entries. Falling back sends nothing itself:
  // the rename is split into a Remove of the old path and a Create of the new one, and the server
  // still has c.txt.
  ASSERT_EQ(actions(out.failed), (std::map<std::string, Op>{{"c.txt", Op::Remove}, {"d.txt", Op::Create}}));
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"b.txt", "A"}, {"c.txt", "C"}}));

  // The next batch carries the pair out.
  out = batch({out.failed.begin()->second, std::next(out.failed.begin())->second});
  EXPECT_TRUE(out.failed.empty());
  ASSERT_TRUE(settled());
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"b.txt", "A"}, {"d.txt", "edited"}}));
}

TEST_F(LocalChanges, ARenameOfAFileLockedByAnotherDeviceIsUndone) {
  Made a = upload(top(), "a.txt", "locked content");
  ASSERT_TRUE(applyAll());
  auto device = std::make_shared<csclient::testing::TestKey>('z', 1);
  const std::string deviceID = "6f1c2a3b-0000-4000-8000-00000000fe02";
  server->Keys().AddDeviceKey(alice->GetUserID(), deviceID, 1, {1, device->VerifyBytes()});
  // The same user with the same user key, but a second device key, so the lock differs from the
  // handler's client by device alone.
  auto other = csclient::NewWS(config, alice->GetUserID(), users.at(alice->GetUserID()).key,
                               std::make_shared<csclient::DeviceKey>(device, deviceID));
  ASSERT_TRUE(other);
  clients.push_back(*other);
  ASSERT_TRUE((*other)->LockFile(collID.view(), a.id.view(), writeKeys, std::chrono::hours(1)).err);
  start();
  ASSERT_TRUE(pfs::Rename(local("a.txt"), local("b.txt")));
  auto out = batch({ev(Op::Rename, "b.txt", "a.txt")});
  // An undone rename counts as handled. Were it reported as failed, the next batch would try a
  // rename that is no longer on disk.
  EXPECT_TRUE(out.failed.empty());
  EXPECT_FALSE(pfs::Stat(local("b.txt")));
  EXPECT_EQ(*pfs::ReadFile(local("a.txt")), "locked content");
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"a.txt", "locked content"}}));
}

TEST_F(LocalChanges, WithoutAWriterKeyEveryPathIsRestoredAndNothingUploaded) {
  upload(top(), "a.txt", "server");
  ASSERT_TRUE(applyAll());
  auto readOnly = std::make_shared<collection::CollectionV1>(*coll);
  // Copying the collection copies only the pointer to its keys. Without a key set of its own,
  // clearing the writer keys would take them from the fixture's collection too.
  readOnly->Keys = std::make_shared<collection::PermissionKeys>(*keys);
  readOnly->Keys->WriterKeys.clear();
  start(readOnly);
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "local edit"));
  ASSERT_TRUE(pfs::WriteFile(local("new.txt"), "new"));
  auto out = batch({ev(Op::Update, "a.txt"), ev(Op::Create, "new.txt")});
  EXPECT_TRUE(out.failed.empty());
  EXPECT_FALSE(handler->IsBusy());
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"a.txt", "server"}}));
  EXPECT_FALSE(pfs::Stat(local("new.txt")));  // not the server's: to the recycle bin
  // The local edit is kept beside the server's content, never overwritten.
  auto tree = localTree();
  EXPECT_EQ(tree["a.txt"], "server");
  // The kept copy is counted by content because its name is not known here. Exactly one means the
  // edit was neither lost nor duplicated.
  EXPECT_EQ(std::count_if(tree.begin(), tree.end(), [](auto& kv) { return kv.second == "local edit"; }), 1);
}

TEST_F(LocalChanges, AnEntryWithoutAStoredFolderOrInsideALinkFolderComesBack) {
  ID other = init(*alice, 1, "Other").AsCollection()->ID;
  ASSERT_TRUE(alice->CreateLink(collID, other, *keys, root, Version{}, rootKey, "Shared", NewTestID(), NewTestVer()));
  ASSERT_TRUE(applyAll());
  start();
  const ItemInChangeListFunc none = [](std::string_view) { return false; };

  ASSERT_TRUE(pfs::MkdirAll(local("X")));
  ASSERT_TRUE(pfs::WriteFile(local("X\\f.txt"), "f"));
  // Called directly to see the error itself, which processBatch turns into events to retry. The
  // callback answers false, so the folder X cannot be expected from another event of the batch.
  auto st = handler->processChangedPathname(ev(Op::Create, "X\\f.txt"), none, 1, "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "parent is nil");
  auto out = batch({ev(Op::Create, "X\\f.txt")});
  // X had no event of its own and is added by the handler. Paths are taken in ascending byte
  // order, so "X" comes before "X\f.txt" and the folder exists when the file is retried.
  EXPECT_EQ(actions(out.failed), (std::map<std::string, Op>{{"X", Op::Create}, {"X\\f.txt", Op::Create}}));

  ASSERT_TRUE(pfs::WriteFile(local("Shared\\x.txt"), "x"));
  st = handler->processChangedPathname(ev(Op::Create, "Shared\\x.txt"), none, 1, "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "parent is link");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(loads.size(), 1u);  // the link folder was handled as an Update: its syncer is asked for
    EXPECT_EQ(received.back(), kLoadNewSyncerEvent);
    EXPECT_EQ(loads[0].collID, other);
    EXPECT_EQ(loads[0].linkerCollID, collID);
    EXPECT_EQ(loads[0].collRoot, local("Shared"));
  }
  // The absence of x.txt proves something only once the upload queue has drained.
  ASSERT_TRUE(settled());
  EXPECT_FALSE(serverFiles().contains("Shared/x.txt"));
}

TEST_F(LocalChanges, APendingRuleHoldsTheEventBackAndOffPlacesDropIt) {
  Made docs = mkdir(top(), "Docs");
  Made off = mkdir(top(), "Off");
  ASSERT_TRUE(applyAll());
  // The flag after the rule marks an update still in process. Docs is ON but pending, Off is
  // settled as OFF, and the new files below them have no rule of their own.
  map.status[docs.id] = collection::StatusNode{Rule(docs.id, root, SyncType::ON), true};
  map.status[off.id] = collection::StatusNode{Rule(off.id, root, SyncType::OFF), false};
  start();
  ASSERT_TRUE(pfs::WriteFile(local("Docs\\new.txt"), "n"));
  ASSERT_TRUE(pfs::WriteFile(local("Off\\new.txt"), "n"));
  // Both Docs events wait, the file's as well as the folder's. Off\new.txt appears in neither
  // returned map, so it is not tried again.
  auto out = batch({ev(Op::Create, "Docs\\new.txt"), ev(Op::Update, "Docs"), ev(Op::Create, "Off\\new.txt")});
  EXPECT_TRUE(out.failed.empty());
  EXPECT_EQ(actions(out.heldBack), (std::map<std::string, Op>{{"Docs", Op::Update}, {"Docs\\new.txt", Op::Create}}));
  ASSERT_TRUE(settled());
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"Docs", "/"}, {"Off", "/"}}));
}

TEST_F(LocalChanges, APartialDeleteRemovesOnlyWhatIsSyncedHere) {
  Made p = mkdir(top(), "P");
  upload(p, "on.txt", "on");
  Made off = mkdir(p, "Off");
  upload(off, "kept.txt", "kept");
  Made plain = mkdir(top(), "Plain");
  upload(plain, "in.txt", "in");
  ASSERT_TRUE(applyAll());
  for (auto [id, parent, type] : {std::tuple{p.id, root, SyncType::ON}, std::tuple{off.id, p.id, SyncType::OFF}}) {
    auto rule = Rule(id, parent, type);
    // The same rule goes into the stored sync tree and the status map, so that the handler finds
    // one answer whichever it asks.
    ASSERT_TRUE(syncTree->AddStatusNode(rule, false));
    map.status[id] = collection::StatusNode{rule, false};
  }
  start();
  ASSERT_TRUE(pfs::RemoveTree(local("P")));
  ASSERT_TRUE(pfs::RemoveTree(local("Plain")));
  auto out = batch({ev(Op::Remove, "P"), ev(Op::Remove, "Plain")});
  EXPECT_TRUE(out.failed.empty());
  // P has an OFF folder below it, so on.txt goes but P itself stays as the parent of Off. Plain
  // has no rule and is deleted whole, in.txt included.
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"P", "/"}, {"P/Off", "/"}, {"P/Off/kept.txt", "kept"}}));
}

TEST_F(LocalChanges, AFileReplacedByAFolderIsDeletedAndTheFolderCreated) {
  upload(top(), "x", "was a file");
  ASSERT_TRUE(applyAll());
  start();
  ASSERT_TRUE(pfs::Remove(local("x")));
  ASSERT_TRUE(pfs::MkdirAll(local("x")));
  ASSERT_TRUE(pfs::WriteFile(local("x\\in.txt"), "in"));
  // A single Update stands for both changes: the store still knows x as a file while the disk has
  // a folder. The delete and the create happen within this batch, and in.txt follows without an
  // event.
  auto out = batch({ev(Op::Update, "x")});
  EXPECT_TRUE(out.failed.empty());
  ASSERT_TRUE(settled());
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"x", "/"}, {"x/in.txt", "in"}}));
}

// Protocol 2: the maintainer rules decide before anything is sent.
TEST_F(LocalChanges, MovesBetweenMaintainersFallBackForFilesAndAreUndoneForFolders) {
  // In the protocol-2 collection d1 is an ACL node of its own; d2 and all below it belong to
  // the root node.
  std::string m1Key, subKey;
  // mkdir fills in the new folder's key, which the next calls need as their parent key, so the
  // tree has to be built from the top down.
  const ID m1 = mkdir(v2Root, v2->EffectiveRootDir.NameKey, m1Key);  // d2
  const ID sub = mkdir(m1, m1Key, subKey);                             // d3
  mkfile(m1, m1Key, upload("F"));                                      // f4
  makeACLNode(node, nodeKey);                                          // d1
  openV2Store();
  ASSERT_TRUE(applyV2());
  start(v2, v2Store.get(), v2Local);
  auto moveLocally = [&](const std::string& to, const std::string& from) {
    EXPECT_TRUE(pfs::Rename(localV2(from), localV2(to)));
    // The disk is changed first, and the event names the new path before the old one.
    return batch({watcher::NewDriveEvent(Op::Move, localV2(to), localV2(from))});
  };

  // f4 leaves the root node's area for d1's, so it cannot stay the same server node. For a file
  // the move becomes a Remove and a Create for the next batch.
  auto out = moveLocally("d1\\f4", "d2\\f4");
  EXPECT_EQ(actions(out.failed), (std::map<std::string, Op>{{"V2\\d2\\f4", Op::Remove}, {"V2\\d1\\f4", Op::Create}}));

  out = moveLocally("d1\\d3", "d2\\d3");
  // Unlike the file, the folder leaves no events to retry: the move is taken back within this
  // batch.
  EXPECT_TRUE(out.failed.empty());
  EXPECT_FALSE(pfs::Stat(localV2("d1\\d3")));  // moved to the recycle bin
  EXPECT_TRUE(std::filesystem::exists(trashed("d3")));
  EXPECT_TRUE(pfs::Stat(localV2("d2\\d3")));  // and fetched again at its old place
  // Nothing was moved on the server.
  EXPECT_TRUE(subtree(m1).Dirs.contains(sub));
  EXPECT_FALSE(subtree(node).Dirs.contains(sub));
  // A failed lookup yields an empty string, which cannot equal the path, so it fails the check
  // too.
  EXPECT_EQ(v2Store->GetNodePath(sub).value_or(""), localV2("d2\\d3"));
}

}  // namespace
}  // namespace zx::filesync
