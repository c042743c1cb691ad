/*
 * Fetches one page of a collection's or directory's snapshot with the collection's own keys and
 * flattens it into one list of nodes whose ids are UUID text. The sequence number, the cursor pair
 * and the has-more flag pass through unchanged, so a caller can hand the cursor back for the
 * following page. The JSON writers fill ordered objects, so the keys come out in the order they
 * are assigned.
 */
#include "drive/filesync_daemon/webfetch/browse_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

std::string uuidOf(const std::string& bytes) { return collection::ToID(bytes).UUID(); }

template <class Record>
SnapshotNode nodeOf(const char* type, const Record& r) {
  SnapshotNode n;
  n.Type = type;
  n.ID = uuidOf(r.id());
  n.ParentID = uuidOf(r.parent_id());
  // A record without a version leaves the optional unset, which the JSON shows as null; a version
  // that is present but empty becomes an empty string instead.
  if (r.has_version()) n.Version = r.version();
  n.IsDeleted = r.is_deleted();
  n.IsExpunged = r.is_expunged();
  return n;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SnapshotNode& n) {
  j = nlohmann::ordered_json::object();
  j["type"] = n.Type;
  j["id"] = n.ID;
  j["parent_id"] = n.ParentID;
  if (n.Version) j["version"] = base64::encode(*n.Version);
  else j["version"] = nullptr;
  j["is_deleted"] = n.IsDeleted;
  j["is_expunged"] = n.IsExpunged;
  // Left out altogether for directories and files, unlike the version, whose key stays with a
  // null.
  if (!n.LinkedCollectionID.empty()) j["linked_collid"] = n.LinkedCollectionID;
}

void to_json(nlohmann::ordered_json& j, const SnapshotResponse& r) {
  j = nlohmann::ordered_json::object();
  j["collid"] = r.CollectionID;
  j["nodes"] = r.Nodes;
  j["seq"] = r.Seq;
  j["cursor_seq"] = r.CursorSeq;
  j["cursor_subseq"] = r.CursorSubseq;
  j["has_more"] = r.HasMore;
}

Result<SnapshotResponse> BrowseSnapshot(cached::FilesyncUser& user, const std::optional<collection::ID>& dirID,
                                        const collection::SnapshotSeqCursor& cursor, bool includeDeleted,
                                        std::uint64_t limit, const collection::ID& collID) {
  auto coll = user.Collection(collID);
  if (!coll) return fail(coll.error());
  auto keys = (*coll)->GetKeys();
  // GetKeys may answer null, and the keys are dereferenced for the page request below.
  if (!keys) return fail("the collection carries no keys");
  auto page = user.WS()->SnapshotPage(collID, dirID, cursor, *keys, includeDeleted, false, true, limit);
  if (!page) return fail(page.error());
  const auto& snap = **page;
  SnapshotResponse r;
  r.CollectionID = collID.UUID();
  r.Nodes.reserve(static_cast<std::size_t>(snap.dirs_size() + snap.files_size() + snap.links_size()));
  for (const auto& d : snap.dirs()) r.Nodes.push_back(nodeOf("dir", d));
  for (const auto& f : snap.files()) r.Nodes.push_back(nodeOf("file", f));
  for (const auto& l : snap.links()) {
    auto n = nodeOf("link", l);
    n.LinkedCollectionID = uuidOf(l.linked_collection_id());
    r.Nodes.push_back(std::move(n));
  }
  r.Seq = snap.seq();
  r.CursorSeq = snap.cursor_seq();
  r.CursorSubseq = snap.cursor_subseq();
  r.HasMore = snap.has_more();
  return r;
}

}  // namespace zx::webfetch
