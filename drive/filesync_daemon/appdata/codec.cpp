#include "drive/filesync_daemon/appdata/codec.hpp"

#include "common/base64.hpp"
#include "common/kv/cbor.hpp"

namespace zx::appdata::codec {
namespace cbor = kv::cbor;

namespace {

template <std::size_t N>
void ReadFixed(cbor::Reader& r, std::string_view field, collection::FixedBytes<N>& out) {
  r.Bytes(field, out.data(), N);
}

template <class T>
Result<T> Finish(const cbor::Reader& r, T value) {
  if (auto s = r.status(); !s) return fail(s.error());
  return value;
}

}  // namespace

std::string EncodeNode(const StoreNode& n) {
  cbor::Value v = cbor::Value::object();
  v["ParentID"] = cbor::Bytes(n.ParentID.view());
  v["ID"] = cbor::Bytes(n.ID.view());
  v["Name"] = n.Name;
  v["FStype"] = static_cast<std::int32_t>(n.FStype);
  v["LastModificationDate"] = n.LastModificationDate;
  v["MsecsModTime"] = n.MsecsModTime;
  v["MaintainerID"] = cbor::Bytes(n.MaintainerID.view());
  v["FSNodeID"] = n.FSNodeID;
  v["LinkedCollectionID"] = cbor::Bytes(n.LinkedCollectionID.view());
  return cbor::Encode(v);
}

Result<StoreNode> DecodeNode(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  cbor::Reader r(*v, "StoreNode");
  StoreNode n;
  ReadFixed(r, "ParentID", n.ParentID);
  ReadFixed(r, "ID", n.ID);
  n.Name = r.Text("Name");
  n.FStype = static_cast<FSType>(r.Int("FStype"));
  n.LastModificationDate = r.Uint("LastModificationDate");
  n.MsecsModTime = r.Uint("MsecsModTime");
  ReadFixed(r, "MaintainerID", n.MaintainerID);
  n.FSNodeID = r.Text("FSNodeID");
  ReadFixed(r, "LinkedCollectionID", n.LinkedCollectionID);
  return Finish(r, std::move(n));
}

std::string EncodeFile(const StoreFile& f) {
  cbor::Value v = cbor::Value::object();
  v["ID"] = cbor::Bytes(f.ID.view());
  v["Version"] = cbor::Bytes(f.Version.view());
  v["Hash"] = f.Hash;
  return cbor::Encode(v);
}

Result<StoreFile> DecodeFile(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  cbor::Reader r(*v, "StoreFile");
  StoreFile f;
  ReadFixed(r, "ID", f.ID);
  ReadFixed(r, "Version", f.Version);
  f.Hash = r.Text("Hash");
  return Finish(r, std::move(f));
}

std::string EncodeDir(const StoreDir& d) {
  cbor::Value v = cbor::Value::object();
  v["ID"] = cbor::Bytes(d.ID.view());
  v["Version"] = cbor::Bytes(d.Version.view());
  v["Dirkey"] = cbor::Bytes(d.Dirkey);
  return cbor::Encode(v);
}

Result<StoreDir> DecodeDir(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  cbor::Reader r(*v, "StoreDir");
  StoreDir d;
  ReadFixed(r, "ID", d.ID);
  ReadFixed(r, "Version", d.Version);
  d.Dirkey = r.ByteString("Dirkey");
  return Finish(r, std::move(d));
}

std::string EncodeLink(const StoreLink& l) {
  cbor::Value v = cbor::Value::object();
  v["ID"] = cbor::Bytes(l.ID.view());
  v["Version"] = cbor::Bytes(l.Version.view());
  v["LinkedID"] = cbor::Bytes(l.LinkedID.view());
  return cbor::Encode(v);
}

Result<StoreLink> DecodeLink(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  cbor::Reader r(*v, "StoreLink");
  StoreLink l;
  ReadFixed(r, "ID", l.ID);
  ReadFixed(r, "Version", l.Version);
  ReadFixed(r, "LinkedID", l.LinkedID);
  return Finish(r, std::move(l));
}

std::string EncodeCursor(const collection::SnapshotSeqCursor& c) {
  cbor::Value v = cbor::Value::object();
  v["Seq"] = c.Seq;
  v["Subseq"] = c.Subseq;
  return cbor::Encode(v);
}

Result<collection::SnapshotSeqCursor> DecodeCursor(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  cbor::Reader r(*v, "SnapshotSeqCursor");
  collection::SnapshotSeqCursor c;
  c.Seq = r.Uint("Seq");
  c.Subseq = r.Uint("Subseq");
  return Finish(r, c);
}

std::string EncodeIDSet(const IDSet& set) {
  cbor::Value v = cbor::Value::object();
  for (const auto& id : set) v[id.String()] = cbor::Value::object();
  return cbor::Encode(v);
}

Result<IDSet> DecodeIDSet(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("decode id set: not a map");
  IDSet set;
  set.reserve(v->size());
  for (const auto& [key, value] : v->items()) {
    auto raw = base64::decode(key);
    if (!raw || raw->size() != ID::size()) return fail("decode id set: a member is not an id");
    set.insert(collection::ToID(*raw));
  }
  return set;
}

namespace {

cbor::Value SyncTreeNodeValue(const collection::SyncTreeNode& n) {
  cbor::Value v = cbor::Value::object();
  v["ID"] = cbor::Bytes(n.ID.view());
  v["ParentID"] = cbor::Bytes(n.ParentID.view());
  v["MaintainerID"] = cbor::Bytes(n.MaintainerID.view());
  v["FStype"] = static_cast<std::int32_t>(n.FStype);
  v["SyncType"] = static_cast<std::int32_t>(n.SyncType);
  v["Version"] = n.Version;
  v["SyncLinkedCollection"] = static_cast<std::int32_t>(n.SyncLinkedCollection);
  return v;
}

Result<collection::SyncTreeNode> ReadSyncTreeNode(const cbor::Value& v) {
  cbor::Reader r(v, "SyncTreeNode");
  collection::SyncTreeNode n;
  ReadFixed(r, "ID", n.ID);
  ReadFixed(r, "ParentID", n.ParentID);
  ReadFixed(r, "MaintainerID", n.MaintainerID);
  n.FStype = static_cast<FSType>(r.Int("FStype"));
  n.SyncType = static_cast<collection::SyncType>(r.Int("SyncType"));
  n.Version = r.Uint("Version");
  n.SyncLinkedCollection = static_cast<collection::SyncType>(r.Int("SyncLinkedCollection"));
  return Finish(r, std::move(n));
}

}  // namespace

std::string EncodeSyncTreeNode(const collection::SyncTreeNode& n) { return cbor::Encode(SyncTreeNodeValue(n)); }

Result<collection::SyncTreeNode> DecodeSyncTreeNode(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  return ReadSyncTreeNode(*v);
}

std::string EncodeStatusNode(const collection::StatusNode& n) {
  cbor::Value v = cbor::Value::object();
  v["SyncTreeNode"] = n.SyncTreeNode ? SyncTreeNodeValue(*n.SyncTreeNode) : cbor::Value();
  v["Dirty"] = n.Dirty;
  return cbor::Encode(v);
}

Result<collection::StatusNode> DecodeStatusNode(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  cbor::Reader r(*v, "StatusNode");
  collection::StatusNode n;
  n.Dirty = r.Bool("Dirty");
  const cbor::Value* inner = r.Field("SyncTreeNode");
  if (auto s = r.status(); !s) return fail(s.error());
  auto node = inner != nullptr ? ReadSyncTreeNode(*inner) : Result<collection::SyncTreeNode>(collection::SyncTreeNode{});
  if (!node) return fail(node.error());
  n.SyncTreeNode = std::make_shared<collection::SyncTreeNode>(std::move(*node));
  return n;
}

std::string EncodeSyncTree(const collection::SyncTree& tree) {
  cbor::Value nodes = cbor::Value::object();
  for (const auto& [id, node] : tree.SyncTreeNodes) {
    if (node) nodes[id.String()] = SyncTreeNodeValue(*node);
  }
  cbor::Value v = cbor::Value::object();
  v["SyncTreeNodes"] = std::move(nodes);
  return cbor::Encode(v);
}

Result<collection::SyncTree> DecodeSyncTree(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  cbor::Reader r(*v, "SyncTree");
  const cbor::Value* nodes = r.Field("SyncTreeNodes");
  if (auto s = r.status(); !s) return fail(s.error());
  collection::SyncTree tree;
  if (nodes == nullptr) return tree;
  if (!nodes->is_object()) return fail("decode SyncTree: field SyncTreeNodes: want a map");
  for (const auto& [key, value] : nodes->items()) {
    auto raw = base64::decode(key);
    if (!raw || raw->size() != ID::size()) return fail("decode SyncTree: a key is not an id");
    auto node = ReadSyncTreeNode(value);
    if (!node) return fail(node.error());
    tree.SyncTreeNodes.insert_or_assign(collection::ToID(*raw), std::make_shared<collection::SyncTreeNode>(std::move(*node)));
  }
  return tree;
}

std::string EncodeUint(std::uint64_t n) { return cbor::Encode(cbor::Value(n)); }

Result<std::uint64_t> DecodeUint(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  if (!v->is_number_unsigned()) return fail("decode uint64: not an unsigned number");
  return v->get<std::uint64_t>();
}

}  // namespace zx::appdata::codec
