/*
 * Checks read-key resolution at three levels: one ring of key versions, the nodes of an ACL tree,
 * and a whole file with its blocks. Each test wraps a freshly made file key, then makes the entry
 * name a version or a node that does not fit, and compares the strict path with the one that has
 * fallback enabled. The two node tests share a fixture whose nodes differ only in ID and key.
 * Where log output is checked, the capture is installed before the call and removed before the
 * messages are read.
 */
#include "drive/filesync_daemon/csclient/rewrap_read_keys.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"

namespace zx::csclient {
namespace rewrap_read_keys_test {

using collection::testing::TestID;

const std::string kUser = "alice@example.com";

// A collection whose ACL tree holds nodes 'A' and 'B', each with one reader key of version 0.
struct TwoNodes {
  // These members are initialised before the constructor body runs, so add() stores keys that
  // already exist. Both reader keys have version 0, so a version number cannot tell A from B; only
  // an attempt to open the wrapped key can.
  collection::CollectionV2 coll;
  collection::PrivateKey a = *collection::NewKey(0);
  collection::PrivateKey b = *collection::NewKey(0);
  std::string fileKey = *collection::NewFileKey(kUser);

  TwoNodes() {
    add(TestID('A'), a);
    add(TestID('B'), b);
  }
  void add(const ID& id, const collection::PrivateKey& reader) {
    collection::ACLNode n;
    n.ID = id;
    n.Keys = std::make_shared<collection::ACLPermission>();
    n.Keys->ReaderKeys.emplace(0, reader);
    coll.ACLTree[id] = n;
  }
  ::collection::FSWrappedKey wrapFor(const collection::PrivateKey& k) const {
    // Wrapping needs only the public half, so a test picks who can open the key by the pair it
    // passes, including a pair that no node in the tree holds.
    return *collection::WrapFSK(fileKey, *k.Public());
  }
};

TEST(RewrapUnwrap, ToleratesAMissingKeyVersionWhereTheStrictOneFails) {
  auto v1 = *collection::NewKey(1);
  auto v2 = *collection::NewKey(2);
  collection::PermissionRoleKey ring{{1, v1}, {2, v2}};
  const std::string fileKey = *collection::NewFileKey(kUser);
  auto wrapped = *collection::WrapFSK(fileKey, *v2.Public());
  // Only the version label changes. The key is still wrapped for v2, so looking up version 3 in
  // the ring {1, 2} finds nothing, while trying the held keys succeeds with 2.
  wrapped.set_key_version(3);

  auto log = testing::LogCapture::Install();
  auto tolerant = rewrapUnwrapFSKWithAvailableKeyVersion(wrapped, ring, kUser);
  log->Uninstall();
  ASSERT_TRUE(tolerant) << tolerant.error().message();
  EXPECT_EQ(*tolerant, fileKey);
  auto warned = log->Messages("missing keyVersion inside FSWrappedKey");
  ASSERT_EQ(warned.size(), 1u);
  // Taking the value as a signed 64-bit integer also fixes the type of the logged field, since
  // std::get throws for any other alternative.
  EXPECT_EQ(std::get<std::int64_t>(warned[0].fields.at("expectedKeyVersion")), 3);
  EXPECT_EQ(std::get<std::int64_t>(warned[0].fields.at("actualWorkingKeyVersion")), 2);

  // Fallback is off by default. The same object is switched on further down, so that one flag is
  // the only difference between the refused call and the accepted one.
  RewrapContentTreeOptions strict;
  auto refused = rewrapUnwrapFSKWithOptions(wrapped, ring, kUser, strict);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(collection::ErrMissingCollRoleKey));
  strict.EnableReadKeyFallbackResolution = true;
  EXPECT_TRUE(rewrapUnwrapFSKWithOptions(wrapped, ring, kUser, strict));

  // -1 asks for the newest; an empty ring has none.
  wrapped.set_key_version(static_cast<std::uint64_t>(-1));
  // The newest version in the ring is 2, which is the key this entry was wrapped for.
  EXPECT_EQ(*rewrapUnwrapFSKWithAvailableKeyVersion(wrapped, ring, kUser), fileKey);
  auto empty = rewrapUnwrapFSKWithAvailableKeyVersion(wrapped, {}, kUser);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(collection::ErrMissingCollRoleKey));
  // The version field is unsigned and holds 2^64 - 1 here, so the text can show -1 only if the
  // value is turned back into a signed number.
  EXPECT_NE(empty.error().message().find("missing decrypt key version -1"), std::string::npos);
}

TEST(RewrapReadKeys, FallbackFindsTheNodeThatOpensTheKey) {
  TwoNodes t;
  const auto wrapped = t.wrapFor(t.b);

  // The baseline: the requested node opens the key itself, so no fallback may be reported.
  auto direct = resolveRewrapReadKeys(t.coll, TestID('B'), wrapped, "tr", kUser);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->usedFallback);
  EXPECT_EQ(direct->plaintext, t.fileKey);

  // Both requests end at node B and differ only in the reason: Z is not in the tree, while A is
  // there with a key of the right version that does not open the entry. The reasons are written
  // out as text, so changing a constant's value fails here.
  struct Case {
    ID requested;
    std::string reason;
  } cases[] = {{TestID('Z'), "requested_read_key_node_missing"}, {TestID('A'), "requested_read_key_node_unwrap_failed"}};
  for (const auto& c : cases) {
    auto log = testing::LogCapture::Install();
    auto r = resolveRewrapReadKeys(t.coll, c.requested, wrapped, "tr", kUser);
    log->Uninstall();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->usedFallback);
    EXPECT_EQ(r->fallbackReason, c.reason);
    EXPECT_EQ(r->actualReadKeyNodeID, TestID('B'));
    EXPECT_EQ(r->plaintext, t.fileKey);
    auto events = log->Messages("rewrap read key fallback succeeded");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].TextField("event"), "rewrap_read_key_fallback");
    EXPECT_EQ(*events[0].TextField("reason"), c.reason);
    // The success event must name nodes and reasons without ever carrying the unwrapped key.
    EXPECT_FALSE(log->Mentions(t.fileKey));
  }

  // Nothing opens a key wrapped for a node the tree does not hold.
  auto stranger = *collection::NewKey(0);
  auto lost = t.wrapFor(stranger);
  auto missing = resolveRewrapReadKeys(t.coll, TestID('Z'), lost, "tr", kUser);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errRewrapReadKeyNodeMissing));
  EXPECT_EQ(missing.error().message(), "rewrap read key node missing: past maintainer not found " + TestID('Z').UUID());
  // A is in the tree, so this failure must not match errRewrapReadKeyNodeMissing, even though the
  // outcome is as final as for Z.
  auto failed = resolveRewrapReadKeys(t.coll, TestID('A'), lost, "tr", kUser);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is(errRewrapReadKeyNodeMissing));
  EXPECT_EQ(failed.error().message(), "failed to unwrap with requested read key node " + TestID('A').UUID() +
                                          " or any fallback read key node");

  // Without fallback only the requested node is tried.
  RewrapContentTreeOptions strict;
  // B could open this key, but the strict path does not look beyond A.
  EXPECT_FALSE(resolveRewrapReadKeysWithOptions(t.coll, TestID('A'), wrapped, "tr", kUser, strict));
  auto strictMissing = resolveRewrapReadKeysWithOptions(t.coll, TestID('Z'), wrapped, "tr", kUser, strict);
  ASSERT_FALSE(strictMissing);
  EXPECT_TRUE(strictMissing.error().is(errRewrapReadKeyNodeMissing));
  strict.EnableReadKeyFallbackResolution = true;
  EXPECT_TRUE(resolveRewrapReadKeysWithOptions(t.coll, TestID('A'), wrapped, "tr", kUser, strict));
}

TEST(RewrapReadKeys, OriginalReaderKeysOfAFile) {
  TwoNodes t;
  ::collection::FSMessage_File file;
  file.set_id(TestID('f').str());
  file.set_read_key_node_id(TestID('Z').str());
  file.set_maintainer_id(TestID('A').str());
  // A block without a wrapped key gives the probe nothing to try, which the first two calls below
  // rely on.
  file.add_data()->set_id("no key");
  RewrapContentTreeOptions opts;

  // The strict path fails on the absent node Z although the file has no block key to unwrap.
  auto strictMissing = rewrapFileOriginalReaderKeys(t.coll, file, TestID('f'), TestID('p'), TestID('A'), "tr", kUser, opts);
  ASSERT_TRUE(strictMissing.failure);
  EXPECT_FALSE(strictMissing.keys);
  EXPECT_EQ(strictMissing.failure->Phase, "missing_past_maintainer");
  EXPECT_EQ(strictMissing.failure->Err->message(), "past maintainer not found " + TestID('Z').UUID());
  // Unlike the resolver's error for the same node, this one lacks the sentinel and its text
  // prefix, so a caller has to go by the phase.
  EXPECT_FALSE(strictMissing.failure->Err->is(errRewrapReadKeyNodeMissing));
  EXPECT_EQ(strictMissing.failure->ParentDirID, TestID('p'));

  opts.EnableReadKeyFallbackResolution = true;
  // With fallback on and nothing to unwrap, there is neither a key nor a failure; callers must
  // handle both being empty.
  auto neither = rewrapFileOriginalReaderKeys(t.coll, file, TestID('f'), TestID('p'), TestID('A'), "tr", kUser, opts);
  EXPECT_FALSE(neither.keys);
  EXPECT_FALSE(neither.failure);

  auto* block = file.add_data();
  *block->mutable_wrapped_key() = t.wrapFor(t.b);
  block->mutable_wrapped_key()->set_key_version(0);
  // Comparing addresses shows that the probe skips block 0 and points into the file message
  // itself, so the result lives no longer than that message.
  ASSERT_EQ(rewrapFileProbeWrappedKey(file), &file.data(1).wrapped_key());
  auto log = testing::LogCapture::Install();
  auto found = rewrapFileOriginalReaderKeys(t.coll, file, TestID('f'), TestID('p'), TestID('A'), "tr", kUser, opts);
  log->Uninstall();
  ASSERT_TRUE(found.keys);
  // The file names Z, yet the returned keys are those that open the block, here B's.
  EXPECT_EQ(*collection::UnwrapFSKWithKeyVersion(file.data(1).wrapped_key(), *found.keys, kUser), t.fileKey);
  EXPECT_EQ(log->Messages("rewrap file recovered with fallback read key node").size(), 1u);

  // Now no node opens the block. The phase then depends on the named node: Z, absent from the
  // tree, gives missing_past_maintainer, and A, present with the wrong key, gives
  // unwrap_file_block_key.
  auto stranger = *collection::NewKey(0);
  *block->mutable_wrapped_key() = t.wrapFor(stranger);
  auto lost = rewrapFileOriginalReaderKeys(t.coll, file, TestID('f'), TestID('p'), TestID('A'), "tr", kUser, opts);
  ASSERT_TRUE(lost.failure);
  EXPECT_EQ(lost.failure->Phase, "missing_past_maintainer");
  file.set_read_key_node_id(TestID('A').str());
  lost = rewrapFileOriginalReaderKeys(t.coll, file, TestID('f'), TestID('p'), TestID('A'), "tr", kUser, opts);
  ASSERT_TRUE(lost.failure);
  EXPECT_EQ(lost.failure->Phase, "unwrap_file_block_key");
}

}  // namespace rewrap_read_keys_test
}  // namespace zx::csclient
