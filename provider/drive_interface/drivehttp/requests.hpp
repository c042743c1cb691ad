#pragma once

// The records of the provider's requests to the drive client that carry a local change or a
// job to cancel.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/drive_interface/drivehttp/transport.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"

namespace zx::skyfold::drivehttp {

using CancelCause = std::function<void(zx::Error)>;

struct CancelFileRequest {
  std::string UserID;
  std::string FileOp;  // "UPLOAD" or "UPDATE"
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes FileUUID{};
};

// One upload of a changed local file in flight; sent under Ctx.
struct LocalWriteRequest {
  Context Ctx;
  CancelCause CancelCauseFunc;
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes DirUUID{};
  zx::uuid::Bytes EntryUUID{};
  std::chrono::system_clock::time_point NewModTime{};
  drivetype::Version NewVersion{};
  std::string Path;
  std::string RequestID;
  std::string UserID;
  // The file when the request was sent: while its size and modification time to the nanosecond
  // stay so, it holds the content that the drive client uploads.
  platform::fs::FileInfo SentFile;

  // A copy with a fresh random request id when it had none.
  LocalWriteRequest EnsureRequestID() const;
  zx::Result<zx::uuid::Bytes> GetEntryUUID() const { return EntryUUID; }
  std::chrono::system_clock::time_point GetEventModTime() const { return NewModTime; }
  std::vector<std::uint8_t> GetVersion() const { return {NewVersion.begin(), NewVersion.end()}; }
};

// One announcement of a new local file or folder in flight; sent under Ctx.
struct LocalCreateRequest {
  Context Ctx;
  CancelCause CancelCauseFunc;
  cldapi::EntryInfoRequest EntryInfo;
  std::string Path;
  std::string RequestID;
  std::string UserID;
  platform::fs::FileInfo SentFile;  // as for an update

  LocalCreateRequest EnsureRequestID() const;
  zx::Result<zx::uuid::Bytes> GetEntryUUID() const { return EntryInfo.Info.EntryUUID; }
  std::chrono::system_clock::time_point GetEventModTime() const { return EntryInfo.Info.LastLocalFSUpdate; }
  std::vector<std::uint8_t> GetVersion() const { return EntryInfo.Info.Version; }
};

// The calls of the local-change pipeline; the start-up fills all three with CallHTTPNoRetBody.
struct LocalChangesFuncs {
  CallHTTPFunc UploadFileRequestFunc;
  CallHTTPFunc CreateDirRequestFunc;
  CallHTTPFunc UpdateFileRequestFunc;
};

}  // namespace zx::skyfold::drivehttp
