/*
 * Turns an activity-log entry into English sentences. generateMessageForLogEntry looks up the
 * action in sentenceTable, and the builder found there reads the entry through Msg and fills
 * printf-style templates. A builder that lacks what it needs returns nothing, and the action's own
 * name is then used instead. Role lists become permission words by way of five yes or no columns,
 * matched against small ordered tables. The tables are constant once built, so calls share no
 * state that changes.
 */
#include "drive/filesync_daemon/ediscovery/ediscovery_logs_helper.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/ediscovery/tables.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::ediscovery {

using activitylogs::JsonValue;
using activitylogs::LogEntry;
using logging::UserField;

namespace {

using Sentences = std::vector<std::string>;
// None when the entry lacks what the sentence needs.
using Built = std::optional<Sentences>;

Built one(std::string sentence) { return Sentences{std::move(sentence)}; }

// Puts ", " after each item, the last one included: "a" and "b" give "a, b, ", and an empty list
// gives an empty string. joined leaves out the final comma, and bracketed gives "[a b]".
std::string trailing(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + ", ";
  return out;
}
std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }
std::string bracketed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// What the sentence builders read of one entry.
struct Msg {
  // A reference and a view, not copies: a Msg must not outlive the entry, so it is made just for
  // the call of a builder.
  const LogEntry& e;
  std::string_view userID;

  const activitylogs::LogMetadata& md() const { return e.Metadata; }
  // The same field names files and folders, so each sentence supplies its own noun.
  const std::string& N() const { return e.Metadata.AddedData.FileName; }
  // Returns a pointer into the entry, or nullptr when the key is absent, so callers can tell an
  // absent key from an empty value.
  const JsonValue* infoValue(std::string_view key) const {
    auto it = md().Info.find(std::string(key));
    return it == md().Info.end() ? nullptr : &it->second;
  }
  bool hasInfo(std::string_view key) const { return infoValue(key) != nullptr; }
  // An absent key reads as an empty string, so a sentence built with it is still written, with
  // nothing in that place.
  std::string info(std::string_view key) const {
    const auto* v = infoValue(key);
    return v ? activitylogs::Readable(*v) : std::string();
  }
  // True only for the JSON text "true", not for the JSON boolean.
  bool infoIsTrueText(std::string_view key) const {
    const auto* v = infoValue(key);
    return v && activitylogs::AsText(*v) == "true";
  }
  // Gives nullopt for an absent key, which the Cloud Lock builders turn into no sentence rather
  // than guess a state.
  std::optional<bool> infoBool(std::string_view key) const {
    const auto* v = infoValue(key);
    return v ? activitylogs::AsBool(*v) : std::nullopt;
  }
  // Returns a copy, so callers may move the strings out without touching the entry; an absent key
  // is an empty list.
  std::vector<std::string> list(std::string_view key) const {
    auto it = md().ListInfo.find(std::string(key));
    if (it == md().ListInfo.end()) return {};
    return it->second;
  }
  std::vector<std::string> userIDs() const {
    std::vector<std::string> out;
    for (const auto& u : md().Users) out.push_back(u.UserID);
    return out;
  }
  // Anything but the text "true", an absent key included, reads as "rejected".
  std::string acceptedOrRejected() const { return infoIsTrueText("accept") ? "accepted" : "rejected"; }
};

// A type that the table does not hold gives an empty word instead of an error.
std::string kindWord(std::string_view type) {
  auto it = driveType().find(type);
  return it == driveType().end() ? std::string() : std::string(it->second);
}

// Picks the template by the number of devices; each must take exactly as many strings as its case
// passes. With devices "A" and "B", locking gives "locked the device A from B". Devices after the
// second are not mentioned.
Built deviceSentence(const Msg& m, const char* none, const char* oneDevice, const char* twoDevices) {
  const auto& d = m.md().Devices;
  if (d.empty()) return one(none);
  if (d.size() == 1) return one(fmt::sprintf(oneDevice, d[0].DeviceName));
  return one(fmt::sprintf(twoDevices, d[0].DeviceName, d[1].DeviceName));
}

// Only the first node's type is compared, and the first matching pair wins; any other type gets
// the last template. An entry without nodes gives no sentence, so the action's name is used.
Built firstNodeSentence(const Msg& m, std::initializer_list<std::pair<std::string_view, const char*>> byType,
                        const char* other) {
  if (m.md().Nodes.empty()) return std::nullopt;
  for (const auto& [type, sentence] : byType)
    if (m.md().Nodes[0].Type == type) return one(fmt::sprintf(sentence, m.N()));
  return one(fmt::sprintf(other, m.N()));
}

Built updateCollection(const Msg& m) {
  // Only the first update is described, so without one there is no sentence.
  if (m.md().Updates.empty()) return std::nullopt;
  // Each template takes two strings, the kind of item and its name, in that order. A new row has
  // to keep that shape.
  static const std::unordered_map<std::string_view, const char*> byOp = {
      {"ACL", "made %s %s shareable"}, {"REWRAP", "made %s %s shareable"}, {"MOVE", "moved %s %s"},
      {"ALTER", "updated %s %s"},      {"RENAME", "renamed %s %s"}};
  auto it = byOp.find(m.md().Updates[0].Op);
  // An operation without a row is still reported, in general words.
  const char* sentence = it == byOp.end() ? "edited %s %s" : it->second;
  return one(fmt::sprintf(sentence, kindWord(m.md().AddedData.Type), m.N()));
}

Built aclChange(const Msg& m) {
  // Ordered maps, so the sentences come out by user id and not in the order of the log.
  std::map<std::string, std::vector<std::string>> granted, removed;
  for (const auto& c : m.md().ACLChanges) {
    // Any change other than "granted", whatever its letter case, counts as a removal. Only the
    // chosen side gets an entry for the user, and the tests further down rely on that.
    auto& to = utf8::ToLower(c.Change) == "granted" ? granted[c.UserID] : removed[c.UserID];
    // Several changes for one user add up, so the permission words are chosen from all of that
    // user's roles together.
    to.insert(to.end(), c.Roles.begin(), c.Roles.end());
  }
  Sentences out;
  const char* shared = "shared folder %s with %s, using %s permissions";
  for (const auto& [user, roles] : removed) {
    // When a user has both, the granted roles describe the new state and the removal is not
    // reported. For example, if "writer" is removed and "reader" granted, the sentence says "read
    // only". A grant without roles says nothing, so the removal is used.
    if (auto g = granted.find(user); g != granted.end() && !g->second.empty()) {
      out.push_back(fmt::sprintf(shared, m.N(), user, createPermissionFromACLChange(g->second, m.userID)));
      continue;
    }
    // Removed tells the two meanings of the words apart: what was taken away, or what the user
    // still has. In the second case the sentence is the same as for a share.
    auto removal = createPermissionFromACLChangeRemoval(roles, m.userID);
    if (removal.Removed)
      out.push_back(fmt::sprintf("removed folder %s permissions from %s, removed %s permissions", m.N(), user,
                                 removal.Words));
    else
      out.push_back(fmt::sprintf(shared, m.N(), user, removal.Words));
  }
  // Users with removals already have their sentence from the loop above; skipping them here keeps
  // it to one for each user.
  for (const auto& [user, roles] : granted)
    if (!removed.contains(user)) out.push_back(fmt::sprintf(shared, m.N(), user, createPermissionFromACLChange(roles, m.userID)));
  // An entry without ACL changes returns an empty list, not nullopt, so it gives no sentence at
  // all and the action's name is not used either.
  return out;
}

Built shareCollection(const Msg& m) {
  auto roles = m.list("roles_given");
  auto sharees = trailing(m.list("sharees"));
  // "access" as the only role has a sentence of its own; next to other roles it counts as reading
  // in createPermissionsFromList.
  if (roles.size() == 1 && roles[0] == "access")
    return one(fmt::sprintf("gave access to shared folder %s to %s", m.N(), sharees));
  return one(fmt::sprintf("shared folder %s with %s using %s permissions", m.N(), sharees,
                          createPermissionsFromList(roles, m.userID)));
}

Built unshareCollection(const Msg& m) {
  std::string text = "changed sharing permission for a shared folder";
  // Here the keys of ListInfo are the users and the values their roles, unlike in shareCollection,
  // which reads fixed keys.
  for (const auto& [user, roles] : m.md().ListInfo) {
    auto words = createPermissionsFromList(roles, m.userID);
    // Empty words mean that no row matched, as for a user listed without roles, and the folder is
    // then reported as unshared.
    if (!words.empty())
      text = fmt::sprintf("%s revoked %s permission for folder %s with %s, ", text, words, m.N(), user);
    else
      text = fmt::sprintf("%s unshared folder %s with %s, ", text, m.N(), user);
  }
  return one(text);
}

Built putOrgSetting(const Msg& m) {
  std::string text = "changed organization setting ";
  // The text so far goes back in as an argument and not as the template, so a percent sign in a
  // key or value stays plain text.
  for (const auto& [key, value] : m.md().Info) {
    if (key == "sync_collections_by_default")
      text = fmt::sprintf("%s 'Drive Sync Default Setting' set to %s, ", text, activitylogs::Readable(value));
    else
      text = fmt::sprintf("%s setting '%s' set to %s, ", text, key, activitylogs::Readable(value));
  }
  return one(text);
}

Built updateAccount(const Msg& m) {
  if (m.md().Users.empty()) return std::nullopt;
  const auto& user = m.md().Users[0].UserID;
  // Both keys are tested first; with the single test ahead of it, an update of role and department
  // would lose its department.
  if (m.hasInfo("new_department") && m.hasInfo("new_role"))
    return one(fmt::sprintf("updated user %s department to %s and role from %s to %s", user, m.info("new_department"),
                            m.info("previous_role"), m.info("new_role")));
  if (m.hasInfo("new_role"))
    return one(fmt::sprintf("updated user %s role from %s to %s", user, m.info("previous_role"), m.info("new_role")));
  // Reached whenever there is no new role, so the department is taken to be what changed.
  return one(fmt::sprintf("updated user %s department to %s", user, m.info("new_department")));
}

std::optional<std::string> exportDescription(const Msg& m) {
  // Only a missing request gives nullopt. A payload that cannot be decoded gives an empty
  // description, and the sentence is written without the details.
  if (m.md().AGRequest.empty()) return std::nullopt;
  return agRequestPayloadToString(m.md().AGRequest[0].Payload, m.userID);
}

using Builder = Built (*)(const Msg&);

// One row per action; an action without a row is its own sentence.
const std::unordered_map<std::string_view, Builder>& sentenceTable() {
  // Built once, on first use. The lambdas capture nothing, so they convert to plain function
  // pointers. Those that return both nullopt and a sentence spell out their return type, as the
  // two returns would otherwise deduce different types. Actions must be unique, since the map
  // keeps one row for a key.
  static const std::unordered_map<std::string_view, Builder> table = {
      {"move_file", [](const Msg& m) { return one(fmt::sprintf("moved %s file", m.N())); }},
      {"rename_file", [](const Msg& m) { return one(fmt::sprintf("renamed %s file", m.N())); }},
      {"move_directory", [](const Msg& m) { return one(fmt::sprintf("moved %s directory", m.N())); }},
      {"rename_directory", [](const Msg& m) { return one(fmt::sprintf("renamed %s directory", m.N())); }},
      {"access_file",
       [](const Msg& m) {
         // The kind of access replaces the general sentence when the entry has one.
         if (const auto* type = m.infoValue("access_type")) return one(readableAccessFileMsg(m.N(), *type));
         return one(fmt::sprintf("accessed %s file", m.N()));
       }},
      {"create_collection_node",
       [](const Msg& m) {
         return firstNodeSentence(m, {{"link", "joined shared folder %s"}, {"directory", "created %s directory"}},
                                  "created %s file");
       }},
      {"delete_collection_node",
       [](const Msg& m) { return firstNodeSentence(m, {{"directory", "deleted %s directory"}}, "deleted %s file"); }},
      {"delete_collection_node_from_trash",
       [](const Msg& m) {
         return firstNodeSentence(m, {{"directory", "deleted %s directory from trash"}}, "deleted %s file from trash");
       }},
      {"create_collection",
       [](const Msg& m) {
         // This collection name gets a fixed sentence without the name, which the user did not
         // choose as a folder name.
         if (m.N() == "defaultCollection") return one("Initialized Zembrix Drive.");
         return one(fmt::sprintf("made folder %s a shareable directory ", m.N()));
       }},
      {"update_collection", updateCollection},
      {"acl_change", aclChange},
      {"share_collection", shareCollection},
      {"unshare_collection", unshareCollection},
      {"share_response",
       [](const Msg& m) {
         return one(fmt::sprintf("%s share invitation from %s", m.acceptedOrRejected(), m.info("sharer_user_id")));
       }},
      {"respond_to_share_invitation",
       [](const Msg& m) {
         return one(
             fmt::sprintf("%s a shared folder invitation from %s", m.acceptedOrRejected(), m.info("sharer_user_id")));
       }},
      {"enable_selective_sync",
       [](const Msg& m) {
         // The devices come from the entry's user info, not from its metadata as in the device
         // sentences. One is named only when it is the only one.
         const auto& devices = m.e.UserInfo.Devices;
         if (devices.size() == 1)
           return one(fmt::sprintf("set to Sync On the folder %s on device %s", m.N(), devices[0].DeviceName));
         return one(fmt::sprintf("set to Sync On the folder %s", m.N()));
       }},
      {"sent_email", [](const Msg& m) { return one(fmt::sprintf("sent an email to: %s", trailing(m.userIDs()))); }},
      {"delete_email",
       [](const Msg& m) -> Built {
         if (m.md().MessageInfo.empty()) return std::nullopt;
         return one(fmt::sprintf("deleted an email with id %s", m.md().MessageInfo[0].MessageID));
       }},
      {"delete_email_from_trash",
       [](const Msg& m) -> Built {
         if (m.md().MessageInfo.empty()) return std::nullopt;
         return one(fmt::sprintf("deleted an email %s from trash", m.md().MessageInfo[0].MessageID));
       }},
      {"lock_device",
       [](const Msg& m) {
         return deviceSentence(m, "locked a device", "locked the device %s", "locked the device %s from %s");
       }},
      {"unlock_device",
       [](const Msg& m) {
         return deviceSentence(m, "unlocked a device", "unlocked the device %s", "unlocked the device %s from %s");
       }},
      {"delete_device",
       [](const Msg& m) {
         return deviceSentence(m, "deleted a device", "deleted the device %s", "deleted the device %s from %s");
       }},
      {"register_device",
       [](const Msg& m) {
         if (m.md().Devices.empty()) return one("registered a device");
         return one(fmt::sprintf("registered the device %s", m.md().Devices[0].DeviceName));
       }},
      {"claim_account", [](const Msg&) { return one("claimed their account"); }},
      {"begin_account_recovery", [](const Msg&) { return one("started recovering their account"); }},
      {"change_account_type", [](const Msg&) { return one("completed Velora conversion"); }},
      {"change_pending_account_type",
       [](const Msg& m) -> Built {
         // One sentence for each user; an entry without users gives an empty list and so no
         // sentence.
         Sentences out;
         for (const auto& u : m.md().Users) out.push_back(fmt::sprintf("initiated Velora conversion for %s", u.UserID));
         return out;
       }},
      {"change_display_name",
       [](const Msg& m) -> Built {
         if (m.md().Users.empty()) return std::nullopt;
         const auto& u = m.md().Users[0];
         // The user record holds the old display name, the info value the new one.
         return one(fmt::sprintf("changed the display name for %s from %s to %s", u.UserID, u.DisplayName,
                                 m.info("display_name")));
       }},
      {"update_account", updateAccount},
      {"delete_user",
       [](const Msg& m) { return one(fmt::sprintf("deleted following users: %s", trailing(m.userIDs()))); }},
      {"create_group", [](const Msg& m) { return one(fmt::sprintf("created the group %s", m.info("display_name"))); }},
      {"share_group_key",
       [](const Msg& m) { return one(fmt::sprintf("shared their group key with: %s", trailing(m.userIDs()))); }},
      {"create_organization",
       [](const Msg& m) {
         return one(
             fmt::sprintf("created the organization %s with a %s plan", m.info("display_name"), m.info("plan")));
       }},
      {"invite_users_to_org",
       [](const Msg& m) {
         return one(fmt::sprintf("invited following users to %s: %s", m.info("entity_name"), trailing(m.userIDs())));
       }},
      {"invite_to_zembrix",
       [](const Msg& m) { return one(fmt::sprintf("invited %s to Zembrix", m.info("invitee_email"))); }},
      {"invitee_joined_zembrix", [](const Msg&) { return one("joined Zembrix"); }},
      {"put_org_setting", putOrgSetting},
      {"add_to_whitelist",
       [](const Msg& m) {
         // Domains come first, then users, in one bracketed list. Both lists are copies, so moving
         // the strings leaves the entry whole.
         auto items = m.list("domains");
         for (auto& u : m.list("users")) items.push_back(std::move(u));
         return one(fmt::sprintf("added the following to the Corvessa: %s", bracketed(items)));
       }},
      {"remove_from_whitelist",
       [](const Msg& m) {
         auto items = m.list("domains");
         for (auto& u : m.list("users")) items.push_back(std::move(u));
         return one(fmt::sprintf("removed the following to the Corvessa: %s", bracketed(items)));
       }},
      {"enable_whitelist",
       [](const Msg& m) {
         return one(fmt::sprintf("%s the Corvessa", m.infoIsTrueText("set_active") ? "enabled" : "disabled"));
       }},
      {"toggle_add_devices",
       [](const Msg& m) {
         if (m.infoIsTrueText("is_allowed")) return one("enabled the entire organization to add devices");
         return one("disabled the entire organization from adding devices");
       }},
      {"override_user_add_device",
       [](const Msg& m) {
         if (m.infoIsTrueText("is_allowed"))
           return one(fmt::sprintf("enabled the following user to add devices: %s", trailing(m.userIDs())));
         return one(fmt::sprintf("disabled the following user from adding devices: %s", trailing(m.userIDs())));
       }},
      {"global_sync_change",
       [](const Msg& m) -> Built {
         auto sync = m.infoBool("sync");
         if (!sync) return std::nullopt;
         // The setting and the lock are opposites: with sync true the sentence says the lock was
         // disabled.
         return one(fmt::sprintf("%s the Cloud Lock", *sync ? "disabled" : "enabled"));
       }},
      {"global_sync_exceptions_change",
       [](const Msg& m) -> Built {
         auto sync = m.infoBool("sync");
         if (!sync) return std::nullopt;
         // A user with sync true is exempt from the lock, so true means added to the list and
         // false means removed from it.
         const char* sentence = *sync ? "added %s to the Cloud Lock Exceptions List"
                                      : "removed %s from the Cloud Lock Exceptions List";
         return one(fmt::sprintf(sentence, joined(m.list("user_ids"))));
       }},
      {"empty_items_from_trash", [](const Msg&) { return one("emptied items from trash"); }},
      {"empty_shared_items_from_trash", [](const Msg&) { return one("emptied shared items from trash"); }},
      {"begin_export",
       [](const Msg& m) -> Built {
         auto description = exportDescription(m);
         if (!description) return std::nullopt;
         return one(fmt::sprintf("started a data export process %s", *description));
       }},
      {"create_approval_request",
       [](const Msg& m) -> Built {
         if (m.md().AGRequest.empty()) return std::nullopt;
         if (m.md().AGRequest[0].Type != "export") return one("created an approval request");
         // The dereference holds because exportDescription returns nullopt only for an empty
         // AGRequest, which was ruled out above.
         return one(fmt::sprintf("%s %s", "created an approval request", *exportDescription(m)));
       }},
      {"approval_requested", [](const Msg&) { return one("requested an approval"); }},
      {"delete_approval_request", [](const Msg&) { return one("deleted an approval request"); }},
      {"delete_pending_approval", [](const Msg&) { return one("deleted a pending approval"); }},
      {"responded_to_request",
       [](const Msg& m) { return one(fmt::sprintf("%s a user request", m.info("response"))); }},
      {"approver_responded_to_request",
       [](const Msg& m) { return one(fmt::sprintf("%s an admin approval request", m.info("response"))); }},
      {"create_approval_group",
       [](const Msg& m) -> Built {
         if (m.md().ApprovalGroup.empty()) return std::nullopt;
         const auto& g = m.md().ApprovalGroup[0];
         // The count is a size_t; fmt::sprintf formats by the argument's real type, so %d needs no
         // cast.
         return one(fmt::sprintf("created the Approval Group %s with %d approvers", g.Name, g.Approvers.size()));
       }},
      {"set_approval_group",
       [](const Msg& m) -> Built {
         if (m.md().ApprovalGroup.empty()) return std::nullopt;
         std::vector<std::string> ids;
         for (const auto& a : m.md().ApprovalGroup[0].Approvers) ids.push_back(a.UserID);
         return one(fmt::sprintf("recovery group set with the following approvers: %s", trailing(ids)));
       }},
      {"apply_approval_group",
       [](const Msg& m) {
         return one(fmt::sprintf("applied the Approval Group %s to %s", m.info("approval_group_name"),
                                 trailing(m.userIDs())));
       }},
      {"added_to_approval_group",
       [](const Msg& m) {
         // Without users the name stays empty and the sentence still says who made the assignment.
         std::string assigned = m.md().Users.empty() ? std::string() : m.md().Users[0].UserID;
         return one(fmt::sprintf("%s was assigned to an approval group by %s", assigned, m.e.UserInfo.UserID));
       }},
      {"rekey_and_set_approval_group", [](const Msg&) { return one("assigned to an approval group"); }},
      {"set_org_approval_group_role",
       [](const Msg& m) {
         auto role = m.info("role");
         // A role other than these two leaves the activity empty.
         std::string activity = role == "admin_approval_group"    ? "Admin Management"
                                : role == "export_approval_group" ? "Data Export"
                                                                  : "";
         return one(fmt::sprintf("assigned an approval group to the %s activity", activity));
       }},
      {"retrieve_users_shard",
       [](const Msg& m) { return one(fmt::sprintf("approved recovery for: %s", trailing(m.userIDs()))); }},
      {"rg_member_retrieved_shard",
       [](const Msg& m) { return one(fmt::sprintf("recovery approved by: %s", trailing(m.userIDs()))); }},
  };
  return table;
}

// ---- permission words ----

enum class Has { yes, no, any };

// One pattern of roles and the words for it. What the columns mean depends on the table, so a row
// may only be matched against columns built for that table.
struct PermissionRow {
  std::array<Has, 5> roles;  // in the order of the table's columns
  std::string_view words;
  // Read only for removals: true when the words name what was taken away, false when they name
  // what is left.
  bool removed = false;
};

// The first row whose tested roles all match; nullptr when none does.
const PermissionRow* matchRow(std::span<const PermissionRow> table, const std::array<bool, 5>& present) {
  for (const auto& row : table) {
    bool matches = true;
    // A column set to any fits both values; otherwise yes needs the role present and no needs it
    // absent. The loop stops at the first column that does not fit.
    for (std::size_t i = 0; i < present.size() && matches; ++i)
      matches = row.roles[i] == Has::any || (row.roles[i] == Has::yes) == present[i];
    if (matches) return &row;
  }
  return nullptr;
}

// Through the set, letter case, order and repeats of roles make no difference.
std::set<std::string> lowered(const std::vector<std::string>& roles) {
  std::set<std::string> out;
  for (const auto& r : roles) out.insert(utf8::ToLower(r));
  return out;
}

// Columns writer, reader, acl_reader, acl_writer, viewer.
std::array<bool, 5> aclColumns(const std::vector<std::string>& roles) {
  // Roles without a column are ignored. For example, "Writer" and "READER" give true, true, false,
  // false, false, a pattern with no row among the granted ones.
  auto set = lowered(roles);
  return {set.contains("writer"), set.contains("reader"), set.contains("acl_reader"), set.contains("acl_writer"),
          set.contains("viewer")};
}

// Short names keep the rows below readable as tables; they stand for yes, no and any.
constexpr Has Y = Has::yes, N = Has::no, A = Has::any;

// For example, writer, reader and acl_reader without acl_writer fit the second row and read as
// "edit", while acl_writer alone reads as "edit and share".
constexpr PermissionRow kGrantedACLRoles[] = {
    {{Y, Y, Y, Y, A}, "edit and share"}, {{Y, Y, Y, N, A}, "edit"},           {{N, Y, N, N, N}, "read only"},
    {{N, N, N, N, Y}, "view only"},      {{N, N, N, Y, N}, "edit and share"}, {{Y, N, Y, Y, N}, "edit and share"},
    {{Y, N, Y, N, N}, "edit"},
};

// The rows marked false are partial removals. Taking acl_writer alone leaves "edit", and taking
// writer and acl_reader but not reader leaves "read only".
constexpr PermissionRow kRemovedACLRoles[] = {
    {{Y, Y, Y, Y, A}, "edit and share", true}, {{Y, Y, Y, N, A}, "edit", true},
    {{N, Y, N, N, A}, "read only", true},      {{N, N, N, N, Y}, "view only", true},
    {{Y, N, Y, Y, A}, "read only", false},     {{N, N, N, Y, A}, "edit", false},
    {{Y, N, Y, N, A}, "read only", false},
};

// Columns writer, read (reader or access), acl_viewer, sharer, viewer.
constexpr PermissionRow kCollectionRoles[] = {
    {{Y, Y, Y, Y, A}, "edit and share"}, {{Y, Y, Y, N, A}, "edit"}, {{N, Y, N, N, A}, "read only"},
    {{N, N, A, Y, A}, "share"},          {{A, A, A, A, Y}, "view only"},
};

void unknownPattern(const std::vector<std::string>& roles, std::string_view userID) {
  UserField(std::string(userID)).WithField("roles", fmt::format("{}", fmt::join(roles, " "))).Warn("unknown permission pattern");
}

}  // namespace

// Returns an empty string when the access type is not text or has no row here.
std::string readableAccessFileMsg(std::string_view fileName, const JsonValue& accessType) {
  static const std::unordered_map<std::string_view, const char*> byType = {
      {"view", "viewed %s"},
      {"download_to_zembrix", "downloaded %s to Zembrix Downloads"},
      {"download_to_browser", "downloaded %s to browser"},
      {"cloud_edit", "cloud-edited %s"},
      {"sync", "synced %s"}};
  auto type = activitylogs::AsText(accessType);
  if (!type) return {};
  auto it = byType.find(*type);
  return it == byType.end() ? std::string() : fmt::sprintf(it->second, fileName);
}

// A pattern without a row is logged with its roles and reads as "invalid", so the sentence is
// still written.
std::string createPermissionFromACLChange(const std::vector<std::string>& roles, std::string_view userID) {
  if (const auto* row = matchRow(kGrantedACLRoles, aclColumns(roles))) return std::string(row->words);
  unknownPattern(roles, userID);
  return "invalid";
}

PermissionRemoval createPermissionFromACLChangeRemoval(const std::vector<std::string>& roles, std::string_view userID) {
  if (const auto* row = matchRow(kRemovedACLRoles, aclColumns(roles))) return {row->removed, std::string(row->words)};
  unknownPattern(roles, userID);
  // Marked as removed, so that aclChange words an unknown pattern as a removal and not as a share.
  return {true, "invalid"};
}

// The roles of a share come under other names than those of an ACL change, so the columns are
// built here and not by aclColumns. Row order matters: reader with viewer fits both "read only"
// and "view only", and the earlier row, "read only", wins. No match gives an empty string, which
// unshareCollection uses to choose its wording.
std::string createPermissionsFromList(const std::vector<std::string>& roles, std::string_view userID) {
  auto set = lowered(roles);
  std::array<bool, 5> columns{set.contains("writer"), set.contains("reader") || set.contains("access"),
                              set.contains("acl_viewer"), set.contains("sharer"), set.contains("viewer")};
  if (const auto* row = matchRow(kCollectionRoles, columns)) return std::string(row->words);
  UserField(std::string(userID)).WithField("roles", fmt::format("{}", fmt::join(roles, " "))).Error("failed to find permission");
  return {};
}

// With emails and logs included and the users "a" and "b", the result is "for exporting Email &
// Logs for a, b". A payload that does not decode is logged and gives an empty string.
std::string agRequestPayloadToString(std::string_view payload, std::string_view userID) {
  auto decoded = activitylogs::ParseAgRequestPayload(payload);
  if (!decoded) {
    UserField(std::string(userID)).WithField("err", decoded.error()).Error("failed to unmarshal Ag Request Payload");
    return {};
  }
  const auto& data = decoded->Data;
  std::vector<std::string> kinds;
  if (data.IncludeEmails) kinds.emplace_back("Email");
  if (data.IncludeFiles) kinds.emplace_back("Drive");
  if (data.IncludeLogs) kinds.emplace_back("Logs");
  if (data.IncludeACLReport) kinds.emplace_back("ACL Report");
  std::vector<std::string> users;
  for (const auto& u : data.Users) users.push_back(u.UserID);
  return fmt::sprintf("for exporting %s for ", fmt::format("{}", fmt::join(kinds, " & "))) + joined(users);
}

// The sentences own their text, so the result does not depend on the entry staying alive.
std::vector<std::string> generateMessageForLogEntry(const LogEntry& entry, std::string_view userID) {
  const auto& table = sentenceTable();
  // An action without a row and a builder that returned nullopt both end at the action's name. An
  // empty list from a builder is a valid answer and is returned as it is.
  if (auto row = table.find(entry.Action); row != table.end())
    if (auto sentences = row->second(Msg{entry, userID})) return std::move(*sentences);
  return {entry.Action};
}

}  // namespace zx::ediscovery
