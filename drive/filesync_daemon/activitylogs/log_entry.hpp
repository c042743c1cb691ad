#pragma once

// A decrypted activity-log entry with every record nested in it, and the answer of the log
// route. The JSON keys are those of the entry's payload; every key is always written.
//
// Lists, maps and byte fields keep the difference between a value that was never given (or
// given as null), written back as JSON null, and an empty one, written as [] or {}: the web
// application sees exactly what the payload said.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"

namespace zx::activitylogs {

// A container that is written as null while it is empty and `null` is still set.
template <class C>
struct Nullable : C {
  bool null = true;
  bool writtenAsNull() const { return null && this->empty(); }
};

template <class T>
using List = Nullable<std::vector<T>>;
using TextList = List<std::string>;

// Any JSON value, kept as its compact JSON text.
struct JsonValue {
  std::string json;
};
// The text of a JSON string; none for any other value.
std::optional<std::string> AsText(const JsonValue& v);
// The flag of a JSON boolean; none for any other value.
std::optional<bool> AsBool(const JsonValue& v);
// A JSON string's text, any other value as its compact JSON.
std::string Readable(const JsonValue& v);

struct lockInfo {
  bool Deleted = false;
  std::string LockByUserID;
  std::string LockByUserName;
  std::string LockTime;
  std::string LockUsingDevice;
};

struct Devices {
  std::string DeviceID;
  std::string DeviceName;
  std::string Platform;
  std::string ValidUntil;
  std::string LastAccessAttempt;
  std::string LastAccessSuccess;
  bool IsActive = false;
  activitylogs::lockInfo LockInfo;
};

struct entityMetadata {
  std::string Role;
  std::string Department;
};

struct UserInfo {
  std::string UserID;
  std::string DisplayName;
  std::string CollectionID;
  std::string DefaultCollectionID;
  std::string EntityID;
  entityMetadata EntityMetadata;
  std::int64_t AccountVersion = 0;
  bool Admin = false;
  bool Deleted = false;
  bool Claimed = false;  // true when a payload's record lacks it
  List<activitylogs::Devices> Devices;  // [] when a payload's record lacks it
};

struct CollectionName {
  std::string Content;
  std::uint64_t KeyVersion = 0;
};

struct WrappedKey {
  std::string WrappedKey;  // standard base64 of the wrapped key
  std::int64_t KeyVersion = 0;
};

struct block {
  std::string ID;
  std::int64_t KeyVersion = 0;
  std::string WrappedKey;
};

struct Grantee {
  std::int64_t AccountVersion = 0;
  std::string ExpirationTime;
  std::int64_t KeyVersion = 0;
  std::string UserID;
  bool ViewOnly = false;
};

struct Permission {
  std::int64_t KeyVersion = 0;
  std::string Role;
};

struct ACL {
  List<Grantee> Grantees;
  List<Permission> Permissions;
};

// One entry the action touched, as the server describes it: names and keys still sealed.
struct Node {
  std::string CollectionID;
  std::string ID;    // UUID text
  std::string Name;  // standard base64 of the sealed name
  std::string Version;
  std::string Type;  // the node kind, such as "directory" or "link"
  std::string ParentID;
  bool Deleted = false;  // "deleted?"
  bool Latest = false;   // "latest?"
  activitylogs::WrappedKey WrappedDirKey;
  activitylogs::WrappedKey ParentDirKey;  // the parent's key, wrapped for the readers
  List<block> Blocks;
  std::string LinkedCollectionID;
  std::string ReadKeyNodeID;  // UUID text of the ACL node whose reader keys open this node
  std::string MaintainerID;
  List<activitylogs::ACL> ACL;
};

struct attachmentInfo {
  std::string Name;
  std::int64_t Size = 0;
  TextList BlockIds;
};

struct messageBody {
  TextList BlockIds;
  std::int64_t Size = 0;
};

struct MessageInfo {
  List<attachmentInfo> Attachments;
  messageBody Body;
  std::string RecipientCollID;  // "collection_id"
  TextList Flags;
  std::string InReplyTo;
  std::string MessageID;
  std::string PrivateMetadata;
  std::int64_t ProtocolVersion = 0;
  TextList References;
  std::string Timestamp;
};

struct Approver {
  std::string UserID;
  std::int64_t AccountVersion = 0;
  bool Required = false;
  std::string DisplayName;
  std::int64_t KeyVersion = 0;
};

struct ApprovalGroup {
  List<Approver> Approvers;
  std::string ID;
  std::string Name;
  std::int64_t OptionalsRequired = 0;
  Nullable<std::string> Version;  // bytes, written as standard base64
};

struct Updates {
  std::string Op;  // "ACL", "REWRAP", "MOVE", "ALTER", "RENAME", ...
  std::string NewName;
};

// The readable name of the touched entry, filled in from the user's keys.
struct AddedData {
  std::string FileName;
  List<collection::PathNode> Path;  // root first, the entry's parent last
  bool IsShared = false;
  std::string Type;
};

struct AgRequest {
  std::string Type;  // "export" for a data-export request
  std::string Requester;
  std::string DeviceID;
  std::string Payload;  // a JSON document: AgRequestPayload
  std::string Timestamp;
  std::string Expiration;
  std::int64_t ProtocolVersion = 0;
  std::string Status;
};

struct agRequestUsers {
  std::string UserID;
  std::int64_t KeyVersion = 0;
};

struct agRequestData {
  bool IncludeLogs = false;
  bool IncludeFiles = false;
  bool IncludeACLReport = false;  // "include_org_acl_report"
  bool IncludeEmails = false;
  List<agRequestUsers> Users;
};

struct AgRequestPayload {
  std::string UserID;
  agRequestData Data;
};

// Role changes of one user on a folder.
struct ACLChanges {
  std::string UserID;
  TextList Roles;  // [] when a payload's record lacks it
  std::string Change;  // "granted" in any case for a grant
};

struct LogMetadata {
  std::uint64_t Version = 0;  // the entry's format version; 0 is named from snapshots
  activitylogs::CollectionName CollectionName;
  Nullable<std::map<std::string, JsonValue>> Info;
  Nullable<std::map<std::string, TextList>> ListInfo;
  List<Node> Nodes;  // the first one names the file
  List<UserInfo> Users;
  List<activitylogs::MessageInfo> MessageInfo;
  List<activitylogs::ApprovalGroup> ApprovalGroup;
  List<activitylogs::Updates> Updates;
  List<activitylogs::Devices> Devices;
  activitylogs::AddedData AddedData;
  List<AgRequest> AGRequest;
  List<activitylogs::ACLChanges> ACLChanges;
};

struct LogEntry {
  std::string Topic;
  std::string Action;
  activitylogs::UserInfo UserInfo;
  LogMetadata Metadata;
  std::uint64_t Idx = 0;  // within the collection's log
  std::string EntryTS;
  std::string CollID;  // padded base64url of the collection id
  bool Notification = false;
  std::int64_t PriorityLevel = 0;
  std::uint64_t GlobalIdx = 0;  // across all logs; pages are read by it
};

struct LogResponse {
  std::vector<LogEntry> LogEntries;
};

// Decodes an entry's decrypted payload. The failures of records that decode themselves are
// logged with the sizes of what failed, never its text; userID goes into those records.
Result<LogEntry> ParseLogEntry(std::string_view json, std::string_view userID);
Result<AgRequestPayload> ParseAgRequestPayload(std::string_view json);

std::string MarshalJSON(const LogEntry& entry);
// {"log_entries": [...]}, a list also when there are none.
std::string MarshalJSON(const LogResponse& response);

}  // namespace zx::activitylogs
