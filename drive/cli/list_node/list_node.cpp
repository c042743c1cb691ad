/*
 * Decrypts the names in a collection snapshot and turns them into relative paths keyed by ID, for
 * a whole collection or for one directory. Both entry points choose the steps by protocol version,
 * add the top directory's name where they have it, and only then build the paths from the
 * collected names. Errors handled here are not returned: they are logged as fatal.
 */
#include "drive/cli/list_node/list_node.hpp"

#include <fmt/format.h>

#include "drive/cli/list_node/steps.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::cli::list_node {

namespace {

template <class T>
T namesOrFatal(const logging::Entry& log, Result<T> got) {
  // Relies on Fatal not returning; otherwise the line below would move a value out of a failed
  // result.
  if (!got) log.WithError(got.error()).Fatal(got.error().message());
  return std::move(*got);
}

// The reference points into coll, so it is valid only as long as the collection is.
const collection::CollectionV1& v1OrFatal(const logging::Entry& log, const collection::CollectionI& coll) {
  const auto* v1 = collection::ToV1(coll);
  if (!v1) log.Fatal(Error(collection::ErrExpectedCollectionV1).message());
  return *v1;
}

// The version 2 counterpart, with its own error, so the log tells which kind of collection was
// expected.
const collection::CollectionV2& v2OrFatal(const logging::Entry& log, const collection::CollectionI& coll) {
  const auto* v2 = collection::ToV2(coll);
  if (!v2) log.Fatal(Error(collection::ErrExpectedCollectionV2).message());
  return *v2;
}

}  // namespace

DecryptedInfo DecryptSnapColl(csclient::CSClientI& ws, const collection::CollectionI& coll,
                              collection::IndexedSnapshot& snap, std::string_view filter) {
  const std::string userID = ws.GetUserID();
  const auto log = logging::UserField(userID).WithField("collUUID", coll.GetID().UUID());
  DecryptedInfo out;
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto& v1 = v1OrFatal(log, coll);
      auto names = namesOrFatal(log, decryptDescendNamesV1(userID, v1, snap, filter));
      // Without root information TopName stays empty and the root gets no entry among the names.
      if (v1.RootDirInfo) {
        out.TopName = v1.RootDirInfo->Name;
        // Has to be entered before the paths are built, as buildIDToRelativePaths works from these
        // names.
        names.DirsName[v1.RootDirInfo->ID.UUID()] = out.TopName;
      }
      out.IDtoRelativePath = buildIDToRelativePaths(snap, names, filter);
      return out;
    }
    case 2: {
      const auto& v2 = v2OrFatal(log, coll);
      auto names = namesOrFatal(log, decryptDescendNamesV2(userID, v2, snap, filter));
      // Also comes before the path building, because it is handed the same names.
      out.HasPsuedoRoot = processRootInfo(v2, snap, names);
      out.IDtoRelativePath = buildIDToRelativePaths(snap, names, filter);
      out.TopName = v2.CollectionName();
      return out;
    }
    // No return follows: this branch, too, depends on Fatal ending the program.
    default: log.Fatal(fmt::format("invalid collection protocol version {}", coll.ProtocolVersion()));
  }
}

DecryptedInfo DecryptNamesSnapDir(csclient::CSClientI& ws, collection::IndexedSnapshot& snap,
                                  const collection::CollectionI& coll, const collection::ID& topDirID,
                                  std::string_view filter) {
  const std::string userID = ws.GetUserID();
  const auto log =
      logging::UserField(userID).WithField("dirUUID", topDirID.UUID()).WithField("collUUID", coll.GetID().UUID());
  IDToName names;
  DecryptedInfo out;
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto& v1 = v1OrFatal(log, coll);
      names = namesOrFatal(log, decryptDescendNamesV1(userID, v1, snap, filter));
      // The top directory's name is fetched in a step of its own, through ws, rather than taken
      // from the names decrypted out of the snapshot.
      out.TopName = decryptTopDirNameV1(ws, v1, topDirID);
      break;
    }
    case 2: {
      const auto& v2 = v2OrFatal(log, coll);
      names = namesOrFatal(log, decryptDescendNamesV2(userID, v2, snap, filter));
      out.TopName = decryptTopDirNameV2(ws, v2, topDirID);
      break;
    }
    default: log.Fatal(fmt::format("unsupported protocol version {}", coll.ProtocolVersion()));
  }
  // Shared by both versions. It replaces any name already held for topDirID, so the paths and
  // TopName agree on what the directory is called.
  names.DirsName[topDirID.UUID()] = out.TopName;
  out.IDtoRelativePath = buildIDToRelativePaths(snap, names, filter);
  return out;
}

}  // namespace zx::cli::list_node
