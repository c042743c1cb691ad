#pragma once

// Readable sentences for activity-log entries, as users read them in their export files: one
// sentence for almost every action, one per user for the actions that concern several users.

#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/activitylogs/log_entry.hpp"

namespace zx::ediscovery {

// The entry's sentences; they depend on the entry alone (userID goes into diagnostic logs).
// An action without a sentence of its own, or an entry lacking what its sentence needs, gives
// the action key.
std::vector<std::string> generateMessageForLogEntry(const activitylogs::LogEntry& entry, std::string_view userID);

// The sentence of an `access_file` entry; empty for an access type it does not know.
std::string readableAccessFileMsg(std::string_view fileName, const activitylogs::JsonValue& accessType);

// Words for granted ACL-node roles; "invalid" for a set that matches no known pattern.
std::string createPermissionFromACLChange(const std::vector<std::string>& roles, std::string_view userID);

struct PermissionRemoval {
  bool Removed = false;  // the user lost the access the words name; else keeps it
  std::string Words;
};
PermissionRemoval createPermissionFromACLChangeRemoval(const std::vector<std::string>& roles, std::string_view userID);

// Words for collection roles; empty for a set that matches no known pattern.
std::string createPermissionsFromList(const std::vector<std::string>& roles, std::string_view userID);

// The export description of an approval request's payload; empty when it cannot be read.
std::string agRequestPayloadToString(std::string_view payload, std::string_view userID);

}  // namespace zx::ediscovery
