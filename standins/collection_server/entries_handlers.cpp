#include "standins/collection_server/entries_handlers.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/server.hpp"

namespace zx::collserver {

using ::collection::FSMessage;
using ::collection::FSRequest;

namespace {

FSMessage refuse(::collection::FSStatus status, std::string text) {
  FSMessage m;
  m.set_status(status);
  m.set_error_message(std::move(text));
  return m;
}

struct Node {
  ::collection::FSType type = ::collection::FILE;
  std::string parent, name, version, linked;
  std::vector<std::string> blocks;
  std::map<std::string, std::vector<std::string>> history;  // version -> blocks
  std::string lastLocalFsUpdate;
  bool deleted = false, expunged = false;
  std::uint64_t deletedAt = 0;
  std::string lockUser, lockDevice;
};

using Key = std::pair<std::string, std::string>;  // (collection, id)

}  // namespace

struct EntryStore::Impl {
  const BlockStore* blocks = nullptr;
  std::mutex mu;
  std::map<Key, Node> nodes;
  std::uint64_t clock = 0;

  // A live sibling under parent that already carries the name, other than self.
  bool nameTaken(const std::string& coll, const std::string& parent, const std::string& name, const std::string& self) {
    for (const auto& [k, n] : nodes)
      if (k.first == coll && k.second != self && !n.deleted && n.parent == parent && n.name == name) return true;
    return false;
  }

  FSMessage fileRecord(const std::string& coll, const std::string& id, const Node& n,
                       const std::vector<std::string>& blockIDs, const std::string& version) {
    FSMessage m;
    auto* f = m.mutable_file();
    f->set_id(id);
    f->set_version(version);
    f->set_parent_id(n.parent);
    f->set_collection_id(coll);
    f->set_is_deleted(n.deleted);
    f->set_is_expunged(n.expunged);
    f->set_last_local_fs_update(n.lastLocalFsUpdate);
    std::uint64_t size = 0;
    for (const auto& b : blockIDs) {
      auto* blk = f->add_data();
      blk->set_id(b);
      if (blocks) {
        if (auto s = blocks->Get(coll, b)) {
          blk->set_block_size(s->blockSize);
          blk->mutable_wrapped_key()->set_key_version(s->keyVersion);
          blk->mutable_wrapped_key()->set_wrapped_key(s->wrappedKey);
          size += s->blockSize;
        }
      }
    }
    f->set_file_size(size);
    if (!n.lockUser.empty()) {
      f->mutable_lock_info()->set_locked_by_user_id(n.lockUser);
      f->mutable_lock_info()->set_locked_by_device_id(n.lockDevice);
    }
    return m;
  }

  FSMessage create(const RequestContext& ctx) {
    const auto& c = ctx.request.create();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    if (c.id().size() != 16 || c.version().empty()) return refuse(::collection::MALFORMED_REQUEST, "id and version");
    if (nodes.contains({coll, c.id()})) return refuse(::collection::CONFLICT, "node exists");
    if (auto p = nodes.find({coll, c.parent_id()}); p != nodes.end() && (p->second.deleted || p->second.type != ::collection::DIR))
      return refuse(::collection::PARENT_DELETED, "parent is not a live directory");
    if (nameTaken(coll, c.parent_id(), c.name(), c.id())) return refuse(::collection::NAME_CONFLICT, "name exists");
    Node n;
    n.type = c.type();
    n.parent = c.parent_id();
    n.name = c.name();
    n.version = c.version();
    n.linked = c.linked_collection_id();
    n.lastLocalFsUpdate = c.last_local_fs_update();
    for (const auto& b : c.block_ids()) n.blocks.push_back(b);
    n.history[n.version] = n.blocks;
    auto& stored = nodes[{coll, c.id()}] = std::move(n);
    if (stored.type != ::collection::FILE) return FSMessage{};
    return fileRecord(coll, c.id(), stored, stored.blocks, stored.version);
  }

  FSMessage update(const RequestContext& ctx) {
    const auto& u = ctx.request.update();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    auto it = nodes.find({coll, u.id()});
    if (it == nodes.end() || it->second.expunged) return refuse(::collection::NOT_FOUND, "no such node");
    Node next = it->second;
    if (u.old_version() != next.version) return refuse(::collection::VERSION_MISMATCH, "old version is not current");
    for (const auto& ch : u.changes()) {
      switch (ch.op()) {
        case ::collection::FSRequest_Update::ALTER:
          next.blocks.assign(ch.data().begin(), ch.data().end());
          break;
        case ::collection::FSRequest_Update::RENAME:
          next.name = ch.new_name();
          break;
        case ::collection::FSRequest_Update::MOVE:
          next.parent = ch.new_parent_id();
          next.name = ch.new_name();
          break;
        case ::collection::FSRequest_Update::REVERT: {
          auto h = next.history.find(ch.revert_version());
          if (h == next.history.end()) return refuse(::collection::NOT_FOUND, "no such version");
          next.blocks = h->second;
          break;
        }
        default:
          return refuse(::collection::MALFORMED_REQUEST, "change not served here");
      }
    }
    if (nameTaken(coll, next.parent, next.name, u.id())) return refuse(::collection::NAME_CONFLICT, "name exists");
    next.version = u.new_version();
    if (u.has_last_local_fs_update()) next.lastLocalFsUpdate = u.last_local_fs_update();
    next.history[next.version] = next.blocks;
    it->second = std::move(next);
    if (it->second.type != ::collection::FILE) return FSMessage{};
    return fileRecord(coll, u.id(), it->second, it->second.blocks, it->second.version);
  }

  FSMessage remove(const RequestContext& ctx) {
    const auto& d = ctx.request.delete_();
    std::lock_guard lock(mu);
    auto it = nodes.find({ctx.request.collection_id(), d.id()});
    if (it == nodes.end() || it->second.expunged) return refuse(::collection::NOT_FOUND, "no such node");
    if (d.version() != it->second.version) return refuse(::collection::VERSION_MISMATCH, "version is not current");
    it->second.deleted = true;
    it->second.deletedAt = ++clock;
    if (d.expunge()) it->second.expunged = true;
    return FSMessage{};
  }

  FSMessage restore(const RequestContext& ctx) {
    const auto& r = ctx.request.restore();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    auto it = nodes.find({coll, r.id()});
    if (it == nodes.end() || it->second.expunged || !it->second.deleted)
      return refuse(::collection::NOT_FOUND, "no such node in the trash");
    if (r.version() != it->second.version) return refuse(::collection::VERSION_MISMATCH, "version is not current");
    std::string parent = r.has_parent_id() ? r.parent_id() : it->second.parent;
    std::string name = r.has_name() ? r.name() : it->second.name;
    if (nameTaken(coll, parent, name, r.id())) return refuse(::collection::NAME_CONFLICT, "name exists");
    it->second.parent = parent;
    it->second.name = name;
    it->second.deleted = false;
    return FSMessage{};
  }

  FSMessage fetchDeleted(const RequestContext&) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::uint64_t, FSMessage::DeletedEntry>> found;
    for (const auto& [k, n] : nodes) {
      if (!n.deleted || n.expunged) continue;
      FSMessage::DeletedEntry e;
      e.set_collection_id(k.first);
      e.set_id(k.second);
      e.set_name(n.name);
      e.set_type(n.type);
      e.set_is_deleted(true);
      e.set_deleted_at(n.deletedAt);
      e.set_parent_id(n.parent);
      e.set_version(n.version);
      found.emplace_back(n.deletedAt, std::move(e));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    FSMessage m;
    for (auto& [at, e] : found) *m.add_deleted() = std::move(e);
    return m;
  }

  FSMessage fetchFile(const RequestContext& ctx) {
    const auto& f = ctx.request.fetch();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    auto it = nodes.find({coll, f.id()});
    if (it == nodes.end() || it->second.type != ::collection::FILE || it->second.expunged ||
        (it->second.deleted && !f.include_deleted()))
      return refuse(::collection::NOT_FOUND, "no such file");
    if (f.has_version() && !f.version().empty()) {
      auto h = it->second.history.find(f.version());
      if (h == it->second.history.end()) return refuse(::collection::NOT_FOUND, "no such version");
      return fileRecord(coll, f.id(), it->second, h->second, h->first);
    }
    return fileRecord(coll, f.id(), it->second, it->second.blocks, it->second.version);
  }

  FSMessage lockFile(const RequestContext& ctx, bool locking) {
    const auto& id = locking ? ctx.request.lock_file().id() : ctx.request.unlock_file().id();
    std::lock_guard lock(mu);
    auto it = nodes.find({ctx.request.collection_id(), id});
    if (it == nodes.end() || it->second.type != ::collection::FILE || it->second.deleted)
      return refuse(::collection::NOT_FOUND, "no such file");
    auto& n = it->second;
    bool heldByOther = !n.lockUser.empty() && (n.lockUser != ctx.userID || n.lockDevice != ctx.deviceID);
    if (heldByOther)
      return refuse(::collection::BUSY, fmt::format("locked by {} on {}", n.lockUser, n.lockDevice));
    n.lockUser = locking ? ctx.userID : "";
    n.lockDevice = locking ? ctx.deviceID : "";
    return FSMessage{};
  }
};

EntryStore::EntryStore(const BlockStore* blocks) : impl_(std::make_unique<Impl>()) { impl_->blocks = blocks; }
EntryStore::~EntryStore() = default;

void EntryStore::Register(CollectionServer& server) {
  auto* i = impl_.get();
  server.Handle(::collection::CREATE, [i](const RequestContext& c) { return i->create(c); });
  server.Handle(::collection::UPDATE, [i](const RequestContext& c) { return i->update(c); });
  server.Handle(::collection::DELETE, [i](const RequestContext& c) { return i->remove(c); });
  server.Handle(::collection::RESTORE, [i](const RequestContext& c) { return i->restore(c); });
  server.Handle(::collection::FETCH_DELETED, [i](const RequestContext& c) { return i->fetchDeleted(c); });
  server.Handle(::collection::FETCH_FILE, [i](const RequestContext& c) { return i->fetchFile(c); });
  server.Handle(::collection::LOCK_FILE, [i](const RequestContext& c) { return i->lockFile(c, true); });
  server.Handle(::collection::UNLOCK_FILE, [i](const RequestContext& c) { return i->lockFile(c, false); });
}

}  // namespace zx::collserver
