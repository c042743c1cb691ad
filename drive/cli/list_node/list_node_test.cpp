// Snapshots served by the stand-in collection server, their directory records listing entries
// under names encrypted with real keys, as the server lists them.

#include "drive/cli/list_node/list_node.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::list_node {
namespace {

namespace pb = ::collection;
using collection::ID;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;

struct Child {
  ID id;
  std::string name;  // plaintext; encrypted with the listing directory's key
  pb::FSType type;
};

class ListNode : public csclient::testing::StandInCollection {
 protected:
  // A directory record listing its children, its key wrapped for `readerKey`; `encrypted` is
  // the directory's own name under its parent's key (what path nodes carry).
  pb::FSMessage_Dir dirRecord(const ID& id, const ID& parent, const std::string& key,
                              const collection::PrivateKey& readerKey, const std::vector<Child>& children,
                              const ID& maintainer = {}) {
    pb::FSMessage_Dir d;
    d.set_id(id.str());
    if (!parent.IsZero()) d.set_parent_id(parent.str());
    d.set_version(NewTestVer().str());
    if (!maintainer.IsZero()) d.set_maintainer_id(maintainer.str());
    *d.mutable_wrapped_dir_key() = *collection::WrapFSK(key, *readerKey.Public());
    for (const auto& c : children) {
      auto* e = d.add_entries();
      e->set_id(c.id.str());
      e->set_name(c.name.empty() ? std::string("not an encrypted name") : *collection::EncryptFilename(key, c.name, ""));
      e->set_type(c.type);
    }
    return d;
  }
  pb::FSMessage_File fileRecord(const ID& id, const ID& parent) {
    pb::FSMessage_File f;
    f.set_id(id.str());
    f.set_parent_id(parent.str());
    f.set_version(NewTestVer().str());
    return f;
  }
  std::string newKey() { return *collection::NewFileKey(""); }
  std::string encName(const std::string& parentKey, const std::string& name) {
    return *collection::EncryptFilename(parentKey, name, "");
  }

  collection::IndexedSnapshot snapshot(const ID& coll, const collection::PermissionKeys& k) {
    auto snap = alice->Snapshot(coll, {}, k, false, false, true);
    EXPECT_TRUE(snap) << snap.error().message();
    return snap ? std::move(*snap) : collection::IndexedSnapshot{};
  }
};

// The protocol-1 collection "Projects":
//   top.txt, Shared (link), Docs\report.pdf, Docs\Drafts\a.txt,
//   <a folder whose name does not decrypt>\b.txt and \Sub\c.txt
class ProtocolOne : public ListNode {
 protected:
  void SetUp() override {
    ListNode::SetUp();
    if (HasFatalFailure()) return;
    reader = *keys->ReaderKey(-1);
    const std::string docsKey = newKey(), draftsKey = newKey(), brokenKey = newKey(), subKey = newKey();
    store->AddDirs(collID.str(),
                   {dirRecord(root, {}, rootKey, reader,
                              {{top, "top.txt", pb::FILE}, {link, "Shared", pb::LINK}, {docs, "Docs", pb::DIR},
                               {broken, "", pb::DIR}}),
                    dirRecord(docs, root, docsKey, reader, {{report, "report.pdf", pb::FILE}, {drafts, "Drafts", pb::DIR}}),
                    dirRecord(drafts, docs, draftsKey, reader, {{a, "a.txt", pb::FILE}}),
                    dirRecord(broken, root, brokenKey, reader, {{b, "b.txt", pb::FILE}, {sub, "Sub", pb::DIR}}),
                    dirRecord(sub, broken, subKey, reader, {{c, "c.txt", pb::FILE}})},
                   {encName(rootKey, ""), encName(rootKey, "Docs"), encName(docsKey, "Drafts"),
                    std::string("not an encrypted name"), encName(brokenKey, "Sub")});
    store->AddFiles(collID.str(), {fileRecord(top, root), fileRecord(report, docs), fileRecord(a, drafts),
                                   fileRecord(b, broken), fileRecord(c, sub)});
    pb::FSMessage_Link l;
    l.set_id(link.str());
    l.set_parent_id(root.str());
    l.set_linked_collection_id(NewTestID().str());
    store->AddLinks(collID.str(), {l});
  }

  collection::PrivateKey reader = *collection::NewKey(0);
  ID top = NewTestID(), link = NewTestID(), docs = NewTestID(), drafts = NewTestID(), broken = NewTestID(),
     sub = NewTestID(), report = NewTestID(), a = NewTestID(), b = NewTestID(), c = NewTestID();
};

TEST_F(ProtocolOne, ACollectionSnapshotGivesEveryPathFromTheRootName) {
  auto logs = csclient::testing::LogCapture::Install();
  auto snap = snapshot(collID, *keys);
  auto info = DecryptSnapColl(*alice, *coll, snap, "FILE, DIR, LINK");
  logs->Uninstall();
  EXPECT_EQ(info.TopName, "Projects");
  EXPECT_FALSE(info.HasPsuedoRoot);
  const auto& paths = info.IDtoRelativePath;
  ASSERT_TRUE(paths.FileIDtoRelativePath && paths.LinkIDtoRelativePath);
  for (const auto& [id, want] : std::vector<std::pair<ID, std::string>>{
           {root, "Projects"},
           {docs, "Projects\\Docs"},
           {drafts, "Projects\\Docs\\Drafts"},
           // A folder whose name does not decrypt takes its parent's path, and the climb of a
           // folder below it stops there.
           {broken, "Projects"},
           {sub, "Sub"}})
    EXPECT_EQ(paths.DirIDtoRelativePath.at(id.UUID()), want) << want;
  for (const auto& [id, want] : std::vector<std::pair<ID, std::string>>{{top, "Projects\\top.txt"},
                                                                        {report, "Projects\\Docs\\report.pdf"},
                                                                        {a, "Projects\\Docs\\Drafts\\a.txt"},
                                                                        {b, "Projects\\b.txt"},
                                                                        {c, "Sub\\c.txt"}})
    EXPECT_EQ(paths.FileIDtoRelativePath->at(id.UUID()), want) << want;
  EXPECT_EQ(paths.LinkIDtoRelativePath->at(link.UUID()), "Projects\\Shared");
  EXPECT_EQ(paths.DirIDtoRelativePath.size(), 5u);
  EXPECT_EQ(paths.FileIDtoRelativePath->size(), 5u);
  EXPECT_EQ(logs->Messages("failed to decrypt name").size(), 1u);
  EXPECT_EQ(logs->Messages("dir not found in idToDirName in buildDirsRelativePath").size(), 1u);
}

TEST_F(ProtocolOne, TheFilterLeavesOutTheMapsOfKindsItDoesNotName) {
  for (const auto& [filter, files, links] : std::vector<std::tuple<std::string, bool, bool>>{
           {"DIR", false, false}, {"FILE", true, false}, {"LINK,DIR", false, true}}) {
    auto snap = snapshot(collID, *keys);
    auto info = DecryptSnapColl(*alice, *coll, snap, filter);
    EXPECT_EQ(info.IDtoRelativePath.FileIDtoRelativePath.has_value(), files) << filter;
    EXPECT_EQ(info.IDtoRelativePath.LinkIDtoRelativePath.has_value(), links) << filter;
    EXPECT_EQ(info.IDtoRelativePath.DirIDtoRelativePath.at(drafts.UUID()), "Projects\\Docs\\Drafts") << filter;
  }
}

TEST_F(ProtocolOne, EveryPathOfADirectorySnapshotStartsWithTheTopDirectorysName) {
  collection::ProgressBar bar(0);
  auto snap = alice->DirSnapshot(bar, collID, docs, {}, *keys, false, false, true);
  ASSERT_TRUE(snap) << snap.error().message();
  auto info = DecryptNamesSnapDir(*alice, *snap, *coll, docs, "FILE, DIR, LINK");
  EXPECT_EQ(info.TopName, "Docs");
  EXPECT_FALSE(info.HasPsuedoRoot);
  const auto& paths = info.IDtoRelativePath;
  EXPECT_EQ(paths.DirIDtoRelativePath,
            (NodeTextMap{{docs.UUID(), "Docs"}, {drafts.UUID(), "Docs\\Drafts"}}));
  EXPECT_EQ(*paths.FileIDtoRelativePath,
            (NodeTextMap{{report.UUID(), "Docs\\report.pdf"}, {a.UUID(), "Docs\\Drafts\\a.txt"}}));
  EXPECT_TRUE(paths.LinkIDtoRelativePath->empty());
}

TEST_F(ProtocolOne, ATopDirectoryWithoutAPathNodeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server->Handle(pb::FETCH_DIR, [&](const collserver::RequestContext&) {
    pb::FSMessage m;
    m.mutable_dir()->set_id(docs.str());
    m.mutable_dir()->set_parent_id(root.str());
    return m;
  });
  collection::ProgressBar bar(0);
  auto snap = alice->DirSnapshot(bar, collID, docs, {}, *keys, false, false, true);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EXIT(DecryptNamesSnapDir(*alice, *snap, *coll, docs, "FILE"), ::testing::ExitedWithCode(1),
              "top directory has no path node");
}

TEST_F(ListNode, ParentIdsThatLoopEndTheClimbWithAnErrorRecord) {
  auto reader = *keys->ReaderKey(-1);
  const ID x = NewTestID(), y = NewTestID();
  const std::string xKey = newKey(), yKey = newKey();
  // The root lists x, x lists y, but the records make each the other's parent.
  store->AddDirs(collID.str(), {dirRecord(root, {}, rootKey, reader, {{x, "X", pb::DIR}}),
                                dirRecord(x, y, xKey, reader, {{y, "Y", pb::DIR}}),
                                dirRecord(y, x, yKey, reader, {})});
  auto logs = csclient::testing::LogCapture::Install();
  auto snap = snapshot(collID, *keys);
  auto info = DecryptSnapColl(*alice, *coll, snap, "DIR");
  logs->Uninstall();
  EXPECT_EQ(info.IDtoRelativePath.DirIDtoRelativePath.at(x.UUID()), "Y\\X");
  EXPECT_EQ(info.IDtoRelativePath.DirIDtoRelativePath.at(y.UUID()), "X\\Y");
  EXPECT_EQ(logs->Messages("parent ids of the snapshot form a loop in buildDirRelativePath").size(), 2u);
}

TEST_F(ListNode, AProtocolTwoCollectionSeenOnlyBelowItsRootListsItsACLRootsUnderItsName) {
  auto& made = init(*alice, 2, "Team");
  const ID teamID = made.GetID();
  const auto teamKeys = made.GetCollectionKeys();
  // What the user sees of the collection: two ACL nodes whose parents are hidden from them.
  collection::CollectionV2 team;
  team.Attributes.Name = "Team";
  team.Attributes.ID = teamID;
  team.Attributes.ProtocolVersion = 2;
  team.Keys = teamKeys;
  const ID design = NewTestID(), budget = NewTestID(), hidden = NewTestID(), drawings = NewTestID(),
           spec = NewTestID(), sketch = NewTestID();
  for (const auto& [id, name] : std::vector<std::pair<ID, std::string>>{{design, "Design"}, {budget, "Budget"}}) {
    collection::ACLNode node;
    node.ID = id;
    node.Name = name;
    node.ParentID = collection::PseudoRoot().ID;
    node.Keys = *collection::NewACLPermission();
    team.ACLTree[id] = node;
  }
  const auto designReader = *team.ACLTree.at(design).Keys->ReaderKey(-1);
  const std::string designKey = newKey(), drawingsKey = newKey();
  // Budget has nothing the user may list, so the snapshot has no record of it.
  store->AddDirs(teamID.str(),
                 {dirRecord(design, hidden, designKey, designReader, {{spec, "spec.md", pb::FILE}, {drawings, "Drawings", pb::DIR}},
                            design),
                  dirRecord(drawings, design, drawingsKey, designReader, {{sketch, "sketch.png", pb::FILE}}, design)});
  store->AddFiles(teamID.str(), {fileRecord(spec, design), fileRecord(sketch, drawings)});

  auto snap = snapshot(teamID, *teamKeys);
  auto info = DecryptSnapColl(*alice, team, snap, "FILE, DIR, LINK");
  EXPECT_TRUE(info.HasPsuedoRoot);
  EXPECT_EQ(info.TopName, "Team");
  const ID pseudo = collection::PseudoRoot().ID;
  ASSERT_NE(snap.GetDir(pseudo), nullptr);
  EXPECT_EQ(info.IDtoRelativePath.DirIDtoRelativePath,
            (NodeTextMap{{pseudo.UUID(), "Team"},
                         {design.UUID(), "Team\\Design"},
                         {drawings.UUID(), "Team\\Design\\Drawings"},
                         {budget.UUID(), "Team\\Budget"}}));
  EXPECT_EQ(*info.IDtoRelativePath.FileIDtoRelativePath,
            (NodeTextMap{{spec.UUID(), "Team\\Design\\spec.md"}, {sketch.UUID(), "Team\\Design\\Drawings\\sketch.png"}}));
}

}  // namespace
}  // namespace zx::cli::list_node
