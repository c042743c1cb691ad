/*
 * Checks the enum helpers against the generated schema, with names and numbers written out so that
 * a schema change affecting them shows up here. The JSON cases compare complete error messages,
 * because the wording is part of what is checked. The raw field cases parse hand-written wire
 * bytes, since a closed enum's setter is not meant to take an unlisted number. A last test covers
 * how a named error is found through added context.
 */
#include "drive/filesync_daemon/collection/enums.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "proto/collections.pb.h"
#include "proto/invite.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
namespace gp = google::protobuf;

TEST(EnumText, NamesOrDecimalDigits) {
  EXPECT_EQ(EnumText(pb::FSMethod_descriptor(), 12), "12");
  EXPECT_EQ(EnumText(pb::FSMethod_descriptor(), 51), "FETCH_DIR_ENTRIES");
  EXPECT_EQ(EnumText(pb::FSStatus_descriptor(), 27), "27");
  EXPECT_EQ(EnumText(pb::FSStatus_descriptor(), -1), "-1");
  EXPECT_EQ(EnumText(pb::Node_ACLRole_descriptor(), 3), "ACL_WRITER");
  EXPECT_EQ(EnumText(pb::FSRole_descriptor(), 8), "8");
  EXPECT_EQ(EnumNumber(pb::FSRole_descriptor(), "VIEWER"), 7);
  EXPECT_EQ(EnumNumber(pb::FSRole_descriptor(), "viewer"), std::nullopt);
}

// Walks nested messages recursively, because a file descriptor lists only its top-level enums. An
// enum such as FSMessage.Notification.Device.Action is reached three messages down.
void CollectEnums(const gp::Descriptor* d, std::set<std::string>& out) {
  for (int i = 0; i < d->enum_type_count(); ++i) out.insert(EnumJSONTypeName(d->enum_type(i)));
  for (int i = 0; i < d->nested_type_count(); ++i) CollectEnums(d->nested_type(i), out);
}

TEST(EnumText, JSONTypeNamesOfEverySchemaEnum) {
  const gp::FileDescriptor* file = pb::FSMessage::descriptor()->file();
  std::set<std::string> names;
  for (int i = 0; i < file->enum_type_count(); ++i) names.insert(EnumJSONTypeName(file->enum_type(i)));
  for (int i = 0; i < file->message_type_count(); ++i) CollectEnums(file->message_type(i), names);
  // The sets must match exactly, so an enum added to this schema file, renamed or removed fails
  // the test until the list is updated.
  const std::set<std::string> expected = {
      "FSMethod", "FSStatus", "FSType", "FSRole", "FSBlockType", "NotificationFrequency",
      "Node_ACLRole", "FSRequest_NodeDeletionState", "FSRequest_Update_Op", "FSRequest_Ack_Type",
      "FSRequest_DownloadBlocks_BlockAccessType", "FSMessage_Type", "FSMessage_TransactionLock",
      "FSMessage_SyncTreeNode_SyncState", "FSMessage_RestoreResult_Status",
      "FSMessage_BulkUpdateFailure_UpdateType", "FSMessage_BulkUpdateFailure_Status",
      "FSMessage_Notification_Event", "FSMessage_Notification_Device_Action",
      "FSMessage_Notification_Device_Type", "FSMessage_Notification_GlobalSyncChange_SyncType",
      "FSMessage_Notification_TransactionUpdate_UpdateType", "FSMessage_TransactionInfo_TransactionType"};
  EXPECT_EQ(names, expected);
  // This enum is declared in another schema file, so the walk above does not reach it.
  EXPECT_EQ(EnumJSONTypeName(invite::InviteMetadata_InviteType_descriptor()), "InviteMetadata_InviteType");
}

TEST(EnumJSON, ReadsNamesAndNumbers) {
  // A case without a value expects failure with exactly the given error text; a case with a value
  // leaves the error empty and unused.
  struct Case {
    std::string raw;
    std::optional<int> value;
    std::string error;
  };
  const Case cases[] = {
      {R"("DIR")", 1, ""},
      {"2", 2, ""},
      {" 7 ", 7, ""},
      {"-3", -3, ""},
      {R"("dir")", {}, R"(unrecognized enum FSType value "dir")"},
      {R"("D\"IR")", {}, R"(unrecognized enum FSType value "D\"IR")"},
      {"1.5", {}, "cannot unmarshal `1.5` into enum FSType"},
      {"true", {}, "cannot unmarshal `true` into enum FSType"},
      {"null", {}, "cannot unmarshal `null` into enum FSType"},
      {"4294967296", {}, "cannot unmarshal `4294967296` into enum FSType"},
      {R"({"a":1})", {}, R"(cannot unmarshal `{"a":1}` into enum FSType)"},
      {"\"DIR", {}, "cannot unmarshal `\"DIR` into enum FSType"},
      {"`1`", {}, "cannot unmarshal \"`1`\" into enum FSType"},
  };
  // The "`1`" case shows that raw text containing backquotes is reported in double quotes instead.
  // The " 7 " case shows that surrounding spaces are dropped before the number is read.
  for (const auto& c : cases) {
    auto got = EnumFromJSON(pb::FSType_descriptor(), c.raw);
    if (c.value) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, *c.value) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().message(), c.error) << c.raw;
    }
  }
  // FSType lists no 7, yet the number is accepted and then printed as digits, so an unlisted value
  // survives the round trip.
  EXPECT_EQ(EnumText(pb::FSType_descriptor(), *EnumFromJSON(pb::FSType_descriptor(), "7")), "7");
  EXPECT_EQ(EnumToJSON(pb::LINK).dump(), "2");
  EXPECT_EQ(*EnumFromJSONValue(pb::FSType_descriptor(), nlohmann::json("LINK")), 2);
}

TEST(RawEnumField, KeepsUnlistedNumbers) {
  pb::FSMessage msg;
  EXPECT_EQ(RawEnumField(msg, pb::FSMessage::kStatusFieldNumber), std::nullopt);
  msg.set_status(pb::BUSY);
  EXPECT_EQ(RawEnumField(msg, pb::FSMessage::kStatusFieldNumber), 17);

  pb::FSMessage unlisted;
  // Byte 0x18 is the tag of field 3 with varint type (3 << 3 | 0), and 0x1b is 27. The parse
  // succeeds although the number is unlisted, because the value goes to the unknown fields.
  ASSERT_TRUE(unlisted.ParseFromString(std::string("\x18\x1b", 2)));  // status = 27
  EXPECT_EQ(unlisted.status(), pb::OK) << "the generated getter falls back to the default";
  EXPECT_EQ(RawEnumField(unlisted, pb::FSMessage::kStatusFieldNumber), 27);

  pb::FSMessage negative;  // status = -2, a ten-byte varint
  // The varint holds -2 as a 64-bit two's complement number, seven bits per byte: 0xfe carries the
  // low bits and the final 0x01 the top one. The result must be -2 again after narrowing to 32
  // bits.
  ASSERT_TRUE(negative.ParseFromString(std::string("\x18\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)));
  EXPECT_EQ(RawEnumField(negative, pb::FSMessage::kStatusFieldNumber), -2);
}

TEST(NamedErrors, MissingKeyVersionIsFoundBeneathWrapping) {
  Error err = MissingDecryptKeyVersion(4).wrap("unwrap dir key");
  // The match must hold after wrap has put "unwrap dir key" in front, and must not extend to an
  // unrelated named error.
  EXPECT_TRUE(err.is(ErrMissingCollRoleKey));
  EXPECT_FALSE(err.is(ErrInvalidProtocolVersion));
  EXPECT_EQ(err.message(),
            "unwrap dir key: missing decrypt key version 4: UnwrapFSKWithVersion: missing key version");
}

}  // namespace
}  // namespace zx::collection
