#include "drive/filesync_daemon/ediscovery/tables.hpp"

namespace zx::ediscovery {

const std::unordered_map<std::string_view, std::string_view>& driveType() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"DIR", "Folder"}, {"LINK", "Shared Folder"}, {"FILE", "File"}, {"", "File or Folder"}};
  return table;
}

const std::unordered_map<std::string_view, std::string_view>& logFileName() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"organization", "organization_report.csv"},
      {"user", "user_report.csv"},
      {"log", "Log.csv"},
      {"errlog", "error_log.csv"}};
  return table;
}

const std::unordered_map<std::string_view, std::vector<std::string>>& header() {
  static const std::unordered_map<std::string_view, std::vector<std::string>> table = {
      {"organization",
       {"collection id", "collection name", "userId", "expiration time", "pending", "access mode", "roles"}},
      {"user", {"userId", "collection id", "collection name", "expiration time", "pending", "access mode", "roles"}},
      // "device name " keeps its trailing blank: readers of the files match the header as written.
      {"log", {"topic", "userId", "message", "action", "timestamp", "device name ", "device id", "platform"}},
      {"errlog", {"userId", "collectionId", "outcome", "error"}}};
  return table;
}

const std::unordered_set<std::string_view>& DriveActions() {
  static const std::unordered_set<std::string_view> table = {
      "update_collection",      "rename_file",
      "move_file",              "access_file",
      "rename_directory",       "move_directory",
      "create_collection_node", "delete_collection_node",
      "create_collection",      "acl_change",
      "share_collection",       "enable_selective_sync",
      "put_org_setting",        "delete_email",
      "delete_email_from_trash", "empty_items_from_trash",
      "empty_shared_items_from_trash"};
  return table;
}

}  // namespace zx::ediscovery
