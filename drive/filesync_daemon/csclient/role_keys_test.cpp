/*
 * Checks the role key functions against keys that are really generated and sealed, with no server
 * involved. The helpers key, sealFor and record build protobuf input, and the RoleKeys fixture
 * supplies the user's key, two collection ids and a history callback that fails on purpose. The
 * tests cover key sets per collection, the walk through a key history, and ACL grants, each with a
 * case that must fail.
 */
#include "drive/filesync_daemon/csclient/role_keys.hpp"

#include <gtest/gtest.h>

#include "proto/collections.pb.h"

namespace zx::csclient {
namespace role_keys_test {

namespace pb = ::collection;
using collection::PrivateKey;

// Lower case on purpose: grantees are keyed by lower-cased id, and the ACL test looks this one up
// as it stands.
const std::string kUser = "alice@example.test";

PrivateKey key(std::uint64_t version) { return *collection::NewKey(version); }

// Seals one private key for the public half of another. The optional out parameter receives the
// key version reported by the wrapping, which the records and grants must carry for unwrapping.
std::string sealFor(const PrivateKey& sealed, const PrivateKey& recipient, std::uint64_t* version = nullptr) {
  auto w = collection::WrapPrivate(sealed, *recipient.Public());
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(w.has_value());
  if (version) *version = w->keyVersion;
  return w->wrapped;
}

// A role record as the parser reads it: k sealed for user, with the version of k beside it.
// View-only and expiration are left unset for the test to fill in.
pb::FSMessage_Role record(const std::string& coll, pb::FSRole role, const PrivateKey& k, const PrivateKey& user) {
  pb::FSMessage_Role r;
  r.set_collection_id(coll);
  r.set_role(role);
  r.set_version(k.Version());
  std::uint64_t uv = 0;
  r.set_wrapped_key(sealFor(k, user, &uv));
  r.set_user_key_version(uv);
  return r;
}

struct RoleKeys : ::testing::Test {
  PrivateKey user = key(1);
  std::string a = std::string(16, 'a');
  std::string b = std::string(16, 'b');
  int historyCalls = 0;
  // Counting the calls lets one callback serve two purposes: proving that no history was
  // requested, and forcing the fallback to the record's keys.
  KeyHistoryFn noHistory = [this](const collection::ID&, pb::FSRole, const PrivateKey&) -> Result<collection::PermissionRoleKey> {
    ++historyCalls;
    return fail("history down");
  };
};

// Collection a has no ACCESS record and so gets protocol 1, while b has one and gets protocol 2.
TEST_F(RoleKeys, RecordsGiveOneKeySetPerCollectionOfItsProtocol) {
  pb::FSMessage_Permissions p;
  *p.add_roles() = record(a, pb::OWNER, key(0), user);
  *p.add_roles() = record(a, pb::READER, key(0), user);
  *p.add_roles() = record(b, pb::OWNER, key(0), user);
  *p.add_roles() = record(b, pb::LOG_VIEWER, key(0), user);
  auto access = record(b, pb::ACCESS, key(0), user);
  access.set_view_only(true);
  // Set on the last of b's records, because each later record of a collection overwrites the
  // expiration.
  access.set_expiration_time("2030-01-01T00:00:00Z");
  *p.add_roles() = access;  // the ACCESS record comes last and still decides the protocol
  // Comes after b's records, so a's set is filled from records that are not adjacent.
  auto later = record(a, pb::WRITER, key(0), user);
  *p.add_roles() = later;

  auto sets = parseRolesHelper(p.roles(), user, noHistory, kUser);
  ASSERT_TRUE(sets.has_value()) << sets.error().message();
  auto& sa = sets->at(collection::ToID(a));
  auto& sb = sets->at(collection::ToID(b));
  EXPECT_EQ(sa.ProtocolVersion, 1u);
  EXPECT_EQ(sb.ProtocolVersion, 2u);
  EXPECT_TRUE(sa.WriterKey(-1).has_value());
  EXPECT_TRUE(sb.AccessKey(-1).has_value());
  EXPECT_TRUE(sb.ViewOnly);
  EXPECT_EQ(sb.Expiration, "2030-01-01T00:00:00Z");
  EXPECT_EQ(historyCalls, 0);  // version-0 keys have no history

  // A record sealed for another key fails the whole parse.
  auto bad = record(a, pb::SHARER, key(0), key(7));
  *p.add_roles() = bad;
  // The records that parsed a moment ago are all still present; the added one alone turns the
  // result into an error.
  auto failed = parseRolesHelper(p.roles(), user, noHistory, kUser);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("Decrypt failed, role: SHARER"), std::string::npos);
}

// Covers the order of the walk, a gap at its top, and how parseRolesHelper uses the outcome.
TEST_F(RoleKeys, HistoryWalksDownFromTheNewestKey) {
  // Keys 0..3, each older key sealed for its successor; entries arrive out of order.
  std::vector<PrivateKey> chain;
  for (std::uint64_t v = 0; v <= 3; ++v) chain.push_back(key(v));
  pb::FSMessage m;
  for (std::uint64_t v : {1u, 3u, 2u}) {
    auto* e = m.add_key_history();
    e->set_version(v);
    // Entry v carries key v-1 sealed for key v: entry 1 holds key 0, entry 3 holds key 2.
    e->set_wrapped_last_key(sealFor(chain[v - 1], chain[v]));
  }
  m.add_key_history()->set_version(0);  // logged and skipped
  auto keys = parseRoleKeyHistory(chain[3], m.key_history(), kUser);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  // Keys 3, 2, 1 and 0; the version 0 entry adds none.
  ASSERT_EQ(keys->size(), 4u);
  EXPECT_EQ(*keys->at(0).Encode(), *chain[0].Encode());

  // A chain whose newest entry is above the newest key has a gap.
  auto* above = m.add_key_history();
  above->set_version(4);
  // Sorted to the front, this entry asks for key 4, but the walk starts with key 3 alone, so the
  // call fails before the lower entries are tried.
  above->set_wrapped_last_key(sealFor(chain[3], key(4)));
  auto gap = parseRoleKeyHistory(chain[3], m.key_history(), kUser);
  ASSERT_FALSE(gap.has_value());
  EXPECT_TRUE(gap.error().is(collection::ErrMissingCollRoleKey));

  // The reader history replaces the record's keys; a failing one keeps them.
  pb::FSMessage_Permissions p;
  *p.add_roles() = record(a, pb::READER, chain[3], user);
  KeyHistoryFn history = [&](const collection::ID& id, pb::FSRole role, const PrivateKey& latest) {
    ++historyCalls;
    EXPECT_EQ(id, collection::ToID(a));
    EXPECT_EQ(role, pb::READER);
    // By now m also holds the entry of version 4 that causes the gap. It is the last one added, so
    // dropping it from a copy restores a chain that opens.
    pb::FSMessage ok = m;
    ok.mutable_key_history()->RemoveLast();
    return parseRoleKeyHistory(latest, ok.key_history(), kUser);
  };
  auto sets = parseRolesHelper(p.roles(), user, history, kUser);
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(sets->at(collection::ToID(a)).ReaderKeys.size(), 4u);
  // Same records with a failing history: the parse still succeeds and READER keeps the single key
  // of its record.
  auto kept = parseRolesHelper(p.roles(), user, noHistory, kUser);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->at(collection::ToID(a)).ReaderKeys.size(), 1u);
}

// The user holds a view-only READER grant; bob holds READER and ACL_WRITER, sealed for his own
// key.
TEST_F(RoleKeys, ACLGrantsYieldTheUsersKeysAndEveryGranteesRoles) {
  auto reader = key(0), sharer = key(0);
  pb::FSMessage_Dir node;
  auto grant = [&](pb::Node_ACLRole role, const PrivateKey& k, const std::string& who, const PrivateKey& forKey,
                   bool viewOnly) {
    auto* g = node.add_acl();
    g->set_role(role);
    g->set_key_version(k.Version());
    auto* e = g->add_grantees();
    e->set_user_id(who);
    std::uint64_t v = 0;
    e->mutable_grant()->set_content(sealFor(k, forKey, &v));
    e->mutable_grant()->set_key_version(v);
    e->set_view_only(viewOnly);
  };
  auto bob = key(1);
  grant(pb::Node::READER, reader, "Alice@Example.test", user, true);  // case differs: still the user's
  grant(pb::Node::READER, reader, "bob@example.test", bob, false);
  grant(pb::Node::ACL_WRITER, sharer, "bob@example.test", bob, false);
  auto got = ParseAndDecryptACLRoleKeys(kUser, user, node.acl());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto& [perm, grantees] = *got;
  EXPECT_TRUE(perm.ReaderKey(-1).has_value());
  // The ACL_WRITER grant is bob's, so it adds to his roles but gives the user no key.
  EXPECT_FALSE(perm.ACLWriterKey(-1).has_value());
  EXPECT_TRUE(perm.ViewOnly);
  EXPECT_EQ(grantees.at(kUser)->ACL, (std::vector<pb::FSRole>{pb::VIEWER}));
  EXPECT_EQ(grantees.at("bob@example.test")->ACL, (std::vector<pb::FSRole>{pb::READER, pb::SHARER}));

  // The user's grant naming a version its key does not have fails, unlike a role record.
  node.mutable_acl(0)->set_key_version(5);
  auto mismatch = ParseAndDecryptACLRoleKeys(kUser, user, node.acl());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message().find("acl role key version mismatch"), std::string::npos);
}

}  // namespace role_keys_test
}  // namespace zx::csclient
