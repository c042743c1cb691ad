/*
 * Runs RenameID and MoveID against a test server in protocols 1 and 2 and reads the results back
 * through directory listings. The fixture connects one client and holds the ids, versions and
 * directory key that the steps share. A test sets collID and root before it calls populate, which
 * creates the two nodes there. Versions form a chain: a successful rename or move passes a new
 * version, and the next step on that node has to present it.
 */
#include "drive/filesync_daemon/csclient/rename_move.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace rename_move_test {

using collection::Version;
using collection::kNewest;

ID newID() { return testing::NewTestID(); }
Version newVer() { return testing::NewTestVer(); }

// A collection with a directory "docs" and a file "a.txt" at its root, made over loopback.
class ByID : public testing::StandInWithEntries {
 protected:
  void SetUp() override {
    StandInWithEntries::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps
    // connect from running on a half-built fixture.
    if (HasFatalFailure()) return;
    alice = connect("alice@example.test");
    ASSERT_TRUE(alice);
  }

  // Creates the two nodes with the given signing keys, readers of new directories holding dirReader.
  void populate(const SigningKeys& w, const collection::PrivateKey& dirReader, const std::string& rootKey) {
    // Kept in the fixture because the protocol-2 test later creates a file inside docs and must
    // pass this key as the parent key.
    dirKey = *collection::NewFileKey(alice->GetUserID());
    ASSERT_TRUE(alice->CreateDir(collID.view(), &dirReader, w, root.view(), "", rootKey, "docs", docs.view(),
                                 docsVer.view(), dirKey));
    ASSERT_TRUE(alice->CreateFile(collID.view(), w, root.view(), rootKey, "", "a.txt", file.view(), fileVer.view(),
                                  {}, ""));
  }
  // The decrypted names under a directory.
  std::vector<std::string> names(const collection::CollectionI& coll, const ID& dir,
                                 const collection::ReaderKeysI& readerKeys) {
    auto keys = coll.GetKeys();
    // Two kinds of key are in play: the collection's reader or access key fetches the listing, and
    // readerKeys opens the names in it. The protocol-2 test passes the ACL node's keys for the
    // second.
    auto listing = coll.ProtocolVersion() == 1
                       ? alice->FetchDir(coll.GetID(), dir, keys->ReaderKey(kNewest), false, false)
                       : alice->FetchDirV2(coll.GetID(), dir, keys->AccessKey(kNewest), false, false, false, false);
    EXPECT_TRUE(listing.has_value()) << listing.error().message();
    std::vector<std::string> out;
    if (!listing) return out;
    auto parsed = collection::ParseEntries(*listing, coll, readerKeys, false, alice->GetUserID());
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    if (parsed)
      for (const auto& e : *parsed) out.push_back(e.Name);
    // Sorted so that results do not depend on the order of the listing. Expected lists must be in
    // sorted order too, as in b.txt before docs.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The number of extra signatures on the last UPDATE.
  int lastUpdateSignatures() const {
    const auto frames = server->Frames();
    // Walks back from the newest frame, so it finds the latest write and passes over listings
    // fetched since. The result is -1 when there was no UPDATE, which cannot be mistaken for an
    // UPDATE with 0 signatures.
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
      ::collection::FSEnvelope env;
      ::collection::FSRequest req;
      // The request begins after the first 64 bytes of the signed payload. The size is tested
      // first because substr throws when the start lies beyond the end.
      if (env.ParseFromString(*f) && env.signed_payload().size() >= 64 &&
          req.ParseFromString(env.signed_payload().substr(64)) && req.method() == ::collection::UPDATE)
        return env.signatures_size();
    }
    return -1;
  }

  std::shared_ptr<Client> alice;
  // docs and file get new ids for each test, since gtest builds a new fixture object per test.
  // collID and root are filled in by the test itself.
  ID collID, root, docs = newID(), file = newID();
  Version docsVer = newVer(), fileVer = newVer();
  std::string dirKey;
};

TEST_F(ByID, RenameAndMoveInAProtocol1Collection) {
  auto coll = init(*alice, 1).AsCollection();
  collID = coll->ID;
  root = coll->RootDirInfo->ID;
  populate(*WriteSignature(*coll->Keys), *coll->Keys->ReaderKey(kNewest), coll->RootDirInfo->Key);

  Version renamed = newVer();
  ASSERT_TRUE(alice->RenameID(*coll, root, file, fileVer, ::collection::FILE, "b.txt", renamed));
  EXPECT_EQ(names(*coll, root, *coll->Keys), (std::vector<std::string>{"b.txt", "docs"}));
  // Protocol 1 signs with the collection's writer key alone, against the 2 signatures expected in
  // protocol 2.
  EXPECT_EQ(lastUpdateSignatures(), 1);

  // A name other than the server's is only warned about; the given name is what arrives.
  auto log = testing::LogCapture::Install();
  Version moved = newVer();
  // The file is b.txt on the server and c.txt in this call, so the warning mentions b.txt, root
  // keeps docs alone and docs lists c.txt.
  ASSERT_TRUE(alice->MoveID(*coll, root, file, "c.txt", renamed, ::collection::FILE, docs, moved));
  log->Uninstall();
  auto warned = log->Messages("");
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(log->Mentions("b.txt"));
  EXPECT_EQ(names(*coll, root, *coll->Keys), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(names(*coll, docs, *coll->Keys), (std::vector<std::string>{"c.txt"}));

  // A stale version is the server's refusal; a link is an ordinary node here.
  auto stale = alice->RenameID(*coll, root, docs, newVer(), ::collection::DIR, "x", newVer());
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().message().find("err=VERSION_MISMATCH"), std::string::npos) << stale.error().message();

  auto noWriter = std::make_shared<collection::CollectionV1>(*coll);
  // The copied collection still shares its key set with coll, so the keys are copied as well
  // before the writer keys are cleared; otherwise coll would lose them too.
  noWriter->Keys = std::make_shared<collection::PermissionKeys>(*coll->Keys);
  noWriter->Keys->WriterKeys.clear();
  auto before = server->Frames().size();
  EXPECT_TRUE(alice->RenameID(*noWriter, root, docs, docsVer, ::collection::DIR, "x", newVer()).error().is(ErrWriterKeyNil));
  EXPECT_TRUE(alice->MoveID(*noWriter, docs, file, "c.txt", moved, ::collection::FILE, root, newVer())
                  .error()
                  .is(ErrWriterKeyNil));
  EXPECT_EQ(server->Frames().size(), before);  // nothing sent
}

TEST_F(ByID, Protocol2SignsWithTheMaintainingNode) {
  auto node = *collection::NewACLPermission();
  auto made = init(*alice, 2, "Projects", node.get()).AsCollectionV2();
  collID = made->GetID();
  root = made->EffectiveRootDir.ID;
  auto coll = std::make_shared<collection::CollectionV2>(*made);
  coll->ACLTree[root] = made->EffectiveRootDir;
  // RenameID and MoveID look up the maintainer in this tree and refuse a node without keys, so the
  // entry for root is given the node's full key set.
  coll->ACLTree[root].Keys = node;
  auto w = *ACLNodeWriteSignature(*coll->Keys, *node, root);
  populate(w, *node->ReaderKey(kNewest), made->EffectiveRootDir.NameKey);
  // Directories made here hold keys wrapped for the node's readers; the file moves between two.
  ID more = newID(), inner = newID();
  std::string moreKey = *collection::NewFileKey(alice->GetUserID());
  auto nodeReader = *node->ReaderKey(kNewest);
  ASSERT_TRUE(alice->CreateDir(collID.view(), &nodeReader, w, root.view(), "", made->EffectiveRootDir.NameKey, "more",
                               more.view(), newVer().view(), moreKey));
  Version innerVer = newVer();
  ASSERT_TRUE(alice->CreateFile(collID.view(), w, docs.view(), dirKey, "", "in.txt", inner.view(), innerVer.view(), {},
                                ""));

  Version renamed = newVer();
  auto st = alice->RenameID(*coll, docs, inner, innerVer, ::collection::FILE, "b.txt", renamed);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(lastUpdateSignatures(), 2);  // the access key and the node's writer key
  Version moved = newVer();
  st = alice->MoveID(*coll, docs, inner, "b.txt", renamed, ::collection::FILE, more, moved);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(lastUpdateSignatures(), 2);
  EXPECT_EQ(names(*coll, more, *node), (std::vector<std::string>{"b.txt"}));
  EXPECT_TRUE(names(*coll, docs, *node).empty());

  // In protocol 2 the type goes into the maintainer lookup, which refuses LINK. Protocol 1 does
  // not look at the type at all.
  EXPECT_EQ(alice->RenameID(*coll, more, inner, moved, ::collection::LINK, "l", newVer()).error().message(),
            "unknown fstype");
  EXPECT_EQ(alice->MoveID(*coll, more, inner, "b.txt", moved, ::collection::LINK, docs, newVer()).error().message(),
            "unknown fstype");

  // Without its maintainer in the tree nothing is renamed or moved.
  auto bare = std::make_shared<collection::CollectionV2>(*coll);
  // RenameID now fails at the file's maintainer and MoveID at the old parent's, both through the
  // same tree lookup and both before a write is sent.
  bare->ACLTree.clear();
  EXPECT_TRUE(alice->RenameID(*bare, more, inner, moved, ::collection::FILE, "c", newVer())
                  .error()
                  .is(collection::ErrMaintainerACLNodeMissing));
  EXPECT_TRUE(alice->MoveID(*bare, more, inner, "b.txt", moved, ::collection::FILE, docs, newVer())
                  .error()
                  .is(collection::ErrMaintainerACLNodeMissing));
}

}  // namespace rename_move_test
}  // namespace zx::csclient
