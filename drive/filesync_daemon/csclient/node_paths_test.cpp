/*
 * Exercises both path walks on chains of records encrypted on the spot with freshly made keys.
 * Chain builds the records, a hand-made collection serves protocol 1, and the NodePathsV2 fixture
 * supplies a connected client and a two-node ACL tree for protocol 2. Tests alter records between
 * calls, so later assertions depend on the earlier changes. Log capture shows whether a background
 * rewrap started and that names stay out of the messages.
 */
#include "drive/filesync_daemon/csclient/node_paths.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "common/test_wait.hpp"

namespace zx::csclient {
namespace node_paths_test {

namespace pb = ::collection;
using collection::PathNode;

const std::string kUser = "alice@example.test";

// Repeats one character to fill 16 bytes, so 'R' and 'S' give distinct ids that are easy to
// recognise.
collection::ID idOf(char c) { return collection::ToID(std::string(16, c)); }
std::string newDirKey() { return *collection::NewFileKey(kUser); }
std::string encName(const std::string& dirKey, const std::string& name) {
  return *collection::EncryptFilename(dirKey, name, kUser);
}
pb::FSWrappedKey wrapFor(const collection::PrivateKey& k, const std::string& dirKey) {
  return *collection::WrapFSK(dirKey, *k.Public());
}
// The key version travels with the sealed bytes because reader keys are stored by version in the
// ACL node that has to open them.
pb::SealedContent sealFor(const collection::PrivateKey& k, const std::string& text) {
  auto w = k.Public()->Wrap(text);
  pb::SealedContent sc;
  sc.set_key_version(w->keyVersion);
  sc.set_content(w->wrapped);
  return sc;
}

// A chain of directories: record i is named under record i-1's key and carries its own key
// sealed for `reader`.
struct Chain {
  std::vector<std::string> keys;
  PathRecords records;
  // With {"", "Reports"}, record 0 gets an id of sixteen 'a's and no encrypted name, while record
  // 1 gets sixteen 'b's and "Reports" under keys[0]. The text of names[0] is not used, since a top
  // node takes its name from elsewhere.
  Chain(const collection::PrivateKey& reader, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      keys.push_back(newDirKey());
      auto* r = records.Add();
      r->set_id(std::string(16, static_cast<char>('a' + i)));
      if (i > 0) r->set_name(encName(keys[i - 1], names[i]));
      *r->mutable_wrapped_dir_key() = wrapFor(reader, keys[i]);
      r->set_version(std::string(32, static_cast<char>('0' + i)));
      // Record 0 keeps a zero time to cover the empty date; record 2 gets 1700000002.
      r->set_last_update(i == 0 ? 0 : 1700000000 + i);
    }
  }
};

std::vector<std::string> names(const std::vector<PathNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Name);
  return out;
}

TEST(NodePaths, ProtocolOnePathsNameEveryNodeUnderTheKeyAbove) {
  collection::PrivateKey reader = *collection::NewKey(0);
  collection::CollectionV1 coll;
  coll.Keys = std::make_shared<collection::PermissionKeys>(*collection::NewPermissionKeys(1));
  // The reader role must hold the key the chain is sealed for, or record 0's directory key would
  // not unwrap.
  coll.Keys->AddOrUpdateRoleKey(pb::READER, reader);
  coll.ID = idOf('C');
  coll.RootDirInfo = std::make_shared<collection::RootDirInfo>();
  coll.RootDirInfo->Name = "Projects";
  coll.RootDirInfo->ID = idOf('R');

  Chain chain(reader, {"", "Reports", "2026"});
  auto path = ParsePath(chain.records, coll, false, kUser);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(names(*path), (std::vector<std::string>{"Projects", "Reports", "2026"}));
  for (const auto& n : *path) {
    EXPECT_EQ(n.MaintainerID, coll.RootDirInfo->ID);
    EXPECT_EQ(n.UserID, kUser);
  }
  EXPECT_EQ((*path)[1].ID, idOf('b'));
  EXPECT_EQ((*path)[2].Version, std::string(32, '2'));
  EXPECT_EQ((*path)[0].LastModificationDate, "");
  EXPECT_EQ((*path)[2].LastModificationDate, collection::TimeToRFC(1700000002));

  // In trash only the deleted node is listed, yet the one below it is still opened with its key.
  chain.records[1].set_is_deleted(true);
  auto trash = ParsePath(chain.records, coll, true, kUser);
  ASSERT_TRUE(trash.has_value()) << trash.error().message();
  EXPECT_EQ(names(*trash), (std::vector<std::string>{"Reports"}));
  // Record 2 is not deleted and would not be listed, but its name is still opened with keys[1].
  // Encrypting it under keys[0] must therefore fail the call.
  chain.records[2].set_name(encName(chain.keys[0], "2026"));  // named under the wrong key
  EXPECT_FALSE(ParsePath(chain.records, coll, true, kUser).has_value());

  // One node that cannot be opened fails the whole path.
  Chain foreign(*collection::NewKey(0), {"", "x"});
  // The collection still holds the first reader key, so the walk ends at record 0's directory key,
  // before a name is decrypted.
  EXPECT_FALSE(ParsePath(foreign.records, coll, false, kUser).has_value());
  auto empty = ParsePath(PathRecords{}, coll, false, kUser);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Protocol 2 setting with R as the effective root and S as a second ACL node. Each has its own
// reader key, so a test chooses which node opens a record by choosing the key it wraps with.
class NodePathsV2 : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    ws = connect(kUser);
    ASSERT_TRUE(ws);
    coll.Attributes = {2, "Team space", idOf('C')};
    coll.Keys = std::make_shared<collection::PermissionKeys>(*collection::NewPermissionKeys(2));
    for (auto [id, reader] : {std::pair{idOf('R'), rootReader}, std::pair{idOf('S'), sharedReader}}) {
      collection::ACLNode n;
      n.ID = id;
      n.Keys = std::make_shared<collection::ACLPermission>();
      n.Keys->ReaderKeys.emplace(reader.Version(), reader);
      coll.ACLTree.emplace(id, n);
    }
    // Copied once the tree is filled: at() throws for an absent id, and the copy has to carry R's
    // keys.
    coll.EffectiveRootDir = coll.ACLTree.at(idOf('R'));
  }
  std::shared_ptr<Client> ws;
  // Both keys are member initialisers, so they exist before SetUp puts them in the tree.
  collection::PrivateKey rootReader = *collection::NewKey(0);
  collection::PrivateKey sharedReader = *collection::NewKey(3);
  collection::CollectionV2 coll;
};

TEST_F(NodePathsV2, TopNodesAreNamedByTheirReadKeyNode) {
  // Below the effective root: the top node takes the collection's name.
  Chain fromRoot(rootReader, {"", "Plans"});
  for (auto& r : fromRoot.records) r.set_maintainer_id(idOf('R').str());
  auto a = ParsePathV2WithAsyncRewrap(fromRoot.records, coll, false, *ws, "trace");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(names(*a), (std::vector<std::string>{"Team space", "Plans"}));
  EXPECT_EQ((*a)[1].MaintainerID, idOf('R'));
  EXPECT_EQ((*a)[1].UserID, kUser);

  // A shared node below the root: its own name sealed for its reader keys. An all-zero
  // read-key id means the maintainer.
  Chain shared(sharedReader, {"", "Drafts"});
  for (auto& r : shared.records) r.set_maintainer_id(idOf('S').str());
  shared.records[0].set_read_key_node_id(std::string(16, '\0'));
  *shared.records[0].mutable_maintainer_scoped_name() = sealFor(sharedReader, "Shared with me");
  auto logs = testing::LogCapture::Install();
  auto b = parsePathV2(shared.records, coll, false, kUser, *ws, "trace");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(names(*b), (std::vector<std::string>{"Shared with me", "Drafts"}));
  // Both records resolve to their maintainer S and S's own keys open them, which leaves no reason
  // for a rewrap.
  EXPECT_TRUE(logs->Messages("triggering async single-node rewrap").empty());

  // A named read-key node opens its key instead of the maintainer, and the stale node is
  // rewrapped in the background (which this server, serving no entries, refuses).
  shared.records[1].set_read_key_node_id(idOf('R').str());
  *shared.records[1].mutable_wrapped_dir_key() = wrapFor(rootReader, shared.keys[1]);
  // Record 1 now names R while S still maintains it. R's keys open it without a fallback, and the
  // mismatch alone gives the stale reason.
  ASSERT_TRUE(parsePathV2(shared.records, coll, false, kUser, *ws, "trace").has_value());
  // The rewrap runs on a detached thread, so its closing message is awaited before the capture is
  // removed. The trigger message is written earlier on the same thread and is therefore present by
  // then.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return !logs->Messages("async single-node rewrap failed").empty(); }));
  logs->Uninstall();
  auto triggered = logs->Messages("triggering async single-node rewrap");
  // Record 0 still resolves to its maintainer, which leaves record 1 as the single trigger.
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(*triggered[0].TextField("requestedReadKeyNodeID"), idOf('R').UUID());
  EXPECT_EQ(*triggered[0].TextField("targetMaintainerID"), idOf('S').UUID());
  EXPECT_EQ(*triggered[0].TextField("reason"), "stale_read_key_node_id");
}

TEST_F(NodePathsV2, FailuresEndThePathAndNamesStayOutOfTheLog) {
  Chain shared(sharedReader, {"", "Drafts"});
  for (auto& r : shared.records) r.set_maintainer_id(idOf('S').str());
  *shared.records[0].mutable_maintainer_scoped_name() = sealFor(*collection::NewKey(3), "Secret project");
  auto logs = testing::LogCapture::Install();
  // Record 0's directory key does open with S's reader key, so the failure comes from its name,
  // sealed for an unrelated key.
  auto sealedWrong = parsePathV2(shared.records, coll, false, kUser, *ws, "trace");
  logs->Uninstall();
  EXPECT_FALSE(sealedWrong.has_value());
  // One message, because the walk stops at record 0 and does not reach the second name.
  EXPECT_EQ(logs->Messages("Failed to decrypt ACL node dir's name").size(), 1u);
  EXPECT_FALSE(logs->Mentions("Secret project"));
  EXPECT_FALSE(logs->Mentions("Drafts"));

  // A maintainer outside the tree is the resolution's error, unchanged.
  for (auto& r : shared.records) r.set_maintainer_id(idOf('X').str());
  // X has no entry in the ACL tree, so the lookup fails before an unwrap is tried.
  auto missing = parsePathV2(shared.records, coll, false, kUser, *ws, "trace");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(collection::ErrMaintainerACLNodeMissing));

  collection::CollectionV1 v1;
  // The version check comes before the loop, so the maintainer X left in the records plays no part
  // in this error.
  auto wrongKind = parsePathV2(shared.records, v1, false, kUser, *ws, "trace");
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_EQ(wrongKind.error().message(), "invalid protocol version");
  // No records means no iterations: success with an empty list.
  auto empty = parsePathV2(PathRecords{}, coll, false, kUser, *ws, "trace");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace node_paths_test
}  // namespace zx::csclient
