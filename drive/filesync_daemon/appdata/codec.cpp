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

}  // namespace zx::appdata::codec
