/*
 * Checks the method table against the generated protobuf schema by looking up its method numbers
 * and field names through descriptors, so a name the schema lacks fails the test. It also covers
 * what is answered around the table: rows found by number, the longer answer wait, fields set
 * beyond a row's list, and the access-type names of the local interface.
 */
#include "drive/filesync_daemon/collection/method_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;

TEST(MethodTable, NamesOnlyFieldsThatExist) {
  const auto& table = MethodTable();
  EXPECT_EQ(table.size(), 51u);
  std::set<int> seen;
  for (const MethodSpec& m : table) {
    // insert reports false for a number already seen, so two rows for one method fail.
    EXPECT_TRUE(seen.insert(m.method).second) << m.method;
    ASSERT_NE(pb::FSMethod_descriptor()->FindValueByNumber(m.method), nullptr) << m.method;
    for (std::string_view f : m.request_fields)
      EXPECT_NE(pb::FSRequest::descriptor()->FindFieldByName(std::string(f)), nullptr) << m.method << " " << f;
    for (std::string_view f : m.answer_fields)
      EXPECT_NE(pb::FSMessage::descriptor()->FindFieldByName(std::string(f)), nullptr) << m.method << " " << f;
    // role_v1 defaults to -1, so a kRoleKey row that names no protocol-1 role is caught.
    if (m.keys == FurtherKeys::kRoleKey) {
      EXPECT_GE(m.role_v1, 0) << m.method;
    }
  }
  EXPECT_NE(FindMethod(pb::SUBSCRIBE_LOGS), nullptr);
  EXPECT_EQ(FindMethod(pb::EMPTY_TRASH), nullptr) << "not sent by the client";
  EXPECT_EQ(FindMethod(12), nullptr);
  for (int m : {pb::FETCH_SHARES, pb::DEFAULT_COLLECTION_ID, pb::ADMIN_GROUP_INFO, pb::FETCH_DELETED,
                pb::SUBSCRIBE_ALL})
    EXPECT_TRUE(FindMethod(m)->request_fields.empty()) << m;
}

TEST(MethodTable, LongWaitsAndStrayFields) {
  for (int m : {pb::ROOT_INFO, pb::PERMISSIONS, pb::SYNC_RULE_TREE}) EXPECT_TRUE(LongAnswerWait(m)) << m;
  // EMPTY_TRASH has no row, so it also shows that a method outside the table gets the normal wait.
  for (int m : {pb::SNAPSHOT, pb::ACK, pb::EMPTY_TRASH}) EXPECT_FALSE(LongAnswerWait(m)) << m;

  pb::FSRequest read_log;
  read_log.set_method(pb::READ_LOG);
  read_log.set_api_version(21);
  read_log.set_id("r");
  read_log.add_collection_ids("c");
  read_log.mutable_read_log();
  EXPECT_TRUE(FieldsOutsideTable(read_log).empty());

  pb::FSRequest share;
  share.set_method(pb::HANDLE_SHARE);
  share.set_id("s");
  share.set_accept(false);
  share.set_collection_id("c");
  EXPECT_EQ(FieldsOutsideTable(share), std::vector<std::string>{"collection_id"});
}

TEST(AccessTypeMap, KnowsTheLocalInterfaceNames) {
  EXPECT_EQ(AccessTypeMap("view"), pb::FSRequest_DownloadBlocks_BlockAccessType_VIEW);
  EXPECT_EQ(AccessTypeMap("unspecified"), pb::FSRequest_DownloadBlocks_BlockAccessType_UNSPECIFIED);
  EXPECT_EQ(AccessTypeMap("download_to_zembrix"), 2);
  EXPECT_EQ(AccessTypeMap("cloud_edit"), 4);
  EXPECT_EQ(AccessTypeMap("sync"), 5);
  EXPECT_EQ(AccessTypeMap("export"), 6);
  // Matching is exact: "VIEW" misses although "view" is known, and empty text does not mean
  // "unspecified".
  for (const char* none : {"download_to_browser", "skyfold", "", "VIEW"})
    EXPECT_EQ(AccessTypeMap(none), std::nullopt) << none;
}

}  // namespace
}  // namespace zx::collection
