/*
 * Builds ACL nodes with real keys, puts them into the test server's store and reads them back
 * through the client, so that request, key unwrapping and tree walk are tested together. A test
 * fills in Node values, dirOf turns each into the server's record, and GetACLTree must then return
 * the tree or refuse it. createV2 has to run first, because it sets the collection keys that sign
 * the fetch and the id that the root node must take. The last test needs no collection and
 * decrypts a single record directly.
 */
#include "drive/filesync_daemon/csclient/acl_tree.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"
#include "standins/crypto_service/held_key.hpp"

namespace zx::csclient {
namespace acl_tree_test {

namespace pb = ::collection;
using collection::ACLPermission;
using collection::PermissionKeys;
using collection::PrivateKey;

const std::string kAlice = "alice@example.test";
const std::string kBob = "bob@example.test";

ID newID() { return collection::ToID(cryptoservice::RandomBytes(16)); }

// An ACL node as the server keeps it, built from real keys.
struct Node {
  ID id = newID();
  ID parentDir;   // the directory above it; zero for none
  ID aclParent;   // the ACL node above it; zero for a root of the tree
  std::vector<ID> children;
  bool root = false;
  bool expunged = false;
  bool favorite = false;
  std::string name = "node";
  std::string dirKey = cryptoservice::RandomBytes(32);
  // Held by pointer: a copied Node shares its keys with the original until it is given new ones.
  std::shared_ptr<ACLPermission> keys = *collection::NewACLPermission();
  std::vector<std::string> grantees{kAlice};
  int readerRekeys = 0;  // the reader key is rekeyed this often; the name stays sealed for version 0
  // Filled by dirOf from the keys; tests do not set it themselves.
  std::vector<pb::Node_Permission> permissions;
};

class ACLTreeTest : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    alice = connect(kAlice);
  }

  // A protocol-2 collection whose ACL nodes the test puts in place itself.
  ID createV2(Client& c) {
    // Each call overwrites ckeys and rootID, so a collection has to be filled and fetched before
    // the next one is made.
    auto& made = init(c, 2, "Team");
    ckeys = *made.GetCollectionKeys();
    rootID = collection::ToID(made.GetInitRequest().root_dir_id());
    return made.GetID();
  }

  // Turns a Node into the server's record and changes the Node on the way: permissions is
  // refilled, and each rekey adds a version to its keys. With readerRekeys set to 2, the reader
  // key ends at version 2 and permissions has two entries more than without. A second call on such
  // a node would rekey it again.
  pb::FSMessage_Dir dirOf(Node& n) {
    auto first = *n.keys->ToNodePermissions(kAlice);
    n.permissions.assign(first.begin(), first.end());
    // The name is sealed for this version 0 key further down, while the directory key is wrapped
    // for the newest one. After a rekey, a client therefore needs both versions to open the node.
    auto oldestReader = *n.keys->ReaderKey(0);
    for (int i = 0; i < n.readerRekeys; ++i) n.permissions.push_back(*n.keys->RekeyRoleKey(pb::Node::READER, kAlice));
    pb::FSMessage_Dir d;
    d.set_id(n.id.str());
    d.set_maintainer_id(n.id.str());
    d.set_version(cryptoservice::RandomBytes(32));
    if (!n.parentDir.IsZero()) d.set_parent_id(n.parentDir.str());
    if (!n.aclParent.IsZero()) d.set_acl_parent_id(n.aclParent.str());
    d.set_is_root(n.root);
    d.set_is_expunged(n.expunged);
    d.set_is_favorite(n.favorite);
    for (const auto& c : n.children) d.add_entries()->set_id(c.str());
    *d.mutable_wrapped_dir_key() = *collection::WrapFSK(n.dirKey, *n.keys->ReaderKey(-1)->Public());
    auto sealedName = oldestReader.Public()->Wrap(n.name);
    d.mutable_maintainer_scoped_name()->set_key_version(sealedName->keyVersion);
    // An expunged node gets content that cannot be opened, so a client that tried to decrypt the
    // name would fail the test.
    d.mutable_maintainer_scoped_name()->set_content(n.expunged ? std::string("not a sealed name") : sealedName->wrapped);
    for (auto role : collection::AllACLRoles) {
      // Only the newest version of each role key is granted. The older reader keys of a rekeyed
      // node have to come from the key history request.
      auto key = *n.keys->GetACLRoleKey(-1, role);
      auto* g = d.add_acl();
      g->set_role(role);
      g->set_key_version(key.Version());
      for (const auto& who : n.grantees) {
        auto sealed = collection::WrapPrivate(key, *user(who).key->Public());
        auto* e = g->add_grantees();
        e->set_user_id(who);
        e->mutable_grant()->set_key_version(sealed->keyVersion);
        e->mutable_grant()->set_content(sealed->wrapped);
      }
    }
    return d;
  }

  void put(const ID& coll, Node& n) { store->PutACLNode(coll.str(), dirOf(n), n.permissions); }

  PermissionKeys ckeys;
  ID rootID;  // the collection's root directory, which the server made its root node
  std::shared_ptr<Client> alice;
};

TEST_F(ACLTreeTest, TreeIsDecryptedDepthFirstWithItsParentLinks) {
  ID coll = createV2(*alice);
  Node r, a, b, c, top;
  r.root = true;
  r.id = rootID;
  r.name = "Team";
  r.favorite = true;
  r.children = {a.id, b.id};
  // The mixed case is deliberate: the decrypted node must list this user under the lower-cased id.
  r.grantees = {kAlice, "Bob@Example.test"};
  a.name = "Design";
  a.parentDir = r.id;
  a.aclParent = r.id;
  a.children = {c.id};
  b.name = "Budget";
  b.parentDir = r.id;
  b.aclParent = r.id;
  c.name = "Drafts";
  c.parentDir = a.id;
  c.aclParent = a.id;
  c.readerRekeys = 2;
  top.name = "Shared with me";  // no parent directory although not the collection's root
  for (Node* n : {&r, &a, &b, &c, &top}) put(coll, *n);

  auto tree = alice->GetACLTree(coll, ckeys);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  ASSERT_EQ(tree->size(), 5u);
  const auto& R = tree->at(r.id);
  EXPECT_EQ(R.Depth, 0u);
  EXPECT_TRUE(R.ParentACLNodeID.IsZero());
  EXPECT_TRUE(R.ParentID.IsZero());
  EXPECT_TRUE(R.TrueRoot);
  EXPECT_FALSE(R.LeafNode);
  EXPECT_TRUE(R.Starred);
  EXPECT_EQ(R.Name, "Team");
  EXPECT_EQ(R.NameKey, r.dirKey);
  ASSERT_EQ(R.Children.size(), 2u);
  // Children follow the order in which the record lists its entries, so Design comes before
  // Budget.
  EXPECT_EQ(R.Children[0].NodeID, a.id);
  EXPECT_EQ(R.Children[0].NodeName, "Design");
  EXPECT_EQ(R.Children[1].NodeName, "Budget");
  ASSERT_TRUE(R.Grantees.contains("bob@example.test"));
  // One grant for each of the four roles that dirOf writes.
  EXPECT_EQ(R.Grantees.at("bob@example.test")->ACL.size(), 4u);

  const auto& A = tree->at(a.id);
  EXPECT_EQ(A.Depth, 1u);
  EXPECT_EQ(A.ParentACLNodeID, r.id);
  EXPECT_EQ(A.ParentID, r.id);
  EXPECT_EQ(tree->at(b.id).ParentACLNodeID, r.id);
  EXPECT_TRUE(tree->at(b.id).LeafNode);

  // The rekeyed node's name is sealed for its oldest reader key, which only its history gives.
  const auto& C = tree->at(c.id);
  EXPECT_EQ(C.Depth, 2u);
  EXPECT_EQ(C.Name, "Drafts");
  // Two rekeys on top of version 0 give versions 0, 1 and 2.
  EXPECT_EQ(C.Keys->ReaderKeys.size(), 3u);
  // Only the rekeyed node needs its history. The other four have a version 0 reader key and must
  // not cause a request.
  EXPECT_EQ(server->Received(pb::ACL_KEY_HISTORY), 1u);
  const auto& T = tree->at(top.id);
  EXPECT_EQ(T.Depth, 0u);
  // With no parent directory and no root mark, the node is placed below the pseudo root, yet it
  // still starts a tree at depth 0.
  EXPECT_EQ(T.ParentID, collection::PseudoRoot().ID);
  EXPECT_FALSE(T.TrueRoot);

  auto requests = sent(pb::ACL_TREE);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].acl_tree().include_deleted());
  EXPECT_TRUE(requests[0].acl_tree().include_is_favorite());
  EXPECT_FALSE(requests[0].acl_tree().has_dir_id());
}

TEST_F(ACLTreeTest, DeletedNodesOnlyWhenAskedAndExpungedNamesStayClosed) {
  ID coll = createV2(*alice);
  Node r, gone, wiped;
  r.root = true;
  r.id = rootID;
  // Only the expunged node is listed below the root; the deleted one is left out because it will
  // stand as a root of its own.
  r.children = {wiped.id};
  gone.parentDir = r.id;
  gone.aclParent = r.id;
  wiped.parentDir = r.id;
  wiped.aclParent = r.id;
  wiped.expunged = true;
  put(coll, r);
  put(coll, wiped);
  // Built with dirOf and not stored through put, so that the record can be edited before the
  // server gets it.
  auto deleted = dirOf(gone);
  deleted.set_is_deleted(true);
  // Both links have to go. Without a parent_id the walk starts at this node, and a start that
  // still named an ACL parent would be refused as a mismatch.
  deleted.clear_parent_id();  // a root of its own once deleted
  deleted.clear_acl_parent_id();
  store->PutACLNode(coll.str(), deleted, gone.permissions);

  auto live = alice->GetACLTree(coll, ckeys);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  EXPECT_EQ(live->size(), 2u);
  EXPECT_EQ(live->at(wiped.id).Name, kExpungedNodeName);
  // Expunging hides the name only; the directory key is still unwrapped.
  EXPECT_EQ(live->at(wiped.id).NameKey, wiped.dirKey);

  auto all = alice->GetACLTreeIncludeDeleted(coll, ckeys);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), 3u);
  ASSERT_FALSE(sent(pb::ACL_TREE).empty());
  EXPECT_TRUE(sent(pb::ACL_TREE).back().acl_tree().include_deleted());
}

TEST_F(ACLTreeTest, ATreeThatIsNotConsistentIsRefusedAsAWhole) {
  struct Case {
    const char* what;
    // Runs on the nodes before their records are built, whereas editA changes the finished record
    // of a, for states that a Node cannot express.
    std::function<void(Node& r, Node& a, Node& b)> change;
    std::string error;  // the start of the error text; {a}/{r}/{x} stand for ids
    std::function<void(pb::FSMessage_Dir& a)> editA = [](pb::FSMessage_Dir&) {};
  };
  auto none = [](Node&, Node&, Node&) {};
  ID stranger = newID();
  // Unchanged, the nodes form the chain r, a, b. In the last two cases b lists r or a again, so
  // the walk meets an id it has already marked. In the case with grants for Bob only, Alice gets
  // no reader key from the node, and the unwrap fails for version 0.
  std::vector<Case> cases{
      {"child names another acl parent", [&](Node&, Node& a, Node&) { a.aclParent = stranger; },
       "server's acl parent id {x} mismatches the client's expected acl parent id {r}"},
      {"entry names a node the answer lacks", [&](Node&, Node& a, Node&) { a.children = {stranger}; },
       "missing acl node with id {x}"},
      {"maintainer is another node", none, "maintainer id is not its id",
       [&](pb::FSMessage_Dir& a) { a.set_maintainer_id(rootID.str()); }},
      {"node without grants", none, "missing acl keys", [](pb::FSMessage_Dir& a) { a.clear_acl(); }},
      {"grants for other users only", [&](Node&, Node& a, Node&) { a.grantees = {kBob}; },
       "missing decrypt key version 0"},
      {"entries lead back to the root", [&](Node& r, Node&, Node& b) { b.children = {r.id}; },
       "acl node {r} is reached more than once"},
      {"entries lead round below the root", [&](Node&, Node& a, Node& b) { b.children = {a.id}; },
       "acl node {a} is reached more than once"},
  };
  // Shown every node, as a faulty server would, the client finds what it cannot open.
  store->ListUngrantedACLNodes(true);
  // Each case has a collection of its own, so the broken records of one cannot disturb the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ID coll = createV2(*alice);
    Node r, a, b;
    r.root = true;
    r.id = rootID;
    r.children = {a.id};
    a.parentDir = r.id;
    a.aclParent = r.id;
    a.children = {b.id};
    b.parentDir = a.id;
    b.aclParent = a.id;
    // Has to come before the records are made, since dirOf copies children, links and grantees out
    // of the nodes.
    c.change(r, a, b);
    put(coll, r);
    auto dirA = dirOf(a);
    c.editA(dirA);
    store->PutACLNode(coll.str(), dirA, a.permissions);
    put(coll, b);

    auto tree = alice->GetACLTree(coll, ckeys);
    ASSERT_FALSE(tree.has_value());
    std::string want = c.error;
    // Each mark is three characters long, which the fixed length in the replace call relies on.
    for (auto [mark, id] : {std::pair{"{x}", stranger}, {"{r}", r.id}, {"{a}", a.id}})
      if (auto at = want.find(mark); at != std::string::npos) want.replace(at, 3, id.UUID());
    EXPECT_EQ(tree.error().message().substr(0, want.size()), want) << tree.error().message();
  }
}

// A deep tree from the server is walked on a stack of the walker's own: here a chain of nodes,
// decrypted on a thread whose stack is far too small to recurse that deep.
TEST_F(ACLTreeTest, ADeepTreeDoesNotNeedADeepThreadStack) {
  ID coll = createV2(*alice);
  constexpr int kDepth = 800;
  std::vector<Node> chain(kDepth);
  chain[0].root = true;
  chain[0].id = rootID;
  for (int i = 1; i < kDepth; ++i) {
    chain[i].parentDir = chain[i - 1].id;
    chain[i].aclParent = chain[i - 1].id;
    chain[i - 1].children = {chain[i].id};
  }
  // Stored in a second loop because a node learns of its child only when the next one is linked,
  // and dirOf copies the child list.
  for (auto& n : chain) put(coll, n);

  // Starts as a failure, so the checks below cannot pass unless the thread has written a result.
  Result<collection::ACLTree> tree = fail("not run");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // For 800 levels, 64 KiB leaves less than 82 bytes a level, too little for a recursive call that
  // holds a node.
  pthread_attr_setstacksize(&attr, 64 * 1024);
  // pthread_create hands over a single pointer, so the arguments travel in this struct. It points
  // at locals of the test, which stay alive because the thread is joined before they go.
  struct Run {
    Client* client;
    const ID* coll;
    const PermissionKeys* keys;
    Result<collection::ACLTree>* out;
  } run{alice.get(), &coll, &ckeys, &tree};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  // The function has no captures, as a plain C function pointer is needed; all it
                  // uses comes through arg.
                  auto* r = static_cast<Run*>(arg);
                  *r->out = r->client->GetACLTree(*r->coll, *r->keys);
                  return nullptr;
                },
                &run),
            0);
  // The thread writes tree, so it may be read only after this join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  ASSERT_EQ(tree->size(), static_cast<std::size_t>(kDepth));
  // Depth counts from 0 at the root, so the last of 800 nodes is at 799.
  EXPECT_EQ(tree->at(chain[kDepth - 1].id).Depth, static_cast<unsigned>(kDepth - 1));
  EXPECT_EQ(tree->at(chain[kDepth - 1].id).ParentACLNodeID, chain[kDepth - 2].id);
  ASSERT_EQ(tree->at(chain[0].id).Children.size(), 1u);
  EXPECT_EQ(tree->at(chain[0].id).Children[0].NodeID, chain[1].id);
}

TEST_F(ACLTreeTest, UpdatingACollectionReplacesOnlyItsTree) {
  ID coll = createV2(*alice);
  Node r;
  r.root = true;
  r.id = rootID;
  r.name = "Before";
  put(coll, r);
  collection::CollectionV2 record;
  record.Attributes.ID = coll;
  record.Keys = std::make_shared<PermissionKeys>(ckeys);
  record.ACLTree = *alice->GetACLTree(coll, ckeys);
  // A copy of the node as first fetched. It must still say Before after the update, which shows
  // that the rest of the record is left alone.
  record.EffectiveRootDir = record.ACLTree.at(r.id);

  Node renamed = r;
  renamed.name = "After";
  // The copy would otherwise share its keys with r. With new ones, the update can open the node
  // only through the grants fetched along with it.
  renamed.keys = *collection::NewACLPermission();
  put(coll, renamed);
  ASSERT_TRUE(UpdateACLTreeForCollection(*alice, record));
  EXPECT_EQ(record.ACLTree.at(r.id).Name, "After");
  EXPECT_EQ(record.EffectiveRootDir.Name, "Before");

  // A failing fetch leaves the record as it was.
  server->ForceStatus(pb::ACL_TREE, pb::SERVER_ERROR, 1);
  EXPECT_FALSE(UpdateACLTreeForCollection(*alice, record));
  EXPECT_EQ(record.ACLTree.at(r.id).Name, "After");
}

TEST_F(ACLTreeTest, NodeDecryptsWithKeysTheCallerHolds) {
  Node n;
  n.name = "Shared";
  // No record exists for this parent. A single decryption only reports the link; checking links
  // belongs to the tree walk.
  n.parentDir = newID();
  auto dir = dirOf(n);
  auto node = DecryptACLNodeWithKey(dir, *n.keys, kAlice);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->Name, "Shared");
  EXPECT_EQ(node->NameKey, n.dirKey);
  EXPECT_EQ(node->ParentID, n.parentDir);
  // The record does grant Alice access, but this function does not read grants:
  // Client::DecryptACLNode adds the grantees.
  EXPECT_TRUE(node->Grantees.empty());

  // A fresh key set also starts at version 0, so a key of the wanted version is found and it is
  // the unwrapping itself that has to fail.
  auto strangers = *collection::NewACLPermission();
  auto refused = DecryptACLNodeWithKey(dir, *strangers, kAlice);
  EXPECT_FALSE(refused.has_value());
}

}  // namespace acl_tree_test
}  // namespace zx::csclient
