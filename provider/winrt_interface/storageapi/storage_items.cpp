// The storage folder or file of a path, waited for on the caller's thread.

#include "common/log/logger.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::storageapi {

namespace storage = winrt::storage;
namespace foundation = winrt::foundation;

namespace {

struct AwaitTexts {
  std::string_view start;
  std::string_view setCompleted;
  std::string_view afterWait;
};

zx::Result<void*> AwaitItem(std::string_view signature, const AwaitTexts& texts,
                            const std::function<zx::Result<foundation::IAsyncOperation>()>& start) {
  auto got = foundation::AwaitOperation(foundation::AsyncOperationCompletedHandlerIID(signature),
                                        [&]() -> zx::Result<void*> {
                                          auto op = start();
                                          if (!op) return zx::fail(op.error());
                                          return op->Raw();
                                        });
  if (got) return *got;
  const auto& failure = got.error();
  switch (failure.step) {
    case foundation::AwaitStep::kStart:
      return zx::fail(failure.error.wrap(texts.start));
    case foundation::AwaitStep::kSetCompleted:
      return zx::fail(failure.error.wrap(texts.setCompleted));
    case foundation::AwaitStep::kResults:
      zx::log::Entry().WithError(failure.error).Debug("[WinRTInterface] Failed to get async operation result");
      break;
    case foundation::AwaitStep::kStatus:
      zx::log::Entry()
          .WithField("asyncStatus", failure.status)
          .Debug("[WinRTInterface] Async operation did not complete successfully");
      break;
  }
  return zx::fail(failure.error.wrap(texts.afterWait));
}

}  // namespace

zx::Result<storage::StorageFolder> GetFolderFromPath(std::string_view fp) {
  auto got = AwaitItem(storage::kStorageFolderSignature,
                       {"failed to StorageFolderGetFolderFromPathAsync", "failed to SetCompleted", "async operation failed"},
                       [&] { return storage::StorageFolderGetFolderFromPathAsync(fp); });
  if (!got) return zx::fail(got.error());
  storage::StorageFolder folder(*got);
  auto log = zx::log::Entry().WithField("requestedPath", std::string(fp));
  if (auto path = folder.GetPath()) log = log.WithField("folderPath", *path);
  if (auto created = folder.GetDateCreated()) log = log.WithField("createdDate", *created);
  log.Trace("[WinRTInterface] Retrieved StorageFolder");
  return folder;
}

zx::Result<storage::StorageFile> GetFileFromPath(std::string_view fp) {
  auto got = AwaitItem(storage::kStorageFileSignature,
                       {"failed to get async operation", "failed to set completed handler", "failed to get file from path"},
                       [&] { return storage::StorageFileGetFileFromPathAsync(fp); });
  if (!got) return zx::fail(got.error());
  zx::log::Entry().WithField("path", std::string(fp)).Debug("[WinRTInterface] Retrieved StorageFile");
  return storage::StorageFile(*got);
}

}  // namespace zx::skyfold::storageapi
