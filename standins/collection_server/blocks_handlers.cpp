/*
 * Keeps encrypted blocks in memory and serves them in two ways: through the collection server's
 * message handlers, and over its own HTTP server by direct address. Records are immutable and
 * shared, so a reader takes a pointer under the mutex and copies or sends the bytes after
 * releasing it. Register wires the message handlers to the same Impl that the GET route uses.
 * Switches for holding, damaging and forbidding reads act on those paths, and Stop releases held
 * downloads before it ends the HTTP server.
 */
#include "standins/collection_server/blocks_handlers.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/pair_key.hpp"
#include "standins/collection_server/server.hpp"

namespace zx::collserver {

using ::collection::FSMessage;

namespace {

// A block's hash is the SHA-256 of its plaintext sealed with AES-256-GCM under the file key:
// 32 bytes, the 12-byte IV and the 16-byte tag.
constexpr std::size_t kSealedHashLength = 32 + 12 + 16;

// Gives data that is sure to differ from the input: XOR with a nonzero value changes the middle
// byte, index 2 of 4 for example, and keeps the length. Empty data has no byte to change, so it
// becomes one byte.
std::string flipped(std::string data) {
  if (data.empty()) return std::string(1, '\x01');
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x5a);
  return data;
}

// A record taken out under the lock, and whether its bytes go out damaged.
struct Served {
  // Owning the record keeps its bytes alive after the lock is gone, even if the map entry is
  // replaced meanwhile.
  std::shared_ptr<const BlockStore::Stored> record;
  bool corrupt = false;
  std::string bytes() const { return corrupt ? flipped(record->data) : record->data; }
  // The bytes as a body to send: the stored ones themselves, kept alive by their record.
  std::shared_ptr<const std::string> body() const {
    // Damage is done to a fresh copy, so the stored record stays intact for the other path and for
    // later reads.
    if (corrupt) return std::make_shared<const std::string>(bytes());
    // The pointer aims at the data field but shares ownership of the whole record, so the bytes
    // live until the response lets go of them.
    return {record, &record->data};
  }
};

}  // namespace

struct BlockStore::Impl {
  explicit Impl(net::HttpServerOptions options) : http(std::move(options)) {}
  net::HttpServer http;
  // Set before the server serves requests: uploads need a role that writes, and downloads and
  // direct addresses a role of any kind, in the collections this store holds.
  const CollectionStore* collections = nullptr;
  // Guards the members below. It is not recursive, and readRefusal takes it, so the handlers call
  // that before locking.
  mutable std::mutex mu;
  // (collection, id). A record is never changed once filed, so readers take it under the lock
  // and use its megabytes after letting go: parallel reads do not queue behind each other, and
  // a direct GET sends them without a copy.
  std::map<PairKey, std::shared_ptr<const Stored>, ByPairKey> blocks;
  bool denyDirect = false;
  // Direct GETs still to be answered 403: positive counts down, negative goes on without end, 0
  // serves normally.
  int forbid = 0;
  std::set<std::string> corruptRelay, corruptDirect;
  // Block ids whose relayed downloads wait. Like the two sets above, it goes by id alone and so
  // applies to that id in every collection.
  std::set<std::string> heldRelay;
  std::map<std::string, std::set<std::string>> readThrough;  // source collection -> reader collections
  bool stopped = false;
  std::condition_variable released;
  std::size_t directGets = 0, forbidden = 0;
  std::vector<DirectRequest> directRequests;

  // Why a read of the request's collection is refused: its user is a member neither of it nor of
  // a collection let read through it (one promoted out of it), or for an export, none of the
  // users it opens is. None for a collection the store does not hold.
  std::optional<FSMessage> readRefusal(const RequestContext& ctx) const {
    if (!collections) return std::nullopt;
    const auto& source = ctx.request.collection_id();
    if (!collections->RootDir(source)) return std::nullopt;
    // The collections whose membership opens this one: itself and its registered readers. They are
    // copied out under mu so that the collection store is asked with mu released.
    std::vector<std::string> held{source};
    {
      std::lock_guard lock(mu);
      if (auto it = readThrough.find(source); it != readThrough.end()) held.insert(held.end(), it->second.begin(), it->second.end());
    }
    auto holds = [&](const std::string& user) {
      return std::any_of(held.begin(), held.end(),
                         [&](const std::string& coll) { return collections->HasMember(coll, user).value_or(false); });
    };
    // For an export one user with access is enough, and an empty list of users is refused, as
    // any_of over nothing is false.
    if (ctx.exportUsers ? std::any_of(ctx.exportUsers->begin(), ctx.exportUsers->end(), holds) : holds(ctx.userID))
      return std::nullopt;
    return StatusAnswer(::collection::UNAUTHORIZED, "no access");
  }

  FSMessage upload(const RequestContext& ctx) {
    const auto& req = ctx.request;
    if (!req.has_upload() || req.collection_id().empty())
      return StatusAnswer(::collection::MALFORMED_REQUEST, "upload without body or collection");
    auto& up = *ctx.request.mutable_upload();
    if (collections)
      if (auto refused = collections->WriteRefusal(ctx, std::nullopt)) return *refused;
    // The block id must match the data's hash, and this has to be tested before the data is moved
    // into the record below.
    if (up.block_id() != collection::Sha256hash(up.data()))
      return StatusAnswer(::collection::MALFORMED_REQUEST, "block id is not the SHA-256 of the data");
    if (!up.has_hash() || up.hash().size() != kSealedHashLength)
      return StatusAnswer(::collection::MALFORMED_REQUEST,
                          fmt::format("hash of {} bytes is not a sealed SHA-256", up.hash().size()));
    // The ciphertext holds the plaintext and at most the cipher's overhead.
    if (!up.has_block_size() || up.block_size() > up.data().size() ||
        up.data().size() > up.block_size() + collection::kBlockCipherOverhead)
      return StatusAnswer(::collection::MALFORMED_REQUEST,
                          fmt::format("block_size {} does not fit a ciphertext of {} bytes", up.block_size(),
                                      up.data().size()));
    // Moves the ciphertext out of the request instead of copying it, so up.data() must not be read
    // after this. The record is built before mu is taken, which keeps the lock short.
    auto s = std::make_shared<const Stored>(Stored{std::move(*up.mutable_data()), up.block_size(),
                                                   up.wrapped_key().key_version(), up.wrapped_key().wrapped_key(),
                                                   up.hash()});
    std::lock_guard lock(mu);
    // Uploading the same id to the same collection again replaces the record; a reader already
    // holding the old one finishes with it.
    blocks[{req.collection_id(), up.block_id()}] = std::move(s);
    return FSMessage{};
  }

  FSMessage download(const RequestContext& ctx) {
    const auto& req = ctx.request;
    if (auto refused = readRefusal(ctx)) return *refused;
    std::vector<Served> found;
    {
      std::unique_lock lock(mu);
      // Waits until none of the requested blocks is held. One held id keeps back the whole
      // request, and the wait releases mu, so LetRelay and Stop can get in.
      released.wait(lock, [&] {
        // Tested before the held ids, so that Stop frees this thread even when a block was never
        // let go.
        if (stopped) return true;
        for (const auto& id : req.download().block_ids())
          if (heldRelay.contains(id)) return false;
        return true;
      });
      for (const auto& id : req.download().block_ids()) {
        auto it = blocks.find(PairKeyView{req.collection_id(), id});
        // All or nothing: one missing block fails the request, and the blocks found before it are
        // not sent.
        if (it == blocks.end()) return StatusAnswer(::collection::NOT_FOUND, fmt::format("no block {}", id));
        found.push_back({it->second, corruptRelay.contains(id)});
      }
    }
    FSMessage m;
    for (int i = 0; i < req.download().block_ids_size(); ++i) {
      auto* b = m.mutable_data_blocks()->add_blocks();
      b->set_id(req.download().block_ids(i));
      // found was filled in request order, so index i belongs to block_ids(i); an id asked for
      // twice is answered twice. The bytes are copied here, after the lock is released.
      b->set_inline_data(found[static_cast<std::size_t>(i)].bytes());
    }
    return m;
  }

  // DOWNLOAD_BLOCK: one block's bytes in `data`, for export runs only.
  FSMessage legacyDownload(const RequestContext& ctx) {
    if (!ctx.exportUsers) return StatusAnswer(::collection::UNAUTHORIZED, "only export runs read single blocks");
    const auto& id = ctx.request.legacy_download();
    Served found;
    {
      std::lock_guard lock(mu);
      auto it = blocks.find(PairKeyView{ctx.request.collection_id(), id});
      if (it == blocks.end()) return StatusAnswer(::collection::NOT_FOUND, fmt::format("no block {}", id));
      // Uses the relay damage set like download, but does not wait for held blocks.
      found = {it->second, corruptRelay.contains(id)};
    }
    FSMessage m;
    m.set_data(found.bytes());
    return m;
  }

  FSMessage direct(const RequestContext& ctx) {
    const auto& req = ctx.request;
    if (auto refused = readRefusal(ctx)) return *refused;
    std::lock_guard lock(mu);
    DirectRequest seen{req.collection_id(), {}};
    for (const auto& id : req.download().block_ids()) seen.blockIDs.push_back(id);
    // Noted before the denial below, so DirectRequests also shows requests answered
    // NO_DIRECT_ACCESS, but not those that readRefusal turned away.
    directRequests.push_back(std::move(seen));
    if (denyDirect) return StatusAnswer(::collection::NO_DIRECT_ACCESS, "direct access is not enabled");
    FSMessage m;
    for (const auto& id : req.download().block_ids()) {
      auto* b = m.mutable_data_blocks()->add_blocks();
      b->set_id(id);
      // Blocks of other collections get no address, as object storage keys are per collection.
      if (blocks.contains(PairKeyView{req.collection_id(), id}))
        b->set_url(fmt::format("{}/blocks/{}/{}", http.base_url(), hex::encode(req.collection_id()), id));
    }
    return m;
  }

  net::HttpResponse get(const net::HttpRequest& r) {
    Served found;
    {
      std::lock_guard lock(mu);
      // Counted before any check, so DirectGets includes the answers 403, 400 and 404.
      ++directGets;
      if (forbid != 0) {
        // After ForbidDirect(2) two GETs get 403 and the third is served; a negative value is not
        // counted down.
        if (forbid > 0) --forbid;
        ++forbidden;
        return net::HttpResponse::Text(403, "Request has expired");
      }
      auto coll = hex::decode(r.param("coll"));
      std::string id(r.param("id"));
      if (!coll) return net::HttpResponse::Text(400, "bad collection");
      auto it = blocks.find(PairKeyView{*coll, id});
      if (it == blocks.end()) return net::HttpResponse::Text(404, "NoSuchKey");
      found = {it->second, corruptDirect.contains(id)};
    }
    net::HttpResponse resp;
    resp.status = 200;
    resp.headers.set("Content-Type", "application/octet-stream");
    resp.shared_body = found.body();
    return resp;
  }
};

BlockStore::BlockStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockStore::~BlockStore() { Stop(); }

Result<std::unique_ptr<BlockStore>> BlockStore::Start() {
  net::HttpServerOptions options;
  options.handler_threads = 8;
  // Object storage sends many blocks at once: one thread writing every connection's megabytes
  // would be the store's limit.
  options.io_threads = 4;
  auto impl = std::make_unique<Impl>(options);
  auto* raw = impl.get();
  // The handler keeps a plain pointer. It stays valid when the unique_ptr moves into the
  // BlockStore, whose destructor stops the HTTP server before the Impl goes.
  impl->http.Handle("GET", "/blocks/{coll}/{id}", [raw](const net::HttpRequest& r) { return raw->get(r); });
  if (auto st = impl->http.Start(); !st) return std::unexpected(st.error().wrap("block store"));
  return std::unique_ptr<BlockStore>(new BlockStore(std::move(impl)));
}

// Keeps the address, not a copy, so the collection store must outlive the requests served here.
void BlockStore::CheckAccessWith(const CollectionStore& collections) { impl_->collections = &collections; }

// The handlers hold a plain pointer to the Impl, so this store must outlive the server's use of
// them.
void BlockStore::Register(CollectionServer& server) {
  auto* impl = impl_.get();
  server.Handle(::collection::UPLOAD_BLOCK, [impl](const RequestContext& c) { return impl->upload(c); });
  server.Handle(::collection::DOWNLOAD_BLOCKS, [impl](const RequestContext& c) { return impl->download(c); });
  server.Handle(::collection::DOWNLOAD_BLOCK, [impl](const RequestContext& c) { return impl->legacyDownload(c); });
  server.Handle(::collection::DOWNLOAD_BLOCKS_DIRECT, [impl](const RequestContext& c) { return impl->direct(c); });
}

void BlockStore::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under mu so that a download between its test and its sleep cannot miss the wake-up. The
    // lock is dropped before http.Stop, since a GET in progress needs mu to finish.
    impl_->stopped = true;
  }
  impl_->released.notify_all();
  impl_->http.Stop();
}

void BlockStore::HoldRelay(const std::string& blockID) {
  std::lock_guard lock(impl_->mu);
  impl_->heldRelay.insert(blockID);
}

void BlockStore::LetRelay(const std::string& blockID) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->heldRelay.erase(blockID);
  }
  // Wakes every waiting download; each tests its own ids again and sleeps on if another of them is
  // still held.
  impl_->released.notify_all();
}
std::string BlockStore::BaseURL() const { return impl_->http.base_url(); }

void BlockStore::Put(const std::string& collectionID, const std::string& blockID, std::string data) {
  std::lock_guard lock(impl_->mu);
  // Files the data without upload's checks; the record's other fields keep their defaults.
  impl_->blocks[{collectionID, blockID}] = std::make_shared<const Stored>(Stored{std::move(data)});
}

void BlockStore::LetReadThrough(const std::string& source, const std::string& reader) {
  std::lock_guard lock(impl_->mu);
  impl_->readThrough[source].insert(reader);
}

void BlockStore::PutRecord(const std::string& collectionID, const std::string& blockID, Stored record) {
  std::lock_guard lock(impl_->mu);
  impl_->blocks[{collectionID, blockID}] = std::make_shared<const Stored>(std::move(record));
}

// Files a copy of the block under the new id with a new key version and wrapped key; data and hash
// stay as they were. The old entry remains, unless both ids are equal, in which case it is
// replaced. Gives false when the block is not there.
bool BlockStore::RewrapBlock(const std::string& collectionID, const std::string& blockID,
                             const std::string& newBlockID, std::uint64_t keyVersion, const std::string& wrappedKey) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->blocks.find(PairKeyView{collectionID, blockID});
  if (it == impl_->blocks.end()) return false;
  Stored rewrapped = *it->second;
  rewrapped.keyVersion = keyVersion;
  rewrapped.wrappedKey = wrappedKey;
  impl_->blocks[{collectionID, newBlockID}] = std::make_shared<const Stored>(std::move(rewrapped));
  return true;
}

std::optional<BlockStore::Stored> BlockStore::Get(const std::string& collectionID, const std::string& blockID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->blocks.find(PairKeyView{collectionID, blockID});
  if (it == impl_->blocks.end()) return std::nullopt;
  return *it->second;
}

std::optional<BlockStore::Stored> BlockStore::Describe(const std::string& collectionID,
                                                       const std::string& blockID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->blocks.find(PairKeyView{collectionID, blockID});
  if (it == impl_->blocks.end()) return std::nullopt;
  const Stored& s = *it->second;
  // Everything but the data, which is left empty to spare copying the block.
  return Stored{{}, s.blockSize, s.keyVersion, s.wrappedKey, s.hash, s.blockType};
}

// Adds up the plaintext sizes, not those of the ciphertext. Unknown ids add nothing and a repeated
// id counts each time: for a block a of 100 bytes, {a, a, unknown} gives 200.
std::uint64_t BlockStore::TotalSize(const std::string& collectionID, const std::vector<std::string>& blockIDs) const {
  std::uint64_t size = 0;
  std::lock_guard lock(impl_->mu);
  for (const auto& id : blockIDs)
    if (auto it = impl_->blocks.find(PairKeyView{collectionID, id});
        it != impl_->blocks.end())
      size += it->second->blockSize;
  return size;
}

std::size_t BlockStore::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->blocks.size();
}

void BlockStore::DenyDirectAccess(bool deny) {
  std::lock_guard lock(impl_->mu);
  impl_->denyDirect = deny;
}
void BlockStore::ForbidDirect(int times) {
  std::lock_guard lock(impl_->mu);
  impl_->forbid = times;
}
// Adds marks and does not take them away: passing false leaves an earlier mark on that path in
// place.
void BlockStore::CorruptBlock(const std::string& blockID, bool relay, bool direct) {
  std::lock_guard lock(impl_->mu);
  if (relay) impl_->corruptRelay.insert(blockID);
  if (direct) impl_->corruptDirect.insert(blockID);
}
std::size_t BlockStore::DirectGets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->directGets;
}
std::size_t BlockStore::Forbidden() const {
  std::lock_guard lock(impl_->mu);
  return impl_->forbidden;
}
std::vector<BlockStore::DirectRequest> BlockStore::DirectRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->directRequests;
}

}  // namespace zx::collserver
