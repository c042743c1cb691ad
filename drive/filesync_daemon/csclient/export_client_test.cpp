#include "drive/filesync_daemon/csclient/export_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_export_run.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace export_client_test {

namespace pb = ::collection;

using testing::kAdmin;
using testing::kBob;
using testing::kCarol;

class ExportRun : public testing::ExportRunFixture {
 protected:
  // Bob's protocol-1 collection with one file of `blocks` blocks and a link; the file's id.
  ID bobsFile(std::shared_ptr<Client>& bob, std::shared_ptr<collection::CollectionV1>& coll, std::string& content,
              int nBlocks) {
    bob = member(kBob);
    coll = init(*bob, 1, "Bob's").AsCollection();
    std::mt19937 gen(3);
    content.assign(static_cast<std::size_t>(nBlocks) * 1024 - 17, '\0');
    for (auto& ch : content) ch = static_cast<char>(gen());
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    ID id = testing::NewTestID();
    auto f = CreateFileWithUploadBlocks(cancel, *bob, coll->ID.view(), id.view(), *coll->Keys->ReaderKey(-1),
                                        *WriteSignature(*coll->Keys), coll->RootDirInfo->ID.view(), "",
                                        testing::NewTestVer().view(), coll->RootDirInfo->Key, "big.bin", src, "t", "",
                                        nullptr);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    pb::FSMessage_Link link;
    link.set_id(testing::NewTestID().str());
    link.set_parent_id(coll->RootDirInfo->ID.str());
    link.set_version(testing::NewTestVer().str());
    link.set_linked_collection_id(testing::NewTestID().str());
    store->AddLinks(coll->ID.str(), {link}, {"sealed name"});
    return id;
  }

};

TEST_F(ExportRun, AnAdministratorReadsAUsersCollectionSnapshotAndBlocks) {
  std::shared_ptr<Client> bob;
  std::shared_ptr<collection::CollectionV1> coll;
  std::string content;
  const ID fileID = bobsFile(bob, coll, content, 250);

  auto admin = exporter(kAdmin);
  auto collections = admin->FetchUserCollections(kBob, *eks->GetDecryptKey(kBob, kAdmin, exportID));
  ASSERT_TRUE(collections.has_value()) << collections.error().message();
  ASSERT_TRUE(collections->contains(coll->ID));
  const auto& keys = collections->at(coll->ID);
  EXPECT_EQ(testing::publicOf(*keys.ReaderKey(-1)), testing::publicOf(*coll->Keys->ReaderKey(-1)));

  const auto before = server->Received(pb::FETCH_FILE_BLOCKS);
  auto snap = admin->Snapshot(kBob, coll->ID, {});
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_TRUE(snap->Links.empty());
  const auto* file = snap->GetFile(fileID);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->data_size(), 250);
  EXPECT_EQ(server->Received(pb::FETCH_FILE_BLOCKS) - before, 3u);
  std::vector<pb::FSMessage_Block> blockList(file->data().begin(), file->data().end());

  auto whole = admin->DownloadBlocks(coll->ID, blockList, keys.ReaderKeys);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(*whole, content);
  auto fast = admin->DownloadBlocksFast(coll->ID, fileID, blockList, keys.ReaderKeys);
  auto streamed = testing::ReadToEnd(*fast);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  EXPECT_EQ(*streamed, content);
  std::filesystem::remove_all(std::filesystem::path(fast->Name()).parent_path());

  const std::string first = blockList[0].id();
  auto raw = admin->DownloadRawBlock(coll->ID, first);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(collection::Sha256hash(*raw), first);

  blocks->CorruptBlock(first, /*relay=*/true, /*direct=*/false);
  auto tampered = admin->DownloadBlocks(coll->ID, blockList, keys.ReaderKeys);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().message(), "block hash mismatch");
  auto tamperedRaw = admin->DownloadRawBlock(coll->ID, first);
  ASSERT_FALSE(tamperedRaw.has_value());
  EXPECT_EQ(tamperedRaw.error().message().rfind("block hash mismatch: ", 0), 0u) << tamperedRaw.error().message();
}

TEST_F(ExportRun, OnlyTheExportsAdministratorReadsAndOnlyItsOrganisationsUsers) {
  std::shared_ptr<Client> bob;
  std::shared_ptr<collection::CollectionV1> coll;
  std::string content;
  bobsFile(bob, coll, content, 1);

  // Carol belongs to the organisation but does not run this export.
  auto carol = exporter(kCarol);
  auto refused = carol->Snapshot(kBob, coll->ID, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("UNAUTHORIZED"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(carol->GetBulkReport(0, 10).has_value());
  EXPECT_FALSE(carol->GetACLReport(0, 10).has_value());

  auto admin = exporter(kAdmin);
  auto outsider = admin->Snapshot("eve@elsewhere.test", coll->ID, {});
  ASSERT_FALSE(outsider.has_value());
  EXPECT_NE(outsider.error().message().find("UNAUTHORIZED"), std::string::npos);
  // Without the export envelope the administrator is no member of Bob's collection.
  auto plain = admin->WS()->GetCollectionKeys(coll->ID);
  EXPECT_FALSE(plain.has_value() && plain->ReaderKey(-1).has_value());
}

TEST_F(ExportRun, ReportsPageThroughTheOrganisation) {
  std::shared_ptr<Client> bob;
  std::shared_ptr<collection::CollectionV1> coll;
  std::string content;
  bobsFile(bob, coll, content, 1);
  auto carolClient = member(kCarol);
  init(*carolClient, 1, "Carol's");

  auto admin = exporter(kAdmin);
  std::vector<std::string> users;
  std::uint64_t from = 0;
  for (int page = 0;; ++page) {
    ASSERT_LT(page, 5);
    auto r = admin->GetBulkReport(from, 2);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (const auto& u : r->user_permissions()) {
      users.push_back(u.user_id());
      if (u.user_id() == kBob) {
        ASSERT_EQ(u.user_permission_info_size(), 1);
        EXPECT_EQ(u.user_permission_info(0).collection_id(), coll->ID.str());
      }
    }
    EXPECT_EQ(r->next_seq(), from + static_cast<std::uint64_t>(r->user_permissions_size()));
    from = r->next_seq();
    if (!r->has_more()) break;
  }
  EXPECT_EQ(users, (std::vector<std::string>{kAdmin, kBob, kCarol}));

  std::set<std::string> collections;
  from = 0;
  for (int page = 0;; ++page) {
    ASSERT_LT(page, 5);
    auto r = admin->GetACLReport(from, 1);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LE(r->org_permissions_size(), 1);
    for (const auto& o : r->org_permissions()) collections.insert(o.collection_id());
    from = r->next_seq();
    if (!r->has_more()) break;
  }
  EXPECT_EQ(collections.size(), 2u);
  EXPECT_TRUE(collections.contains(coll->ID.str()));
}

using testing::aclNode;

TEST_F(ExportRun, AProtocol2TreeOpensWithTheExportKeyAndACycleIsRefused) {
  auto bob = member(kBob);
  auto& made = init(*bob, 2, "Team");
  const ID collID = made.GetID();
  const ID rootID = collection::ToID(made.GetInitRequest().root_dir_id());
  const auto bobKey = eks->GetUserKey(kBob, kBob)->Public();
  const ID design = testing::NewTestID();
  std::vector<pb::Node_Permission> perms;
  store->PutACLNode(collID.str(), aclNode(rootID, {}, {design}, "Team", *bobKey, perms), perms);
  store->PutACLNode(collID.str(), aclNode(design, rootID, {}, "Design", *bobKey, perms), perms);

  auto admin = exporter(kAdmin);
  auto collections = admin->FetchUserCollections(kBob, *eks->GetDecryptKey(kBob, kAdmin, exportID));
  ASSERT_TRUE(collections.has_value()) << collections.error().message();
  ASSERT_TRUE(collections->contains(collID));
  auto tree = admin->GetACLTree(kBob, collID, collections->at(collID));
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->at(design).Name, "Design");
  EXPECT_EQ(tree->at(design).ParentACLNodeID, rootID);
  EXPECT_EQ(tree->at(rootID).Name, "Team");

  // Without an access key nothing is asked.
  const auto asked = server->Received(pb::GET_COLLECTION_ATTRIBUTES);
  auto noKey = admin->GetCollectionAttributes(collID, collection::PermissionKeys{});
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message(), "accessKey=nil");
  EXPECT_EQ(server->Received(pb::GET_COLLECTION_ATTRIBUTES), asked);

  // The server's records list the root below its own child: the walk ends with an error.
  store->PutACLNode(collID.str(), aclNode(design, rootID, {rootID}, "Design", *bobKey, perms), perms);
  auto cycle = admin->GetACLTree(kBob, collID, collections->at(collID));
  EXPECT_FALSE(cycle.has_value());
}

}  // namespace export_client_test
}  // namespace zx::csclient
