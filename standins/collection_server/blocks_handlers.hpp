#pragma once

// The block side of the stand-in server: stores uploaded blocks per collection, answers
// block reads through the WebSocket and serves direct download addresses over plain HTTP on a
// port of its own, the way object storage would. Fault hooks break the block store the ways
// a real one breaks (expired addresses, damaged bytes, no direct access).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zx::collserver {

class CollectionServer;
class CollectionStore;

class BlockStore {
 public:
  struct Impl;

  // Starts the direct-address HTTP server on 127.0.0.1 (a free port).
  static Result<std::unique_ptr<BlockStore>> Start();
  ~BlockStore();
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  // Serves UPLOAD_BLOCK, DOWNLOAD_BLOCKS, DOWNLOAD_BLOCKS_DIRECT and, to export runs,
  // DOWNLOAD_BLOCK on the server. The store
  // must outlive the server's use of it (stop the server first).
  void Register(CollectionServer& server);
  // Guards the collections that `collections` holds: an upload must be signed by a role that may
  // write the collection, and a block read or direct address needs a member of the collection
  // (or of one that reads through it). The collection store must outlive the server's use of
  // this store.
  void CheckAccessWith(const CollectionStore& collections);
  void Stop();
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // A stored block as uploaded. A POINTER block's record holds no data: what it points at
  // is another block's.
  struct Stored {
    std::string data;
    std::uint64_t blockSize = 0;
    std::uint64_t keyVersion = 0;
    std::string wrappedKey;
    std::string hash;
    int blockType = 0;  // FSBlockType
  };
  // Places a block directly (for blocks built by a test), without the id check.
  void Put(const std::string& collectionID, const std::string& blockID, std::string data);
  // Places a block record as given (a POINTER block's, for example).
  void PutRecord(const std::string& collectionID, const std::string& blockID, Stored record);
  // The members of `reader` may read the blocks of `source` as well: a promoted directory's new
  // collection points at blocks that stay in the collection the directory came from.
  void LetReadThrough(const std::string& source, const std::string& reader);
  // A rewrap: the block's key becomes the new wrapped key; a block that gets a new id (a
  // POINTER block, whose id is wrapped too) is filed under it, its old record kept for older
  // versions of files. False when no such block is stored.
  bool RewrapBlock(const std::string& collectionID, const std::string& blockID, const std::string& newBlockID,
                   std::uint64_t keyVersion, const std::string& wrappedKey);
  std::optional<Stored> Get(const std::string& collectionID, const std::string& blockID) const;
  // The block's record with its data left out: what listings and file records read of it, at
  // no cost for the size of the block.
  std::optional<Stored> Describe(const std::string& collectionID, const std::string& blockID) const;
  // The sizes of the stored ones among a file's blocks, added up: the file's size as listings
  // show it.
  std::uint64_t TotalSize(const std::string& collectionID, const std::vector<std::string>& blockIDs) const;
  std::size_t Count() const;

  // ---- fault hooks ----
  // DOWNLOAD_BLOCKS_DIRECT answers NO_DIRECT_ACCESS.
  void DenyDirectAccess(bool deny);
  // The next `times` direct GETs (all when negative) answer 403.
  void ForbidDirect(int times = -1);
  // Flips a byte of this block as served through the relay and/or at its direct address.
  void CorruptBlock(const std::string& blockID, bool relay, bool direct);
  // Relay reads of this block wait until it is let go (or the store stops), so tests choose
  // the order in which blocks finish.
  void HoldRelay(const std::string& blockID);
  void LetRelay(const std::string& blockID);

  // ---- observations ----
  std::size_t DirectGets() const;
  std::size_t Forbidden() const;
  // The collection and ids of every DOWNLOAD_BLOCKS_DIRECT request, in arrival order.
  struct DirectRequest {
    std::string collectionID;
    std::vector<std::string> blockIDs;
  };
  std::vector<DirectRequest> DirectRequests() const;

 private:
  explicit BlockStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::collserver
