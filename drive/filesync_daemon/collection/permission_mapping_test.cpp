#include "drive/filesync_daemon/collection/permission_mapping.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "proto/collections.pb.h"
#include "proto/invite.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using testing::LogCapture;
using logging::Level;

std::size_t CountAt(const LogCapture& log, Level level) {
  std::size_t n = 0;
  for (const auto& r : log.records()) n += r.level == level ? 1 : 0;
  return n;
}

TEST(PermissionMapping, NewPermissionTypeAcceptsExactNamesOnly) {
  for (std::string_view p : {"Owner", "Edit & Share", "Edit", "Read Only", "View Only"}) {
    LogCapture log;
    EXPECT_EQ(NewPermissionType(p, "u"), p);
    EXPECT_EQ(CountAt(log, Level::Warning), 0u);
  }
  LogCapture log;
  EXPECT_EQ(NewPermissionType("edit", "u1"), "");
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Warning);
  EXPECT_EQ(testing::fieldText(recs[0], "userID"), "u1");
  EXPECT_EQ(testing::fieldText(recs[0], "unexpectedGrantPermissionType"), "edit");
}

TEST(PermissionMapping, ShareTypeTable) {
  struct Case { int type; std::string_view want; };
  for (auto c : {Case{0, "Edit & Share"}, Case{1, "Edit"}, Case{2, "Read Only"}, Case{3, "View Only"}}) {
    EXPECT_EQ(PermissionType(c.type, "u"), c.want) << c.type;
  }
  LogCapture log;
  EXPECT_EQ(PermissionType(4, "u"), "");
  EXPECT_EQ(CountAt(log, Level::Warning), 1u);
}

TEST(PermissionMapping, RoleToGrantUserTable) {
  const FSRoles six{pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER, pb::LOG_VIEWER};
  struct Case { std::string_view permission; FSRoles want; };
  const std::vector<Case> cases{
      {"Owner", six},
      {"Edit & Share", six},
      {"Edit", {pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::LOG_VIEWER}},
      {"Read Only", {pb::READER}},
      {"View Only", {pb::VIEWER}},
      {"read only", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleToGrantUser(c.permission), c.want) << c.permission;
}

TEST(PermissionMapping, UpdatesToRequestsToRoles) {
  struct Case { std::string_view update; std::string_view request; FSRoles roles; };
  const std::vector<Case> cases{
      {"Unshare", "Unshare", {pb::OWNER, pb::SHARER, pb::ACL_VIEWER, pb::LOG_VIEWER, pb::WRITER, pb::READER}},
      {"Edit To Read Only", "Demote Edit To Read Only", {pb::ACL_VIEWER, pb::LOG_VIEWER, pb::WRITER}},
      {"Read Only To Edit", "Grant Edit", {pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::LOG_VIEWER}},
      {"Edit Share to Edit", "Demote Edit Share To Edit", {pb::SHARER, pb::OWNER}},
      {"Edit to Edit Share", "Grant Sharekey", {pb::SHARER, pb::OWNER}},
      {"Edit Share To Read Only", "Demote Edit Share To Read Only",
       {pb::OWNER, pb::SHARER, pb::ACL_VIEWER, pb::LOG_VIEWER, pb::WRITER}},
      {"Read Only To Edit Share", "Grant Edit Share",
       {pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER, pb::LOG_VIEWER}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(permissionRequest(c.update, "u"), c.request) << c.update;
    EXPECT_EQ(FSRolesToBeUpdatedForUser(c.request), c.roles) << c.request;
    EXPECT_EQ(CountAt(log, Level::Warning), 0u);
  }
  LogCapture log;
  EXPECT_EQ(permissionRequest("Edit to Read Only", "u"), "");
  EXPECT_EQ(CountAt(log, Level::Warning), 1u);
  EXPECT_TRUE(FSRolesToBeUpdatedForUser("Grant Everything").empty());
  EXPECT_EQ(CountAt(log, Level::Warning), 1u);
}

TEST(PermissionMapping, ChangeRequestsGroupLowerCasedUsers) {
  auto got = GetPermissionChangeRequests(
      {{"Ann", "Read Only To Edit"}, {"bob", "Edit to Edit Share"}, {"Cy", "nonsense"}}, "me");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["Grant Edit"], std::vector<std::string>{"ann"});
  EXPECT_EQ(got["Grant Sharekey"], std::vector<std::string>{"bob"});
  EXPECT_EQ(got[""], std::vector<std::string>{"cy"});
}

TEST(PermissionMapping, RolesToUserFriendlyPermissionTable) {
  struct Case { FSRoles roles; std::string_view want; };
  const std::vector<Case> cases{
      {{pb::VIEWER}, "View Only"},
      {{pb::READER}, "Read Only"},
      {{pb::SHARER, pb::ACL_VIEWER, pb::WRITER, pb::READER}, "Edit & Share"},
      {{pb::ACL_VIEWER, pb::READER, pb::WRITER}, "Edit"},
      {{pb::LOG_VIEWER, pb::SHARER, pb::ACL_VIEWER, pb::WRITER, pb::READER, pb::OWNER}, "Edit & Share"},
      {{pb::LOG_VIEWER, pb::WRITER, pb::READER, pb::ACL_VIEWER}, "Edit"},
      {{pb::OWNER}, "Invalid permission"},
      {{}, "Invalid permission"},
      {{pb::READER, pb::READER}, "Invalid permission"},
  };
  for (auto c : cases) {
    FSRoles roles = c.roles;
    EXPECT_EQ(RolesToUserFriendlyPermission(roles, "u"), c.want) << RolesText(c.roles);
    EXPECT_TRUE(std::is_sorted(roles.begin(), roles.end()));
  }
  LogCapture log;
  FSRoles odd{pb::WRITER, static_cast<FSRole>(9), pb::OWNER};
  RolesToUserFriendlyPermission(odd, "u2");
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "RolesToUserFriendlyPermission: can't decode [OWNER WRITER 9]");
  EXPECT_EQ(testing::fieldText(recs[0], "userID"), "u2");
}

TEST(PermissionMapping, ToNodeACLRoleTable) {
  EXPECT_EQ(*ToNodeACLRole(pb::READER), pb::Node_ACLRole_READER);
  EXPECT_EQ(*ToNodeACLRole(pb::WRITER), pb::Node_ACLRole_WRITER);
  EXPECT_EQ(*ToNodeACLRole(pb::ACL_VIEWER), pb::Node_ACLRole_ACL_READER);
  EXPECT_EQ(*ToNodeACLRole(pb::SHARER), pb::Node_ACLRole_ACL_WRITER);
  EXPECT_EQ(ToNodeACLRole(pb::OWNER).error().message(), "no acl role maps to OWNER");
  EXPECT_EQ(ToNodeACLRole(static_cast<FSRole>(12)).error().message(), "no acl role maps to 12");
}

TEST(PermissionMapping, SameRolesSortsAndComparesPresence) {
  FSRoles a{pb::WRITER, pb::READER}, b{pb::READER, pb::WRITER};
  EXPECT_TRUE(SameRoles(&a, &b));
  EXPECT_EQ(a, (FSRoles{pb::READER, pb::WRITER}));
  FSRoles c{pb::READER, pb::READER, pb::WRITER}, d{pb::READER, pb::WRITER, pb::WRITER};
  EXPECT_FALSE(SameRoles(&c, &d));
  FSRoles empty;
  EXPECT_TRUE(SameRoles(nullptr, nullptr));
  EXPECT_FALSE(SameRoles(&empty, nullptr));
  FSRoles empty2;
  EXPECT_TRUE(SameRoles(&empty, &empty2));
}

}  // namespace
}  // namespace zx::collection
