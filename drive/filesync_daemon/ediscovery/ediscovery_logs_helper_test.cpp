/*
 * Feeds hand-written log entries through the real parser and compares the resulting export
 * sentences with exact expected text. A Row holds an action and its metadata. entryOf wraps them
 * in the JSON payload that ParseLogEntry reads, and generateMessageForLogEntry turns the parsed
 * entry into sentences. The small JSON builders each produce one metadata fragment, and merged
 * combines two of them when a sentence draws on both. The remaining tests skip the entry and call
 * the permission and approval-payload functions directly, covering inputs that are awkward to
 * reach through a whole sentence.
 */
#include "drive/filesync_daemon/ediscovery/ediscovery_logs_helper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>


namespace zx::ediscovery {
namespace {

using nlohmann::json;

struct Row {
  // The action chooses the sentence, and several rows may share one action to cover its variants
  // and its fallback to the bare key.
  std::string action;
  json metadata;  // added_data.filename is "F" unless the row says otherwise
  // Sentences in the order expected, compared character by character. An empty list means no
  // sentence at all, which differs from {""}, one empty sentence.
  std::vector<std::string> want;
  // Sits beside the metadata in the payload, not inside it. The first enable_selective_sync row
  // overrides it because "on device D" takes its device name from here; with this default the
  // sentence ends after the folder name.
  json userInfo = json{{"user_id", "me"}};
};

// Builds the entry by dumping JSON and parsing it, so a row also exercises the parser's reading of
// these field names and value types.
activitylogs::LogEntry entryOf(const Row& r) {
  json md = r.metadata;
  // A row written with {} has null metadata: contains() is false on null, and operator[] then
  // turns it into an object. The default applies only when added_data is missing as a whole; it
  // isn't merged into one that a row supplies.
  if (!md.contains("added_data")) md["added_data"] = {{"filename", "F"}};
  json payload{{"action", r.action}, {"metadata", md}, {"user_info", r.userInfo}};
  auto e = activitylogs::ParseLogEntry(payload.dump(), "me");
  // The streamed text is evaluated only when the check fails, so error() isn't called on a
  // successful result.
  EXPECT_TRUE(e.has_value()) << r.action << ": " << e.error().message();
  // EXPECT_TRUE doesn't leave the function, so a failed parse must not be dereferenced; an empty
  // entry lets the remaining rows run.
  return e ? *e : activitylogs::LogEntry{};
}

// Value types inside the object matter to the result. A share_response with accept "true" reads
// "accepted", while the boolean true reads "rejected"; global_sync_change is the reverse and gives
// its action key for the string "true".
json info(json object) { return {{"info", std::move(object)}}; }
// A one-element nodes array. In the delete rows "directory" is named as such and other types read
// as a file: "link" gives "deleted F file". The create rows tell link, directory and file apart.
json nodeOfType(const char* type) { return {{"nodes", {{{"type", type}}}}}; }
// Supplies its own added_data to carry the type, so it must repeat the filename that entryOf would
// otherwise add. The type picks the noun: "DIR" gives "Folder", "LINK" gives "Shared Folder", an
// empty type gives "File or Folder", and the unknown "directory" leaves a double space, as in
// "edited  F".
json updates(const char* op, const char* type) {
  return {{"updates", {{{"op", op}}}}, {"added_data", {{"filename", "F"}, {"type", type}}}};
}
json users(std::vector<std::string> ids) {
  json out = json::array();
  for (auto& id : ids) out.push_back({{"user_id", id}});
  return {{"users", out}};
}
// Order carries meaning: the first name is the device acted on and the second the one acted from,
// so D1, D2, D3 gives "locked the device D1 from D2" and D3 is not mentioned.
json devices(std::vector<std::string> names) {
  json out = json::array();
  for (auto& n : names) out.push_back({{"device_name", n}});
  return {{"devices", out}};
}
// The update is shallow: a top-level key present in both, such as info, is replaced by b's value
// as a whole. Taking a by value leaves the caller's object unchanged.
json merged(json a, const json& b) {
  a.update(b);
  return a;
}
// Returns text, not a JSON object, because the request stores its payload as a string. The four
// flags are positional: emails, files, logs, ACL report.
std::string payload(bool emails, bool files, bool logs, bool acl, std::vector<std::string> ids) {
  // Created explicitly as an array so that an empty id list dumps as [] and not null.
  json us = json::array();
  for (auto& id : ids) us.push_back({{"user_id", id}, {"key_version", 1}});
  return json{{"user_id", "admin"},
              {"data",
               {{"include_emails", emails},
                {"include_files", files},
                {"include_logs", logs},
                {"include_org_acl_report", acl},
                {"users", us}}}}
      .dump();
}
// The body is a plain string and may be malformed on purpose. With "{" an export request still
// gives "created an approval request " with a trailing space, while type "recovery" gives the same
// words without it.
json agRequest(const std::string& type, const std::string& body) {
  return {{"ag_request", {{{"type", type}, {"payload", body}}}}};
}
// Each tuple is user, roles, change. One user may appear more than once: u1 with a "Granted"
// READER and a "revoked" writer is expected to give a single sentence, for the read only grant.
json aclChanges(std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> changes) {
  json out = json::array();
  for (auto& [user, roles, change] : changes) out.push_back({{"user_id", user}, {"roles", roles}, {"change", change}});
  return {{"acl_changes", out}};
}

TEST(GenerateMessageForLogEntry, OneRowPerAction) {
  // Email and logs on, files and ACL report off, which must read "Email & Logs for a@x, b@x".
  const std::string exportTwo = payload(true, false, true, false, {"a@x", "b@x"});
  // Spacing and trailing separators such as "a, b, " are part of the expected text, so tidying
  // them here breaks the match. JSON objects iterate in key order, not in the order written: the
  // put_org_setting row lists x first, yet its sentence starts with the sync setting. Without
  // users, change_pending_account_type expects no sentences, whereas update_account falls back to
  // its key.
  const std::vector<Row> rows = {
      {"move_file", {}, {"moved F file"}},
      {"rename_file", {}, {"renamed F file"}},
      {"move_directory", {}, {"moved F directory"}},
      {"rename_directory", {}, {"renamed F directory"}},
      {"access_file", info({{"access_type", "view"}}), {"viewed F"}},
      {"access_file", info({{"access_type", "download_to_zembrix"}}), {"downloaded F to Zembrix Downloads"}},
      {"access_file", info({{"access_type", "download_to_browser"}}), {"downloaded F to browser"}},
      {"access_file", info({{"access_type", "cloud_edit"}}), {"cloud-edited F"}},
      {"access_file", info({{"access_type", "sync"}}), {"synced F"}},
      {"access_file", info({{"access_type", "print"}}), {""}},
      {"access_file", info({{"access_type", 3}}), {""}},
      {"access_file", {}, {"accessed F file"}},
      {"create_collection_node", nodeOfType("link"), {"joined shared folder F"}},
      {"create_collection_node", nodeOfType("directory"), {"created F directory"}},
      {"create_collection_node", nodeOfType("file"), {"created F file"}},
      {"create_collection_node", {}, {"create_collection_node"}},
      {"delete_collection_node", nodeOfType("directory"), {"deleted F directory"}},
      {"delete_collection_node", nodeOfType("link"), {"deleted F file"}},
      {"delete_collection_node", {}, {"delete_collection_node"}},
      {"delete_collection_node_from_trash", nodeOfType("directory"), {"deleted F directory from trash"}},
      {"delete_collection_node_from_trash", nodeOfType(""), {"deleted F file from trash"}},
      {"delete_collection_node_from_trash", {}, {"delete_collection_node_from_trash"}},
      {"create_collection", {{"added_data", {{"filename", "defaultCollection"}}}}, {"Initialized Zembrix Drive."}},
      {"create_collection", {}, {"made folder F a shareable directory "}},
      {"update_collection", updates("ACL", "DIR"), {"made Folder F shareable"}},
      {"update_collection", updates("REWRAP", "LINK"), {"made Shared Folder F shareable"}},
      {"update_collection", updates("MOVE", "FILE"), {"moved File F"}},
      {"update_collection", updates("ALTER", ""), {"updated File or Folder F"}},
      {"update_collection", updates("RENAME", "FILE"), {"renamed File F"}},
      {"update_collection", updates("STAR", "FILE"), {"edited File F"}},
      {"update_collection", updates("STAR", "directory"), {"edited  F"}},
      {"update_collection", {}, {"update_collection"}},
      {"acl_change",
       aclChanges({{"u1", {"reader", "writer", "acl_reader"}, "granted"}, {"u2", {"reader"}, "removed"}}),
       {"removed folder F permissions from u2, removed read only permissions",
        "shared folder F with u1, using edit permissions"}},
      {"acl_change",
       aclChanges({{"u1", {"READER"}, "Granted"}, {"u1", {"writer"}, "revoked"},
                   {"u2", {"writer", "acl_reader", "acl_writer"}, "removed"}, {"u3", {"owner"}, "granted"}}),
       {"shared folder F with u1, using read only permissions", "shared folder F with u2, using read only permissions",
        "shared folder F with u3, using invalid permissions"}},
      {"share_collection", {{"list_info", {{"roles_given", {"access"}}, {"sharees", {"a", "b"}}}}},
       {"gave access to shared folder F to a, b, "}},
      {"share_collection",
       {{"list_info", {{"roles_given", {"reader", "writer", "acl_viewer", "sharer"}}, {"sharees", {"a"}}}}},
       {"shared folder F with a,  using edit and share permissions"}},
      {"unshare_collection", {{"list_info", {{"u1", {"nothing"}}}}},
       {"changed sharing permission for a shared folder unshared folder F with u1, "}},
      {"unshare_collection", {{"list_info", {{"u1", {"reader"}}}}},
       {"changed sharing permission for a shared folder revoked read only permission for folder F with u1, "}},
      {"share_response", info({{"accept", "true"}, {"sharer_user_id", "s"}}), {"accepted share invitation from s"}},
      {"share_response", info({{"accept", true}, {"sharer_user_id", "s"}}), {"rejected share invitation from s"}},
      {"respond_to_share_invitation", info({{"accept", "true"}, {"sharer_user_id", "s"}}),
       {"accepted a shared folder invitation from s"}},
      {"enable_selective_sync", {}, {"set to Sync On the folder F on device D"},
       json{{"user_id", "me"}, {"devices", {{{"device_name", "D"}}}}}},
      {"enable_selective_sync", {}, {"set to Sync On the folder F"}},
      {"sent_email", users({"a", "b"}), {"sent an email to: a, b, "}},
      {"delete_email", {{"message_info", {{{"message_id", "m"}}}}}, {"deleted an email with id m"}},
      {"delete_email", {}, {"delete_email"}},
      {"delete_email_from_trash", {{"message_info", {{{"message_id", "m"}}}}}, {"deleted an email m from trash"}},
      {"delete_email_from_trash", {}, {"delete_email_from_trash"}},
      {"lock_device", {}, {"locked a device"}},
      {"lock_device", devices({"D1"}), {"locked the device D1"}},
      {"lock_device", devices({"D1", "D2", "D3"}), {"locked the device D1 from D2"}},
      {"unlock_device", devices({"D1", "D2"}), {"unlocked the device D1 from D2"}},
      {"unlock_device", {}, {"unlocked a device"}},
      {"delete_device", devices({"D1"}), {"deleted the device D1"}},
      {"register_device", {}, {"registered a device"}},
      {"register_device", devices({"D1", "D2"}), {"registered the device D1"}},
      {"claim_account", {}, {"claimed their account"}},
      {"begin_account_recovery", {}, {"started recovering their account"}},
      {"change_account_type", {}, {"completed Velora conversion"}},
      {"change_pending_account_type", users({"a", "b"}),
       {"initiated Velora conversion for a", "initiated Velora conversion for b"}},
      {"change_pending_account_type", {}, {}},
      {"change_display_name",
       merged({{"users", {{{"user_id", "a"}, {"display_name", "Old"}}}}}, info({{"display_name", "New"}})),
       {"changed the display name for a from Old to New"}},
      {"change_display_name", {}, {"change_display_name"}},
      {"update_account", merged(users({"a"}), info({{"new_department", "D"}, {"new_role", "R"}, {"previous_role", "P"}})),
       {"updated user a department to D and role from P to R"}},
      {"update_account", merged(users({"a"}), info({{"new_role", "R"}, {"previous_role", "P"}})),
       {"updated user a role from P to R"}},
      {"update_account", merged(users({"a"}), info({{"new_department", "D"}})), {"updated user a department to D"}},
      {"update_account", info({{"new_role", "R"}}), {"update_account"}},
      {"delete_user", users({"a", "b"}), {"deleted following users: a, b, "}},
      {"create_group", info({{"display_name", "G"}}), {"created the group G"}},
      {"create_group", info({{"display_name", {{"a", {1, 2}}}}}), {R"(created the group {"a":[1,2]})"}},
      {"share_group_key", users({"a"}), {"shared their group key with: a, "}},
      {"create_organization", info({{"display_name", "O"}, {"plan", "P"}}), {"created the organization O with a P plan"}},
      {"invite_users_to_org", merged(users({"a"}), info({{"entity_name", "E"}})), {"invited following users to E: a, "}},
      {"invite_to_zembrix", info({{"invitee_email", "e@x"}}), {"invited e@x to Zembrix"}},
      {"invitee_joined_zembrix", {}, {"joined Zembrix"}},
      {"put_org_setting", info({{"x", "y"}, {"sync_collections_by_default", true}}),
       {"changed organization setting  'Drive Sync Default Setting' set to true,  setting 'x' set to y, "}},
      {"add_to_whitelist", {{"list_info", {{"domains", {"d.com"}}, {"users", {"a", "b"}}}}},
       {"added the following to the Corvessa: [d.com a b]"}},
      {"remove_from_whitelist", {{"list_info", {{"users", {"a"}}}}}, {"removed the following to the Corvessa: [a]"}},
      {"enable_whitelist", info({{"set_active", "true"}}), {"enabled the Corvessa"}},
      {"enable_whitelist", info({{"set_active", true}}), {"disabled the Corvessa"}},
      {"toggle_add_devices", info({{"is_allowed", "true"}}), {"enabled the entire organization to add devices"}},
      {"toggle_add_devices", {}, {"disabled the entire organization from adding devices"}},
      {"override_user_add_device", merged(users({"a"}), info({{"is_allowed", "true"}})),
       {"enabled the following user to add devices: a, "}},
      {"override_user_add_device", users({"a"}), {"disabled the following user from adding devices: a, "}},
      {"global_sync_change", info({{"sync", true}}), {"disabled the Cloud Lock"}},
      {"global_sync_change", info({{"sync", false}}), {"enabled the Cloud Lock"}},
      {"global_sync_change", info({{"sync", "true"}}), {"global_sync_change"}},
      {"global_sync_exceptions_change", merged(info({{"sync", true}}), {{"list_info", {{"user_ids", {"a", "b"}}}}}),
       {"added a, b to the Cloud Lock Exceptions List"}},
      {"global_sync_exceptions_change", merged(info({{"sync", false}}), {{"list_info", {{"user_ids", {"a"}}}}}),
       {"removed a from the Cloud Lock Exceptions List"}},
      {"global_sync_exceptions_change", {}, {"global_sync_exceptions_change"}},
      {"empty_items_from_trash", {}, {"emptied items from trash"}},
      {"empty_shared_items_from_trash", {}, {"emptied shared items from trash"}},
      {"begin_export", agRequest("export", exportTwo),
       {"started a data export process for exporting Email & Logs for a@x, b@x"}},
      {"begin_export", agRequest("export", "not json"), {"started a data export process "}},
      {"begin_export", {}, {"begin_export"}},
      {"create_approval_request", agRequest("export", payload(false, true, false, true, {"a@x"})),
       {"created an approval request for exporting Drive & ACL Report for a@x"}},
      {"create_approval_request", agRequest("export", "{"), {"created an approval request "}},
      {"create_approval_request", agRequest("recovery", "{"), {"created an approval request"}},
      {"create_approval_request", {}, {"create_approval_request"}},
      {"approval_requested", {}, {"requested an approval"}},
      {"delete_approval_request", {}, {"deleted an approval request"}},
      {"delete_pending_approval", {}, {"deleted a pending approval"}},
      {"responded_to_request", info({{"response", "approved"}}), {"approved a user request"}},
      {"approver_responded_to_request", info({{"response", "denied"}}), {"denied an admin approval request"}},
      {"create_approval_group", {{"approval_group", {{{"name", "G"}, {"approvers", {{{"user_id", "x"}}, {{"user_id", "y"}}}}}}}},
       {"created the Approval Group G with 2 approvers"}},
      {"create_approval_group", {}, {"create_approval_group"}},
      {"set_approval_group", {{"approval_group", {{{"approvers", {{{"user_id", "x"}}, {{"user_id", "y"}}}}}}}},
       {"recovery group set with the following approvers: x, y, "}},
      {"set_approval_group", {}, {"set_approval_group"}},
      {"apply_approval_group", merged(users({"a"}), info({{"approval_group_name", "G"}})),
       {"applied the Approval Group G to a, "}},
      {"added_to_approval_group", users({"a"}), {"a was assigned to an approval group by me"}},
      {"added_to_approval_group", {}, {" was assigned to an approval group by me"}},
      {"rekey_and_set_approval_group", {}, {"assigned to an approval group"}},
      {"set_org_approval_group_role", info({{"role", "admin_approval_group"}}),
       {"assigned an approval group to the Admin Management activity"}},
      {"set_org_approval_group_role", info({{"role", "export_approval_group"}}),
       {"assigned an approval group to the Data Export activity"}},
      {"set_org_approval_group_role", {}, {"assigned an approval group to the  activity"}},
      {"retrieve_users_shard", users({"a"}), {"approved recovery for: a, "}},
      {"rg_member_retrieved_shard", users({"a", "b"}), {"recovery approved by: a, b, "}},
      {"someone_did_something", {}, {"someone_did_something"}},
  };
  for (const auto& r : rows) {
    auto got = generateMessageForLogEntry(entryOf(r), "me");
    // A copy, because the rows are const and the acl_change case has to sort it.
    auto want = r.want;
    if (r.action == "acl_change") {  // one sentence per user, in no fixed order
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    // The metadata is printed as well because the action alone doesn't identify a row. A mismatch
    // doesn't stop the loop, so one run reports all failing rows.
    EXPECT_EQ(got, want) << r.action << " " << r.metadata.dump();
  }
}

// Role sets can fit more than one pattern, so the order of the patterns decides the words. These
// cases pin that order, and reordering a table can change a result without any pattern being
// edited.
TEST(PermissionWords, TheTablesAreTriedFromTheTop) {
  using V = std::vector<std::string>;
  // acl_writer decides this one: it gives the same words on its own below, and the extra viewer
  // doesn't spoil the match.
  EXPECT_EQ(createPermissionFromACLChange(V{"writer", "reader", "acl_reader", "acl_writer", "viewer"}, "me"),
            "edit and share");
  // Role names match regardless of case.
  EXPECT_EQ(createPermissionFromACLChange(V{"Reader"}, "me"), "read only");
  EXPECT_EQ(createPermissionFromACLChange(V{"viewer"}, "me"), "view only");
  EXPECT_EQ(createPermissionFromACLChange(V{"acl_writer"}, "me"), "edit and share");
  EXPECT_EQ(createPermissionFromACLChange(V{"writer", "acl_reader"}, "me"), "edit");
  // Reader and viewer each match alone but not together, so the grant patterns for them don't
  // tolerate the other role.
  EXPECT_EQ(createPermissionFromACLChange(V{"reader", "viewer"}, "me"), "invalid");

  // The same pair that is invalid as a grant is recognised as a removal, so the two functions
  // can't share one table.
  EXPECT_EQ(createPermissionFromACLChangeRemoval(V{"reader", "viewer"}, "me").Words, "read only");
  EXPECT_TRUE(createPermissionFromACLChangeRemoval(V{"reader", "viewer"}, "me").Removed);
  // Losing acl_writer alone takes away sharing only, so the words name what is left, "edit", and
  // Removed is false. When writer goes as well, as for u2 in the acl_change rows, what is left is
  // "read only".
  auto keepsEdit = createPermissionFromACLChangeRemoval(V{"acl_writer"}, "me");
  EXPECT_EQ(keepsEdit.Words, "edit");
  EXPECT_FALSE(keepsEdit.Removed);
  EXPECT_FALSE(createPermissionFromACLChangeRemoval(V{"writer", "acl_reader"}, "me").Removed);
  // An unmatched set, here an empty one, counts as removed and not as kept.
  auto unknown = createPermissionFromACLChangeRemoval(V{}, "me");
  EXPECT_EQ(unknown.Words, "invalid");
  EXPECT_TRUE(unknown.Removed);

  // Collection roles use their own names, sharer and acl_viewer, where ACL nodes have acl_writer
  // and acl_reader. Dropping sharer, as in the next case, leaves "edit".
  EXPECT_EQ(createPermissionsFromList(V{"writer", "access", "acl_viewer", "sharer"}, "me"), "edit and share");
  EXPECT_EQ(createPermissionsFromList(V{"writer", "reader", "acl_viewer"}, "me"), "edit");
  EXPECT_EQ(createPermissionsFromList(V{"ACCESS", "viewer"}, "me"), "read only");
  EXPECT_EQ(createPermissionsFromList(V{"sharer", "acl_viewer"}, "me"), "share");
  // Writer without acl_viewer isn't enough for "edit", so the search goes on to the viewer
  // pattern. With no viewer either, the next case matches nothing and gives an empty string, not
  // "invalid".
  EXPECT_EQ(createPermissionsFromList(V{"writer", "viewer"}, "me"), "view only");
  EXPECT_EQ(createPermissionsFromList(V{"writer"}, "me"), "");
}

// Calls the payload reader directly, since the sentence around it hides whether the description
// itself was empty.
TEST(AgRequestPayloadToString, KindsInTheirOrderAndUsersJoined) {
  EXPECT_EQ(agRequestPayloadToString(payload(true, true, true, true, {"a"}), "me"),
            "for exporting Email & Drive & Logs & ACL Report for a");
  // No kinds and no users is still a readable payload: the fixed words remain, with a double space
  // where the kinds would be and a trailing space for the users.
  EXPECT_EQ(agRequestPayloadToString(payload(false, false, false, false, {}), "me"), "for exporting  for ");
  // The flag is a string where a boolean is expected and the other fields are absent. The result
  // is wholly empty, not a partial description.
  EXPECT_EQ(agRequestPayloadToString(R"({"data":{"include_logs":"yes"}})", "me"), "");
}

}  // namespace
}  // namespace zx::ediscovery
