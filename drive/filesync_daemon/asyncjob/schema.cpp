/*
 * Ties each of the schema's enums to the shared text and JSON helpers by handing them that enum's
 * protobuf descriptor. The value names and the enum name in error texts come from the descriptor,
 * so no table is kept here that would have to follow the schema.
 */
#include "drive/filesync_daemon/asyncjob/schema.hpp"

#include "drive/filesync_daemon/collection/enums.hpp"
#include "proto/async_job.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;
using collection::EnumFromJSON;
using collection::EnumText;

std::string EventTypeName(int value) { return EnumText(pb::EventType_descriptor(), value); }
std::string NotificationTypeName(int value) { return EnumText(pb::Notification_Type_descriptor(), value); }
std::string CloudEventStatusName(int value) { return EnumText(pb::CloudEvent_Status_descriptor(), value); }
std::string AsyncJobTypeName(int value) { return EnumText(pb::AsyncJob_Type_descriptor(), value); }
std::string AsyncJobStatusName(int value) { return EnumText(pb::AsyncJob_Status_descriptor(), value); }

// The number comes back as a plain int32 and not as the enum type, because an unquoted number may
// lie outside the schema: 99 is returned as 99.
Result<std::int32_t> EventTypeFromJSON(std::string_view raw) { return EnumFromJSON(pb::EventType_descriptor(), raw); }
Result<std::int32_t> NotificationTypeFromJSON(std::string_view raw) {
  return EnumFromJSON(pb::Notification_Type_descriptor(), raw);
}
Result<std::int32_t> CloudEventStatusFromJSON(std::string_view raw) {
  return EnumFromJSON(pb::CloudEvent_Status_descriptor(), raw);
}
Result<std::int32_t> AsyncJobTypeFromJSON(std::string_view raw) {
  return EnumFromJSON(pb::AsyncJob_Type_descriptor(), raw);
}
Result<std::int32_t> AsyncJobStatusFromJSON(std::string_view raw) {
  return EnumFromJSON(pb::AsyncJob_Status_descriptor(), raw);
}

}  // namespace zx::asyncjob
