#include "provider/drive_interface/drivetype/entry.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"
#include "provider/drive_interface/drivetype/fstype.hpp"
#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivetype {
namespace {

bool IsLink(const Entry& e) { return e.Type == String(FSType_LINK); }

// An empty text is the zero ID.
zx::Status DecodeOptionalID(const std::string& text, ID& out) {
  if (text.empty()) {
    out = ID{};
    return {};
  }
  auto id = Base64URLIDToID(text);
  if (!id) return std::unexpected(id.error());
  out = *id;
  return {};
}

// The decoded JSON record before its ids are converted.
struct RawEntry {
  Entry entry;
  std::string id, linkedCollectionID, linkedCollRootID, maintainerID;
};

zx::Status DecodeRaw(const nlohmann::json& v, RawEntry& raw) {
  if (auto st = json::RequireObject(v, "Entry"); !st) return st;
  Entry& e = raw.entry;
  for (auto [key, text] : {std::pair{"id", &raw.id}, std::pair{"name", &e.Name}, std::pair{"type", &e.Type},
                           std::pair{"lastModificationDate", &e.LastModificationDate},
                           std::pair{"linkedCollectionID", &raw.linkedCollectionID},
                           std::pair{"linkedCollRootID", &raw.linkedCollRootID},
                           std::pair{"maintainerID", &raw.maintainerID}}) {
    if (auto st = json::Text(v, key, *text); !st) return st;
  }
  if (auto st = json::Flag(v, "deleted", e.Deleted); !st) return st;
  if (auto st = json::Signed(v, "localSyncStatus", e.LocalSyncStatus); !st) return st;
  if (auto st = json::Unsigned(v, "size", e.Size); !st) return st;
  if (auto st = json::Unsigned(v, "deleted_at", e.DeletedAt); !st) return st;
  if (auto st = json::Bytes(v, "version", e.Version); !st) return st;
  if (const nlohmann::json* acl = json::Member(v, "acl")) {
    if (auto st = DecodeACLNodeInfo(*acl, e.ACL); !st) return st;
  }
  if (const nlohmann::json* lock = json::Member(v, "lockInfo")) {
    if (auto st = DecodeLockInfo(*lock, e.LockInfo); !st) return st;
  }
  if (const nlohmann::json* root = json::Member(v, "linked_root_acl")) {
    e.LinkedRootACL.emplace();
    if (auto st = DecodeACLNodeInfo(*root, *e.LinkedRootACL); !st) return st;
  }
  return {};
}

zx::Status ConvertIDs(RawEntry& raw) {
  auto id = Base64URLIDToID(raw.id);
  if (!id) return std::unexpected(id.error());
  raw.entry.ID = *id;
  if (auto st = DecodeOptionalID(raw.linkedCollectionID, raw.entry.LinkedCollectionID); !st) return st;
  if (auto st = DecodeOptionalID(raw.linkedCollRootID, raw.entry.LinkedCollRootID); !st) return st;
  auto maintainer = Base64URLIDToID(raw.maintainerID);
  if (!maintainer) return std::unexpected(maintainer.error());
  raw.entry.MaintainerID = *maintainer;
  return {};
}

}  // namespace

zx::Status DecodeEntry(const nlohmann::json& value, Entry& target) {
  RawEntry raw;
  if (auto st = DecodeRaw(value, raw); !st) {
    return std::unexpected(st.error().wrap("failed to unmarshal Entry into struct"));
  }
  if (auto st = ConvertIDs(raw); !st) {
    target = Entry{};
    return st;
  }
  target = std::move(raw.entry);
  return {};
}

zx::Status Entry::UnmarshalJSON(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return std::unexpected(value.error().wrap("failed to unmarshal Entry into struct"));
  return DecodeEntry(*value, *this);
}

zx::Result<zx::uuid::Bytes> Entry::GetEntryUUID() const { return ToUUID(ID, "failed to Parse"); }

zx::Result<zx::uuid::Bytes> Entry::GetLinkedCollRootID() const { return ToUUID(LinkedCollRootID, "failed to Parse"); }

bool Entry::LinkHasAccessToTrueRoot() const { return IsLink(*this) && !LinkedCollRootID.IsZero(); }

std::string Entry::String() const {
  std::span<const std::uint8_t> version(reinterpret_cast<const std::uint8_t*>(Version.data()), Version.size());
  return fmt::format(
      "Entry {{\n  ID: {}\n  Name: {}\n  Type: {}\n  Size: {}\n  LastModificationDate: {}\n  LinkedCollectionID: {}\n"
      "  LinkedCollRootID: {}\n  MaintainerID: {}\n  Version: {}\n  LinkedRootACL: {}\n}}",
      ID.UUID(), Name, Type, Size, LastModificationDate, LinkedCollectionID.UUID(), LinkedCollRootID.UUID(),
      MaintainerID.UUID(), base64::encode(version, base64::Variant::url),
      LinkedRootACL ? LinkedRootACL->String() : std::string("nil"));
}

zx::Result<std::pair<zx::uuid::Bytes, zx::uuid::Bytes>> GetLinkInfoFromEntry(const Entry& entry) {
  std::pair<zx::uuid::Bytes, zx::uuid::Bytes> out{};
  if (!IsLink(entry)) return out;
  if (!entry.LinkedCollectionID.IsZero()) {
    auto id = ToUUID(entry.LinkedCollectionID, "failed to parse linked collection ID");
    if (!id) return std::unexpected(id.error());
    out.first = *id;
  }
  if (!entry.LinkedCollRootID.IsZero()) {
    auto id = ToUUID(entry.LinkedCollRootID, "failed to parse linked collection root ID");
    if (!id) return std::unexpected(id.error());
    out.second = *id;
  }
  return out;
}

}  // namespace zx::skyfold::drivetype
