#pragma once

// The per-user record of drive-client operations, kept as values so that another
// implementation can take each one's place.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/drivehttp/stream.hpp"
#include "provider/drive_interface/drivehttp/transport.hpp"

namespace zx::skyfold::drivehttp {

using StreamFileFunc = std::function<decltype(SubscribeStreamFile)>;
using BrowseDirFunc = std::function<decltype(BrowseDirPaginated)>;
using BrowseLinkFunc = std::function<decltype(BrowseLinkPaginated)>;
using GetFileLocker = std::function<decltype(GetFileLockUserID)>;
using GetNodePathInfoFunc = std::function<decltype(GetNodePathInfo)>;

struct DriveInterfaceFuncs {
  StreamFileFunc SubscribeStreamFile;
  BrowseDirFunc BrowseDir;
  BrowseLinkFunc BrowseLink;
  CallHTTPFunc CallHTTPRename;
  CallHTTPFunc CallHTTPMove;
  CallHTTPFunc CallHTTPDelete;
  CallHTTPFunc CallHTTPLock;
  CallHTTPFunc CallHTTPUnlock;
  drivehttp::GetFileLocker GetFileLocker;
  GetNodePathInfoFunc GetNodePathInfo;
  CallHTTPEndByteFunc GetFileJobStatus;
  CallHTTPFunc CancelFileJob;
};

// Every slot filled with this package's operation for it.
DriveInterfaceFuncs NewDriveInterfaceFuncs();
// The three calls of the local-change pipeline, each CallHTTPNoRetBody.
LocalChangesFuncs NewLocalChangesFuncs();

}  // namespace zx::skyfold::drivehttp
