/*
 * Turns the store's records into CBOR bytes and back. A record becomes a map of named fields, and
 * its decoder parses the bytes into a document, then pulls the same fields out through a Reader
 * that holds any error until its status is asked for. Sets of ids also have a path of their own:
 * EncodeIDSet writes a sorted layout with members of one size, and EncodedIDSet searches and edits
 * those bytes in place. DecodeIDSet tries a direct parse first and falls back to the general
 * decoder. The names and kinds of fields on the two sides must change together, or stored records
 * stop decoding.
 */
#include "drive/filesync_daemon/appdata/codec.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/kv/cbor.hpp"

namespace zx::appdata::codec {
namespace cbor = kv::cbor;

namespace {

// The length asked for comes from the type of the destination, so a field's size is stated nowhere
// else. An error stays in the reader; the caller learns of it from its status.
template <std::size_t N>
void ReadFixed(cbor::Reader& r, std::string_view field, collection::FixedBytes<N>& out) {
  r.Bytes(field, out.data(), N);
}

// The reads themselves return no error, so a value filled from a Reader may be half read until the
// status is checked here. A decoder that needs a field's value before the end has to check the
// status itself first, as DecodeStatusNode and DecodeSyncTree do.
template <class T>
Result<T> Finish(const cbor::Reader& r, T value) {
  if (auto s = r.status(); !s) return fail(s.error());
  return value;
}

}  // namespace

std::string EncodeNode(const StoreNode& n) {
  cbor::Value v = cbor::Value::object();
  // Ids go in as byte strings and names as text; the decoder asks for each field by the same kind.
  v["ParentID"] = cbor::Bytes(n.ParentID.view());
  v["ID"] = cbor::Bytes(n.ID.view());
  v["Name"] = n.Name;
  // Stored as the enumerator's number, so renumbering FSType would change the meaning of records
  // already written.
  v["FStype"] = static_cast<std::int32_t>(n.FStype);
  v["LastModificationDate"] = n.LastModificationDate;
  v["MsecsModTime"] = n.MsecsModTime;
  v["MaintainerID"] = cbor::Bytes(n.MaintainerID.view());
  v["FSNodeID"] = n.FSNodeID;
  v["LinkedCollectionID"] = cbor::Bytes(n.LinkedCollectionID.view());
  return cbor::Encode(v);
}

// Reading carries on past a bad field; Finish then gives the error in place of the partly filled
// node.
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
  // Unlike the ids, this field has no size fixed by its type, so it is taken at whatever length
  // was stored.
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

// A set is a map from each member's key to an empty map. A folder's set is read and written
// whole at each change to it, so it is read and written here without building a document; the
// bytes are the general encoder's, and a set of any other shape goes through the general decoder.
namespace {

// A head byte keeps the major type in its top three bits (0x60 for text, 0xA0 for a map) and a
// small count, or the size of the count that follows, in the low five. A map head with count 0 is
// thus a whole empty map in one byte.
constexpr std::uint8_t kText = 3 << 5;
constexpr std::uint8_t kMap = 5 << 5;
constexpr char kEmptyMap = static_cast<char>(kMap);

// Writes the count in the shortest form that holds it, which EncodedIDSet relies on to work out a
// head's size from the count alone. A text of 24 characters gives 0x78 0x18; a map of 300 members
// gives 0xB9 0x01 0x2C.
void PutHead(std::string& out, std::uint8_t major, std::uint64_t n) {
  const auto put = [&](int bytes) {
    // Highest byte first, as CBOR orders its numbers.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  };
  if (n <= 23) {
    out.push_back(static_cast<char>(major | n));
  } else if (n <= 0xFF) {
    out.push_back(static_cast<char>(major | 24));
    put(1);
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(major | 25));
    put(2);
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(static_cast<char>(major | 26));
    put(4);
  } else {
    out.push_back(static_cast<char>(major | 27));
    put(8);
  }
}

// A definite-length head of that major type.
bool TakeHead(std::string_view& in, std::uint8_t major, std::uint64_t& n) {
  if (in.empty() || (static_cast<std::uint8_t>(in[0]) & 0xE0) != major) return false;
  const std::uint8_t info = static_cast<std::uint8_t>(in[0]) & 0x1F;
  // From here on a refusal leaves `in` already advanced, so a caller told false must give up on it
  // rather than try another reading.
  in.remove_prefix(1);
  if (info <= 23) {
    n = info;
    return true;
  }
  // 28 to 30 are reserved and 31 marks an indefinite length; neither gives a count.
  if (info > 27) return false;
  // 24, 25, 26 and 27 stand for 1, 2, 4 and 8 bytes of count.
  const std::size_t bytes = std::size_t{1} << (info - 24);
  if (in.size() < bytes) return false;
  n = 0;
  for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | static_cast<std::uint8_t>(in[i]);
  in.remove_prefix(bytes);
  return true;
}

// None means only that the bytes are not of this plain shape, not that they are invalid: the
// caller then asks the general decoder, which also supplies the error. `in` is a copy of the view,
// so the caller's stays whole for that second try.
std::optional<IDSet> TakeIDSet(std::string_view in) {
  std::uint64_t count = 0;
  // A member takes at least one byte, so a count above the bytes left cannot be true; refusing it
  // here keeps a damaged count from reaching reserve.
  if (!TakeHead(in, kMap, count) || count > in.size()) return std::nullopt;
  IDSet set;
  set.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t len = 0;
    // A len equal to the bytes left is refused too, since the empty map after the key must still
    // fit; that also keeps in[len] within range.
    if (!TakeHead(in, kText, len) || len >= in.size() || in[len] != kEmptyMap) return std::nullopt;
    auto raw = base64::decode(in.substr(0, len));
    if (!raw || raw->size() != ID::size()) return std::nullopt;
    set.insert(collection::ToID(*raw));
    in.remove_prefix(len + 1);
  }
  if (!in.empty()) return std::nullopt;
  return set;
}

}  // namespace

// The result depends on the members alone, not on the order in which the set yields them, because
// the keys are sorted as text. EncodedIDSet's binary search needs that same order.
std::string EncodeIDSet(const IDSet& set) {
  std::vector<std::string> keys;
  keys.reserve(set.size());
  for (const auto& id : set) keys.push_back(id.String());
  std::sort(keys.begin(), keys.end());  // the general encoder's order of map keys
  std::string out;
  // At most 9 bytes of map head, then 27 a member: 2 of text head, 24 of key, 1 of empty map.
  out.reserve(9 + keys.size() * 27);
  PutHead(out, kMap, keys.size());
  for (const auto& key : keys) {
    PutHead(out, kText, key.size());
    out += key;
    out.push_back(kEmptyMap);
  }
  return out;
}

namespace {

// One member as EncodeIDSet writes it: a text head, the 24 characters of the id, an empty map.
constexpr std::size_t kIDKeySize = 24;
// 27 bytes, the same for each member, so member i starts at the head's size plus 27 * i and can be
// reached without walking the ones before it.
constexpr std::size_t kMemberSize = 2 + kIDKeySize + 1;
// What PutHead writes for a text of kIDKeySize characters; the two must change together.
constexpr std::string_view kMemberHead = "\x78\x18";

// Measured by writing the head, so it cannot drift from PutHead: 1 byte up to 23 members, 2 up to
// 255, 3 up to 65535.
std::size_t MapHeadSize(std::size_t count) {
  std::string head;
  PutHead(head, kMap, count);
  return head.size();
}

}  // namespace

// Accepts only the exact layout that find, Insert and Erase compute offsets from: shortest head,
// members of equal size, keys strictly rising. Any other bytes give none, even if DecodeIDSet
// could read them.
std::optional<EncodedIDSet> EncodedIDSet::From(std::string_view bytes) {
  std::string_view in = bytes;
  std::uint64_t count = 0;
  // The division comes first so that a huge count is refused before count * kMemberSize could
  // overflow; the last test then refuses leftover bytes. Two members need exactly 54.
  if (!TakeHead(in, kMap, count) || in.size() / kMemberSize < count || in.size() != count * kMemberSize) return std::nullopt;
  // Only the shortest head is EncodeIDSet's.
  if (bytes.size() - in.size() != MapHeadSize(count)) return std::nullopt;
  std::string_view previous;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view member = in.substr(i * kMemberSize, kMemberSize);
    if (!member.starts_with(kMemberHead) || member.back() != kEmptyMap) return std::nullopt;
    std::string_view key = member.substr(kMemberHead.size(), kIDKeySize);
    // Equal keys are refused along with misplaced ones, so a member is found at one position only.
    if (i > 0 && key <= previous) return std::nullopt;
    previous = key;
  }
  return EncodedIDSet(std::string(bytes), count);
}

EncodedIDSet::EncodedIDSet(std::string bytes, std::size_t count)
    : bytes_(std::move(bytes)), count_(count), headSize_(MapHeadSize(count)) {}

// Gives the key's position, or, when it is absent, the position where it belongs, which may be
// count_ itself. With three members and a key between the second and third, the range goes from
// [0, 3) to [2, 3) to [2, 2), giving {2, false}.
std::pair<std::size_t, bool> EncodedIDSet::find(std::string_view key) const {
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto at = std::string_view(bytes_).substr(headSize_ + mid * kMemberSize + kMemberHead.size(), kIDKeySize);
    if (at == key) return {mid, true};
    if (at < key) lo = mid + 1;
    else hi = mid;
  }
  return {lo, false};
}

// Rewrites the head only; the members must already have been added or removed. headSize_ has to
// hold the old size until the replace is done, as the new head may differ in length: from 23 to 24
// members it grows from 0xB7 to 0xB8 0x18 and the members move up a byte.
void EncodedIDSet::setCount(std::size_t count) {
  std::string head;
  PutHead(head, kMap, count);
  bytes_.replace(0, headSize_, head);
  headSize_ = head.size();
  count_ = count;
}

// Returns false and changes nothing when the id is already there. The id's text must be kIDKeySize
// characters long, or the offsets of the members after it would be off.
bool EncodedIDSet::Insert(const ID& id) {
  const std::string key = id.String();
  auto [at, found] = find(key);
  if (found) return false;
  std::string member(kMemberHead);
  member += key;
  member.push_back(kEmptyMap);
  // Placed by the old head size, so this must come before setCount.
  bytes_.insert(headSize_ + at * kMemberSize, member);
  setCount(count_ + 1);
  return true;
}

// Returns false when the id is absent, which an empty set always does, so the count never drops
// below zero. Erasing the last member leaves the one-byte empty map.
bool EncodedIDSet::Erase(const ID& id) {
  auto [at, found] = find(id.String());
  if (!found) return false;
  bytes_.erase(headSize_ + at * kMemberSize, kMemberSize);
  setCount(count_ - 1);
  return true;
}

Result<IDSet> DecodeIDSet(std::string_view bytes) {
  if (auto set = TakeIDSet(bytes)) return std::move(*set);
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("decode id set: not a map");
  IDSet set;
  set.reserve(v->size());
  // Membership is in the keys alone; the values are not looked at.
  for (const auto& [key, value] : v->items()) {
    auto raw = base64::decode(key);
    if (!raw || raw->size() != ID::size()) return fail("decode id set: a member is not an id");
    set.insert(collection::ToID(*raw));
  }
  return set;
}

namespace {

// Gives a value rather than bytes, so that a status node or a sync tree can nest it as a map and
// the whole is encoded once.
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
  // Checked before `inner` is used, so that a failed read is reported and not taken for a node
  // left out.
  if (auto s = r.status(); !s) return fail(s.error());
  // With no field to read, a default node stands in: a decoded StatusNode always has a non-null
  // SyncTreeNode, even where the encoded one had none.
  auto node = inner != nullptr ? ReadSyncTreeNode(*inner) : Result<collection::SyncTreeNode>(collection::SyncTreeNode{});
  if (!node) return fail(node.error());
  n.SyncTreeNode = std::make_shared<collection::SyncTreeNode>(std::move(*node));
  return n;
}

std::string EncodeSyncTree(const collection::SyncTree& tree) {
  cbor::Value nodes = cbor::Value::object();
  for (const auto& [id, node] : tree.SyncTreeNodes) {
    // A null entry is left out, so its id is missing from the tree when it is read back.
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
  // A tree without the field decodes as an empty one, not as an error.
  if (nodes == nullptr) return tree;
  if (!nodes->is_object()) return fail("decode SyncTree: field SyncTreeNodes: want a map");
  for (const auto& [key, value] : nodes->items()) {
    auto raw = base64::decode(key);
    if (!raw || raw->size() != ID::size()) return fail("decode SyncTree: a key is not an id");
    auto node = ReadSyncTreeNode(value);
    // One bad node fails the whole tree; no partial tree is returned.
    if (!node) return fail(node.error());
    // The node is filed under the id in the map's key, not the ID field inside it.
    tree.SyncTreeNodes.insert_or_assign(collection::ToID(*raw), std::make_shared<collection::SyncTreeNode>(std::move(*node)));
  }
  return tree;
}

std::string EncodeUint(std::uint64_t n) { return cbor::Encode(cbor::Value(n)); }

Result<std::uint64_t> DecodeUint(std::string_view bytes) {
  auto v = cbor::Decode(bytes);
  if (!v) return fail(v.error());
  // Checked before get, so that a negative or fractional number is refused rather than converted.
  if (!v->is_number_unsigned()) return fail("decode uint64: not an unsigned number");
  return v->get<std::uint64_t>();
}

}  // namespace zx::appdata::codec
