#pragma once

// Server locks on file entries, signed as a writer of the file: the collection's writer key
// (protocol 1), or the access key and the writer key of the ACL node that maintains the file
// (protocol 2). Every failure is the caller's to handle; nothing is retried here.

#include <chrono>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::csclient {
class CSClientI;
}

namespace zx::filesync {

using collection::ID;

// Locks the file; others may force the lock open after `canForceUnlockAfter`, counted in
// whole seconds.
Status LockFile(csclient::CSClientI& ws, const collection::CollectionI& collI, const ID& eID,
                std::chrono::duration<double> canForceUnlockAfter);
Status UnlockFile(csclient::CSClientI& ws, const collection::CollectionI& collI, const ID& eID);

Status lockFileV1(csclient::CSClientI& ws, const collection::CollectionV1& collV1, const ID& eID,
                  std::chrono::duration<double> canForceUnlockAfter);
Status lockFileV2(csclient::CSClientI& ws, const collection::CollectionI& collI, const ID& eID,
                  std::chrono::duration<double> canForceUnlockAfter);
Status unlockFileV1(csclient::CSClientI& ws, const collection::CollectionV1& collV1, const ID& eID);
Status unlockFileV2(csclient::CSClientI& ws, const collection::CollectionV2& collV2, const ID& eID);

}  // namespace zx::filesync
