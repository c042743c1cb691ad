/*
 * Checks the rewrap at two levels against a test collection server. The engine tests build a tree
 * whose subfolder turned into an ACL node, run a rewrapper through the fixture's own client, and
 * judge it by the requests the server got, by the logged fields and by the keys that open the file
 * afterwards. The session tests go through NewSession and count the server's open connections, to
 * see that a client exists just as long as its session does.
 */
#include "drive/cli/rewrap/rewrap.hpp"

#include <gtest/gtest.h>

#include "drive/cli/upload/session.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stale_tree.hpp"

namespace zx::cli::rewrap {
namespace {

namespace pb = ::collection;

// A protocol-2 collection whose subfolder became an ACL node with everything below it still
// wrapped for the root, and the rewrapper of its owner.
class RewrapEngine : public csclient::testing::StaleTreeFixture {
 protected:
  // The order makes the keys stale: directory and file are created while nodeKey still wraps them,
  // and only then does makeACLNode give the node keys of its own. With the last call first, there
  // would be nothing left to rewrap.
  void SetUp() override {
    StaleTreeFixture::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be asked
    // for here before its members are used.
    if (HasFatalFailure()) return;
    std::string subKey;
    sub = mkdir(node, nodeKey, subKey);
    file = mkfile(sub, subKey, upload(content));
    nodeKeys = makeACLNode(node, nodeKey);
  }

  // Takes the collection by value, so a test can pass an altered copy and leave v2 as it was.
  std::unique_ptr<Rewrapper> rewrapper(collection::CollectionV2 coll) {
    return NewRewrapper(with_cancel(Context::background()), alice->GetUserID(), std::move(coll), alice);
  }

  // Whether the file's blocks now open with the node's keys (and only those).
  bool fileUnderNode() {
    // Fetched anew at each call, so the answer reflects what the server holds now and not what the
    // test uploaded.
    auto snap = subtree(node);
    auto f = snap.Files.find(file);
    if (f == snap.Files.end()) return false;
    const auto& rec = *f->second.Versions.front();
    // Two things must agree: the node the version names as its key's owner, and the keys that
    // really open its blocks. Checking the name alone would pass a file that was relabelled but
    // not re-encrypted.
    if (rec.read_key_node_id() != node.str()) return false;
    for (const auto& b : rec.data())
      if (!collection::UnwrapFSKWithKeyVersion(b.wrapped_key(), nodeKeys->ReaderKeys, alice->GetUserID()))
        return false;
    return true;
  }

  ID sub, file;
  const std::string content = std::string(3000, 'r');
  std::shared_ptr<collection::ACLPermission> nodeKeys;
};

TEST_F(RewrapEngine, ASubfolderNodeIsRewrappedForItsOwnKeysWithoutItsDescendantNodes) {
  // Proves that the file starts out stale; without it, the same check after the rewrap could pass
  // though nothing was done.
  ASSERT_FALSE(fileUnderNode());
  auto log = csclient::testing::LogCapture::Install();
  auto r = rewrapper(*v2);
  auto st = r->Execute("sess1", node);
  // Ends the capture before the first assertion that can leave the test.
  log->Uninstall();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(sent(pb::BULK_UPDATE).empty());
  EXPECT_TRUE(fileUnderNode());

  auto done = log->Messages("rewrap completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].TextField("trace"), "sess1");
  // False because the node is not the collection's root, so nodes further down are left out.
  EXPECT_FALSE(std::get<bool>(done[0].fields.at("rewrapDescendantACLNodes")));

  // The rewrapped file reads back through the node's keys.
  const auto& u = user(alice->GetUserID());
  // Downloads through the public read path, with the user's own keys and the collection as it was
  // before the rewrap, so the result does not hang on anything the rewrapper kept.
  auto reader = csclient::DownloadFileWithRewrapClient(config, u.id, u.key,
                                                       std::make_shared<csclient::DeviceKey>(u.device, u.deviceID), *v2,
                                                       file, "t", pb::FSRequest_DownloadBlocks::VIEW, alice.get());
  ASSERT_TRUE(reader) << reader.error().message();
  auto got = csclient::testing::ReadToEnd(**reader);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);
  r->Teardown();
}

// Success alone would not tell a dry run from a real one, so both sides are checked: no bulk
// update reached the server, and the file is still wrapped for the old keys.
TEST_F(RewrapEngine, ADryRunBuildsButSendsNoChange) {
  auto r = rewrapper(*v2);
  ASSERT_TRUE(r->ExecuteWithOptions("sess2", node, ExecuteOptions{.DryRun = true}));
  EXPECT_TRUE(sent(pb::BULK_UPDATE).empty());
  EXPECT_FALSE(fileUnderNode());
}

// A dry run is enough here, since the flag is already logged when the snapshot has been fetched.
TEST_F(RewrapEngine, TheTrueRootTakesItsDescendantNodesAlong) {
  ASSERT_TRUE(v2->EffectiveRootDir.IsTrueRoot());
  auto log = csclient::testing::LogCapture::Install();
  auto r = rewrapper(*v2);
  auto st = r->ExecuteWithOptions("sess3", v2Root, ExecuteOptions{.DryRun = true});
  log->Uninstall();
  ASSERT_TRUE(st) << st.error().message();
  auto started = log->Messages("rewrap snapshot fetched");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(std::get<bool>(started[0].fields.at("rewrapDescendantACLNodes")));
}

// The subfolder below the node is a plain directory with no entry in the ACL tree. An unchanged
// frame count shows that the refusal came from the local copy of the tree.
TEST_F(RewrapEngine, ANodeOutsideTheACLTreeFailsBeforeAnyRequest) {
  auto r = rewrapper(*v2);
  const auto before = server->Frames().size();
  auto st = r->Execute("sess4", sub);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("cannot find the node in the acl tree {}", sub.String()));
  EXPECT_EQ(server->Frames().size(), before);
}

// Covers both refusals apart: a default ACLNode has a zero ID and stops at the first check, while
// an erased root keeps its ID and fails only at the lookup in the tree.
TEST_F(RewrapEngine, TheRootNodeMustBeSeenAndInTheTree) {
  EXPECT_EQ(*rewrapper(*v2)->RootNodeID(), v2Root);

  auto disjoint = *v2;
  disjoint.EffectiveRootDir = collection::ACLNode{};
  auto none = rewrapper(disjoint)->RootNodeID();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "root node is not available from acl tree");

  auto missing = *v2;
  missing.ACLTree.erase(v2Root);
  auto gone = rewrapper(missing)->RootNodeID();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("root node {} is not available from acl tree", v2Root.String()));
}

// Sessions opened the way the command opens them: keys at the crypto service, a client of
// their own.
class RewrapSession : public upload::testing::UploadWorld {};

using upload::testing::kUser;

TEST_F(RewrapSession, AProtocolOneCollectionIsRefusedAndItsClientStopped) {
  auto def = defaultCollection();
  ASSERT_TRUE(def);
  // Counted after the collection is looked up, so that connections of the fixture itself do not
  // blur the comparison.
  const auto openBefore = server->Server().OpenConnections();
  ::testing::internal::CaptureStdout();
  auto s = NewSession(with_cancel(Context::background()), *config, kUser, "ab12c", def->ID);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(collection::ErrExpectedCollectionV2)) << s.error().message();
  EXPECT_NE(out.find("cleaning up ws resources as session init failed"), std::string::npos);
  // The server notices a closed connection some time after the client stops, so the count is
  // waited for instead of read once.
  EXPECT_TRUE(server->Server().WaitFor([&] { return server->Server().OpenConnections() == openBefore; }));
}

TEST_F(RewrapSession, AProtocolTwoCollectionOpensAndTearsDown) {
  auto uks = userkeys::CryptoKeySource(crypto->base_url());
  auto coll = upload::createCollection(*uks.GetUserKey(kUser, kUser), *ws(), "Team");
  ASSERT_TRUE(coll) << coll.error().message();
  const auto openBefore = server->Server().OpenConnections();
  auto s = NewSession(with_cancel(Context::background()), *config, kUser, "ab12d", (*coll)->GetID());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*(*s)->Rewrapper->RootNodeID(), (*coll)->RootNodeID());
  // Exactly one more connection: the session dials its own client and does not borrow the
  // fixture's.
  EXPECT_EQ(server->Server().OpenConnections(), openBefore + 1);
  (*s)->Teardown();
  EXPECT_TRUE(server->Server().WaitFor([&] { return server->Server().OpenConnections() == openBefore; }));
}

}  // namespace
}  // namespace zx::cli::rewrap
