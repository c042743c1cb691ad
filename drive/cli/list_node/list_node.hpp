#pragma once

// Readable names and relative paths for a snapshot that a listing command fetched: every
// directory, file and link of a collection's snapshot, or of one directory's, gets its name
// decrypted and its path from the snapshot's top. Both protocol versions.
//
// Command-line code: a failure that cannot be stepped over ends the process with a fatal
// record, so neither entry point returns an error.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace zx::csclient {
class CSClientI;
}

namespace zx::cli::list_node {

// Keyed by a node id's UUID text.
using NodeTextMap = std::unordered_map<std::string, std::string>;

struct IDToName {
  NodeTextMap FilesName;
  NodeTextMap LinksName;  // protocol 1 only
  NodeTextMap DirsName;
};

struct IDtoRelativePath {
  std::optional<NodeTextMap> FileIDtoRelativePath;  // only when the filter holds "FILE"
  NodeTextMap DirIDtoRelativePath;
  std::optional<NodeTextMap> LinkIDtoRelativePath;  // only when the filter holds "LINK"
};

struct DecryptedInfo {
  list_node::IDtoRelativePath IDtoRelativePath;
  std::string TopName;
  bool HasPsuedoRoot = false;
};

// `filter` is upper-case text naming the kinds to include ("FILE", "DIR", "LINK"). A protocol-2
// snapshot whose user sees no single root gains the pseudo root's directory record.
DecryptedInfo DecryptSnapColl(csclient::CSClientI& ws, const collection::CollectionI& coll,
                              collection::IndexedSnapshot& snap, std::string_view filter);
// Every path starts with the top directory's name, which is fetched from the server.
DecryptedInfo DecryptNamesSnapDir(csclient::CSClientI& ws, collection::IndexedSnapshot& snap,
                                  const collection::CollectionI& coll, const collection::ID& topDirID,
                                  std::string_view filter);

}  // namespace zx::cli::list_node
