#include "provider/drive_interface/drivehttp/funcs.hpp"

namespace zx::skyfold::drivehttp {

DriveInterfaceFuncs NewDriveInterfaceFuncs() {
  return {.SubscribeStreamFile = SubscribeStreamFile,
          .BrowseDir = BrowseDirPaginated,
          .BrowseLink = BrowseLinkPaginated,
          .CallHTTPRename = CallHTTPNoRetBody,
          .CallHTTPMove = CallHTTPNoRetBody,
          .CallHTTPDelete = CallHTTPNoRetBody,
          .CallHTTPLock = CallHTTPNoRetBody,
          .CallHTTPUnlock = CallHTTPNoRetBody,
          .GetFileLocker = GetFileLockUserID,
          .GetNodePathInfo = GetNodePathInfo,
          .GetFileJobStatus = CallHTTPEndByte,
          .CancelFileJob = CallHTTPNoRetBody};
}

LocalChangesFuncs NewLocalChangesFuncs() { return {CallHTTPNoRetBody, CallHTTPNoRetBody, CallHTTPNoRetBody}; }

}  // namespace zx::skyfold::drivehttp
