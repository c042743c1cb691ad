/*
 * Builds encrypted listings in memory, runs ParseEntries on them and compares the entries or the
 * error text. The Listing fixture holds the wrapped directory key, the records and the matching
 * reader keys, while V1 supplies a protocol-1 collection whose root node the test picks. The cases
 * cover normal mode, trash mode, failures, link lookups and the limit on parallel work.
 */
#include "drive/filesync_daemon/collection/parse_entries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using testing::TestID;

// The names are encrypted with the same dirKey that the constructor wraps for the fixture's
// readers, so ParseEntries can open the listing with `keys`, and a different key set can be passed
// to make it fail.
struct Listing : testing::ReaderFixture {
  std::string dirKey = newDirKey();
  pb::FSMessage_Dir dir;
  PermissionKeys keys;

  Listing() {
    *dir.mutable_wrapped_dir_key() = wrap(dirKey);
    keys.ReaderKeys = readers;
  }
  // Returns the record inside the listing, not a copy, so a test can go on setting fields on it.
  pb::FSMessage_Dir_Entry& add(std::uint8_t id, const std::string& name, pb::FSType type = pb::FILE) {
    auto* e = dir.add_entries();
    e->set_id(TestID(id).str());
    e->set_name(encName(dirKey, name));
    e->set_type(type);
    return *e;
  }
};

// The root ID matters to the tests twice: as the maintainer of entries that name none, and as the
// root that a link to this collection resolves to.
std::shared_ptr<CollectionV1> V1(const ID& root) {
  auto r = std::make_shared<RootDirInfo>();
  r->ID = root;
  return NewCollection(std::make_shared<PermissionKeys>(), TestID(99), r);
}

TEST(ParseEntries, FillsEveryFieldInListingOrder) {
  Listing l;
  auto& file = l.add(1, "a.txt");
  file.set_file_size(12);
  // The local update time is left unset, so the expected date comes from this one.
  file.set_last_update(1700000000);
  file.mutable_lock_info()->set_locked_by_user_id("bob");
  file.set_version(std::string(32, 'v'));
  file.set_is_favorite(true);
  file.set_transaction_id(5);
  file.set_is_deleted(true);
  // Names its own maintainer, so the fallback to root 50 must not touch it.
  l.add(2, "sub", pb::DIR).set_maintainer_id(TestID(7).str());
  auto coll = V1(TestID(50));
  auto got = ParseEntries(l.dir, *coll, l.keys, false, "u");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const Entry& a = (*got)[0];
  EXPECT_EQ(a.Name, "a.txt");
  EXPECT_EQ(a.Type, "FILE");
  EXPECT_FALSE(a.Deleted);  // outside trash mode
  EXPECT_EQ(a.Size, 12u);
  EXPECT_EQ(a.LastModificationDate, TimeToRFC(1700000000));
  EXPECT_EQ(a.LockInfo.LockedByUserID, "bob");
  EXPECT_EQ(a.MaintainerID, TestID(50));  // protocol 1 falls back to the root
  EXPECT_EQ(a.Version, std::string(32, 'v'));
  EXPECT_TRUE(a.Starred);
  EXPECT_EQ(a.TransactionID, 5u);
  EXPECT_EQ(a.userID, "u");
  EXPECT_EQ((*got)[1].Name, "sub");
  EXPECT_EQ((*got)[1].Type, "DIR");
  EXPECT_EQ((*got)[1].MaintainerID, TestID(7));
  EXPECT_FALSE((*got)[1].Version.has_value());
}

// One record for each case: a deleted file is filled, while a live file and a deleted link are
// passed over.
TEST(ParseEntries, TrashModeFillsOnlyDeletedNonLinks) {
  Listing l;
  l.add(1, "gone").set_is_deleted(true);
  l.dir.mutable_entries(0)->set_deleted_at(77);
  l.add(2, "live");
  l.add(3, "old link", pb::LINK).set_is_deleted(true);
  CollectionV2 v2;  // no maintainer rule in trash mode
  auto got = ParseEntries(l.dir, v2, l.keys, true, "u");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "gone");
  EXPECT_TRUE((*got)[0].Deleted);
  EXPECT_EQ((*got)[0].DeletedAt, 77u);
  // Passed-over records keep their places as default entries, so index 2 still belongs to the
  // third record.
  EXPECT_EQ((*got)[1].Name, "");
  EXPECT_EQ((*got)[2].Name, "");

  // Names are still decrypted in trash mode, so a broken live entry fails the call.
  l.dir.mutable_entries(1)->set_name("garbage");
  auto failed = ParseEntries(l.dir, v2, l.keys, true, "u");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to decrypt an entry name: "));
}

TEST(ParseEntries, FailuresAreAllOrNothing) {
  Listing l;
  // Sets no maintainer, which protocol 1 would accept and protocol 2 refuses.
  l.add(1, "x");
  CollectionV2 v2;
  EXPECT_EQ(ParseEntries(l.dir, v2, l.keys, false, "u").error().message(), "maintainerID is not set for v2 node");

  Listing empty;
  PermissionKeys otherKeys;
  otherKeys.ReaderKeys.emplace(0, *NewKey(0));
  auto coll = V1(TestID(1));
  EXPECT_TRUE(ParseEntries(empty.dir, *coll, empty.keys, false, "u")->empty());
  // There are no entries to decrypt here; the failure comes from unwrapping the directory key with
  // a key it was not wrapped for.
  EXPECT_FALSE(ParseEntries(empty.dir, *coll, otherKeys, false, "u"));

  Listing badDate;
  // The local time is text that has to parse as a date, and "soon" does not.
  badDate.add(1, "x").set_last_local_fs_update("soon");
  auto r = ParseEntries(badDate.dir, *coll, badDate.keys, false, "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to get last modification date: "));
}

TEST(ParseEntries, LinkedRootsResolveOnlyWithTheOption) {
  Listing l;
  l.add(1, "link", pb::LINK).set_linked_collection_id(TestID(8).str());
  auto coll = V1(TestID(1));
  auto plain = ParseEntries(l.dir, *coll, l.keys, false, "u");
  ASSERT_TRUE(plain);
  // Without the option the link still reports which collection it points to, but nothing is looked
  // up, so root and rights stay unset.
  EXPECT_TRUE((*plain)[0].LinkedCollRootID.IsZero());
  EXPECT_FALSE((*plain)[0].LinkedRootACL.has_value());
  EXPECT_EQ((*plain)[0].LinkedCollectionID, TestID(8));

  auto linked = V1(TestID(33));
  // Knows only collection 8. It captures `linked` by reference and runs on worker threads, which
  // have all ended by the time ParseEntries returns.
  GetCollFunc lookup = [&](const ID& id) -> Result<std::shared_ptr<const CollectionI>> {
    if (id == TestID(8)) return linked;
    return fail("unknown collection");
  };
  auto resolved = ParseEntries(l.dir, *coll, l.keys, false, "u", {WithGetLinkedCollRootID(lookup)});
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ((*resolved)[0].LinkedCollRootID, TestID(33));
  ASSERT_TRUE((*resolved)[0].LinkedRootACL.has_value());
  EXPECT_EQ((*resolved)[0].LinkedRootACL->NodeID, TestID(33).URLEncode());

  // Pointing the link at 9 makes the lookup fail. The expected text shows one prefix per layer,
  // outermost first, with the lookup's own message last.
  l.dir.mutable_entries(0)->set_linked_collection_id(TestID(9).str());
  auto failed = ParseEntries(l.dir, *coll, l.keys, false, "u", {WithGetLinkedCollRootID(lookup)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to get linked collection root id: failed to get linked collection: unknown collection");
}

TEST(ParseEntries, AtMostFiftyLookupsAtOnce) {
  Listing l;
  // Every record is a link, so each one reaches the lookup: 120 calls for at most 50 workers.
  for (int i = 0; i < 120; ++i) l.add(static_cast<std::uint8_t>(i), "n" + std::to_string(i), pb::LINK);
  auto coll = V1(TestID(1));
  std::atomic<int> running{0}, peak{0};
  GetCollFunc lookup = [&](const ID&) -> Result<std::shared_ptr<const CollectionI>> {
    int now = ++running;
    // Raises peak to `now` unless a larger value is already there. A failed exchange reloads p:
    // with now = 5 and another thread storing 6 first, p becomes 6 and the loop ends.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Holds each lookup open long enough for others to overlap with it; without the pause the
    // lower bound on peak below might not be reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    return coll;
  };
  auto got = ParseEntries(l.dir, *coll, l.keys, false, "u", {WithGetLinkedCollRootID(lookup)});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 120u);
  // The last record is still last, although the threads finish in no fixed order.
  EXPECT_EQ((*got)[119].Name, "n119");
  EXPECT_LE(peak.load(), 50);
  EXPECT_GT(peak.load(), 1);
}

}  // namespace
}  // namespace zx::collection
