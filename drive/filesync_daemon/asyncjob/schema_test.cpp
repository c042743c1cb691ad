/*
 * Pins the push-notification schema from three sides: its declared shape, its agreement with the
 * provider's copy, and the text forms of its enums. The shape and agreement tests read protobuf
 * descriptors at run time, so a changed field number, name or type shows up here. The agreement is
 * checked twice, once by walking both descriptors and once by writing bytes with one set of
 * classes and parsing them with the other.
 */
#include "drive/filesync_daemon/asyncjob/schema.hpp"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "proto/async_job.pb.h"
#include "proto/notification.pb.h"

namespace zx::asyncjob {
namespace {

namespace gp = google::protobuf;
namespace pb = ::filesync_daemon;

TEST(Schema, TheFileDeclaresTenMessagesInOrderWithoutDefaultsOrImports) {
  const gp::FileDescriptor* file = pb::Notification::descriptor()->file();
  EXPECT_EQ(file->name(), "async_job.proto");
  EXPECT_EQ(file->package(), "filesync_daemon");
  EXPECT_EQ(file->dependency_count(), 0);
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) names.push_back(file->message_type(i)->name());
  EXPECT_EQ(names, (std::vector<std::string>{"Notification", "OpenPathEvent", "CloudLockEvent", "PathNodeInfo",
                                             "ACLNodeInfo", "CloudEvent", "NodeGrantEvent", "ACLNodeUnshareEvent",
                                             "DeleteLinkEvent", "AsyncJob"}));
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->full_name(), "filesync_daemon.EventType");
  // Looks at every field of every top-level message, so a default added anywhere is reported with
  // the field's full name.
  for (int m = 0; m < file->message_type_count(); ++m)
    for (int f = 0; f < file->message_type(m)->field_count(); ++f)
      EXPECT_FALSE(file->message_type(m)->field(f)->has_default_value()) << file->message_type(m)->field(f)->full_name();

  const gp::Descriptor* n = pb::Notification::descriptor();
  std::vector<int> order;
  for (int i = 0; i < n->field_count(); ++i) order.push_back(n->field(i)->number());
  // Fields come in the order of declaration, not of number: 7 is declared last, after 8 and 9, and
  // is the one checked below to sit in a oneof.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9, 7}));
  EXPECT_EQ(n->FindFieldByNumber(7)->containing_oneof()->name(), "connectivity_data");
  // The derived JSON name turns error_message into errorMessage, while names without an underscore
  // keep their capitals as written.
  EXPECT_EQ(pb::AsyncJob::descriptor()->FindFieldByName("error_message")->json_name(), "errorMessage");
  EXPECT_EQ(pb::CloudEvent::descriptor()->FindFieldByName("LastLocalFsUpdate")->json_name(), "LastLocalFsUpdate");
  EXPECT_EQ(pb::CloudEvent::descriptor()->FindFieldByName("userID")->json_name(), "userID");
  EXPECT_EQ(pb::AsyncJob::descriptor()->FindFieldByNumber(6)->type(), gp::FieldDescriptor::TYPE_FLOAT);
  // Number 1 is unused in this message; a field that took it would fail here.
  EXPECT_EQ(pb::ACLNodeInfo::descriptor()->FindFieldByNumber(1), nullptr);
}

// The provider's copy binds only by numbers, wire types and enum values: walk both files and
// compare them field by field, so the two cannot drift apart.
void expectSameEnum(const gp::EnumDescriptor* a, const gp::EnumDescriptor* b) {
  // A fatal assertion leaves only this helper, which is enough to keep the null descriptor from
  // being used below; the caller goes on with its next enum.
  ASSERT_NE(b, nullptr) << a->full_name();
  // Names within an enum are unique, so equal counts together with every name of a being found in
  // b mean that neither side has an extra value.
  ASSERT_EQ(a->value_count(), b->value_count()) << a->full_name();
  for (int i = 0; i < a->value_count(); ++i) {
    const auto* bv = b->FindValueByName(a->value(i)->name());
    ASSERT_NE(bv, nullptr) << a->value(i)->full_name();
    EXPECT_EQ(a->value(i)->number(), bv->number()) << a->value(i)->full_name();
  }
}

void expectSameMessage(const gp::Descriptor* a, const gp::Descriptor* b) {
  ASSERT_NE(b, nullptr) << a->full_name();
  ASSERT_EQ(a->field_count(), b->field_count()) << a->full_name();
  for (int i = 0; i < a->field_count(); ++i) {
    const gp::FieldDescriptor* fa = a->field(i);
    // The partner is looked up by number because the wire carries numbers; the two files may
    // declare their fields in a different order.
    const gp::FieldDescriptor* fb = b->FindFieldByNumber(fa->number());
    ASSERT_NE(fb, nullptr) << fa->full_name();
    EXPECT_EQ(fa->name(), fb->name()) << fa->full_name();
    EXPECT_EQ(fa->type(), fb->type()) << fa->full_name();
    EXPECT_EQ(fa->is_repeated(), fb->is_repeated()) << fa->full_name();
    if (fa->message_type()) {
      // Only the name of a nested message is compared. Its fields are not walked from here: the
      // calling test passes each top-level message in turn, and going deeper would not end on a
      // message that contains itself.
      EXPECT_EQ(fa->message_type()->name(), fb->message_type()->name());
    }
    if (fa->enum_type()) {
      expectSameEnum(fa->enum_type(), fb->enum_type());
    }
  }
  // Takes in nested enums that no field uses. One missing from b arrives as null and fails the
  // first assertion of expectSameEnum.
  for (int i = 0; i < a->enum_type_count(); ++i) expectSameEnum(a->enum_type(i), b->FindEnumTypeByName(a->enum_type(i)->name()));
}

TEST(Schema, TheProviderCopyHasTheSameNumbersTypesAndEnumValues) {
  const gp::FileDescriptor* ours = pb::Notification::descriptor()->file();
  const gp::FileDescriptor* copy = ::notification::Notification::descriptor()->file();
  EXPECT_EQ(copy->package(), "notification");
  EXPECT_EQ(copy->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(ours->message_type_count(), copy->message_type_count());
  for (int i = 0; i < ours->message_type_count(); ++i)
    expectSameMessage(ours->message_type(i), copy->FindMessageTypeByName(ours->message_type(i)->name()));
  // EventType is declared at file level, so the walk over nested enums does not reach it by
  // itself.
  expectSameEnum(ours->enum_type(0), copy->FindEnumTypeByName("EventType"));
}

TEST(Schema, TheProviderCopyReadsAReconnectAndACompletedReport) {
  pb::Notification reconnect;
  reconnect.set_type(pb::Notification_Type_RECONNECT);
  reconnect.set_user_id("alice@example.test");
  ::notification::Notification read;
  ASSERT_TRUE(read.ParseFromString(reconnect.SerializeAsString()));
  EXPECT_EQ(read.type(), ::notification::Notification_Type_RECONNECT);
  EXPECT_EQ(read.user_id(), "alice@example.test");
  // Sizes are never negative, so a sum of 0 proves that each list is empty.
  EXPECT_EQ(read.async_jobs_size() + read.cloud_events_size() + read.open_path_events_size() +
                read.cloud_lock_events_size() + read.node_grant_events_size() + read.acl_node_unshare_events_size() +
                read.delete_link_events_size(),
            0);

  pb::Notification jobs;
  jobs.set_type(pb::Notification_Type_ASYNCJOB);
  pb::AsyncJob* done = jobs.add_async_jobs();
  done->set_requestid("req-1");
  done->set_userid("alice@example.test");
  done->set_job_type(pb::AsyncJob_Type_SHARE);
  done->set_status(pb::AsyncJob_Status_COMPLETED);
  done->set_error_message("");
  const std::string wire = jobs.SerializeAsString();
  // ParseFromString clears the message first, so the user id read from the reconnect above is
  // gone, as the last check shows.
  ASSERT_TRUE(read.ParseFromString(wire));
  ASSERT_EQ(read.async_jobs_size(), 1);
  EXPECT_EQ(read.async_jobs(0).requestid(), "req-1");
  EXPECT_EQ(read.async_jobs(0).userid(), "alice@example.test");
  EXPECT_EQ(read.async_jobs(0).job_type(), ::notification::AsyncJob_Type_SHARE);
  EXPECT_EQ(read.async_jobs(0).status(), ::notification::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(read.async_jobs(0).error_message(), "");
  EXPECT_EQ(read.user_id(), "");
}

TEST(Schema, ANameIsTheTablesOrTheDecimalDigits) {
  EXPECT_EQ(EventTypeName(pb::UPDATE_FILE), "UPDATE_FILE");
  // 9 is not a value of the enum, so its digits come back; 12 and -1 below take the same path in
  // other enums.
  EXPECT_EQ(EventTypeName(9), "9");
  EXPECT_EQ(NotificationTypeName(pb::Notification_Type_DELETE_LINK), "DELETE_LINK");
  EXPECT_EQ(CloudEventStatusName(pb::CloudEvent_Status_HARD_FAILED), "HARD_FAILED");
  EXPECT_EQ(AsyncJobTypeName(pb::AsyncJob_Type_SYNC_V2), "SYNC_V2");
  EXPECT_EQ(AsyncJobTypeName(12), "12");
  EXPECT_EQ(AsyncJobStatusName(pb::AsyncJob_Status_ACCESS_DENIED), "ACCESS_DENIED");
  EXPECT_EQ(AsyncJobStatusName(-1), "-1");
}

TEST(Schema, JSONTakesQuotedNamesAndUncheckedNumbers) {
  struct Case {
    Result<std::int32_t> got;
    // nullopt marks a reading that must fail with the text in error.
    std::optional<std::int32_t> want;
    std::string error;
  };
  // The readings run while the table is built. 99 passes although no job type has it, whereas
  // 4294967296, which is 2 to the power of 32, does not fit 32 bits and is refused.
  Case cases[] = {
      {AsyncJobTypeFromJSON("\"SHARE\""), 2, ""},
      {AsyncJobTypeFromJSON("2"), 2, ""},
      {AsyncJobTypeFromJSON("99"), 99, ""},
      {AsyncJobTypeFromJSON("\"SHARED\""), std::nullopt, "unrecognized enum AsyncJob_Type value \"SHARED\""},
      {AsyncJobStatusFromJSON("\"DONE\""), std::nullopt, "unrecognized enum AsyncJob_Status value \"DONE\""},
      {AsyncJobStatusFromJSON("\"HARD_FAILED\""), 5, ""},
      {CloudEventStatusFromJSON("\"NOPE\""), std::nullopt, "unrecognized enum CloudEvent_Status value \"NOPE\""},
      {NotificationTypeFromJSON("\"RECONNECT\""), 3, ""},
      {NotificationTypeFromJSON("4294967296"), std::nullopt, "cannot unmarshal `4294967296` into enum Notification_Type"},
      {EventTypeFromJSON("\"LOCK_FILE\""), 7, ""},
      {EventTypeFromJSON("1.5"), std::nullopt, "cannot unmarshal `1.5` into enum EventType"},
      {EventTypeFromJSON("true"), std::nullopt, "cannot unmarshal `true` into enum EventType"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      ASSERT_TRUE(c.got.has_value()) << c.got.error().message();
      EXPECT_EQ(*c.got, *c.want);
    } else {
      ASSERT_FALSE(c.got.has_value());
      EXPECT_EQ(c.got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zx::asyncjob
