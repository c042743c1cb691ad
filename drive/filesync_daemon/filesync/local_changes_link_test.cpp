// Link folders renamed with the collection-rename flag on, and a node store that fails while an
// entry's folder is looked up.

#include <gtest/gtest.h>

#include "drive/filesync_daemon/filesync/local_changes_test_fixture.hpp"
#include "platform/fs/errors.hpp"

namespace zx::filesync {
namespace {

using namespace testing;
using watcher::Op;
namespace pb = ::collection;
using appdata::FSType;
using appdata::StoreDir;
using appdata::StoreFile;
using appdata::StoreLink;
using appdata::StoreNode;
using appdata::SyncStoreI;
using appdata::SyncTxI;
using collection::SnapshotSeqCursor;
using collection::Version;

// The node store as it is, but the lookup of one path fails once, as a store that cannot be read
// for a moment.
class OneFailingLookup final : public SyncStoreI {
 public:
  OneFailingLookup(std::unique_ptr<SyncStoreI> inner, std::string path) : s_(std::move(inner)), path_(std::move(path)) {}

  std::atomic<int> failures{0};

  Result<std::optional<StoreNode>> GetNodeFromPath(std::string_view path) override {
    if (path == path_ && failures.fetch_add(1) == 0) return fail("store cannot be read");
    return s_->GetNodeFromPath(path);
  }

  Result<std::unique_ptr<SyncTxI>> Begin() override { return s_->Begin(); }
  Status Cleanup() override { return s_->Cleanup(); }
  Status ClearRequests() override { return s_->ClearRequests(); }
  Status Close() override { return s_->Close(); }
  Status DeleteRecursively(const ID& id) override { return s_->DeleteRecursively(id); }
  Result<StoreDir> GetDir(const ID& id) override { return s_->GetDir(id); }
  Result<StoreFile> GetFile(const ID& id) override { return s_->GetFile(id); }
  Result<StoreLink> GetLink(const ID& id) override { return s_->GetLink(id); }
  Result<std::optional<StoreNode>> GetNode(const ID& id) override { return s_->GetNode(id); }
  Result<std::unordered_map<ID, std::string>> GetNodeChildren(const ID& id) override { return s_->GetNodeChildren(id); }
  Result<std::unordered_map<std::string, ID>> GetNodeChildrenNames(const ID& id) override {
    return s_->GetNodeChildrenNames(id);
  }
  Result<std::optional<StoreNode>> GetNodeFromPathCaseInsensitive(std::string_view path) override {
    return s_->GetNodeFromPathCaseInsensitive(path);
  }
  Result<std::optional<StoreNode>> GetNodeParent(const ID& id) override { return s_->GetNodeParent(id); }
  Result<std::string> GetNodePath(const ID& id) override { return s_->GetNodePath(id); }
  Result<std::unordered_map<ID, StoreNode>> GetNodes() override { return s_->GetNodes(); }
  Result<std::vector<StoreNode>> GetPathNodes(std::string_view path, std::string_view userID) override {
    return s_->GetPathNodes(path, userID);
  }
  Result<SnapshotSeqCursor> LastSeq() override { return s_->LastSeq(); }
  Status MoveNode(const ID& id, FSType kind, const Version& v, const ID& parent) override {
    return s_->MoveNode(id, kind, v, parent);
  }
  std::uint64_t ProtocolVersion() const override { return s_->ProtocolVersion(); }
  Status RemoveRequest(const Version& v, bool isDelete) override { return s_->RemoveRequest(v, isDelete); }
  Status RenameNode(const ID& id, FSType kind, std::string_view name, const Version& v) override {
    return s_->RenameNode(id, kind, name, v);
  }
  Status ResetSeq() override { return s_->ResetSeq(); }
  Status Track(const Version& v, bool isDelete) override { return s_->Track(v, isDelete); }
  Result<bool> Tracked(const Version& v, bool isDelete) override { return s_->Tracked(v, isDelete); }
  Status UpdateSeq(const SnapshotSeqCursor& cursor) override { return s_->UpdateSeq(cursor); }
  Status UpsertACLTree(const collection::CollectionI& coll, std::string_view syncRoot) override {
    return s_->UpsertACLTree(coll, syncRoot);
  }
  Status UpsertDir(const ID& id, const ID& parent, std::string_view name, const Version& v, std::string_view dirKey,
                   const ID& maintainer, std::string_view identity) override {
    return s_->UpsertDir(id, parent, name, v, dirKey, maintainer, identity);
  }
  Status UpsertFile(const ID& id, const ID& parent, std::string_view name, const Version& v, std::string_view hash,
                    const ID& maintainer, std::string_view identity, std::uint64_t modified,
                    std::uint64_t msecs) override {
    return s_->UpsertFile(id, parent, name, v, hash, maintainer, identity, modified, msecs);
  }
  Status UpsertFiles(std::span<const appdata::FileRecord> files) override { return s_->UpsertFiles(files); }
  Status UpsertLink(const ID& id, const ID& parent, std::string_view name, const Version& v,
                    const ID& linked) override {
    return s_->UpsertLink(id, parent, name, v, linked);
  }
  Status UpsertNodeFSIdentifier(std::string_view identity, const ID& id) override {
    return s_->UpsertNodeFSIdentifier(identity, id);
  }
  Result<ID> getUID() override { return s_->getUID(); }
  Status reroot(std::string_view newRoot) override { return s_->reroot(newRoot); }

 private:
  std::unique_ptr<SyncStoreI> s_;
  std::string path_;
};

class LinkFolders : public LocalChanges {
 protected:
  LinkFolders() { renameFlag = true; }
  void TearDown() override {
    pfs::ClearFaults();
    LocalChanges::TearDown();
  }

  // A protocol-1 collection of alice's in which she holds every role but WRITER.
  ID readOnlyCollection(const std::string& name) {
    auto made = collection::NewInitCollection(*alice->GetUserKey(), name, 1, alice->GetUserID());
    EXPECT_TRUE(made);
    pb::FSRequest req;
    req.set_method(pb::INIT);
    req.set_api_version(alice->GetAPIVersion());
    req.set_collection_id((*made)->GetID().str());
    *req.mutable_init() = (*made)->GetInitRequest();
    auto* roles = req.mutable_init()->mutable_keys();
    for (int i = roles->size(); i-- > 0;)
      if ((*roles)[i].role() == pb::WRITER) roles->DeleteSubrange(i, 1);
    auto init = alice->CallAndCheckStatus(req, {});
    EXPECT_TRUE(init) << init.error().message();
    return (*made)->GetID();
  }
  // Links the collection into alice's top folder and applies the link there.
  void linkAs(const ID& linked, const std::string& name) {
    ASSERT_TRUE(alice->CreateLink(collID, linked, *keys, root, Version{}, rootKey, name, NewTestID(), NewTestVer()));
    ASSERT_TRUE(applyAll());
    ASSERT_TRUE(pfs::Stat(pfs::Join(local(name), kTag)));
  }
  std::string nameOf(const ID& linked) {
    auto c = alice->FetchCollection(linked);
    EXPECT_TRUE(c) << c.error().message();
    return c ? (*c)->CollectionName() : std::string();
  }
  // The names of the entries of the top folder but its tag file.
  std::vector<std::string> topNames() {
    std::vector<std::string> out;
    auto entries = pfs::ReadDir(dirs.syncRoot);
    EXPECT_TRUE(entries);
    if (entries)
      for (const auto& e : *entries)
        if (e.name != kTag) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t loadsAsked() {
    std::lock_guard lock(mu);
    return loads.size();
  }
};

TEST_F(LinkFolders, ARenamedLinkFolderRenamesItsCollectionAndIsLinkedUnderTheNewName) {
  const ID other = init(*alice, 1, "Other").AsCollection()->ID;
  linkAs(other, "Other");
  start();
  ASSERT_TRUE(pfs::Rename(local("Other"), local("Team")));
  auto out = batch({ev(Op::Rename, "Team", "Other")});
  EXPECT_TRUE(out.failed.empty()) << out.failed.begin()->first;
  ASSERT_TRUE(settled());
  EXPECT_EQ(nameOf(other), "Team");
  // The old link went and a new one carries the new name.
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"Team", "link"}}));
  EXPECT_EQ(sent(pb::SET_COLLECTION_ATTRIBUTES).size(), 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].collID, other);
  EXPECT_EQ(loads[0].collRoot, local("Team"));
}

// The owner renamed the collection; this device's link, and so its folder, have not followed
// yet. An event on the folder under the name its link still has here is no rename by the user:
// the owner's name stays, and the folder's own link entry goes on as it is.
TEST_F(LinkFolders, AnEventOnAFolderStillUnderItsLinksNameLeavesTheOwnersRenameAlone) {
  const ID other = init(*alice, 1, "Other").AsCollection()->ID;
  linkAs(other, "Other");
  start();
  auto fetched = alice->FetchCollection(other);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(alice->SetCollectionAttributes(**fetched, "Team 2027"));
  const auto renamesBefore = sent(pb::SET_COLLECTION_ATTRIBUTES).size();
  for (auto op : {Op::Update, Op::Create}) {
    auto out = batch({ev(op, "Other")});
    EXPECT_TRUE(out.failed.empty()) << out.failed.begin()->first;
    ASSERT_TRUE(settled());
  }
  EXPECT_EQ(nameOf(other), "Team 2027");
  EXPECT_EQ(sent(pb::SET_COLLECTION_ATTRIBUTES).size(), renamesBefore);
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"Other", "link"}}));
  EXPECT_EQ(topNames(), std::vector<std::string>{"Other"});
  std::lock_guard lock(mu);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].collRoot, local("Other"));
}

// A folder the user renamed while no event told of it (the daemon was not running) has no
// entry under its new name: it renames its collection as a rename event does.
TEST_F(LinkFolders, AFolderFoundUnderANewNameRenamesItsCollection) {
  const ID other = init(*alice, 1, "Other").AsCollection()->ID;
  linkAs(other, "Other");
  start();
  ASSERT_TRUE(pfs::Rename(local("Other"), local("Team")));
  auto out = batch({ev(Op::Create, "Team"), ev(Op::Remove, "Other")});
  EXPECT_TRUE(out.failed.empty()) << out.failed.begin()->first;
  ASSERT_TRUE(settled());
  EXPECT_EQ(nameOf(other), "Team");
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"Team", "link"}}));
}

TEST_F(LinkFolders, WithoutWriteRightsTheFolderGetsItsCollectionsNameBack) {
  const ID readers = readOnlyCollection("Readers");
  linkAs(readers, "Readers");
  start();
  ASSERT_TRUE(pfs::Rename(local("Readers"), local("Mine")));
  auto out = batch({ev(Op::Rename, "Mine", "Readers")});
  EXPECT_TRUE(out.failed.empty()) << out.failed.begin()->first;
  EXPECT_EQ(topNames(), std::vector<std::string>{"Readers"});
  EXPECT_TRUE(pfs::Stat(pfs::Join(local("Readers"), kTag)));
  // Nothing else happens for the event: no rename, no new link, no syncer.
  EXPECT_EQ(nameOf(readers), "Readers");
  EXPECT_TRUE(sent(pb::SET_COLLECTION_ATTRIBUTES).empty());
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"Readers", "link"}}));
  EXPECT_EQ(loadsAsked(), 0u);
}

// The second step of the rename back fails: the folder keeps the name it had, never the hidden
// one, and the event is tried again.
TEST_F(LinkFolders, AFailedRenameBackLeavesTheFolderUnderTheNameItHadAndComesBack) {
  const ID readers = readOnlyCollection("Readers");
  linkAs(readers, "Readers");
  start();
  ASSERT_TRUE(pfs::Rename(local("Readers"), local("Mine")));
  pfs::InjectFault("rename", local("Readers"), pfs::kErrorAccessDenied);
  auto out = batch({ev(Op::Rename, "Mine", "Readers")});
  EXPECT_EQ(actions(out.failed), (std::map<std::string, Op>{{"Mine", Op::Rename}}));
  EXPECT_EQ(topNames(), std::vector<std::string>{"Mine"});

  out = batch({out.failed.begin()->second});
  EXPECT_TRUE(out.failed.empty());
  EXPECT_EQ(topNames(), std::vector<std::string>{"Readers"});
  EXPECT_EQ(nameOf(readers), "Readers");
}

TEST_F(LocalChanges, AStoreFailureWhileLookingUpTheFolderRetriesTheEvent) {
  Made docs = mkdir(top(), "Docs");
  ASSERT_TRUE(applyAll());
  auto failing = std::make_unique<OneFailingLookup>(std::move(store), local("Docs"));
  auto* lookups = failing.get();
  store = std::move(failing);
  start();
  ASSERT_TRUE(pfs::WriteFile(local("Docs\\new.txt"), "new"));
  auto out = batch({ev(Op::Create, "Docs\\new.txt")});
  EXPECT_GE(lookups->failures.load(), 1);
  EXPECT_EQ(actions(out.failed), (std::map<std::string, Op>{{"Docs\\new.txt", Op::Create}}));
  ASSERT_TRUE(settled());
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"Docs", "/"}}));

  out = batch({out.failed.begin()->second});
  EXPECT_TRUE(out.failed.empty());
  ASSERT_TRUE(settled());
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{"Docs", "/"}, {"Docs/new.txt", "new"}}));
}

}  // namespace
}  // namespace zx::filesync
