#include "drive/filesync_daemon/ediscovery/prepared_snapshot.hpp"

#include <fmt/format.h>

#include <chrono>

#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/ediscovery/local_files.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;
using namespace std::chrono_literals;

namespace {

constexpr int kDownloadAttempts = 4;
constexpr auto kDownloadRetryWait = 500ms;
inline constexpr ErrorKind ErrDownloadCanceled{"download was canceled"};

// An earlier, failed or replaced attempt's file goes; a missing one is no error.
Status removeExisting(const std::string& path) {
  auto removed = pfs::Remove(path);
  if (!removed && !osutil::StatErrNotFound(removed.error())) return removed;
  return {};
}

Result<pfs::File> createFile(const std::string& path) {
  return pfs::Open(path, pfs::kWrite | pfs::kCreate | pfs::kTruncate);
}

Status copyInto(csclient::DataBlockReader& stream, pfs::File& file) {
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = stream.Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto st = file.WriteAll(std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

std::string_view nameExtension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string generateLocalPath(const driveFile& file, bool includeAllVersions) {
  const std::string localDir = pfs::Dir(file.path);
  const std::string base = pfs::Base(file.path);
  if (!includeAllVersions) return pfs::Join(localDir, base);
  const std::string_view ext = nameExtension(base);
  const std::string_view stem = std::string_view(base).substr(0, base.size() - ext.size());
  return pfs::Join(localDir, fmt::format("{}_{}{}", stem, file.updateTime, ext));
}

Status driveDir::Download(const Context&, blockStoreI&, bool) { return pfs::MkdirAll(path, kFolderMode); }

Status driveFile::Download(const Context& cancelled, blockStoreI& store, bool includeAllVersions) {
  if (isMessage) return downloadMessage(store);
  return downloadDriveFile(cancelled, store, includeAllVersions);
}

Status driveFile::downloadDriveFile(const Context& cancelled, blockStoreI& store, bool includeAllVersions) {
  const std::string localPath = generateLocalPath(*this, includeAllVersions);
  if (auto st = removeExisting(localPath); !st) return st;
  auto file = createFile(localPath);
  if (!file) return fail(file.error());
  for (int attempt = 1;; ++attempt) {
    if (cancelled.done()) return fail(ErrDownloadCanceled);
    // The stream's temporary folder goes with the stream, whatever the outcome.
    auto stream = store.downloadBlockFast(id, *data, maintainerReaderKeys);
    auto copied = copyInto(*stream, *file);
    if (copied) break;
    if (attempt == kDownloadAttempts) return copied;
    cancelled.wait_for(kDownloadRetryWait);
    // The next attempt starts from an empty file, so the content is in it once.
    file = createFile(localPath);
    if (!file) return fail(file.error());
  }
  return file->Close();
}

Status driveFile::downloadMessage(blockStoreI& store) {
  const std::string localPath = path + ".eml";
  if (auto st = removeExisting(localPath); !st) return st;
  auto file = createFile(localPath);
  if (!file) return fail(file.error());
  auto mime = store.downloadMessage(path, id, version);
  if (!mime) return fail(mime.error());
  if (auto st = file->WriteAll(*mime); !st) return st;
  return file->Close();
}

void preparedDriveSnapshot::renameDefaultRoot(std::string& path) const {
  const std::string root = pfs::Join(pathTo_, kDefaultCollectionRootName);
  if (path.size() < root.size() || !path.starts_with(root)) return;
  if (path.size() > root.size() && path[root.size()] != '\\' && path[root.size()] != '/') return;
  path = pfs::Join(pfs::Join(pathTo_, kDefaultCollectionFolder), std::string_view(path).substr(root.size()));
}

template <class Item>
std::vector<std::shared_ptr<downloadableI>> preparedDriveSnapshot::handOver(std::vector<std::shared_ptr<Item>>& items,
                                                                           bool isDefColl) const {
  std::vector<std::shared_ptr<downloadableI>> out;
  for (auto& item : items) {
    if (isDefColl) renameDefaultRoot(item->path);
    out.push_back(item);
  }
  return out;
}

std::vector<std::shared_ptr<downloadableI>> preparedDriveSnapshot::GetDirs(bool isDefColl) {
  return handOver(dirs, isDefColl);
}

std::vector<std::shared_ptr<downloadableI>> preparedDriveSnapshot::GetFiles(bool isDefColl) {
  return handOver(files, isDefColl);
}

}  // namespace zx::ediscovery
