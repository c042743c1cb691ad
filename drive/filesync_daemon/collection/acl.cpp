#include "drive/filesync_daemon/collection/acl.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/quote.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

const std::array<ACLRole, 4> AllACLRoles{pb::Node_ACLRole_READER, pb::Node_ACLRole_WRITER,
                                         pb::Node_ACLRole_ACL_READER, pb::Node_ACLRole_ACL_WRITER};

namespace {

std::string RoleName(int role) { return EnumText(pb::Node_ACLRole_descriptor(), role); }

}  // namespace

const PermissionRoleKey* ACLPermission::RoleKeys(int role) const {
  return const_cast<ACLPermission*>(this)->RoleKeys(role);
}

PermissionRoleKey* ACLPermission::RoleKeys(int role) {
  switch (role) {
    case pb::Node_ACLRole_READER: return &ReaderKeys;
    case pb::Node_ACLRole_WRITER: return &WriterKeys;
    case pb::Node_ACLRole_ACL_READER: return &ACLReaderKeys;
    case pb::Node_ACLRole_ACL_WRITER: return &ACLWriterKeys;
    default: return nullptr;
  }
}

void ACLPermission::AddOrUpdateRoleKey(int role, const PrivateKey& key) {
  if (auto* keys = RoleKeys(role)) keys->insert_or_assign(static_cast<std::int64_t>(key.Version()), key);
}

std::optional<PrivateKey> ACLPermission::GetACLRoleKey(std::int64_t version, int role) const {
  const auto* keys = RoleKeys(role);
  return keys ? RoleKeyOfVersion(*keys, version) : std::nullopt;
}
std::optional<PrivateKey> ACLPermission::ReaderKey(std::int64_t v) const {
  return GetACLRoleKey(v, pb::Node_ACLRole_READER);
}
std::optional<PrivateKey> ACLPermission::WriterKey(std::int64_t v) const {
  return GetACLRoleKey(v, pb::Node_ACLRole_WRITER);
}
std::optional<PrivateKey> ACLPermission::ACLReaderKey(std::int64_t v) const {
  return GetACLRoleKey(v, pb::Node_ACLRole_ACL_READER);
}
std::optional<PrivateKey> ACLPermission::ACLWriterKey(std::int64_t v) const {
  return GetACLRoleKey(v, pb::Node_ACLRole_ACL_WRITER);
}

Result<std::shared_ptr<ACLPermission>> NewACLPermission() {
  auto p = std::make_shared<ACLPermission>();
  for (auto role : AllACLRoles) {
    auto key = NewKey(0);
    if (!key) return fail(key.error());
    p->RoleKeys(role)->insert_or_assign(0, *key);
  }
  return p;
}

Result<pb::Node_Permission> ACLPermission::RekeyRoleKey(int role, std::string_view userID) {
  auto* keys = RoleKeys(role);
  auto old = keys ? RoleKeyOfVersion(*keys, -1) : std::nullopt;
  if (!old) {
    logging::UserField(userID).Warn(fmt::format("ACL role key does not exist for {}", RoleName(role)));
    return fail(fmt::format("missing role key {}", RoleName(role)));
  }
  auto fresh = NewKey(old->Version() + 1);
  if (!fresh) return fail(fresh.error());
  auto publicKey = fresh->Public();
  auto wrapped = WrapPrivate(*old, *publicKey);
  if (!wrapped) return fail(wrapped.error());
  keys->insert_or_assign(static_cast<std::int64_t>(fresh->Version()), *fresh);
  pb::Node_Permission perm;
  perm.set_role(static_cast<pb::Node_ACLRole>(role));
  *perm.mutable_key() = publicKey->PublicPermissionKey();
  perm.set_wrapped_last_key(wrapped->wrapped);
  return perm;
}

Result<std::vector<pb::Node_Permission>> ACLPermission::ToNodePermissions(std::string_view userID) const {
  std::vector<pb::Node_Permission> out;
  for (auto role : AllACLRoles) {
    auto key = GetACLRoleKey(-1, role);
    if (!key) {
      logging::UserField(userID).Warn(fmt::format("ACL role key does not exist for {}", RoleName(role)));
      continue;
    }
    auto publicKey = key->Public();
    if (!publicKey) return fail(fmt::format("missing public key side of an acl role permission key {}", RoleName(role)));
    pb::Node_Permission perm;
    perm.set_role(role);
    *perm.mutable_key() = publicKey->PublicPermissionKey();
    out.push_back(std::move(perm));
  }
  return out;
}

// Stored form: {"keys": {"<role>": {"<version>": <encoded key>, ...}, ...}, "view_only": bool,
// "expiration": text} as CBOR. Every version is kept so that wrapped keys naming an older
// version still open after a reload.
Result<std::string> ACLPermission::MarshalBinary() const {
  nlohmann::json keys = nlohmann::json::object();
  for (auto role : AllACLRoles) {
    const auto& map = *RoleKeys(role);
    if (map.empty()) return fail(fmt::format("acl permission has no key for role {}", RoleName(role)));
    nlohmann::json versions = nlohmann::json::object();
    for (const auto& [version, key] : map) {
      auto encoded = key.Encode();
      if (!encoded) return fail(encoded.error());
      versions[std::to_string(version)] =
          nlohmann::json::binary(std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
      wipeBytes(*encoded);
    }
    keys[std::to_string(static_cast<int>(role))] = std::move(versions);
  }
  nlohmann::json record{{"keys", std::move(keys)}, {"view_only", ViewOnly}, {"expiration", Expiration}};
  auto bytes = nlohmann::json::to_cbor(record);
  std::string out(bytes.begin(), bytes.end());
  wipeBytes(bytes.data(), bytes.size());
  return out;
}

namespace {

Result<std::int64_t> ParseNumber(const std::string& text) {
  std::size_t used = 0;
  std::int64_t n = 0;
  try {
    n = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) return fail(fmt::format("acl permission: bad number {}", quote(text)));
  return n;
}

}  // namespace

Result<ACLPermission> ACLPermission::UnmarshalBinary(std::string_view bytes) {
  nlohmann::json record = nlohmann::json::from_cbor(bytes.begin(), bytes.end(), true, false);
  if (record.is_discarded() || !record.is_object()) return fail("acl permission: unreadable stored record");
  auto keys = record.find("keys");
  if (keys == record.end() || !keys->is_object()) return fail("acl permission: stored record has no keys");
  ACLPermission p;
  for (const auto& [roleText, versions] : keys->items()) {
    auto role = ParseNumber(roleText);
    if (!role) return fail(role.error());
    auto* map = p.RoleKeys(static_cast<int>(*role));
    if (map == nullptr || *role < 0 || *role > 3)
      return fail(fmt::format("NewACLPermission: {} not a supported role", RoleName(static_cast<int>(*role))));
    if (!versions.is_object()) return fail("acl permission: a role's keys must be a map");
    for (const auto& [versionText, encoded] : versions.items()) {
      auto version = ParseNumber(versionText);
      if (!version) return fail(version.error());
      if (!encoded.is_binary()) return fail("acl permission: a stored key must be bytes");
      std::string keyBytes(encoded.get_binary().begin(), encoded.get_binary().end());
      auto key = DeserializePrivateKey(keyBytes, "");
      wipeBytes(keyBytes);
      if (!key) return fail(key.error());
      map->insert_or_assign(*version, PrivateKey(*key));
    }
  }
  if (auto v = record.find("view_only"); v != record.end()) {
    if (!v->is_boolean()) return fail("acl permission: view_only must be a bool");
    p.ViewOnly = v->get<bool>();
  }
  if (auto e = record.find("expiration"); e != record.end()) {
    if (!e->is_string()) return fail("acl permission: expiration must be a text");
    p.Expiration = e->get<std::string>();
  }
  return p;
}

std::string ACLNode::String() const {
  std::string grantees = "map[";
  bool first = true;
  for (const auto& [user, g] : Grantees) {
    if (!first) grantees += ' ';
    first = false;
    grantees += user + ":";
    grantees += g ? fmt::format("{{{} {}}}", RolesText(g->ACL), g->Expiration) : "<nil>";
  }
  grantees += "]";
  std::string children = "[";
  for (std::size_t i = 0; i < Children.size(); ++i) {
    if (i > 0) children += ' ';
    children += Children[i].NodeID.String();
  }
  children += "]";
  // Names are decrypted user data and debug text ends up in logs: only their size is shown.
  return fmt::format(
      "{{\n  ID: {},\n  Name: ({} bytes),\n  ParentID: {},\n  ParentACLNodeID: {},\n  Version: {},\n  TrueRoot: {},\n"
      "  LeafNode: {},\n  Grantees: {},\n  Children: {},\n  Depth: {},\n  ACLExpiration: {}\n}}\n",
      ID.String(), Name.size(), ParentID.String(), ParentACLNodeID.String(), Version.String(), TrueRoot, LeafNode,
      grantees, children, Depth, Keys ? Keys->Expiration : std::string());
}

void SortByDepth(ACLNodes& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const ACLNode& a, const ACLNode& b) { return a.Depth < b.Depth; });
}

std::string ACLTree::String() const {
  ACLNodes nodes;
  for (const auto& [id, node] : *this) nodes.push_back(node);
  SortByDepth(nodes);
  std::string out = "\n";
  for (const auto& n : nodes) {
    out += "\n";
    if (n.Depth > 0) out += std::string(n.Depth, '\t') + " ";
    out += fmt::format("{}: {}", n.Depth, n.String());
  }
  return out;
}

IndexedACLTree Index(const pb::FSMessage_ACLTree& tree) {
  IndexedACLTree out;
  for (const auto& d : tree.dirs()) out.Dirs[ToID(d.id())] = std::make_shared<const pb::FSMessage_Dir>(d);
  for (const auto& f : tree.files()) out.Files[ToID(f.id())] = std::make_shared<const pb::FSMessage_File>(f);
  return out;
}

const ACLNode& PseudoRoot() {
  static const ACLNode root = [] {
    ACLNode n;
    std::array<std::uint8_t, 16> id{};
    std::string_view idText = "pseudoID";
    std::copy(idText.begin(), idText.end(), id.begin());
    std::array<std::uint8_t, 32> version{};
    std::string_view versionText = "pseudoVersion";
    std::copy(versionText.begin(), versionText.end(), version.begin());
    n.ID = zx::collection::ID(id);
    n.Version = zx::collection::Version(version);
    return n;
  }();
  return root;
}

}  // namespace zx::collection
