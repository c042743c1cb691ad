/*
 * Writes the browse answers as JSON with a fixed key order and derives a user's rights from the
 * role keys held. A paginated record is written as its plain base record first, then gets the
 * total and the next position appended. Entries and path nodes are parsed back from their own
 * MarshalJSON text, so their format stays defined in one place.
 */
#include "drive/filesync_daemon/webfetch/listing.hpp"

#include <nlohmann/json.hpp>

namespace zx::webfetch {
namespace {

nlohmann::ordered_json entriesJSON(const std::vector<collection::Entry>& entries) {
  // Starting from an array makes an empty listing [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(nlohmann::ordered_json::parse(e.MarshalJSON()));
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CollectionResponse& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.CollectionID;
  j["name"] = r.CollectionName;
  j["rootid"] = r.CollectionRootID;
  j["entries"] = entriesJSON(r.Entries);
  j["rootacl"] = collection::ACLNodeInfoToJSON(r.RootACL);
  j["localSyncStatus"] = static_cast<std::int64_t>(r.LocalSyncStatus);
}

void to_json(nlohmann::ordered_json& j, const CollectionResponsePaginated& r) {
  // The cast selects the base overload; without it this function would call itself endlessly. It
  // must come first, because the base writer replaces j.
  to_json(j, static_cast<const CollectionResponse&>(r));
  j["total_count"] = r.TotalCount;
  j["next_seq"] = r.Seq;
  j["next_subseq"] = r.Subseq;
}

void to_json(nlohmann::ordered_json& j, const BrowseDirResponse& r) {
  j = nlohmann::ordered_json::object();
  j["acl"] = collection::ACLNodeInfoToJSON(r.ACL);
  j["entries"] = entriesJSON(r.Entries);
  if (r.Path) {
    auto path = nlohmann::ordered_json::array();
    for (const auto& p : *r.Path) path.push_back(nlohmann::ordered_json::parse(p.MarshalJSON()));
    j["path"] = std::move(path);
  } else {
    // Null means no path is present; a path with no nodes is written as [].
    j["path"] = nullptr;
  }
  j["localSyncStatus"] = static_cast<std::int64_t>(r.LocalSyncStatus);
}

void to_json(nlohmann::ordered_json& j, const BrowseDirResponsePaginated& r) {
  to_json(j, static_cast<const BrowseDirResponse&>(r));
  j["total_count"] = r.TotalCount;
  j["next_seq"] = r.Seq;
  j["next_subseq"] = r.Subseq;
}

collection::ACLNodeInfo RightsOf(const collection::ACLPermission& keys, const collection::ID& nodeID,
                                 const std::map<std::string, std::shared_ptr<collection::Grantee>>& grantees) {
  collection::ACLNodeInfo info;
  info.NodeID = nodeID.URLEncode();
  // Holding a key is the right itself: with only a reader key, Reader is true while Writer,
  // ACLWriter and Shareable are false.
  info.ACLReader = keys.ACLReaderKey(-1).has_value();
  info.ACLWriter = keys.ACLWriterKey(-1).has_value();
  info.Reader = keys.ReaderKey(-1).has_value();
  info.Writer = keys.WriterKey(-1).has_value();
  info.Viewer = keys.ViewOnly;
  info.Expiration = keys.Expiration;
  info.Shareable = info.ACLWriter;
  info.Grantees = grantees;
  return info;
}

}  // namespace zx::webfetch
