#pragma once

// For tests and benchmarks of the listings: the records of a protocol-1 collection's tree put
// into the stand-in collection server as its snapshot shows them, directory records listing
// their entries under names encrypted with the collection's real keys.

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/collection_store.hpp"

namespace zx::cli::list_node::testing {

using collection::ID;

// The tree of a protocol-1 collection; put() hands its records to the stand-in.
class SnapshotTree {
 public:
  explicit SnapshotTree(const collection::CollectionV1& c) : coll_(c), reader_(*c.Keys->ReaderKey(-1)) {
    dirs_[root()] = {c.RootDirInfo->Key, {}, {}};
  }
  ID root() const { return coll_.RootDirInfo->ID; }
  ID dir(const ID& parent, const std::string& name) {
    const ID id = *collection::NewID();
    dirs_[id] = {*collection::NewFileKey(""), parent, {}};
    add(parent, id, name, ::collection::DIR);
    return id;
  }
  ID file(const ID& parent, const std::string& name, const std::string& lockedBy = {}) {
    const ID id = *collection::NewID();
    ::collection::FSMessage_File f;
    f.set_id(id.str());
    f.set_parent_id(parent.str());
    f.set_version(collection::NewVer()->str());
    f.set_last_update(1765900000);
    if (!lockedBy.empty()) {
      f.mutable_lock_info()->set_locked_by_user_id(lockedBy);
      f.mutable_lock_info()->set_locked_at("2026-12-16 04:00:00");
    }
    files_.push_back(f);
    add(parent, id, name, ::collection::FILE);
    return id;
  }
  ID link(const ID& parent, const std::string& name, const ID& linked) {
    const ID id = *collection::NewID();
    ::collection::FSMessage_Link l;
    l.set_id(id.str());
    l.set_parent_id(parent.str());
    l.set_version(collection::NewVer()->str());
    l.set_linked_collection_id(linked.str());
    links_.push_back(l);
    add(parent, id, name, ::collection::LINK);
    return id;
  }
  // An entry that exists already (made through the server), listed under its parent.
  void entry(const ID& parent, const ID& id, const std::string& name, ::collection::FSType type) {
    add(parent, id, name, type);
  }
  void put(collserver::CollectionStore& store) const {
    std::vector<::collection::FSMessage_Dir> records;
    for (const auto& [id, d] : dirs_) {
      ::collection::FSMessage_Dir r;
      r.set_id(id.str());
      if (!d.parent.IsZero()) r.set_parent_id(d.parent.str());
      r.set_version(collection::NewVer()->str());
      *r.mutable_wrapped_dir_key() = *collection::WrapFSK(d.key, *reader_.Public());
      for (const auto& [child, name, type] : d.children) {
        auto* e = r.add_entries();
        e->set_id(child.str());
        e->set_name(*collection::EncryptFilename(d.key, name, ""));
        e->set_type(type);
      }
      records.push_back(std::move(r));
    }
    const std::string coll = coll_.ID.str();
    store.AddDirs(coll, records);
    if (!files_.empty()) store.AddFiles(coll, files_);
    if (!links_.empty()) store.AddLinks(coll, links_);
  }

 private:
  struct Dir {
    std::string key;
    ID parent;
    std::vector<std::tuple<ID, std::string, ::collection::FSType>> children;
  };
  void add(const ID& parent, const ID& id, const std::string& name, ::collection::FSType type) {
    dirs_.at(parent).children.emplace_back(id, name, type);
  }
  const collection::CollectionV1& coll_;
  collection::PrivateKey reader_;
  std::unordered_map<ID, Dir> dirs_;
  std::vector<::collection::FSMessage_File> files_;
  std::vector<::collection::FSMessage_Link> links_;
};

}  // namespace zx::cli::list_node::testing
