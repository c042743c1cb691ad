#pragma once

// The records of a collection's node store: one node per directory, file and link (and for
// the root and the stash), beside the file, directory and link records. Every read hands out
// a fresh copy; nothing stored changes until a write operation takes the record back.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
enum FSType : int;
}  // namespace collection

namespace zx::appdata {

using ID = collection::ID;
using Version = collection::Version;
using FSType = ::collection::FSType;
// The entry kinds as the schema numbers them, for code that does not read the schema.
inline constexpr auto kFile = static_cast<FSType>(0);
inline constexpr auto kDir = static_cast<FSType>(1);
inline constexpr auto kLink = static_cast<FSType>(2);

// "FILE", "DIR", "LINK", or the number of another value.
std::string FSTypeName(FSType t);

struct StoreNode {
  collection::ID ParentID;  // zero for the root node and the stash node
  collection::ID ID;
  std::string Name;  // own name; the sync root path for the root, the stash folder for the stash
  FSType FStype{};
  std::uint64_t LastModificationDate = 0;
  std::uint64_t MsecsModTime = 0;
  collection::ID MaintainerID;
  std::string FSNodeID;  // the file-system identity of the entry's local path
  collection::ID LinkedCollectionID;

  const collection::ID& GetID() const { return ID; }
  const collection::ID& GetParentID() const { return ParentID; }
  const std::string& GetName() const { return Name; }
  FSType Type() const { return FStype; }
  const std::string& GetFSNodeID() const { return FSNodeID; }
  std::uint64_t GetLastUpdate() const { return LastModificationDate; }
  std::uint64_t GetLastUpdateMsecs() const { return MsecsModTime; }
  // "<id:%s name:%s pid:%s mid:%s type:%s sync:%s>", ids in standard base64.
  std::string String() const;

  bool operator==(const StoreNode&) const = default;
};

struct StoreFile {
  collection::ID ID;
  collection::Version Version;  // as last synced
  std::string Hash;             // of the content as last synced

  const collection::ID& GetID() const { return ID; }
  const collection::Version& GetVersion() const { return Version; }
  const std::string& GetHash() const { return Hash; }
  bool operator==(const StoreFile&) const = default;
};

// What UpsertFiles stores of one file: its node under the parent and its file record.
struct FileRecord {
  collection::ID ID;
  collection::ID ParentID;
  std::string Name;
  collection::Version Version;
  std::string Hash;
  collection::ID MaintainerID;
  std::string FSNodeID;
  std::uint64_t LastModificationDate = 0;
  std::uint64_t MsecsModTime = 0;
};

struct StoreDir {
  collection::ID ID;
  collection::Version Version;
  std::string Dirkey;  // the directory's key as delivered; sealed to the user while stored

  const collection::ID& GetID() const { return ID; }
  const collection::Version& GetVersion() const { return Version; }
  const std::string& GetDirKey() const { return Dirkey; }
  bool operator==(const StoreDir&) const = default;
};

struct StoreLink {
  collection::ID ID;
  collection::Version Version;
  collection::ID LinkedID;

  const collection::ID& GetID() const { return ID; }
  const collection::Version& GetVersion() const { return Version; }
  const collection::ID& GetLinkedCollID() const { return LinkedID; }
  bool operator==(const StoreLink&) const = default;
};

// JSON forms for listings: "parent_id", "id", "name", "fs_type", "last_modification_date",
// "msecs_mod_time", "maintainer_id", "fs_node_id", "linked_collection_id"; "id", "version",
// "hash"; "id", "version" (never the directory key); "id", "version", "linked_id". Ids and
// versions in standard base64.
void to_json(nlohmann::json& j, const StoreNode& n);
void to_json(nlohmann::json& j, const StoreFile& f);
void to_json(nlohmann::json& j, const StoreDir& d);
void to_json(nlohmann::json& j, const StoreLink& l);

}  // namespace zx::appdata
