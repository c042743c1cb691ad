/*
 * Checks how role keys are stored, looked up and created, using freshly made keys and a log
 * capture. Lookups are tried with held, absent and newest versions, and new sets are checked for
 * the right maps and protocol version. The log matters as well: only an unsupported role may write
 * to it.
 */
#include "drive/filesync_daemon/collection/permission_keys.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using testing::LogCapture;

TEST(PermissionKeys, LookupByVersionAndNewest) {
  auto keys = *NewPermissionKeys(1);
  // The gaps are deliberate: the newest version, 5, differs from the number of keys, and 3 lies
  // between two held versions without matching either.
  for (std::uint64_t v : {0, 2, 5}) keys.AddOrUpdateRoleKey(pb::READER, *NewKey(v));
  EXPECT_EQ(keys.ReaderKey(-1)->Version(), 5u);
  EXPECT_EQ(keys.ReaderKey(2)->Version(), 2u);
  EXPECT_FALSE(keys.ReaderKey(3).has_value());
  EXPECT_FALSE(keys.WriterKey(-1).has_value());
  EXPECT_EQ(keys.GetReaderKeys().size(), 3u);
  keys.AddOrUpdateRoleKey(42, *NewKey(1));  // ignored
  EXPECT_FALSE(keys.RoleKeys(42));
}

TEST(PermissionKeys, FSRoleToKeyServesViewerFromReaders) {
  auto keys = *NewPermissionKeys(1);
  keys.AddOrUpdateRoleKey(pb::READER, *NewKey(0));
  keys.AddOrUpdateRoleKey(pb::READER, *NewKey(1));
  LogCapture log;
  EXPECT_EQ(FSRoleToKey(pb::VIEWER, keys, "u")->Version(), 1u);
  // ACCESS has a map, but it is empty in this set, so the answer is no key and no log record.
  EXPECT_FALSE(FSRoleToKey(pb::ACCESS, keys, "u").has_value());
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(FSRoleToKey(static_cast<pb::FSRole>(9), keys, "u3").has_value());
  auto recs = log.withMessage("FSRoleToKey: unsupported role");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(testing::fieldText(recs[0], "userID"), "u3");
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(PermissionKeys, NewSets) {
  auto six = NewCollectionKeys({pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER, pb::LOG_VIEWER});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->ProtocolVersion, 1u);
  // The six role numbers are consecutive and each has a map, so the pointer can be dereferenced
  // directly.
  for (int role = pb::OWNER; role <= pb::LOG_VIEWER; ++role) {
    const auto& map = *six->RoleKeys(role);
    ASSERT_EQ(map.size(), 1u) << role;
    EXPECT_EQ(map.begin()->first, 0);
    EXPECT_EQ(map.begin()->second.Version(), 0u);
  }
  EXPECT_TRUE(six->AccessKeys.empty());
  // OWNER is accepted first, yet the error for ACCESS replaces the whole result.
  EXPECT_EQ(NewCollectionKeys({pb::OWNER, pb::ACCESS}).error().message(), "NewCollectionKeys: ACCESS not a known role");

  auto v2 = *NewCollectionV2Keys();
  EXPECT_EQ(v2.ProtocolVersion, 2u);
  EXPECT_TRUE(v2.OwnerKey(0) && v2.AccessKey(0) && v2.LogViewerKey(0));
  EXPECT_TRUE(v2.ReaderKeys.empty());

  EXPECT_EQ(NewPermissionKeys(3).error().message(), "unsupported protocol version: 3");
}

TEST(PermissionKeys, RecipientText) {
  SharedCollectionRecipient r;
  r.ID = "ann";
  r.Roles = {pb::READER, pb::WRITER};
  r.Expiration = "2030-01-01";
  EXPECT_EQ(r.String(), "{ID: ann, Roles: [READER WRITER], Expiration: 2030-01-01}");
}

}  // namespace
}  // namespace zx::collection
