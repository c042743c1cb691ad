#pragma once

// The stored forms of the local stores' values, all in the one record encoding of the
// key-value layer (common/kv/cbor.hpp): records by field name, ids and versions as byte
// strings, sets of ids as maps from the id's standard base64 text to an empty record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/records.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"

namespace zx::appdata::codec {

std::string EncodeNode(const StoreNode& n);
Result<StoreNode> DecodeNode(std::string_view bytes);
std::string EncodeFile(const StoreFile& f);
Result<StoreFile> DecodeFile(std::string_view bytes);
// The directory key goes in as given: sealing it is the store's part.
std::string EncodeDir(const StoreDir& d);
Result<StoreDir> DecodeDir(std::string_view bytes);
std::string EncodeLink(const StoreLink& l);
Result<StoreLink> DecodeLink(std::string_view bytes);
std::string EncodeCursor(const collection::SnapshotSeqCursor& c);
Result<collection::SnapshotSeqCursor> DecodeCursor(std::string_view bytes);

using IDSet = std::unordered_set<ID>;
std::string EncodeIDSet(const IDSet& set);
Result<IDSet> DecodeIDSet(std::string_view bytes);

// An id set kept in its stored bytes and changed there, so that adding a member to a set of N
// costs a search and one move of bytes, not a decode and an encode of all N. The bytes stay
// those EncodeIDSet gives for the same members.
class EncodedIDSet {
 public:
  // None unless the bytes are EncodeIDSet's own form (every member once, in its order).
  static std::optional<EncodedIDSet> From(std::string_view bytes);
  // False when the id was already a member.
  bool Insert(const ID& id);
  // False when the id was not a member.
  bool Erase(const ID& id);
  std::size_t size() const { return count_; }
  const std::string& bytes() const { return bytes_; }

 private:
  EncodedIDSet(std::string bytes, std::size_t count);
  // Where the member's entry is, or would go, and whether it is there.
  std::pair<std::size_t, bool> find(std::string_view key) const;
  void setCount(std::size_t count);

  std::string bytes_;
  std::size_t count_ = 0;
  std::size_t headSize_ = 0;
};

// The sync-tree store's values. The node's user id is not stored.
std::string EncodeSyncTreeNode(const collection::SyncTreeNode& n);
Result<collection::SyncTreeNode> DecodeSyncTreeNode(std::string_view bytes);
std::string EncodeStatusNode(const collection::StatusNode& n);
// A fresh SyncTreeNode behind the status node.
Result<collection::StatusNode> DecodeStatusNode(std::string_view bytes);
std::string EncodeSyncTree(const collection::SyncTree& tree);
Result<collection::SyncTree> DecodeSyncTree(std::string_view bytes);
// One unsigned number, not a record.
std::string EncodeUint(std::uint64_t n);
Result<std::uint64_t> DecodeUint(std::string_view bytes);

}  // namespace zx::appdata::codec
