/*
 * Drives the collection store through websocket connections to a running server and checks the
 * answers, the pushed notifications and the store's own getters. A request is built as a protobuf
 * message, signed and framed by the connection helper, and its answer is matched by request id,
 * while notifications that arrive first are queued for later. Signing keys are derived from fixed
 * text, so a test can rebuild a key wherever a signature or a second device needs it. The fixture
 * gives each test a fresh server, store and first user, and a test creates its collection before
 * using any role in it. Changes by other parties go straight into the store, and their effect is
 * read back over the connection.
 */
#include "standins/collection_server/collection_store.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/server.hpp"

namespace zx::collserver {
namespace collection_store_test {

namespace pb = ::collection;
using pb::FSMessage;
using pb::FSRequest;
using Signer = std::shared_ptr<const collection::SigningKeyV1>;

Signer signer(const std::string& seed) {
  std::string s = seed;
  s.resize(32, '.');
  return *collection::SigningKeyV1::seedToV1SigningKey(s);
}

// Only the verify key is real here. The public_key field is the same bytes behind a text prefix,
// which is enough to differ per signer because the tests seal nothing and pass readable text as
// wrapped keys.
pb::FSRequest_PublicKey publicOf(const Signer& k, std::uint64_t version) {
  pb::FSRequest_PublicKey p;
  p.set_public_key("box:" + k->Public()->keyBytes());
  p.set_verify_key(k->Public()->keyBytes());
  p.set_verify_key_protocol(1);
  p.set_version(version);
  return p;
}

// A signature record that still lacks its signature bytes, with the key that will make them. The
// bytes can't be made earlier, because they cover the user's signature of one particular request;
// Caller::call fills them in.
struct Extra {
  pb::FSEnvelope_Signature sig;
  Signer key;
};
// Names a collection-wide role. The version must be that of the key that signs: after a rekey to
// version 1, the reader signs as version 1 with the new key.
Extra roleSig(pb::FSRole role, std::uint64_t version, Signer key) {
  Extra e{{}, std::move(key)};
  e.sig.set_collection_role(role);
  e.sig.set_key_version(version);
  return e;
}
// Names a role on one ACL node instead of the whole collection, so the node's id goes in as
// maintainer and collection_role stays unset.
Extra aclSig(pb::Node_ACLRole role, const std::string& maintainer, std::uint64_t version, Signer key) {
  Extra e{{}, std::move(key)};
  e.sig.set_acl_role(role);
  e.sig.set_maintainer_id(maintainer);
  e.sig.set_key_version(version);
  return e;
}

// One user's connection: signs requests in the plain envelope form and keeps the
// notifications that arrive between answers.
class Caller {
 public:
  // The key comes from the user name alone, so two callers with one name sign alike and act as two
  // devices of one user. It is registered as version 1 before dialling, the version that call()
  // puts in each envelope.
  Caller(CollectionServer& server, std::string user) : user_(std::move(user)), key_(signer("user:" + user_)) {
    server.Keys().AddUserKey(user_, 1, VerifyKey{1, key_->Public()->keyBytes(), false});
    auto c = net::ws_dial(server.URL() + "/collection_ws", {});
    EXPECT_TRUE(c.has_value());
    if (c) conn_ = std::move(*c);
  }
  ~Caller() {
    // The connection is empty when the dial failed, hence the test before closing.
    if (conn_) (void)conn_->close();
  }

  // Sends one request and returns its answer. The request is taken by value, so a test can send
  // the same message again with other signatures. If the connection ends first, the result is a
  // default message.
  FSMessage call(FSRequest req, const std::vector<Extra>& extra = {}) {
    // Set before serializing, because the signature covers the serialized bytes.
    req.set_api_version(3);
    std::string payload = req.SerializeAsString();
    // The user's signature of the payload does two jobs: it is sent in front of the payload, and
    // it is the text that the role signatures sign. A role signature is thereby tied to this user
    // and this request, and can't be reused with another payload.
    std::string base = *key_->sign(payload);
    pb::FSEnvelope env;
    env.set_user_id(user_);
    env.set_user_key_version(1);
    std::string id(16, '\0');
    // The counter goes into the first two bytes, low byte first: the first request has 01 00, the
    // 258th has 02 01. Ids on one connection therefore stay distinct for 65535 requests.
    id[0] = static_cast<char>(++counter_);
    id[1] = static_cast<char>(counter_ >> 8);
    env.set_request_id(id);
    env.set_signed_payload(base + payload);
    for (const auto& e : extra) {
      auto* s = env.add_signatures();
      *s = e.sig;
      s->set_signature(*e.key->sign(base));
    }
    EXPECT_TRUE(conn_->write_message(net::kWsBinary, env.SerializeAsString()));
    // The server may push notifications before the answer, to the connection that caused the
    // change as well. They are kept in arrival order for notification(), so that they are neither
    // lost nor taken for the answer.
    while (true) {
      auto m = next();
      if (!m) return FSMessage{};
      if (m->type() == FSMessage::NOTIFICATION) {
        notifications.push_back(m->notification());
        continue;
      }
      EXPECT_EQ(m->request_id(), id);
      return *m;
    }
  }

  // Waits for the next notification.
  std::optional<pb::FSMessage_Notification> notification() {
    // Queued notifications go first, as they arrived before anything still unread. With an empty
    // queue this reads the connection and blocks until a message comes; a message that is no
    // notification is consumed and gives none.
    if (notifications.empty()) {
      auto m = next();
      if (!m || m->type() != FSMessage::NOTIFICATION) return std::nullopt;
      return m->notification();
    }
    auto n = notifications.front();
    notifications.pop_front();
    return n;
  }

  const std::string& user() const { return user_; }
  std::deque<pb::FSMessage_Notification> notifications;

 private:
  std::optional<FSMessage> next() {
    auto m = conn_->read_message();
    if (!m) return std::nullopt;
    FSMessage msg;
    EXPECT_TRUE(msg.ParseFromString(m->data));
    return msg;
  }

  // Must stay declared before key_: members are initialized in declaration order, and the key's
  // seed reads user_, the constructor's argument having been moved from by then.
  std::string user_;
  Signer key_;
  std::unique_ptr<net::WsConnection> conn_;
  int counter_ = 0;
};

// An empty collection leaves the field unset instead of setting it to an empty string, for
// requests that concern the user or several collections, such as SUBSCRIBE_ALL.
FSRequest request(pb::FSMethod method, const std::string& coll = {}) {
  FSRequest r;
  r.set_method(method);
  if (!coll.empty()) r.set_collection_id(coll);
  return r;
}

// Ids are 16 raw bytes, the length of a UUID, not UUID text; a notification's topic needs
// ByteToUUID to spell one out.
std::string id16(char c) { return std::string(16, c); }

// Keys of a new collection, one signer per role, all at version 0.
struct RoleKeys {
  // Ordered by role number, so initV1 sends the keys in that order whatever the order of the
  // constructor's list. Indexing with a role that was not listed would insert an empty signer.
  std::map<pb::FSRole, Signer> keys;
  // The tag keeps collections apart: the OWNER keys of "c1" and "c2" come from different seeds.
  explicit RoleKeys(const std::string& tag, std::initializer_list<pb::FSRole> roles) {
    for (auto r : roles) keys[r] = signer(tag + ":" + std::to_string(r));
  }
};

// Builds a creation request with one key per role, all at version 0, and no protocol version; the
// protocol-2 test sets that and the root node's grants on top. The sealed fields are readable
// text, so a test can compare what comes back with what was sent.
FSRequest initV1(const std::string& coll, const RoleKeys& k) {
  auto r = request(pb::INIT, coll);
  auto* in = r.mutable_init();
  in->set_root_dir_id(id16('R'));
  in->set_root_dir_version(std::string(32, 'v'));
  in->set_root_dir_name("sealed-name");
  in->set_wrapped_root_dir_key("sealed-root-key");
  for (const auto& [role, key] : k.keys) {
    auto* e = in->add_keys();
    e->set_role(role);
    *e->mutable_public_key() = publicOf(key, 0);
    e->set_wrapped_key("sealed-role-" + std::to_string(role));
  }
  return r;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = CollectionServer::Start(KeyDirectory{});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    store = std::make_unique<CollectionStore>(*server);
    alice = std::make_unique<Caller>(*server, "alice@example.test");
  }
  // The client closes first, then the server stops. The members are destroyed only after that, in
  // reverse order of declaration, so the store goes after the server has stopped using it and
  // before the server object itself.
  void TearDown() override {
    alice.reset();
    server->Stop();
  }

  RoleKeys v1keys{"c1", {pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER, pb::LOG_VIEWER}};
  std::string c1 = id16('1');
  std::unique_ptr<CollectionServer> server;
  std::unique_ptr<CollectionStore> store;
  std::unique_ptr<Caller> alice;
};

// Covers creation, the default collection and the root record, then both halves of the access
// check: a role record for the user and a signature by the role's key.
TEST_F(Store, ProtocolOneCollectionIsCreatedReadAndSetAsDefault) {
  EXPECT_TRUE(alice->call(request(pb::DEFAULT_COLLECTION_ID)).default_collection_id().empty());
  ASSERT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::OK);
  EXPECT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::CONFLICT);

  // Setting the default needs the owner's signature.
  EXPECT_EQ(alice->call(request(pb::SET_DEFAULT_COLLECTION_ID, c1)).status(), pb::UNAUTHORIZED);
  ASSERT_EQ(alice->call(request(pb::SET_DEFAULT_COLLECTION_ID, c1), {roleSig(pb::OWNER, 0, v1keys.keys[pb::OWNER])})
                .status(),
            pb::OK);
  EXPECT_EQ(alice->call(request(pb::DEFAULT_COLLECTION_ID)).default_collection_id(), c1);

  auto perms = alice->call(request(pb::PERMISSIONS, c1));
  // One record for each of the six keys in v1keys. The index 1 below relies on the records coming
  // back in role order, and the text "sealed-role-1" on READER having the number 1.
  ASSERT_EQ(perms.permissions().roles_size(), 6);
  EXPECT_EQ(perms.permissions().roles(1).role(), pb::READER);
  EXPECT_EQ(perms.permissions().roles(1).wrapped_key(), "sealed-role-1");

  auto root = alice->call(request(pb::ROOT_INFO, c1), {roleSig(pb::READER, 0, v1keys.keys[pb::READER])});
  ASSERT_EQ(root.status(), pb::OK);
  EXPECT_EQ(root.root_info().id(), id16('R'));
  EXPECT_EQ(root.root_info().versioned_name().content(), "sealed-name");
  EXPECT_EQ(root.root_info().wrapped_dir_key().wrapped_key(), "sealed-root-key");

  // Another user, or the right user without the reader's signature, is refused.
  Caller bob(*server, "bob@example.test");
  // Bob's reader signature is genuine but he holds no role record. In the next check Alice holds
  // every role but signs as WRITER, which does not stand in for READER.
  EXPECT_EQ(bob.call(request(pb::ROOT_INFO, c1), {roleSig(pb::READER, 0, v1keys.keys[pb::READER])}).status(),
            pb::UNAUTHORIZED);
  EXPECT_EQ(alice->call(request(pb::ROOT_INFO, c1), {roleSig(pb::WRITER, 0, v1keys.keys[pb::WRITER])}).status(),
            pb::UNAUTHORIZED);
  EXPECT_EQ(bob.call(request(pb::PERMISSIONS)).permissions().roles_size(), 0);
}

TEST_F(Store, RekeyWritesTheHistoryAndKeepsOnlyTheListedHolders) {
  ASSERT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::OK);
  // Unrelated to the version-0 reader key, so a signature that names version 1 can only come from
  // the new key.
  auto newReader = signer("reader-1");
  auto rekey = request(pb::REKEY, c1);
  auto* role = rekey.mutable_rekey()->add_rekey_roles();
  role->set_role(pb::READER);
  *role->mutable_public_key() = publicOf(newReader, 1);
  role->set_wrapped_last_key("reader-0-sealed-for-1");
  auto* p = role->add_user_acl();
  p->set_user_id("alice@example.test");
  p->set_wrapped_key("reader-1-sealed-for-alice");
  p->set_user_key_version(1);

  EXPECT_EQ(alice->call(rekey).status(), pb::UNAUTHORIZED);  // not signed by the owner
  auto owner = roleSig(pb::OWNER, 0, v1keys.keys[pb::OWNER]);
  // The first rekey takes the reader from version 0 to 1. Sending it again finds the key at 1,
  // where only 2 would follow, so it is a version mismatch and not an authorization failure.
  ASSERT_EQ(alice->call(rekey, {owner}).status(), pb::OK);
  // The same version again is not one above the current key.
  EXPECT_EQ(alice->call(rekey, {owner}).status(), pb::VERSION_MISMATCH);

  auto hist = request(pb::KEY_HISTORY, c1);
  hist.set_role(pb::READER);
  auto h = alice->call(hist, {roleSig(pb::READER, 1, newReader)});
  ASSERT_EQ(h.status(), pb::OK);
  // The history has one entry, for version 1, holding the version-0 key wrapped for it. The first
  // key has no earlier key to wrap and adds no entry.
  ASSERT_EQ(h.key_history_size(), 1);
  EXPECT_EQ(h.key_history(0).version(), 1u);
  EXPECT_EQ(h.key_history(0).wrapped_last_key(), "reader-0-sealed-for-1");

  // The list is copied out of the answer, which is a temporary; binding a reference to it instead
  // would leave it dangling.
  auto perms = alice->call(request(pb::PERMISSIONS, c1)).permissions();
  bool found = false;
  for (const auto& r : perms.roles())
    if (r.role() == pb::READER) {
      found = true;
      EXPECT_EQ(r.version(), 1u);
      EXPECT_EQ(r.wrapped_key(), "reader-1-sealed-for-alice");
    }
  EXPECT_TRUE(found);
}

TEST_F(Store, SnapshotPagesFollowTheCursorAndOmitLongBlockLists) {
  ASSERT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::OK);
  // One more than 6000, so that pages of 5000 split it into 5000 and 1001 files and the last page
  // is neither full nor empty.
  std::vector<pb::FSMessage_File> files(6001);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string id(16, '\0');
    // The index fills the first bytes and the rest stay zero, which gives every file its own
    // 16-byte id.
    std::memcpy(id.data(), &i, sizeof i);
    files[i].set_id(id);
    files[i].set_parent_id(id16('R'));
  }
  // 250 blocks exceed the default inline limit of 100, so this file is sent without its list,
  // while the single block of the next file is sent inline.
  for (int b = 0; b < 250; ++b) files[0].add_data()->set_id("block-" + std::to_string(b));
  files[1].add_data()->set_id("only-block");
  // All files share one sequence number with subsequences 0 to 6000, so the page boundary falls
  // inside that number. The cursor has to carry the subsequence too, or the second page would
  // repeat or skip files.
  store->AddFiles(c1, files);

  auto reader = roleSig(pb::READER, 0, v1keys.keys[pb::READER]);
  auto snap = [&](std::uint64_t seq, std::uint64_t subseq, bool omit) {
    auto r = request(pb::SNAPSHOT, c1);
    r.set_seq(seq);
    r.mutable_snapshot()->set_subseq(subseq);
    r.mutable_snapshot()->set_limit(5000);
    r.mutable_snapshot()->set_omit_blocks(omit);
    return alice->call(r, {reader});
  };
  auto first = snap(0, 0, false);
  ASSERT_EQ(first.status(), pb::OK);
  EXPECT_EQ(first.snapshot().files_size(), 5000);
  // The snapshot from the start names the top of the collection: the root's record with every
  // entry of the root, which the pages after it do not repeat.
  ASSERT_GE(first.snapshot().dirs_size(), 1);
  EXPECT_EQ(first.snapshot().dirs(0).id(), id16('R'));
  EXPECT_EQ(first.snapshot().dirs(0).entries_size(), 6001);
  EXPECT_TRUE(first.snapshot().has_more());
  EXPECT_TRUE(first.snapshot().files(0).data_omitted());
  EXPECT_EQ(first.snapshot().files(0).data_size(), 0);
  EXPECT_EQ(first.snapshot().files(1).data_size(), 1);
  auto second = snap(first.snapshot().cursor_seq(), first.snapshot().cursor_subseq(), false);
  EXPECT_EQ(second.snapshot().files_size(), 1001);
  EXPECT_EQ(second.snapshot().dirs_size(), 0);
  EXPECT_FALSE(second.snapshot().has_more());
  EXPECT_EQ(second.snapshot().files(1000).id(), files.back().id());
  // Asking for omitted blocks drops even a list far below the inline limit.
  EXPECT_EQ(snap(0, 0, true).snapshot().files(1).data_size(), 0);

  // The omitted list is read 100 blocks at a time.
  std::vector<std::string> blocks;
  // With 250 blocks the offsets are 0, 100 and 200, and the third page holds 50 and ends the loop.
  // The offset moves by the number of blocks received, not by the limit, so a shorter page would
  // leave no gap.
  for (std::uint64_t offset = 0;;) {
    auto r = request(pb::FETCH_FILE_BLOCKS, c1);
    r.set_id(files[0].id());
    r.mutable_fetch_file_blocks()->set_limit(100);
    r.mutable_fetch_file_blocks()->set_offset(offset);
    auto m = alice->call(r, {reader});
    ASSERT_EQ(m.status(), pb::OK);
    for (const auto& b : m.file_blocks().blocks()) blocks.push_back(b.id());
    if (!m.file_blocks().has_more()) break;
    offset += static_cast<std::uint64_t>(m.file_blocks().blocks_size());
  }
  ASSERT_EQ(blocks.size(), 250u);
  EXPECT_EQ(blocks.back(), "block-249");
}

TEST_F(Store, SubscriptionAnswersComeInBoundedPages) {
  ASSERT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::OK);
  // Five more than a page: 1000 files come with the first answer and 5 with the second, whose last
  // file is number 1004.
  const std::size_t total = CollectionStore::kSubscribePageSize + 5;
  std::vector<pb::FSMessage_File> files(total);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string id(16, '\0');
    std::memcpy(id.data(), &i, sizeof i);
    files[i].set_id(id);
    files[i].set_parent_id(id16('R'));
  }
  store->AddFiles(c1, files);
  auto reader = roleSig(pb::READER, 0, v1keys.keys[pb::READER]);
  auto subscribe = [&](std::uint64_t seq, std::uint64_t subseq) {
    auto r = request(pb::SUBSCRIBE, c1);  // a subscription asks for no page size
    r.set_seq(seq);
    r.mutable_snapshot()->set_subseq(subseq);
    return alice->call(r, {reader});
  };
  auto first = subscribe(0, 0);
  ASSERT_EQ(first.status(), pb::OK);
  EXPECT_EQ(static_cast<std::size_t>(first.snapshot().files_size()), CollectionStore::kSubscribePageSize);
  EXPECT_TRUE(first.snapshot().has_more());
  // Subscribing again from the returned cursor is how a client reads on, on the same connection.
  auto rest = subscribe(first.snapshot().cursor_seq(), first.snapshot().cursor_subseq());
  EXPECT_EQ(rest.snapshot().files_size(), 5);
  EXPECT_FALSE(rest.snapshot().has_more());
  EXPECT_EQ(rest.snapshot().files(4).id(), files.back().id());
}

TEST_F(Store, SubscribersHearOfChangesMadeByAnotherClient) {
  ASSERT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::OK);
  auto reader = roleSig(pb::READER, 0, v1keys.keys[pb::READER]);
  // The subscription answers sequence 0, as nothing has changed since the collection was created.
  // It must come before the rename, which is pushed only to connections already subscribed.
  auto sub = alice->call(request(pb::SUBSCRIBE, c1), {reader});
  ASSERT_EQ(sub.status(), pb::OK);
  EXPECT_EQ(sub.snapshot().seq(), 0u);

  Caller other(*server, "alice@example.test");  // the same user on a second device
  ASSERT_EQ(other.call(request(pb::SUBSCRIBE_ALL)).status(), pb::OK);
  auto rename = request(pb::SET_COLLECTION_ATTRIBUTES, c1);
  rename.mutable_collection_attributes()->mutable_name()->set_content("new-sealed-name");
  EXPECT_EQ(other.call(rename).status(), pb::UNAUTHORIZED);  // a rename is a write
  ASSERT_EQ(other.call(rename, {roleSig(pb::WRITER, 0, v1keys.keys[pb::WRITER])}).status(), pb::OK);

  auto n = alice->notification();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->event(), pb::FSMessage_Notification::COLLECTION_RENAME);
  EXPECT_EQ(n->collection_id(), c1);
  EXPECT_EQ(n->collection_rename().new_name().content(), "new-sealed-name");
  // This connection made the rename itself. Its notification may come before or after the answer
  // to the rename; call() queues it in the first case and notification() reads it in the second.
  auto mine = other.notification();  // the all-collections subscriber hears it too
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->seq(), store->Seq(c1));
  EXPECT_EQ(mine->topic(), "data:" + *collection::ByteToUUID(c1));
  EXPECT_EQ(mine->id().size(), 16u);
  EXPECT_EQ(mine->id(), n->id()) << "one notification, told to two connections";

  // The ACK names no topic, so the store files it under the empty topic, which stands for data.
  auto ack = request(pb::ACK);
  ack.mutable_ack()->set_seq(n->seq());
  ASSERT_EQ(alice->call(ack).status(), pb::OK);
  EXPECT_EQ(store->Acked("alice@example.test", ""), n->seq());

  // A user who lost the collection is refused a subscription.
  store->RevokeUser(c1, "alice@example.test");
  EXPECT_EQ(alice->call(request(pb::SUBSCRIBE, c1), {reader}).status(), pb::UNAUTHORIZED);
}

TEST_F(Store, ProtocolTwoCollectionAndUpgradeKeepContentUnderTheRootNode) {
  // A protocol-2 collection: owner, access and log-viewer keys; the root is an ACL node.
  RoleKeys v2keys{"c2", {pb::OWNER, pb::ACCESS, pb::LOG_VIEWER}};
  std::string c2 = id16('2');
  auto init = initV1(c2, v2keys);
  init.mutable_init()->set_protocol_version(2);
  init.mutable_init()->set_name("sealed-attr-name");
  auto rootWriter = signer("root-writer");
  auto* perm = init.mutable_init()->add_root_dir_permissions();
  perm->set_role(pb::Node::WRITER);
  perm->mutable_key()->set_key_version(0);
  perm->mutable_key()->mutable_verify_key()->set_protocol_version(1);
  perm->mutable_key()->mutable_verify_key()->set_key(rootWriter->Public()->keyBytes());
  auto* grant = init.mutable_init()->add_root_dir_grants();
  grant->set_role(pb::Node::READER);
  // Spelled with a capital, unlike the connected user. The tree must still show the node to Alice,
  // and give the grantee back as it was written.
  grant->add_grantees()->set_user_id("Alice@example.test");
  ASSERT_EQ(alice->call(init).status(), pb::OK);
  EXPECT_EQ(store->ProtocolVersion(c2), 2u);

  auto access = roleSig(pb::ACCESS, 0, v2keys.keys[pb::ACCESS]);
  auto tree = alice->call(request(pb::ACL_TREE, c2), {access});
  ASSERT_EQ(tree.status(), pb::OK);
  ASSERT_EQ(tree.acl_tree().dirs_size(), 1);
  EXPECT_TRUE(tree.acl_tree().dirs(0).is_root());
  EXPECT_EQ(tree.acl_tree().dirs(0).acl(0).grantees(0).user_id(), "Alice@example.test");
  EXPECT_EQ(alice->call(request(pb::GET_COLLECTION_ATTRIBUTES, c2), {access}).collection_attributes().name().content(),
            "sealed-attr-name");
  // A protocol-2 rename is signed by the root node's writer key.
  auto rename = request(pb::SET_COLLECTION_ATTRIBUTES, c2);
  rename.mutable_collection_attributes()->mutable_name()->set_content("renamed");
  // The node's writer signature is enough here; no access signature goes with it.
  EXPECT_EQ(alice->call(rename, {aclSig(pb::Node::WRITER, id16('R'), 0, rootWriter)}).status(), pb::OK);

  // Upgrading a protocol-1 collection.
  ASSERT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::OK);
  auto newAccess = signer("c1-access");
  auto up = request(pb::UPGRADE_COLLECTION, c1);
  auto* u = up.mutable_upgrade();
  u->set_to_version(2);
  // The name is given twice, once for holders of the new access key and once for readers of the
  // root node, as the two kinds of holder have different keys.
  u->mutable_name()->set_content("name-for-access");
  u->mutable_maintainer_scoped_name()->set_content("name-for-root-reader");
  *u->mutable_access_grant()->mutable_key() = publicOf(newAccess, 0);
  auto* user = u->mutable_access_grant()->mutable_grant()->add_users();
  user->set_user_id("alice@example.test");
  user->set_key_version(1);
  user->add_role_info()->set_role(pb::ACCESS);
  user->mutable_role_info(0)->set_wrapped_key("access-sealed-for-alice");
  *u->add_root_dir_grants() = *grant;
  // A refused upgrade must leave the collection at protocol 1, since the same request has to
  // succeed further down.
  EXPECT_EQ(alice->call(up).status(), pb::UNAUTHORIZED);
  // New reader keys for the root, or no access key, are refused: the reader keys carry over.
  auto withReader = up;
  withReader.mutable_upgrade()->add_root_dir_permissions()->set_role(pb::Node::READER);
  auto noAccessKey = up;
  noAccessKey.mutable_upgrade()->mutable_access_grant()->clear_key();
  for (const auto& bad : {withReader, noAccessKey})
    EXPECT_EQ(alice->call(bad, {roleSig(pb::OWNER, 0, v1keys.keys[pb::OWNER])}).status(), pb::MALFORMED_REQUEST);
  ASSERT_EQ(alice->call(up, {roleSig(pb::OWNER, 0, v1keys.keys[pb::OWNER])}).status(), pb::OK);
  EXPECT_EQ(store->ProtocolVersion(c1), 2u);
  // The collection is at version 2 already, so a second upgrade to 2 has nowhere to go.
  EXPECT_EQ(alice->call(up, {roleSig(pb::OWNER, 0, v1keys.keys[pb::OWNER])}).status(), pb::UNSUPPORTED_VERSION);

  auto perms = alice->call(request(pb::PERMISSIONS, c1)).permissions();
  std::set<int> roles;
  for (const auto& r : perms.roles()) roles.insert(r.role());
  // READER, WRITER, ACL_VIEWER and SHARER are gone, OWNER and LOG_VIEWER stay, and ACCESS comes
  // from the grant in the upgrade.
  EXPECT_EQ(roles, (std::set<int>{pb::OWNER, pb::LOG_VIEWER, pb::ACCESS}));
  auto newAccessSig = roleSig(pb::ACCESS, 0, newAccess);
  auto upTree = alice->call(request(pb::ACL_TREE, c1), {newAccessSig});
  ASSERT_EQ(upTree.acl_tree().dirs_size(), 1);
  EXPECT_EQ(upTree.acl_tree().dirs(0).id(), id16('R'));
  // The old reader key now signs as the root node's reader.
  auto aclHist = request(pb::ACL_KEY_HISTORY, c1);
  aclHist.mutable_acl_key_history()->set_acl_node_id(id16('R'));
  aclHist.mutable_acl_key_history()->set_acl_role(pb::Node::READER);
  // Two signatures are given: the access key for the collection, and the unchanged version-0
  // reader key, now under a node role.
  EXPECT_EQ(alice->call(aclHist, {newAccessSig, aclSig(pb::Node::READER, id16('R'), 0, v1keys.keys[pb::READER])})
                .status(),
            pb::OK);
  EXPECT_EQ(alice->call(request(pb::GET_COLLECTION_ATTRIBUTES, c1), {newAccessSig})
                .collection_attributes()
                .protocol_version(),
            2u);
}

// Reader keys carry over by the versions that exist, however high: a version at the top of
// its range once kept the store's lock for ever.
TEST_F(Store, UpgradeCarriesReaderKeysAtTheTopOfTheirRange) {
  // Adding one to this value wraps to 0, so a loop that counts versions up to and including it
  // never ends. Carrying over only the versions that exist takes one step here.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  auto init = initV1(c1, v1keys);
  for (auto& k : *init.mutable_init()->mutable_keys())
    if (k.role() == pb::READER) k.mutable_public_key()->set_version(kTop);
  ASSERT_EQ(alice->call(init).status(), pb::OK);
  auto up = request(pb::UPGRADE_COLLECTION, c1);
  auto* u = up.mutable_upgrade();
  u->set_to_version(2);
  u->mutable_name()->set_content("name-for-access");
  u->mutable_maintainer_scoped_name()->set_content("name-for-root-reader");
  auto access = signer("c1-access");
  *u->mutable_access_grant()->mutable_key() = publicOf(access, 0);
  // This upgrade lists no users for the access key and no grants for the root, and is accepted all
  // the same.
  ASSERT_EQ(alice->call(up, {roleSig(pb::OWNER, 0, v1keys.keys[pb::OWNER])}).status(), pb::OK);

  auto history = request(pb::ACL_KEY_HISTORY, c1);
  history.mutable_acl_key_history()->set_acl_node_id(id16('R'));
  history.mutable_acl_key_history()->set_acl_role(pb::Node::READER);
  EXPECT_EQ(alice->call(history, {roleSig(pb::ACCESS, 0, access), aclSig(pb::Node::READER, id16('R'), kTop,
                                                                          v1keys.keys[pb::READER])})
                .status(),
            pb::OK);
}

TEST_F(Store, LinksAndLogsArePaged) {
  ASSERT_EQ(alice->call(initV1(c1, v1keys)).status(), pb::OK);
  pb::FSMessage_Dir folder;
  folder.set_id(id16('F'));
  folder.set_parent_id(id16('R'));
  store->AddDirs(c1, {folder}, {"enc-folder"});
  std::vector<pb::FSMessage_Link> links(3);
  for (int i = 0; i < 3; ++i) {
    links[static_cast<std::size_t>(i)].set_id(id16(static_cast<char>('a' + i)));
    // Two links lie in the root and the third in the folder, to get paths of length one and two.
    // One link leads to X and two lead to Y, so a search by target has to tell them apart.
    links[static_cast<std::size_t>(i)].set_parent_id(i == 2 ? id16('F') : id16('R'));
    links[static_cast<std::size_t>(i)].set_linked_collection_id(id16(i == 0 ? 'X' : 'Y'));
  }
  store->AddLinks(c1, links, {"enc-a", "enc-b", "enc-c"});
  store->SetLinkPageSize(2);

  auto reader = roleSig(pb::READER, 0, v1keys.keys[pb::READER]);
  // The lambda returns a copy of the link view, as its deduced return type is no reference; the
  // answer it is read from ends with the call.
  auto page = [&](std::uint64_t seq) {
    auto r = request(pb::LIST_LINKS, c1);
    r.set_seq(seq);
    return alice->call(r, {reader}).link_view();
  };
  auto p1 = page(0);
  ASSERT_EQ(p1.links_size(), 2);
  EXPECT_TRUE(p1.has_more());
  EXPECT_EQ(p1.links(0).name(), "enc-a");
  EXPECT_EQ(p1.links(0).path_size(), 1);
  auto p2 = page(p1.next_seq());
  ASSERT_EQ(p2.links_size(), 1);
  EXPECT_FALSE(p2.has_more());
  ASSERT_EQ(p2.links(0).path_size(), 2);  // root, then the folder that holds it
  EXPECT_EQ(p2.links(0).path(0).id(), id16('R'));
  EXPECT_EQ(p2.links(0).path(1).name(), "enc-folder");

  auto find = request(pb::FIND_LINKS, c1);
  find.mutable_find_links()->set_linked_collection_id(id16('Y'));
  auto owner = roleSig(pb::OWNER, 0, v1keys.keys[pb::OWNER]);
  // Finds both links to Y although they lie in different directories. A target without links gives
  // OK and an empty list, not an error.
  EXPECT_EQ(alice->call(find, {owner}).links().links_size(), 2);
  find.mutable_find_links()->set_linked_collection_id(id16('Z'));
  auto none = alice->call(find, {owner});
  EXPECT_EQ(none.status(), pb::OK);
  EXPECT_EQ(none.links().links_size(), 0);

  auto logViewer = roleSig(pb::LOG_VIEWER, 0, v1keys.keys[pb::LOG_VIEWER]);
  // Comes before the entries are added, since a log notification goes only to connections
  // subscribed at that time.
  ASSERT_EQ(alice->call(request(pb::SUBSCRIBE_LOGS, c1), {logViewer}).status(), pb::OK);
  for (int i = 0; i < 5; ++i) {
    pb::FSMessage_Logs_LogEntry e;
    e.set_payload("entry-" + std::to_string(i));
    e.set_user_notification(i % 2 == 0);
    store->AddLog(c1, e);
  }
  auto heard = alice->notification();
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->event(), pb::FSMessage_Notification::LOG_ENTRY);

  // Reads two entries, newest first, in one of two forms. A single collection is named by its id,
  // takes the log viewer's signature and is bounded by the entry index; a list of collections
  // takes no role signature and is bounded by the global index. A bound of 0 is left out, which
  // starts at the newest entry.
  auto read = [&](std::uint64_t toIndex, bool many) {
    auto r = request(pb::READ_LOG, many ? std::string{} : c1);
    if (many) r.add_collection_ids(c1);
    r.mutable_read_log()->set_entries(2);
    r.mutable_read_log()->set_desc(true);
    if (toIndex != 0) {
      if (many) r.mutable_read_log()->set_to_global_index(toIndex);
      else r.mutable_read_log()->set_to_index(toIndex);
    }
    return alice->call(r, many ? std::vector<Extra>{} : std::vector<Extra>{logViewer}).logs();
  };
  auto l1 = read(0, false);
  ASSERT_EQ(l1.log_entries_size(), 2);
  EXPECT_EQ(l1.total_logs(), 5u);
  EXPECT_EQ(l1.log_entries(0).idx(), 5u);
  // The bound is exclusive: the first page holds entries 5 and 4, and reading to 4 starts at 3.
  auto l2 = read(l1.log_entries(1).idx(), false);
  ASSERT_EQ(l2.log_entries_size(), 2);
  EXPECT_EQ(l2.log_entries(0).idx(), 3u);
  // Only this collection has logged anything, so the newest global index equals its own entry
  // count, 5.
  EXPECT_EQ(read(0, true).log_entries(0).global_idx(), 5u);
}

}  // namespace collection_store_test
}  // namespace zx::collserver
