/*
 * Uploads a local file as a new cloud file or as a new version of one, once the file on disk is
 * known to have the modification time the request states. openAndCheck opens it, prepares the
 * progress bar and compares the times; the upload then reads from that same handle, which a local
 * guard closes on each way out. A new file gets its keys through the parent directory, an update
 * through the file itself and the server's current record. The steps run in order and the first
 * error ends the job, so no later request follows a failed one.
 */
#include "drive/filesync_daemon/csclient/provider_upload.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/collection_keys.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

namespace pfs = zx::platform::fs;
using Seconds = std::chrono::duration<double>;

// Uses the steady clock, so a change of the system time cannot distort a duration. 1500 ms gives
// 1.5.
double since(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Folds case byte by byte, which is enough for time texts, whose letters are T and Z. User ids are
// compared with utf8::EqualIgnoringCase instead.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The open file, its size and whether it is still the one the request describes.
struct opened {
  pfs::File file;
  std::int64_t size = 0;
  std::int64_t blockSize = 0;
  std::string modTime;
};

// Gives back the open file with its size and time, or the open or stat error, or
// ErrTimeStampMismatch. The bar may be null. It is set before the times are compared, so a
// mismatch leaves it reset as well.
Result<opened> openAndCheck(CSClientI& ws, const std::string& filePath, collection::ProgressBar* bar,
                            const std::string& lastModificationDate, const logging::Entry& mismatchLog) {
  auto f = pfs::Open(filePath, pfs::kRead);
  if (!f) return std::unexpected(f.error());
  // Stat asks the open handle and not the path, so size and time belong to the file that will be
  // read even if the path is replaced meanwhile.
  auto info = f->Stat();
  if (!info) return std::unexpected(info.error());
  opened o{std::move(*f), info->size, ws.GetDefaultBlockSize(), ModificationTimeText(info->mtime_ns)};
  if (bar) {
    // Rounds up to whole blocks: 2500 bytes in blocks of 1000 give (2500 + 999) / 1000 = 3, and
    // 2000 bytes give 2. A block size of 0 gives 0 blocks instead of a division by zero.
    std::int64_t blocks = o.blockSize > 0 ? (o.size + o.blockSize - 1) / o.blockSize : 0;
    // An empty file has 0 blocks, but the bar still gets a total of 1.
    bar->ChangeMax(std::max<std::int64_t>(blocks, 1));
    bar->Reset();
  }
  if (!equalFold(o.modTime, lastModificationDate)) {
    mismatchLog.WithField("requestLastModTime", lastModificationDate)
        .WithField("osStatModTime", o.modTime)
        .Info("Time mismatch");
    return fail(ErrTimeStampMismatch);
  }
  return o;
}

}  // namespace

// Drops the part below a second: 1767323045000000999 ns gives "2026-01-02T03:04:05Z".
std::string ModificationTimeText(std::int64_t mtimeNanoseconds) {
  return rfc3339::format_utc(rfc3339::TimePoint(std::chrono::nanoseconds(mtimeNanoseconds)));
}

Status UploadSkyfoldFile(const Cancellable& cancel, const ID& collID, const ID& dirID, const ID& fileID,
                         const collection::Version& fileVersion, CSClientI& ws, const std::string& filePath,
                         const std::string& trace, const std::string& lastModificationDate,
                         collection::ProgressBar* bar, const collection::GetCollFunc& getCollCache,
                         const std::vector<CallOption>& opts) {
  auto o = openAndCheck(ws, filePath, bar, lastModificationDate, logging::UserField(ws.GetUserID()));
  if (!o) return std::unexpected(o.error());
  // Declared after o and so destroyed before it, which keeps the referenced file alive while it is
  // closed. A failed close is logged and does not change the result of the upload.
  struct closer {
    pfs::File& f;
    std::string path;
    ~closer() {
      if (auto st = f.Close(); !st) logging::Entry().WithField("filePath", path).WithError(st.error()).Error("Failed to close file");
    }
  } close{o->file, filePath};
  auto src = fsutil::FileSource::FromFile(o->file);
  // The cloud file is named after the last component of the path. The entry that comes back is
  // used for its error alone.
  auto entry = CreateCloudFileWithUploadBlocks(cancel, ws, collID, dirID, fileID, fileVersion,
                                               winpath::base(filePath), src, trace, lastModificationDate, bar,
                                               getCollCache, opts);
  if (!entry) return std::unexpected(entry.error());
  return {};
}

Result<collection::Entry> CreateCloudFileWithUploadBlocks(
    const Cancellable& cancel, CSClientI& ws, const ID& collID, const ID& dirID, const ID& fileID,
    const collection::Version& fileVersion, const std::string& filename, const fsutil::Readable& fileSrc,
    const std::string& trace, const std::string& lastModificationDate, collection::ProgressBar* bar,
    const collection::GetCollFunc& getCollCache, const std::vector<CallOption>& opts) {
  auto start = std::chrono::steady_clock::now();
  auto parent = ws.FetchParentAndKeys(collID, dirID, getCollCache);
  if (!parent) return std::unexpected(parent.error());
  double fetchParentAndKeysDuration = since(start);
  // Started anew so that uploadBlocksDuration leaves out the time of the parent fetch.
  start = std::chrono::steady_clock::now();
  const std::string parentVer = parent->Parent->version().substr(0, 32);
  auto file = CreateFileWithUploadBlocks(cancel, ws, collID.str(), fileID.str(), parent->ReadKey, parent->SignKeys,
                                         dirID.str(), parentVer, fileVersion.str(), parent->ParentKey, filename,
                                         fileSrc, trace, lastModificationDate, bar, opts);
  if (!file) return std::unexpected(file.error());
  logging::UserField(ws.GetUserID())
      .WithField("trace", trace)
      .WithField("fetchParentAndKeysDuration", fetchParentAndKeysDuration)
      .WithField("uploadBlocksDuration", since(start))
      .Info("CreateCloudFileWithUploadBlocks completed");
  // The server names the file it made; an id that is not 16 bytes names none.
  if (file->id().size() != 16) return fail(fmt::format("created file has an id of {} bytes", file->id().size()));
  // The entry takes its id from the server's answer and not from the fileID passed in. A size
  // missing from the answer counts as 0.
  auto entry = collection::NewEntry(collection::ToID(file->id()), filename, ::collection::FILE, false, ws.GetUserID(),
                                    fileVersion.str());
  entry.Size = file->has_file_size() ? file->file_size() : 0;
  return entry;
}

// The lock is checked after the record is fetched and before the first block goes up, so a refused
// job uploads nothing.
Status UpdateSkyfoldFile(const Cancellable& cancel, const ID& collID, const ID& fileID,
                         const collection::Version& fileVersion, CSClientI& ws, const std::string& filePath,
                         const std::string& trace, const std::string& lastModificationDate,
                         collection::ProgressBar* bar, const collection::GetCollFunc& getCollCache,
                         const logging::Entry& logEntry, const std::vector<CallOption>& opts) {
  auto o = openAndCheck(ws, filePath, bar, lastModificationDate, logEntry);
  if (!o) return std::unexpected(o.error());
  struct closer {
    pfs::File& f;
    // The file was opened for reading, so a failed close loses no data and its status is dropped.
    ~closer() { (void)f.Close(); }
  } close{o->file};

  auto start = std::chrono::steady_clock::now();
  auto keys = GetFileKeysAndCollection(ws, collID, fileID, getCollCache);
  if (!keys) return std::unexpected(keys.error());
  double getFileKeysDuration = since(start);

  start = std::chrono::steady_clock::now();
  // The record supplies two things used below: the lock holder, and the current version that
  // UpdateFile is given beside the new one.
  auto record = FetchFile(ws, *keys->coll, fileID);
  if (!record) return std::unexpected(record.error());
  double fetchFileDuration = since(start);

  const auto& lockedBy = record->lock_info().locked_by_user_id();
  if (!lockedBy.empty() && !utf8::EqualIgnoringCase(lockedBy, ws.GetUserID())) {
    logEntry.Warn(ErrFileLockedByAnotherUser);
    return fail(std::string(ErrFileLockedByAnotherUser));
  }

  start = std::chrono::steady_clock::now();
  auto src = fsutil::FileSource::FromFile(o->file);
  // The blocks go up first and UpdateFile then names them by id, so a failed upload ends here
  // without giving the file a new version.
  auto ids = ws.UploadFileBlocks(cancel, collID.str(), keys->readKey, keys->signKeys, src, o->size, o->blockSize,
                                 trace, bar, opts);
  if (!ids) return std::unexpected(ids.error());
  double uploadBlocksDuration = since(start);

  start = std::chrono::steady_clock::now();
  auto updated = ws.UpdateFile(collID.str(), keys->signKeys, fileID.str(), record->version().substr(0, 32),
                               fileVersion.str(), *ids, lastModificationDate, opts);
  if (!updated) return std::unexpected(updated.error());
  logging::UserField(ws.GetUserID())
      .WithField("trace", trace)
      .WithField("getFileKeysDuration", getFileKeysDuration)
      .WithField("fetchFileDuration", fetchFileDuration)
      .WithField("uploadBlocksDuration", uploadBlocksDuration)
      .WithField("updateFileDuration", since(start))
      .Info("UpdateSkyfoldFile completed");
  return {};
}

}  // namespace zx::csclient
