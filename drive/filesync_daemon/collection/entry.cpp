/*
 * Converts drive records to and from JSON, works out the modification date to show, and turns a
 * shared link's path into a local Windows path. Writers fill ordered JSON objects, so keys come
 * out in the order they are assigned. Readers first take the fields into local values and convert
 * the id texts last, so what the target holds after a failure depends on the step that failed.
 * Link paths are joined name by name, each name checked first, and the finished path is checked
 * once more as a whole.
 */
#include "drive/filesync_daemon/collection/entry.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/winpath.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/json_read.hpp"
#include "drive/filesync_daemon/collection/local_name.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

LockInfo AsLockInfo(const ::collection::FSMessage_LockInfo* lock) {
  if (lock == nullptr) return {};
  return LockInfo{lock->locked_by_user_id(), lock->locked_by_device_id(), lock->locked_at(),
                  lock->can_force_unlock_at()};
}

namespace {

nlohmann::ordered_json LockInfoJSON(const LockInfo& l) {
  // Each element is a two-item list starting with a string, which is what makes nlohmann::json
  // build an object here and not an array.
  return {{"lockedByUserId", l.LockedByUserID},
          {"lockedByDeviceId", l.LockedByDeviceID},
          {"lockedAt", l.LockedAt},
          {"canForceUnlockAt", l.CanForceUnlockAt}};
}

Result<nlohmann::json> ParseObject(std::string_view json) {
  // The false argument turns exceptions off: bad text yields a discarded value, which is tested
  // first so that it gets its own message.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  // The input [1] gives "json: cannot unmarshal array into an object".
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into an object", j.type_name()));
  return j;
}

// Names are decrypted bytes and need not be UTF-8; such bytes are written as U+FFFD instead of
// failing the whole record.
std::string dumpText(const nlohmann::ordered_json& j) {
  // An indent of -1 keeps the output on one line, and the false leaves valid non-ASCII text
  // unescaped.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string Entry::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID.URLEncode();
  j["name"] = Name;
  j["type"] = Type;
  j["deleted"] = Deleted;
  j["localSyncStatus"] = static_cast<std::int64_t>(LocalSyncStatus);
  j["size"] = Size;
  j["lastModificationDate"] = LastModificationDate;
  j["acl"] = ACLNodeInfoToJSON(ACL);
  j["lockInfo"] = LockInfoJSON(LockInfo);
  j["linkedCollectionID"] = LinkedCollectionID.URLEncode();
  j["linkedCollRootID"] = LinkedCollRootID.URLEncode();
  j["maintainerID"] = MaintainerID.URLEncode();
  // The version is raw bytes, hence base64. An absent version becomes null, so the key is there
  // either way.
  if (Version) j["version"] = base64::encode(*Version);
  else j["version"] = nullptr;
  j["deleted_at"] = DeletedAt;
  j["starred"] = Starred;
  j["transaction_id"] = TransactionID;
  if (LinkedRootACL) j["linked_root_acl"] = ACLNodeInfoToJSON(*LinkedRootACL);
  else j["linked_root_acl"] = nullptr;
  return dumpText(j);
}

// Works in two stages. The lambda fills a fresh entry and leaves this one alone, so any error in
// it changes nothing; the id texts are converted afterwards, and a bad one clears this entry. On
// success the fresh entry replaces everything, so keys missing from the JSON end up at their
// defaults and userID ends up empty.
Status Entry::UnmarshalJSON(std::string_view json) {
  auto decoded = [&]() -> Result<std::pair<Entry, std::array<std::string, 4>>> {
    auto j = ParseObject(json);
    if (!j) return fail(j.error());
    Entry e;
    std::array<std::string, 4> ids;  // id, maintainerID, linkedCollectionID, linkedCollRootID
    json_read::Reader r(*j);
    r.text("id", ids[0]);
    r.text("name", e.Name);
    r.text("type", e.Type);
    r.boolean("deleted", e.Deleted);
    std::int64_t status = 0;
    r.i64("localSyncStatus", status);
    e.LocalSyncStatus = static_cast<zx::collection::LocalSyncStatus>(status);
    r.u64("size", e.Size);
    r.text("lastModificationDate", e.LastModificationDate);
    if (const auto* acl = r.member("acl")) {
      auto info = ACLNodeInfoFromJSON(*acl);
      if (!info) return fail(info.error());
      e.ACL = std::move(*info);
    }
    if (const auto* lock = r.member("lockInfo")) {
      if (!lock->is_object()) return fail("json: lockInfo must be an object");
      json_read::Reader lr(*lock);
      lr.text("lockedByUserId", e.LockInfo.LockedByUserID);
      lr.text("lockedByDeviceId", e.LockInfo.LockedByDeviceID);
      lr.text("lockedAt", e.LockInfo.LockedAt);
      lr.text("canForceUnlockAt", e.LockInfo.CanForceUnlockAt);
      // The nested reader has its own status, which must be asked for before it goes out of scope.
      if (auto st = lr.status(); !st) return fail(st.error());
    }
    r.text("linkedCollectionID", ids[2]);
    r.text("linkedCollRootID", ids[3]);
    r.text("maintainerID", ids[1]);
    // MarshalJSON writes null for an absent version, and member() yields nothing for that null;
    // otherwise the string test below would refuse such a record.
    if (const auto* v = r.member("version")) {
      if (!v->is_string()) return fail("json: version must be a base64 string");
      auto bytes = base64::decode(v->get<std::string>());
      if (!bytes) return fail(bytes.error());
      e.Version = std::move(*bytes);
    }
    r.u64("deleted_at", e.DeletedAt);
    r.boolean("starred", e.Starred);
    r.u64("transaction_id", e.TransactionID);
    if (const auto* acl = r.member("linked_root_acl")) {
      auto info = ACLNodeInfoFromJSON(*acl);
      if (!info) return fail(info.error());
      e.LinkedRootACL = std::move(*info);
    }
    // The field reads above return nothing, so a wrong type such as {"size":"big"} surfaces only
    // here. No value may leave the lambda before this check.
    if (auto st = r.status(); !st) return fail(st.error());
    return std::pair{std::move(e), std::move(ids)};
  }();
  if (!decoded) return fail(decoded.error().wrap("failed to unmarshal Entry into struct"));
  auto& [e, ids] = *decoded;

  auto convert = [&](const std::string& text, zx::collection::ID& out, std::string_view what) -> Status {
    auto id = Base64URLIDToID(text);
    if (!id) {
      *this = Entry{};
      return fail(id.error().wrap(what));
    }
    out = *id;
    return {};
  };
  // These two ids are converted even when their keys were missing; the empty text is then accepted
  // and gives a zero id.
  if (auto st = convert(ids[0], e.ID, "failed to convert base64URL to ID for nodeID"); !st) return st;
  if (auto st = convert(ids[1], e.MaintainerID, "failed to convert base64URL to ID for maintainerID"); !st) return st;
  // Without a linked collection the root id's text is not even looked at, and both ids stay zero.
  // Records written by MarshalJSON do come through here, since a zero id is written as non-empty
  // text.
  if (!ids[2].empty()) {
    if (auto st = convert(ids[2], e.LinkedCollectionID, "failed to convert base64URL to ID for linkCollID"); !st)
      return st;
    if (auto st = convert(ids[3], e.LinkedCollRootID, "failed to convert base64URL to ID for linkCollRootID"); !st)
      return st;
  }
  *this = std::move(e);
  return {};
}

Entry NewEntry(const ID& id, std::string name, FSType type, bool deleted, std::string userID,
               std::optional<std::string> version) {
  Entry e;
  e.ID = id;
  e.Name = std::move(name);
  e.Type = EnumText(::collection::FSType_descriptor(), type);
  e.Deleted = deleted;
  e.userID = std::move(userID);
  e.Version = std::move(version);
  e.LocalSyncStatus = LocalSyncStatus::ON;
  e.LastModificationDate.assign(1, '0');
  return e;
}

// A non-empty local time always wins: if it can't be parsed the result is an error, with no
// fallback to lastUpdate.
Result<std::string> GetLastModificationDate(std::string_view lastLocalFsUpdate, std::uint64_t lastUpdate) {
  if (!lastLocalFsUpdate.empty()) {
    // A date and time without zone, taken as UTC. The cloud-files program states its files'
    // times as RFC 3339 UTC ("...Z"), and those become this text of the files it uploads: a
    // zone is read too, so such a file never makes its folder unreadable.
    auto t = rfc3339::parse(lastLocalFsUpdate, rfc3339::Zone::optional_utc);
    if (!t) return fail(t.error().wrap("failed to parse LastLocalFsUpdate"));
    // The result follows the machine's zone: in Berlin, "2024-07-01T12:00:00" becomes
    // "2024-07-01T14:00:00+02:00".
    return rfc3339::format_local(*t);
  }
  if (lastUpdate != 0) return TimeToRFC(lastUpdate);
  return std::string{};
}

std::string PathNode::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["path"] = Name;
  j["id"] = ID.URLEncode();
  return dumpText(j);
}

// Failures act the other way round from Entry: undecodable JSON clears the node, while a bad id
// leaves it as it was. Success clears it first, so only the name and id are set afterwards.
Status PathNode::UnmarshalJSON(std::string_view json) {
  std::string name, id;
  auto decoded = [&]() -> Status {
    auto j = ParseObject(json);
    if (!j) return fail(j.error());
    json_read::Reader r(*j);
    r.text("path", name);
    r.text("id", id);
    return r.status();
  }();
  // UserID is read for the log entry before the node is cleared, so these steps must keep their
  // order.
  if (!decoded) {
    // The input holds a decrypted folder name, so only its size goes to the log.
    logging::UserField(UserID)
        .WithError(decoded.error())
        .WithField("inputBytes", static_cast<std::uint64_t>(json.size()))
        .Error("Unable to unmarshal PathNode into struct");
    *this = PathNode{};
    return decoded;
  }
  auto parsed = Base64URLIDToID(id);
  if (!parsed) return fail(parsed.error());
  *this = PathNode{};
  Name = std::move(name);
  ID = *parsed;
  return {};
}

std::string SharedCollection::MarshalJSON() const {
  // A collection reached without a link has no path at all: null, not an empty list.
  nlohmann::ordered_json path = Linked || !Path.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json();
  // Parsing nests each node as an object instead of a quoted string. This parse would throw on bad
  // text, but the node's own output already has its non-UTF-8 bytes replaced.
  for (const auto& p : Path) path.push_back(nlohmann::ordered_json::parse(p.MarshalJSON()));
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["name"] = Name;
  j["linked"] = Linked;
  j["path"] = std::move(path);
  j["linkid"] = LinkID;
  return dumpText(j);
}

namespace {

constexpr std::string_view kDefaultCollection = "defaultCollection";

}  // namespace

// With userRoot "C:\r", the path {"defaultCollection", "Shared"} and the name "Docs", path grows
// from "C:\r" through "C:\r\Shared" to "C:\r\Shared\Docs", and anchor stays "C:\r".
Result<std::string> JoinLinkPath(const SharedCollection& link, std::string_view userRoot) {
  std::string path;
  std::string anchor;  // the folder the remaining names must stay below
  auto joinName = [&](std::string_view name) -> Status {
    if (auto st = CheckLocalName(name); !st)
      return fail(Error(ErrUnsafeLinkPathName, fmt::format("link path: {}", st.error().message())));
    path = winpath::join({path, name});
    return {};
  };
  for (const auto& node : link.Path) {
    // The marker is compared before the name check because userRoot is a whole path with
    // separators, which could not pass as a single folder name.
    if (node.Name == kDefaultCollection) {
      path = winpath::join({path, userRoot});
      anchor = path;
      continue;
    }
    if (auto st = joinName(node.Name); !st) return fail(st.error());
  }
  if (auto st = joinName(link.Name); !st) return fail(st.error());
  // Without an anchor the path must be relative, with no drive and no leading separator, as in
  // "Team\Shared\Docs". With one it must lie strictly below it; the anchor itself is refused.
  // path.front() has a character to read because the link's name was just accepted, and an empty
  // name is not.
  bool contained = anchor.empty() ? !winpath::is_abs(path) && winpath::volume_name(path).empty() &&
                                        !winpath::is_separator(path.front())
                                  : winpath::has_prefix(path, anchor) && !winpath::equal(path, anchor);
  if (!contained) return fail(Error(ErrUnsafeLinkPathName, "link path leaves its root folder"));
  return path;
}

}  // namespace zx::collection
