/*
 * Holds one fixed table that says, for each request method, which request and answer fields belong
 * to it and which keys it needs beyond that. The other lookups by method number go through
 * FindMethod, which scans this table, so a new method needs only a new row. A method without a row
 * is no error here: it yields a null pointer, an ordinary wait or an empty list, and callers must
 * tell these apart themselves. AccessTypeMap stands alone and turns the text name of a block
 * access type into its protocol number.
 */
#include "drive/filesync_daemon/collection/method_table.hpp"

#include <algorithm>
#include <map>

#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

// Returns the table by reference; it is not copied and cannot be changed through the result.
const std::vector<MethodSpec>& MethodTable() {
  using K = FurtherKeys;
  // Built on the first call and kept until the process ends, so pointers into it stay valid.
  // Values are matched by position, which makes their order in a row binding. The two numbers
  // after the key kind are the roles for versions 1 and 2, with -1 where no role is fixed:
  // FETCH_FILE takes READER, then ACCESS. Where the kind is kSeeNote, as for READ_LOG, only the
  // text states the rule. A trailing true, as on ROOT_INFO, PERMISSIONS and SYNC_RULE_TREE, marks
  // a long wait.
  static const std::vector<MethodSpec> table = {
      {pb::INIT, {"collection_id", "init"}, {}, K::kNone, -1, -1, "none"},
      {pb::ROOT_INFO, {"collection_id"}, {"root_info"}, K::kRoleKey, pb::READER, pb::READER,
       "READER role key; export: none", true},
      {pb::SUBSCRIBE, {"collection_id", "seq", "snapshot"}, {"snapshot"}, K::kReadKeys, -1, -1, "read keys"},
      {pb::CREATE, {"collection_id", "create"}, {"file"}, K::kCallerKeys, -1, -1,
       "caller's keys; for a link the WRITER role key"},
      {pb::DELETE, {"collection_id", "delete"}, {}, K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::UPDATE, {"collection_id", "update"}, {"file"}, K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::FETCH_FILE, {"collection_id", "fetch"}, {"file"}, K::kRoleKey, pb::READER, pb::ACCESS,
       "READER role key (version 1), ACCESS role key (version 2), or caller's keys for a given version"},
      {pb::FETCH_DIR, {"collection_id", "fetch"}, {"dir", "has_more", "next_seq", "next_subseq"},
       K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::UPLOAD_BLOCK, {"collection_id", "upload"}, {}, K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::DOWNLOAD_BLOCK, {"collection_id", "legacy_download"}, {"data"}, K::kNone, -1, -1,
       "export only: none"},
      {pb::ACK, {"ack"}, {}, K::kNone, -1, -1, "none"},
      {pb::GRANT, {"collection_id", "grant"}, {}, K::kRoleKey, pb::SHARER, pb::ACCESS,
       "SHARER role key (version 1) or ACCESS role key (version 2); sharing a log key with the "
       "administrators' group: the OWNER role key"},
      {pb::PERMISSIONS, {"collection_id", "seq", "linked_collections_only", "for_user"}, {"permissions"},
       K::kNone, -1, -1, "none", true},
      {pb::REKEY, {"collection_id", "rekey"}, {}, K::kRoleKey, pb::OWNER, pb::OWNER, "OWNER role key"},
      {pb::KEY_HISTORY, {"collection_id", "role"}, {"key_history"}, K::kNewestOfAskedRole, -1, -1,
       "the newest key of the role asked for (also in export)"},
      {pb::FETCH_SHARES, {}, {"shares"}, K::kNone, -1, -1, "none"},
      {pb::HANDLE_SHARE, {"id", "accept"}, {}, K::kNone, -1, -1, "none"},
      {pb::LIST_USERS, {"collection_id"}, {"users"}, K::kRoleKey, pb::ACL_VIEWER, pb::OWNER,
       "ACL_VIEWER (version 1), or the OWNER key that the caller passes (version 2)"},
      {pb::DEFAULT_COLLECTION_ID, {}, {"default_collection_id"}, K::kNone, -1, -1, "none"},
      {pb::SET_DEFAULT_COLLECTION_ID, {"collection_id"}, {}, K::kRoleKey, pb::OWNER, pb::OWNER,
       "OWNER role key"},
      {pb::MAKE_SHAREABLE, {"collection_id", "make_shareable"}, {}, K::kRoleKey, pb::OWNER, pb::OWNER,
       "OWNER role key"},
      {pb::FETCH_LINK, {"collection_id", "fetch"}, {"link"}, K::kRoleKey, pb::READER, pb::READER,
       "READER role key"},
      {pb::READ_LOG, {"collection_id", "collection_ids", "read_log"}, {"logs"}, K::kSeeNote, -1, -1,
       "LOG_VIEWER role key for one collection; none for several; export: none"},
      {pb::GROUPS, {"seq"}, {"groups"}, K::kNone, -1, -1, "none"},
      {pb::GROUP_PERMISSIONS, {"group_id", "seq"}, {"permissions"}, K::kGroupKey, -1, -1, "the group's key"},
      {pb::ADMIN_GROUP_INFO, {}, {"admin_group_info"}, K::kNone, -1, -1, "none"},
      {pb::SNAPSHOT, {"collection_id", "seq", "snapshot", "for_user"}, {"snapshot"}, K::kReadKeys, -1, -1,
       "read keys; export: none"},
      {pb::SUBSCRIBE_LOGS, {"collection_id"}, {}, K::kRoleKey, pb::LOG_VIEWER, pb::LOG_VIEWER,
       "LOG_VIEWER role key"},
      {pb::FETCH_DELETED, {}, {"deleted"}, K::kNone, -1, -1, "none"},
      {pb::FILE_HISTORY, {"collection_id", "id"}, {"snapshot"}, K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::LIST_LINKS, {"collection_id", "seq"}, {"link_view"}, K::kRoleKey, pb::READER, pb::READER,
       "READER role key"},
      {pb::BULK_UPDATE, {"collection_id", "bulk_update"}, {}, K::kSeeNote, -1, -1,
       "the new collection's newest WRITER role key for the batches of a make-shareable change "
       "(version 1); node access-control write keys when a node becomes an access-control node or a "
       "tree is rewrapped; caller's keys when nodes are shared"},
      {pb::ACL_REPORT, {"paging"}, {"org_permissions", "acl_node_permissions", "next_seq", "has_more"},
       K::kNone, -1, -1, "export only: none"},
      {pb::BULK_PERMISSIONS, {"paging"}, {"user_permissions", "acl_user_permissions", "next_seq", "has_more"},
       K::kNone, -1, -1, "export only: none"},
      {pb::UPGRADE_COLLECTION, {"collection_id", "upgrade"}, {}, K::kRoleKey, pb::OWNER, -1,
       "one role key: the newest OWNER key"},
      {pb::GET_COLLECTION_ATTRIBUTES, {"collection_id"}, {"collection_attributes"}, K::kRoleKey, pb::READER,
       pb::ACCESS, "READER role key (version 1) or ACCESS role key (version 2); export: none, but the "
       "ACCESS role key must be held"},
      {pb::SET_COLLECTION_ATTRIBUTES, {"collection_id", "collection_attributes"}, {}, K::kWriteOrNodeWrite,
       -1, -1, "write keys (version 1) or node write keys (version 2)"},
      {pb::ACL_TREE, {"collection_id", "acl_tree", "for_user"}, {"acl_tree"}, K::kReadKeys, -1, -1,
       "read keys; export: none"},
      {pb::ACL_KEY_HISTORY, {"collection_id", "acl_key_history"}, {"key_history"}, K::kAccessThenNodeKey, -1,
       -1, "ACCESS role key, then the node's access-control key; export: the same pair"},
      {pb::LOCK_FILE, {"collection_id", "lock_file"}, {"status"}, K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::UNLOCK_FILE, {"collection_id", "unlock_file"}, {"status"}, K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::FIND_LINKS, {"collection_id", "find_links"}, {"links"}, K::kRoleKey, pb::OWNER, pb::OWNER,
       "OWNER role key"},
      {pb::DOWNLOAD_BLOCKS, {"collection_id", "download"}, {"data_blocks"}, K::kNone, -1, -1, "none"},
      {pb::DOWNLOAD_BLOCKS_DIRECT, {"collection_id", "download"}, {"data_blocks"}, K::kNone, -1, -1, "none"},
      {pb::FETCH_DIR_ENTRIES, {"collection_id", "fetch", "seq"},
       {"dir_entries", "next_seq", "next_subseq", "has_more", "total_count"}, K::kCallerKeys, -1, -1,
       "caller's keys"},
      {pb::RESTORE, {"collection_id", "restore"}, {}, K::kCallerKeys, -1, -1, "caller's keys"},
      {pb::SYNC_RULES, {"collection_id", "seq"}, {"sync_rules"}, K::kReadKeys, -1, -1, "read keys"},
      {pb::SET_SYNC_RULES, {"collection_id", "sync_rules"}, {}, K::kReadKeys, -1, -1, "read keys"},
      {pb::SUBSCRIBE_ALL, {}, {}, K::kNone, -1, -1, "none"},
      {pb::SYNC_RULE_TREE, {"collection_id"}, {"sync_rule_tree"}, K::kReadKeys, -1, -1, "read keys", true},
      {pb::FETCH_FILE_BLOCKS, {"collection_id", "id", "fetch_file_blocks"}, {"file_blocks"}, K::kReadKeys, -1,
       -1, "read keys; export: none"},
  };
  return table;
}

// Scans from the top and stops at the first match, so a second row for the same method would have
// no effect. The result is null for an unknown method; otherwise it points into the static table
// and must not be freed.
const MethodSpec* FindMethod(int method) {
  const auto& table = MethodTable();
  auto it = std::find_if(table.begin(), table.end(), [&](const MethodSpec& m) { return m.method == method; });
  return it == table.end() ? nullptr : &*it;
}

// An unknown method counts as an ordinary wait, so a long one has to be asked for in the table.
bool LongAnswerWait(int method) {
  const MethodSpec* spec = FindMethod(method);
  return spec != nullptr && spec->long_wait;
}

// Names the fields set in a request that its method's row does not list. A REKEY request with
// collection_id, rekey and seq set gives just "seq", since the row lists the first two. The names
// are copies and outlive the request.
std::vector<std::string> FieldsOutsideTable(const pb::FSRequest& request) {
  std::vector<std::string> outside;
  const MethodSpec* spec = FindMethod(request.method());
  // An unknown method also gives an empty list, so an empty result alone does not prove that the
  // request fits the table; FindMethod tells the two cases apart.
  if (spec == nullptr) return outside;
  std::vector<const google::protobuf::FieldDescriptor*> set;
  // Reflection lists only fields that are set, in order of field number, and that order carries
  // over to the result. The descriptors belong to the protobuf library, so the vector of raw
  // pointers owns nothing.
  request.GetReflection()->ListFields(request, &set);
  for (const auto* f : set) {
    const std::string& name = f->name();
    // These three are accepted for every method, whether or not its row lists them. HANDLE_SHARE
    // and FILE_HISTORY do list id, but leaving it out of a row would not get it reported.
    if (name == "api_version" || name == "method" || name == "id") continue;
    if (std::find(spec->request_fields.begin(), spec->request_fields.end(), name) == spec->request_fields.end())
      outside.push_back(name);
  }
  return outside;
}

// Matches the whole text, letter case included: "view" is found, "View" is not. The keys are views
// of string literals, so they stay valid as long as the static map does.
std::optional<int> AccessTypeMap(std::string_view text) {
  static const std::map<std::string_view, int, std::less<>> table = {
      {"unspecified", pb::FSRequest_DownloadBlocks_BlockAccessType_UNSPECIFIED},
      {"view", pb::FSRequest_DownloadBlocks_BlockAccessType_VIEW},
      {"download_to_zembrix", pb::FSRequest_DownloadBlocks_BlockAccessType_DOWNLOAD_TO_ZEMBRIX},
      {"cloud_edit", pb::FSRequest_DownloadBlocks_BlockAccessType_CLOUD_EDIT},
      {"sync", pb::FSRequest_DownloadBlocks_BlockAccessType_SYNC},
      {"export", pb::FSRequest_DownloadBlocks_BlockAccessType_EXPORT},
  };
  auto it = table.find(text);
  // Unknown or empty text gives no value, which differs from "unspecified", a known name with a
  // number of its own. Callers can thus refuse a misspelt type instead of sending it as
  // unspecified.
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace zx::collection
