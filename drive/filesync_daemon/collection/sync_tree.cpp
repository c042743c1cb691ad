#include "drive/filesync_daemon/collection/sync_tree.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/rfc3339.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace {

constexpr std::array<std::string_view, 5> kSyncTypeText{"ON", "PARTIAL", "OFF", "INHERITED", "UNKNOWN"};
constexpr std::array<std::string_view, 6> kLocalStatusText{"OFF",     "ON",           "PARTIAL",
                                                           "PENDING", "INHERITED_ON", "INHERITED_OFF"};
constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

}  // namespace

std::string String(SyncType t) {
  auto n = static_cast<std::int32_t>(t);
  if (n >= 0 && n < static_cast<std::int32_t>(kSyncTypeText.size())) return std::string(kSyncTypeText[n]);
  return fmt::format("SyncType({})", n);
}

std::string String(LocalSyncStatus s) {
  auto n = static_cast<std::int64_t>(s);
  if (n >= 0 && n < static_cast<std::int64_t>(kLocalStatusText.size())) return std::string(kLocalStatusText[n]);
  return fmt::format("LocalSyncStatus({})", n);
}

SyncType SyncTypeFromText(std::string_view text) {
  for (std::size_t i = 0; i < kSyncTypeText.size(); ++i)
    if (kSyncTypeText[i] == text) return static_cast<SyncType>(i);
  return SyncType::UNKNOWN;
}

std::string SyncTreeNode::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = EnumText(::collection::FSType_descriptor(), FStype);
  j["id"] = ID.UUID();
  j["parentID"] = ParentID.UUID();
  j["maintainerID"] = MaintainerID.UUID();
  j["syncType"] = zx::collection::String(SyncType);
  j["syncLinkedCollection"] = zx::collection::String(SyncLinkedCollection);
  return j.dump();
}

Status SyncTreeNode::UnmarshalJSON(std::string_view json) {
  struct Texts {
    std::string type, id, parentID, maintainerID, syncType, syncLinkedCollection;
  } t;
  auto decodeError = [&](const std::string& what) -> Status {
    Error err(what);
    logging::UserField(userID).WithError(err).Error(fmt::format("Unable to unmarshal Entry into struct{}", json));
    return fail(err);
  };
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return decodeError("invalid JSON for a sync tree node");
  for (auto [key, out] : std::array<std::pair<const char*, std::string*>, 6>{{{"type", &t.type},
                                                                             {"id", &t.id},
                                                                             {"parentID", &t.parentID},
                                                                             {"maintainerID", &t.maintainerID},
                                                                             {"syncType", &t.syncType},
                                                                             {"syncLinkedCollection",
                                                                              &t.syncLinkedCollection}}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return decodeError(fmt::format("json: cannot read {} as a text", key));
    *out = it->get<std::string>();
  }

  auto failId = [&](std::string_view field, const Error& err) -> Status {
    logging::UserField(userID).WithError(err).Error(fmt::format("Unable to convert UUID to ID for {}{}", field, kZeroUUID));
    *this = SyncTreeNode{};
    return fail(err);
  };
  auto id = UUIDToID(t.id);
  if (!id) return failId("nodeID", id.error());
  zx::collection::ID parent, maintainer;
  if (!t.parentID.empty()) {
    auto p = UUIDToID(t.parentID);
    if (!p) return failId("parentID", p.error());
    parent = *p;
  }
  if (!t.maintainerID.empty()) {
    auto m = UUIDToID(t.maintainerID);
    if (!m) return failId("maintainID", m.error());
    maintainer = *m;
  }
  SyncTreeNode node;
  node.ID = *id;
  node.ParentID = parent;
  node.MaintainerID = maintainer;
  node.FStype = static_cast<FSType>(EnumNumber(::collection::FSType_descriptor(), t.type).value_or(0));
  node.SyncType = SyncTypeFromText(t.syncType);
  node.SyncLinkedCollection = SyncTypeFromText(t.syncLinkedCollection);
  *this = std::move(node);
  return {};
}

std::string SyncTreeNode::String() const {
  return fmt::format("<id:{} pid:{} mid:{} type:{} sync:{} islinked:{}>", ID.String(), ParentID.String(),
                     MaintainerID.String(), EnumText(::collection::FSType_descriptor(), FStype),
                     zx::collection::String(SyncType), zx::collection::String(SyncLinkedCollection));
}

void SyncTree::AddNode(std::shared_ptr<SyncTreeNode> node) {
  auto id = node->ID;
  SyncTreeNodes.insert_or_assign(id, std::move(node));
}

std::string TimeToRFC(std::uint64_t unixSeconds) {
  if (unixSeconds == 0) return {};
  return rfc3339::format_local(rfc3339::TimePoint(std::chrono::seconds(unixSeconds)));
}

std::unique_ptr<ProgressBar> NewProgressBar(std::int64_t total) { return std::make_unique<ProgressBar>(total); }

}  // namespace zx::collection
