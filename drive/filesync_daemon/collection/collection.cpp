/*
 * Answers questions about loaded collections, such as their root, view-only state and ACL
 * descendants, and creates new collections with keys wrapped for a user. Creation gathers ids, a
 * root directory key and role keys in one object, then FillKeysAndSeal adds the wrapped keys and
 * the sealed name. That object can afterwards yield an in-memory collection or the init request.
 * The two protocol versions are separate classes behind CollectionI, told apart by dynamic casts.
 * The ACL detail functions derive their flags from which keys are present, so they report what the
 * held keys allow.
 */
#include "drive/filesync_daemon/collection/collection.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

std::string CollectionV1::CollectionName() const { return RootDirInfo ? RootDirInfo->Name : std::string(); }

// Like CollectionName, tolerates a collection that has no root directory and then returns a
// default value instead of dereferencing null.
zx::collection::ID CollectionV1::RootNodeID() const { return RootDirInfo ? RootDirInfo->ID : zx::collection::ID(); }

// Prints ids, version and completeness only; the directory's name and key are left out of the
// text. The doubled braces are fmt's escape for literal ones.
std::string CollectionV1::String() const {
  if (!RootDirInfo) return fmt::format("CollectionV1{{\n  ID: {},\n  RootDirInfo: <nil>\n}}", ID.String());
  return fmt::format(
      "CollectionV1{{\n  ID: {},\n  RootDirInfo: {{\n    ID: {},\n    Version: {},\n    IsComplete: {}\n  }}\n}}",
      ID.String(), RootDirInfo->ID.String(), RootDirInfo->Version.String(), RootDirInfo->IsComplete);
}

namespace {

// A node without its key sets grants nothing, so it counts as view-only.
bool NodeViewOnly(const ACLNode& n) { return !n.Keys || n.Keys->ViewOnly; }

}  // namespace

// A known effective root decides alone. Without one, the nodes directly under the pseudo root are
// scanned, and one node that is not view-only makes the answer false. If there is no such node,
// the collection counts as view-only.
bool CollectionV2::IsViewOnly() const {
  if (!EffectiveRootDir.ID.IsZero()) return NodeViewOnly(EffectiveRootDir);
  const auto& pseudo = PseudoRoot().ID;
  for (const auto& [id, node] : ACLTree)
    if (node.ParentID == pseudo && !NodeViewOnly(node)) return false;
  return true;
}

// Differs from NodeViewOnly: an unknown node or one without keys gives false here, so false does
// not mean that the node is writable.
bool CollectionV2::IsViewOnlyACLNode(const zx::collection::ID& node) const {
  auto it = ACLTree.find(node);
  return it != ACLTree.end() && it->second.Keys && it->second.Keys->ViewOnly;
}

// Walks down from the node with an explicit stack, scanning the whole tree for each expanded node,
// so the cost grows with expanded nodes times tree size. The start node is not part of the result,
// and an unknown start gives an empty set, not an error.
Result<std::unordered_set<zx::collection::ID>> CollectionV2::AllDescendants(const zx::collection::ID& node) const {
  std::unordered_set<zx::collection::ID> out;
  if (!ACLTree.contains(node)) return out;
  std::vector<zx::collection::ID> pending{node};
  std::unordered_set<zx::collection::ID> expanded{node};
  while (!pending.empty()) {
    auto current = pending.back();
    pending.pop_back();
    for (const auto& [id, child] : ACLTree) {
      if (child.ParentACLNodeID != current) continue;
      // Reaching the start again, or any node a second time, means the parent links loop. If A is
      // the parent of B and B of A, a walk from A adds B, then finds A as a child of B and fails
      // here.
      if (id == node || !out.insert(id).second)
        return fail(fmt::format("acl tree of collection {} has a cycle at node {}", Attributes.ID.String(), id.String()));
      // Leaf nodes go into the result but are never expanded.
      if (!child.LeafNode && expanded.insert(id).second) pending.push_back(id);
    }
  }
  return out;
}

// Returns a borrowed pointer, null if the collection is of the other version; it is valid only
// while c lives.
const CollectionV1* ToV1(const CollectionI& c) { return dynamic_cast<const CollectionV1*>(&c); }
const CollectionV2* ToV2(const CollectionI& c) { return dynamic_cast<const CollectionV2*>(&c); }

// A lookup error is passed on as it is, while a collection of the wrong version gets its own
// error. The cast shares ownership, so the result stays valid even if the cache lets go of it.
// ToCollV2 works the same way.
Result<std::shared_ptr<const CollectionV1>> ToV1LegacyAPI(collLookup& cache, const ID& id) {
  auto c = cache.Collection(id);
  if (!c) return fail(c.error());
  auto v1 = std::dynamic_pointer_cast<const CollectionV1>(*c);
  if (!v1) return fail(ErrExpectedCollectionV1);
  return v1;
}

Result<std::shared_ptr<const CollectionV2>> ToCollV2(collLookup& cache, const ID& id) {
  auto c = cache.Collection(id);
  if (!c) return fail(c.error());
  auto v2 = std::dynamic_pointer_cast<const CollectionV2>(*c);
  if (!v2) return fail(ErrExpectedCollectionV2);
  return v2;
}

// The keys are shared with the caller, not copied, so a later change to them shows in both places.
// The root may be null.
std::shared_ptr<CollectionV1> NewCollection(std::shared_ptr<PermissionKeys> keys, const ID& id,
                                            std::shared_ptr<RootDirInfo> root) {
  auto c = std::make_shared<CollectionV1>();
  c->Keys = std::move(keys);
  c->ID = id;
  c->RootDirInfo = std::move(root);
  return c;
}

namespace {

// Holds a new collection in clear and sealed form side by side. The As methods hand out the clear
// name and root key, while GetInitRequest sends those two only in sealed form. Neither As method
// looks at the protocol version, so the caller must pick the one that fits the version it asked
// for.
class initCollection final : public InitCollectionI {
 public:
  std::string collectionName;
  std::shared_ptr<PermissionKeys> collectionKeys;
  zx::collection::ID collID;
  zx::collection::ID rootID;
  zx::collection::Version rootVersion;
  std::string encCollectionName;
  std::vector<pb::FSRequest_Init_Key> initKeys;
  std::string rootDirKey;
  std::string wrappedRootDirKey;
  std::uint64_t protocolVersion = 0;
  bool isComplete = false;

  // The root key is clear key material. Wiping it in the destructor also covers the early error
  // returns of both factories, where a half-filled object is dropped.
  ~initCollection() override { wipeBytes(rootDirKey); }

  std::shared_ptr<CollectionV1> AsCollection() const override {
    auto root = std::make_shared<RootDirInfo>();
    root->Name = collectionName;
    root->Key = rootDirKey;
    root->ID = rootID;
    root->Version = rootVersion;
    root->IsComplete = isComplete;
    return NewCollection(collectionKeys, collID, std::move(root));
  }

  // ACLTree is not filled, so the new collection consists of its effective root alone, which is
  // marked both as true root and as leaf.
  std::shared_ptr<CollectionV2> AsCollectionV2() const override {
    auto c = std::make_shared<CollectionV2>();
    c->Attributes = {2, collectionName, collID};
    c->Keys = collectionKeys;
    c->EffectiveRootDir.ID = rootID;
    c->EffectiveRootDir.Name = collectionName;
    c->EffectiveRootDir.NameKey = rootDirKey;
    c->EffectiveRootDir.Version = rootVersion;
    c->EffectiveRootDir.TrueRoot = true;
    c->EffectiveRootDir.LeafNode = true;
    return c;
  }

  std::shared_ptr<PermissionKeys> GetCollectionKeys() const override { return collectionKeys; }
  const std::string& GetEncCollectionName() const override { return encCollectionName; }
  zx::collection::ID GetID() const override { return collID; }
  const std::string& GetName() const override { return collectionName; }

  // Copies values that are all set before a factory returns, so repeated calls give the same
  // sealed bytes rather than sealing again.
  pb::FSRequest_Init GetInitRequest() const override {
    pb::FSRequest_Init init;
    init.set_root_dir_id(rootID.str());
    init.set_root_dir_version(rootVersion.str());
    init.set_root_dir_name(encCollectionName);
    for (const auto& k : initKeys) *init.add_keys() = k;
    init.set_wrapped_root_dir_key(wrappedRootDirKey);
    init.set_is_complete(isComplete);
    return init;
  }
};

const std::vector<pb::FSRole>& V1Roles() {
  // Built once on first use and then shared. The order matters to the output, because the init
  // keys are added in this order.
  static const std::vector<pb::FSRole> roles{pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER,
                                             pb::LOG_VIEWER};
  return roles;
}

// Wraps each role's newest key for the user (steps shared by both ways of making a collection),
// then seals the name and the root directory key for the sealing key.
Status FillKeysAndSeal(initCollection& c, const std::vector<pb::FSRole>& roles, const PrivateKeyI& userKey,
                       const PrivateKey& sealingKey, std::string_view what, std::string_view userID) {
  auto userPublic = userKey.Public();
  if (!userPublic) return fail(fmt::format("{}: user key has no public half", what));
  // An error part way leaves some keys already in c; both callers then discard the whole object.
  for (auto role : roles) {
    auto key = FSRoleToKey(role, *c.collectionKeys, userID);
    if (!key) return fail(fmt::format("{}.{} key=nil", what, EnumText(pb::FSRole_descriptor(), role)));
    // Forms the first link of a chain: the user's key opens the role key, and the sealing role's
    // key then opens the name and the root directory key sealed below.
    auto wrapped = WrapPrivate(*key, *userPublic);
    if (!wrapped) return fail(wrapped.error());
    pb::FSRequest_Init_Key initKey;
    initKey.set_role(role);
    *initKey.mutable_public_key() = key->Public()->FSRequestKey();
    initKey.set_wrapped_key(wrapped->wrapped);
    c.initKeys.push_back(std::move(initKey));
  }
  auto sealing = sealingKey.Public();
  auto name = sealing->Wrap(c.collectionName);
  if (!name) return fail(name.error());
  c.encCollectionName = std::move(name->wrapped);
  auto rootKey = sealing->Wrap(c.rootDirKey);
  if (!rootKey) return fail(rootKey.error());
  c.wrappedRootDirKey = std::move(rootKey->wrapped);
  return {};
}

}  // namespace

Result<std::unique_ptr<InitCollectionI>> NewInitCollection(const PrivateKeyI& userKey, std::string name,
                                                           std::uint64_t protocolVersion, std::string_view userID) {
  auto c = std::make_unique<initCollection>();
  c->collectionName = std::move(name);
  auto collID = NewID();
  if (!collID) return fail(collID.error());
  auto rootID = NewID();
  if (!rootID) return fail(rootID.error());
  auto rootVersion = NewVer();
  if (!rootVersion) return fail(rootVersion.error());
  auto encoded = NewFileKey(userID);
  if (!encoded) return fail(encoded.error());
  c->collID = *collID;
  c->rootID = *rootID;
  c->rootVersion = *rootVersion;
  c->rootDirKey = std::move(*encoded);

  std::vector<pb::FSRole> roles;
  // The placeholder is never reported: both supported versions overwrite it, and any other version
  // returns before it is read.
  Result<PermissionKeys> keys = fail("unset");
  if (protocolVersion == 1) {
    roles = V1Roles();
    keys = NewCollectionKeys(roles);
  } else if (protocolVersion == 2) {
    roles = {pb::OWNER, pb::ACCESS, pb::LOG_VIEWER};
    keys = NewCollectionV2Keys();
  } else {
    return fail(fmt::format("unsupported collection protocol version: {}", protocolVersion));
  }
  if (!keys) return fail(keys.error());
  c->collectionKeys = std::make_shared<PermissionKeys>(std::move(*keys));
  // The sealing key must belong to a role in the list above, or the user would get no wrapped key
  // to open the name with. Version 1 uses READER and version 2 ACCESS, and each is in its list.
  auto sealing = protocolVersion == 1 ? c->collectionKeys->ReaderKey(-1) : c->collectionKeys->AccessKey(-1);
  if (!sealing) return fail(fmt::format("NewInitCollection.{} key=nil", protocolVersion == 1 ? "READER" : "ACCESS"));
  if (auto st = FillKeysAndSeal(*c, roles, userKey, *sealing, "NewInitCollection", userID); !st) return fail(st.error());
  c->protocolVersion = protocolVersion;
  c->isComplete = true;
  return std::unique_ptr<InitCollectionI>(std::move(c));
}

// For a root directory that already has an id, version and key, so only the collection id and role
// keys are generated. The keys are the version 1 set, sealed under the reader key.
Result<std::unique_ptr<InitCollectionI>> NewInitCollectionWithDirKey(const PrivateKeyI& userKey, std::string name,
                                                                     std::string dirKey, std::string_view userID,
                                                                     const ID& rootID, const Version& rootVersion) {
  auto c = std::make_unique<initCollection>();
  c->collectionName = std::move(name);
  // Moved in before anything can fail, so the destructor wipes the key on every error path.
  c->rootDirKey = std::move(dirKey);
  auto collID = NewID();
  if (!collID) return fail(collID.error());
  auto keys = NewCollectionKeys(V1Roles());
  if (!keys) return fail(keys.error());
  c->collID = *collID;
  c->rootID = rootID;
  c->rootVersion = rootVersion;
  c->collectionKeys = std::make_shared<PermissionKeys>(std::move(*keys));
  auto reader = c->collectionKeys->ReaderKey(-1);
  if (!reader) return fail("NewInitCollectionWithDirKey.readerKey=nil");
  if (auto st = FillKeysAndSeal(*c, V1Roles(), userKey, *reader, "NewInitCollectionWithDirKey", userID); !st)
    return fail(st.error());
  c->protocolVersion = 0;
  // This goes into the init request and into AsCollection(), marking the root as not complete,
  // unlike NewInitCollection, which sets true.
  c->isComplete = false;
  return std::unique_ptr<InitCollectionI>(std::move(c));
}

// The node only labels the result. Version 1 keys belong to the collection as a whole, so the
// flags are the same whichever node is passed. Without keys they keep their defaults.
ACLNodeInfo GetCollV1ACLDetail(const CollectionV1& c, const ID& node) {
  ACLNodeInfo info;
  info.NodeID = node.URLEncode();
  if (c.Keys) {
    // Version 1 names its ACL roles differently: the ACL viewer key stands for reading the ACL and
    // the sharer key for writing it.
    info.ACLReader = c.Keys->ACLViewerKey(-1).has_value();
    info.ACLWriter = c.Keys->SharerKey(-1).has_value();
    info.Reader = c.Keys->ReaderKey(-1).has_value();
    info.Writer = c.Keys->WriterKey(-1).has_value();
    info.Viewer = c.Keys->ViewOnly;
  }
  return info;
}

ACLNodeInfo GetCollV1RootACLDetail(const CollectionV1& c) { return GetCollV1ACLDetail(c, c.RootNodeID()); }

ACLNodeInfo GetCollV2RootACLDetail(const CollectionV2& c) {
  ACLNodeInfo info;
  const ACLNode& root = c.EffectiveRootDir;
  info.NodeID = root.ID.URLEncode();
  // Reads the keys of the root node itself, not the collection's own Keys, so a root without keys
  // leaves the flags at their defaults even if the collection has some.
  if (root.Keys) {
    info.ACLReader = root.Keys->ACLReaderKey(-1).has_value();
    info.ACLWriter = root.Keys->ACLWriterKey(-1).has_value();
    info.Reader = root.Keys->ReaderKey(-1).has_value();
    info.Writer = root.Keys->WriterKey(-1).has_value();
    info.Viewer = root.Keys->ViewOnly;
  }
  return info;
}

Result<ACLNodeInfo> GetCollRootACLDetail(const CollectionI& c) {
  // Handled before the version switch, so a collection without a root gives a result and no error,
  // whatever its version. The id text here comes from UUID(), not URLEncode() as in the other
  // cases.
  if (c.RootNodeID().IsZero()) {
    ACLNodeInfo info;
    info.NodeID = ID().UUID();
    return info;
  }
  switch (c.ProtocolVersion()) {
    case 1:
      // The reported version and the actual class are both checked; if they disagree, the null
      // cast becomes an error instead of a null dereference.
      if (const auto* v1 = ToV1(c)) return GetCollV1RootACLDetail(*v1);
      return fail(ErrExpectedCollectionV1);
    case 2:
      if (const auto* v2 = ToV2(c)) return GetCollV2RootACLDetail(*v2);
      return fail(ErrExpectedCollectionV2);
    default: return fail("unsupported collection protocol version");
  }
}

}  // namespace zx::collection
