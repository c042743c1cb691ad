/*
 * Checks the signature rules by signing with the keys they return and reading role, version and
 * maintainer from the result. Two helpers build key sets with an old and a new version of each
 * role; one test covers the accepted combinations, the other the refused ones with their exact
 * errors.
 */
#include "drive/filesync_daemon/csclient/signatures.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/errors.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

using collection::NewKey;
using collection::PermissionKeys;
using collection::PrivateKey;

const ID kMaintainer(std::array<std::uint8_t, 16>{4, 2});

// Newest keys sit above older ones, so the rules must pick version 3, not 0.
PermissionKeys keysOf(std::uint64_t protocol, std::initializer_list<int> roles) {
  PermissionKeys keys;
  keys.ProtocolVersion = protocol;
  for (int role : roles) {
    keys.AddOrUpdateRoleKey(role, *NewKey(0));
    keys.AddOrUpdateRoleKey(role, *NewKey(3));
  }
  return keys;
}

// As above, each role gets an older key, here version 1, beside version 3, so that picking the
// wrong one shows in key_version.
collection::ACLPermission nodeKeys(std::initializer_list<int> roles) {
  collection::ACLPermission keys;
  for (int role : roles) {
    keys.AddOrUpdateRoleKey(role, *NewKey(1));
    keys.AddOrUpdateRoleKey(role, *NewKey(3));
  }
  return keys;
}

// Keeps the order of the keys, so the position of a signature in the result tells which signer
// came first.
std::vector<::collection::FSEnvelope_Signature> signAll(const SigningKeys& keys) {
  std::vector<::collection::FSEnvelope_Signature> out;
  for (const auto& k : keys) out.push_back(*k->Sign("payload"));
  return out;
}

TEST(SignatureRules, PickTheNewestKeyOfTheRoleTheProtocolAsksFor) {
  auto v1 = keysOf(1, {::collection::READER, ::collection::WRITER});
  auto v2 = keysOf(2, {::collection::ACCESS});
  auto node = nodeKeys({::collection::Node_ACLRole_WRITER, ::collection::Node_ACLRole_ACL_WRITER});

  auto read1 = signAll(*ReadSignature(v1));
  ASSERT_EQ(read1.size(), 1u);
  EXPECT_EQ(read1[0].collection_role(), ::collection::READER);
  EXPECT_EQ(read1[0].key_version(), 3u);

  auto read2 = signAll(*ReadSignature(v2));
  ASSERT_EQ(read2.size(), 1u);
  EXPECT_EQ(read2[0].collection_role(), ::collection::ACCESS);

  auto write1 = signAll(*WriteSignature(v1));
  ASSERT_EQ(write1.size(), 1u);
  EXPECT_EQ(write1[0].collection_role(), ::collection::WRITER);
  EXPECT_EQ(write1[0].key_version(), 3u);

  // The two node rules have the same signature and differ only in the ACL role they must produce,
  // so one body checks both through function pointers.
  for (auto [rule, aclRole] : {std::pair{&ACLNodeWriteSignature, ::collection::Node_ACLRole_WRITER},
                               std::pair{&ACLNodeACLWriteSignature, ::collection::Node_ACLRole_ACL_WRITER}}) {
    auto sigs = signAll(*rule(v2, node, kMaintainer));
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(sigs[0].collection_role(), ::collection::ACCESS);
    // A signature names either a collection role or an ACL role; the access signature must not
    // carry the second, nor the node signature the first.
    EXPECT_FALSE(sigs[0].has_acl_role());
    EXPECT_EQ(sigs[1].acl_role(), aclRole);
    EXPECT_FALSE(sigs[1].has_collection_role());
    EXPECT_EQ(sigs[1].maintainer_id(), kMaintainer.str());
    EXPECT_EQ(sigs[1].key_version(), 3u);
  }
}

TEST(SignatureRules, MissingKeysAndWrongProtocolsAreRefused) {
  auto v1 = keysOf(1, {::collection::READER, ::collection::WRITER});
  auto v2 = keysOf(2, {::collection::ACCESS});
  // Holds a key of another role, so the refusal comes from the missing access key and not from an
  // empty set.
  auto v2WithoutAccess = keysOf(2, {::collection::OWNER});
  // Has the keys of all the roles that the rules use with collections, so only the version number
  // can be the cause of the refusal.
  auto v3 = keysOf(3, {::collection::READER, ::collection::WRITER, ::collection::ACCESS});
  auto node = nodeKeys({::collection::Node_ACLRole_WRITER, ::collection::Node_ACLRole_ACL_WRITER});
  // A node key set that is present but lacks both writer roles.
  auto readerOnlyNode = nodeKeys({::collection::Node_ACLRole_READER});

  struct Case {
    const char* name;
    Result<SigningKeys> got;
    const ErrorKind& want;
  };
  // The rules run while this table is built; the loop below only inspects the stored results.
  const Case cases[] = {
      {"read v1 without reader", ReadSignature(keysOf(1, {::collection::WRITER})), ErrReaderKeyNil},
      {"read v2 without access", ReadSignature(v2WithoutAccess), ErrAccessKeyNil},
      {"read v3", ReadSignature(v3), ErrInvalidProtocolVersion},
      {"write v1 without writer", WriteSignature(keysOf(1, {::collection::READER})), ErrWriterKeyNil},
      {"write v2", WriteSignature(v2), ErrInvalidProtocolVersion},
      {"node write v1", ACLNodeWriteSignature(v1, node, kMaintainer), ErrInvalidProtocolVersion},
      {"node write without access", ACLNodeWriteSignature(v2WithoutAccess, node, kMaintainer), ErrAccessKeyNil},
      {"node write without writer", ACLNodeWriteSignature(v2, readerOnlyNode, kMaintainer), ErrWriterKeyNil},
      {"node acl write v1", ACLNodeACLWriteSignature(v1, node, kMaintainer), ErrInvalidProtocolVersion},
      {"node acl write without acl writer", ACLNodeACLWriteSignature(v2, readerOnlyNode, kMaintainer),
       ErrACLWriterKeyNil},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_TRUE(c.got.error().is(c.want)) << c.name << ": " << c.got.error().message();
    // The kind alone would allow added text; this requires the message to be the kind's own text
    // and nothing more.
    EXPECT_EQ(c.got.error().message(), c.want.text) << c.name;
  }
}

}  // namespace
}  // namespace zx::csclient
