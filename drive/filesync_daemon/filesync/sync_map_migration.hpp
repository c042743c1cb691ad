#pragma once

// The one-time conversion of the user's per-device selective-sync maps to the current key form.

#include <vector>

#include "common/error.hpp"

namespace zx::collection {
class CollectionI;
}  // namespace zx::collection

namespace zx::csclient {
class BackendHTTPClientI;
class CSClientI;
struct DeviceInfo;
}  // namespace zx::csclient

namespace zx::filesync {

// Converts every device's map from the V0 to the V1 keys of the default collection's and each
// linked collection's directories, stores them, asks the backend to migrate and sets the user's
// flag. A linked collection that cannot be read leaves its rules out of the converted maps.
Status SyncMapMigrationProcess(csclient::BackendHTTPClientI& backend, csclient::CSClientI& ws,
                               const std::vector<csclient::DeviceInfo>& devices,
                               const collection::CollectionI& defaultColl);

// The manager's start: nothing when the flag is set; the flag alone when no device stored a
// rule; else the conversion.
Status migrateSyncMapsOnce(csclient::BackendHTTPClientI& backend, csclient::CSClientI& ws,
                           const collection::CollectionI& defaultColl);

}  // namespace zx::filesync
