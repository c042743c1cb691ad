// The name phase: the walker unwraps each snapshot directory's key on the caller's thread, then
// the names of the directories' entries are decrypted together on the worker pool.

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "drive/cli/list_node/steps.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::list_node {

namespace pb = ::collection;
using collection::ID;

namespace {

// One of the result maps with the lock that its inserts take.
struct LockedNames {
  std::mutex mu;
  NodeTextMap& names;
  void Store(std::string id, std::string name) {
    std::lock_guard lock(mu);
    names.insert_or_assign(std::move(id), std::move(name));
  }
};

// One entry whose name is to be decrypted with the key of the directory that lists it.
struct NameTask {
  std::size_t key;  // index into the walker's directory keys
  const pb::FSMessage_Dir_Entry* entry;
  logging::Entry log;
};

struct NameWalk {
  std::string_view userID;
  std::string_view filter;
  std::vector<std::string> keys;
  std::vector<NameTask> tasks;

  // Queues the directory's entries that pass the filter; `log` names the directory.
  void queue(const pb::FSMessage_Dir& dir, std::string key, const logging::Entry& log,
             const char* idField) {
    keys.push_back(std::move(key));
    for (const auto& e : dir.entries()) {
      if (isFilteredOut(e.type(), filter)) continue;
      tasks.push_back({keys.size() - 1, &e,
                       log.WithField(idField, collection::ToID(e.id()).UUID())
                           .WithField("entryType", collection::EnumText(pb::FSType_descriptor(), e.type()))});
    }
  }

  // Decrypts every queued name; `store` files it by kind and says whether the kind was known.
  void run(const std::function<bool(int type, std::string id, std::string name)>& store,
           const std::function<void(const logging::Entry&, int type)>& unknown) {
    Phase phase;
    phase.Run(tasks.size(), [&](std::size_t i) {
      const auto& t = tasks[i];
      auto name = collection::DecryptFilename(keys[t.key], t.entry->name(), userID);
      if (!name) {
        t.log.WithError(name.error()).Error("failed to decrypt name");
        return;
      }
      const int type = t.entry->type();
      if (!store(type, collection::ToID(t.entry->id()).UUID(), std::move(*name))) unknown(t.log, type);
    });
  }
};

void reserve(IDToName& out, const collection::IndexedSnapshot& snap, bool links) {
  out.FilesName.reserve(snap.Files.size());
  if (links) out.LinksName.reserve(snap.Links.size());
  out.DirsName.reserve(snap.Dirs.size());
}

}  // namespace

bool isFilteredOut(int type, std::string_view filter) {
  if (type == pb::DIR) return false;
  return filter.find(collection::EnumText(pb::FSType_descriptor(), type)) == std::string_view::npos;
}

Result<IDToName> decryptDescendNamesV1(std::string_view userID, const collection::CollectionV1& coll,
                                       const collection::IndexedSnapshot& snap, std::string_view filter) {
  IDToName out;
  reserve(out, snap, true);
  static const collection::PermissionRoleKey kNoKeys;
  const auto& readerKeys = coll.Keys ? coll.Keys->GetReaderKeys() : kNoKeys;
  const auto collLog = logging::UserField(userID).WithField("collUUID", coll.ID.UUID());
  NameWalk walk{userID, filter, {}, {}};
  for (const auto& [id, dir] : snap.Dirs) {
    const auto log = collLog.WithField("parentDirUUID", id.UUID());
    auto key = collection::UnwrapFSKWithKeyVersion(dir->wrapped_dir_key(), readerKeys, userID);
    if (!key) {
      log.WithError(key.error()).Error("failed to unwrap dir key");
      return std::unexpected(key.error());
    }
    walk.queue(*dir, std::move(*key), log, "entryUUID");
  }
  LockedNames files{{}, out.FilesName}, dirs{{}, out.DirsName}, links{{}, out.LinksName};
  walk.run(
      [&](int type, std::string id, std::string name) {
        switch (type) {
          case pb::FILE: files.Store(std::move(id), std::move(name)); return true;
          case pb::DIR: dirs.Store(std::move(id), std::move(name)); return true;
          case pb::LINK: links.Store(std::move(id), std::move(name)); return true;
          default: return false;
        }
      },
      [](const logging::Entry& log, int type) { log.Error(fmt::format("unknown entry type {}", type)); });
  return out;
}

Result<IDToName> decryptDescendNamesV2(std::string_view userID, const collection::CollectionV2& coll,
                                       const collection::IndexedSnapshot& snap, std::string_view filter) {
  IDToName out;
  reserve(out, snap, false);
  const auto userLog = logging::UserField(userID);
  NameWalk walk{userID, filter, {}, {}};
  for (const auto& [id, dir] : snap.Dirs) {
    const ID maintainerID = collection::ToID(dir->maintainer_id());
    auto node = coll.ACLTree.find(maintainerID);
    if (node == coll.ACLTree.end())
      return fail(fmt::format("maintainer not found in the ACL tree. UUID: {}", maintainerID.UUID()));
    const auto log = userLog.WithField("maintainer", node->second.Name)
                         .WithField("maintainerUUID", maintainerID.UUID())
                         .WithField("parentDirUUID", id.UUID());
    static const collection::PermissionRoleKey kNoKeys;
    const auto& readerKeys = node->second.Keys ? node->second.Keys->ReaderKeys : kNoKeys;
    auto key = collection::UnwrapFSKWithKeyVersion(dir->wrapped_dir_key(), readerKeys, userID);
    if (!key) {
      log.WithError(key.error()).Error("failed to unwrap dir key");
      return fail(key.error().wrap("failed to unwrap dir key"));
    }
    walk.queue(*dir, std::move(*key), log, "entryID");
  }
  LockedNames files{{}, out.FilesName}, dirs{{}, out.DirsName};
  walk.run(
      [&](int type, std::string id, std::string name) {
        switch (type) {
          case pb::FILE: files.Store(std::move(id), std::move(name)); return true;
          case pb::DIR: dirs.Store(std::move(id), std::move(name)); return true;
          default: return false;
        }
      },
      [](const logging::Entry& log, int type) { log.WithField("entry_type", type).Error("unexpected entry type"); });
  return out;
}

}  // namespace zx::cli::list_node
