/*
 * Runs the edit session of one cloud file through a local copy, in the stages prepare, edit and
 * upload, and can start at whichever stage the job holds. The job's stored version and hash steer
 * it: the version is the base a save is checked against, and the hash tells whether the local copy
 * has content not yet sent. Watcher events become uploads; when the server has moved past the base
 * or another user holds the lock, the content goes into a conflict copy in the same directory. At
 * the end the local copy is removed first and the lock released after it.
 */
#include "drive/filesync_daemon/filesync/cloud_edit.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/digest.hpp"
#include "common/hex.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/filesync/hashing_source.hpp"
#include "drive/filesync_daemon/filesync/lock.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/watcher/swatcher.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pfs = zx::platform::fs;
using asyncjob::JobStage;

namespace {

constexpr int kCloudEdit = ::collection::FSRequest_DownloadBlocks_BlockAccessType_CLOUD_EDIT;
using collection::kNewest;
constexpr std::string_view kHardFail = "Hard Fail";

// The two failures of the watch itself, in their own form.
Error watchHardFail(std::string_view text) { return Error(fmt::format("{}-{}", kHardFail, text)); }
// Keeps the error's kind and puts the prefix only in its text.
Error hardFail(const ErrorKind& kind) { return Error(kind, fmt::format("{}. {}", kHardFail, kind.text)); }

Version versionOf(const ::collection::FSMessage_File& f) { return collection::ToVersion(f.version()); }
ID parentOf(const ::collection::FSMessage_File& f) { return collection::ToID(f.parent_id()); }

bool sameUser(std::string_view a, std::string_view b) { return utf8::EqualIgnoringCase(a, b); }

// Everything a download gives, read to its end into a SHA-256.
Result<std::string> hashDownload(csclient::DownloadReader& r) {
  return osutil::OSFileHash([&](std::span<char> buf) { return r.Read(buf.data(), buf.size()); });
}

// Closes the local copy on every way out of a step that opened it.
struct closeOnExit {
  pfs::File& f;
  logging::Entry log;
  ~closeOnExit() {
    if (auto st = f.Close(); !st) log.WithError(st.error()).Error("failed to close file");
  }
};

std::string rfc3339Of(std::int64_t unixNanoseconds) {
  return rfc3339::format_utc(rfc3339::TimePoint(std::chrono::nanoseconds(unixNanoseconds)));
}

// A cancellation of its own for a transfer, so that a session ended meanwhile does not leave a
// half-sent version behind.
Cancellable transferContext() { return with_cancel(Context::background()); }

Result<bool> localCopyExists(const EditJob& job) { return osutil::Exists(job.Filepath); }

// True only if the context has ended and the user's cancel is its cause. A daemon that stops also
// ends the context, but gives false here.
bool cancelledByUser(const EditJob& job) {
  auto cause = job.Ctx().cause();
  return job.Ctx().done() && cause && cause->is(asyncjob::errCanceledByUser);
}

// The keys of a conflict copy in the directory parentID: who reads it, who signs it and the
// directory's key that seals its name.
struct conflictKeys {
  collection::PrivateKey readKey;
  csclient::SigningKeys signKeys;
  std::string parentKey;
  Version parentVersion;
};

// The newest reader key goes with the new file, while the directory's key is unwrapped with the
// whole set of reader keys.
Result<conflictKeys> conflictKeysV1(csclient::CSClientI& ws, const collection::CollectionV1& collV1, const ID& collID,
                                    const ID& parentID) {
  std::optional<collection::PrivateKey> reader;
  if (collV1.Keys) reader = collV1.Keys->ReaderKey(kNewest);
  if (!reader) return fail(hardFail(csclient::ErrReaderKeyNil));
  // Keys can't be null from here on, because reader is only set through it.
  auto sign = csclient::WriteSignature(*collV1.Keys);
  if (!sign) return fail(sign.error());
  auto parent = ws.FetchDir(collID, parentID, reader, false, false);
  if (!parent) return fail(parent.error());
  auto key = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), collV1.Keys->ReaderKeys, ws.GetUserID());
  if (!key) return fail(key.error());
  return conflictKeys{*reader, *sign, *key, collection::ToVersion(parent->version())};
}

// Two key sets work together here: the collection's access key fetches the directory, and the ACL
// node named as its maintainer supplies the reader key. The write signature needs both sets.
Result<conflictKeys> conflictKeysV2(csclient::CSClientI& ws, const collection::CollectionI& collI, const ID& collID,
                                    const ID& parentID) {
  const auto* collV2 = collection::ToV2(collI);
  if (!collV2) return fail(hardFail(collection::ErrExpectedCollectionV2));
  std::optional<collection::PrivateKey> access;
  if (collV2->Keys) access = collV2->Keys->AccessKey(kNewest);
  auto parent = ws.FetchDirV2(collID, parentID, access, false, false, false, false);
  if (!parent) return fail(parent.error());
  auto node = collV2->ACLTree.find(collection::ToID(parent->maintainer_id()));
  if (node == collV2->ACLTree.end() || !node->second.Keys) return fail(hardFail(collection::ErrMaintainerACLNodeMissing));
  auto reader = node->second.Keys->ReaderKey(kNewest);
  if (!reader) return fail(hardFail(csclient::ErrReaderKeyNil));
  // A collection without keys gets this far, with an empty access key in the fetch above. The
  // check must stay ahead of the dereference in the next step.
  if (!collV2->Keys) return fail(csclient::ErrAccessKeyNil);
  auto sign = csclient::ACLNodeWriteSignature(*collV2->Keys, *node->second.Keys, node->first);
  if (!sign) return fail(sign.error());
  auto key = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), node->second.Keys->ReaderKeys,
                                                 ws.GetUserID());
  if (!key) return fail(key.error());
  return conflictKeys{*reader, *sign, *key, collection::ToVersion(parent->version())};
}

}  // namespace

// Built from the message alone, so the kind of err is not carried over; code that tests kinds has
// to do so before this call.
Error formatHardFailError(const Error& err) { return Error(fmt::format("{}. {}", kHardFail, err.message())); }

// The session calls the opener, the watch and the collection lookup through the job, so a job
// given other functions runs the same logic with them.
asyncjob::EditFuncs NewEditFuncs(collection::GetCollFunc getColl) {
  return asyncjob::EditFuncs{
      [](const std::string& path) { return osutil::OpenFileWithDefaultApp(path); },
      [](EditJob& job, csclient::CSClientI& ws, AsyncJobManager& agm) { return ProcessEditJob(job, ws, agm); },
      [](watcher::SWatcher& swatcher) { return watchFile(swatcher); },
      std::move(getColl),
  };
}

Status watchFile(watcher::SWatcher& swatcher) { return swatcher.init(); }

// ---- one run ----

Status ProcessEditJob(EditJob& job, csclient::CSClientI& ws, AsyncJobManager& agm) {
  // The stage is read once, to find where to enter. A new job goes from Prepare straight into
  // Edit. Edit does not fall into Upload, because runSession has already sent the last content
  // when it returns after a close; Upload is entered only by a job that was stored in that stage
  // and is run again.
  switch (job.Stage()) {
    case JobStage::Prepare:
      if (auto st = prepareFile(ws, job, agm); !st) return st;
      if (auto st = job.OpenFileWithDefaultAppFunc(job.Filepath); !st) return st;
      // Stored only after the file has opened. If opening fails, the job stays in Prepare, and a
      // new run goes through prepareFile again and finds the local copy in place.
      if (auto st = agm.UpdateJobStage(job, JobStage::Edit); !st) return st;
      [[fallthrough]];
    case JobStage::Edit: {
      if (auto st = runSession(ws, job, agm); !st) return st;
      auto exists = localCopyExists(job);
      if (!exists) return fail(exists.error());
      // Without a local copy there is nothing to send or delete, so only the lock is left to
      // release.
      return *exists ? cleanUpAndDeleteLocalFile(job, ws) : tryUnlockFile(job, ws);
    }
    case JobStage::Upload: {
      auto exists = localCopyExists(job);
      if (!exists) return fail(exists.error());
      if (!*exists) return tryUnlockFile(job, ws);
      auto hash = osutil::FileHash(job.Filepath);
      if (!hash) return fail(hash.error());
      // An empty stored hash never equals a real digest, so a job without a known hash uploads
      // here.
      if (*hash != job.LastUpdatedHash())
        if (auto st = tryUploadAndUpdateFile(ws, job, agm); !st) return st;
      return cleanUpAndDeleteLocalFile(job, ws);
    }
  }
  return fail(fmt::format("invalid job stage: {}", static_cast<int>(job.Stage())));
}

Status prepareFile(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm) {
  auto exists = localCopyExists(job);
  if (!exists) return fail(exists.error());
  auto coll = job.GetColl(job.CollID);
  if (!coll) return fail(coll.error());
  // A copy that is already there may hold edits that were never sent, so it is compared with the
  // server and not simply downloaded over.
  if (*exists) {
    if (auto st = handleFilePreExist(ws, job, agm, **coll); !st) return st;
  } else {
    // The version is taken before the content: should another version land during the
    // download, the session's base is the older one, and the next save makes a conflict copy
    // instead of going over a version whose content it never had.
    auto file = csclient::FetchFile(ws, **coll, job.FileID);
    if (!file) return fail(file.error());
    auto hash = downloadFileToTmpLocation(*job.Config, ws, job.UserKey, job.DeviceKey, **coll, job.FileID,
                                          job.Filepath, job.Trace());
    if (!hash) return fail(hash.error());
    if (auto st = agm.UpdateJobFileVersionAndHash(job, versionOf(*file), *hash); !st) return st;
  }
  // Only files in shared collections are locked.
  if (job.InSharedColl) {
    if (auto st = LockFile(ws, **coll, job.FileID, agm.GetHardLockDuration()); !st) {
      // The session goes on unlocked: others' versions then end up in conflict copies.
      Error err = formatHardFailError(Error(fmt::format("failed to lock file: {}", st.error().message())));
      job.LogEntry().WithError(err).Error("failed to lock file");
    }
  }
  return {};
}

Result<std::string> downloadFileToTmpLocation(const csclient::csConfigI& config, csclient::CSClientI& ws,
                                              std::shared_ptr<const collection::PrivateKeyI> userKey,
                                              std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                              const collection::CollectionI& collI, const ID& fileID,
                                              const std::string& fp, const std::string& trace) {
  auto content = csclient::DownloadFileWithRewrapClient(config, ws.GetUserID(), std::move(userKey),
                                                        std::move(deviceKey), collI, fileID, trace, kCloudEdit, &ws);
  if (!content) return fail(content.error());
  if (auto st = pfs::MkdirAll(pfs::Dir(fp), 0700); !st) return fail(formatHardFailError(st.error()));
  // The bytes are hashed as they are written, so the hash is that of the download itself.
  digest::Sha256 hasher;
  auto st = fsutil::CreateTmpFileWithData(
      [&](std::span<char> buf) -> Result<std::size_t> {
        auto n = (*content)->Read(buf.data(), buf.size());
        // Only the n bytes just read are hashed; what lies behind them in buf is left from earlier
        // reads.
        if (n) hasher.update(std::string_view(buf.data(), *n));
        return n;
      },
      fp);
  if (!st) return fail(st.error());
  return hex::encode(hasher.finish());
}

// Settles what to do with a copy left by an earlier run, by asking whether the local content and
// the server's version have moved away from the base. With base A: unchanged content and server at
// A needs nothing; unchanged content and server at B takes B's content; changed content and server
// at A is uploaded; changed content and server at B becomes a conflict copy.
Status handleFilePreExist(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm,
                          const collection::CollectionI& collI) {
  job.LogEntry().Info("edit file already existed locally");
  auto localHash = osutil::FileHash(job.Filepath);
  if (!localHash) return fail(localHash.error());
  // Read before any content is downloaded below, for the same reason as in prepareFile: a version
  // that lands in between leaves the job on the older base.
  auto file = csclient::FetchFile(ws, collI, job.FileID);
  if (!file) return fail(file.error());
  const Version current = versionOf(*file);
  auto conflict = [&] {
    job.LogEntry().Warn("Detected hash conflict. Creating conflict file to save content");
    return createConflictFile(ws, job, agm, parentOf(*file));
  };

  const Version base = job.FileVersion();
  // No version was ever recorded, so there is no base to compare with. The server's current
  // content stands in for it: equal content is just recorded, different content becomes a conflict
  // copy.
  if (base.IsZero()) {
    auto content = csclient::DownloadFileWithRewrapClient(*job.Config, ws.GetUserID(), job.UserKey, job.DeviceKey,
                                                          collI, job.FileID, job.Trace(), kCloudEdit, &ws);
    if (!content) return fail(content.error());
    auto serverHash = hashDownload(**content);
    if (!serverHash) return fail(serverHash.error());
    if (*serverHash == *localHash) return agm.UpdateJobFileVersionAndHash(job, current, *serverHash);
    return conflict();
  }

  // The base content is downloaded and hashed anew, since the stored hash may be empty after the
  // refresh further down.
  auto baseContent = csclient::DownloadFileVersionWithRewrapClient(*job.Config, ws.GetUserID(), job.UserKey,
                                                                   job.DeviceKey, job.CollID, job.FileID, base,
                                                                   job.Trace(), kCloudEdit, &ws);
  if (!baseContent) return fail(baseContent.error());
  auto baseHash = hashDownload(**baseContent);
  if (!baseHash) return fail(baseHash.error());
  const bool unchanged = *baseHash == *localHash;
  if (unchanged && current == base) return {};
  if (unchanged) {
    // Nothing of the user's is in the local copy: it takes the server's current content whole.
    auto latest = csclient::DownloadFileWithRewrapClient(*job.Config, ws.GetUserID(), job.UserKey, job.DeviceKey,
                                                         collI, job.FileID, job.Trace(), kCloudEdit, &ws);
    if (!latest) return fail(latest.error());
    auto f = pfs::Open(job.Filepath, pfs::kWrite | pfs::kTruncate);
    if (!f) return fail(f.error());
    // Run as a closure so that closeOnExit closes the file before the job's version is updated.
    Status written = [&]() -> Status {
      closeOnExit close{*f, job.LogEntry()};
      std::string buf(256 * 1024, '\0');
      for (;;) {
        auto n = (*latest)->Read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        // A read of zero bytes is the end of the download.
        if (*n == 0) return {};
        if (auto st = f->WriteAll(std::string_view(buf.data(), *n)); !st) return st;
      }
    }();
    if (!written) return written;
    // No hash: the next save or the close sends the file.
    return agm.UpdateJobFileVersionAndHash(job, current, "");
  }
  // Here the local content is known to differ from the base, and only the server's side is still
  // open.
  if (current == base) {
    job.LogEntry().Warn("Uploading previously unsaved content");
    return tryUploadAndUpdateFile(ws, job, agm);
  }
  return conflict();
}

// ---- watching ----

Status runSession(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm) {
  auto watcher = job.FileWatcher();
  if (auto st = job.WatchFileFunc(*watcher); !st) return fail(formatHardFailError(st.error()));
  const Context ctx = job.Ctx();
  auto events = job.SwatcherEventChan();
  for (;;) {
    auto batch = events->receive(ctx);
    // An empty receive means either an ended context or a closed channel, and the context is asked
    // first. A batch that did arrive is handled even if the context has ended meanwhile.
    if (!batch && ctx.done()) {
      job.LogEntry().Info("job cancelled. Terminating edit session");
      auto cause = ctx.cause();
      if (cause && cause->is(asyncjob::errCancelCtxOverhangSession)) return fail(Error(asyncjob::errCancelCtxOverhangSession));
      // Only the user's cancel ends the session here. A daemon that stops keeps the session,
      // local copy and lock for its next start.
      if (cause && cause->is(asyncjob::errCanceledByUser)) return {};
      return fail(cause ? *cause : Error("edit session stopped"));
    }
    // The context is still alive, so the channel itself was closed and no further save could be
    // seen.
    if (!batch) return fail(watchHardFail("event chan of single file watcher is closed"));
    // The batch is keyed by path and this watcher follows a single file, so a batch without its
    // path ends the session as an error.
    auto it = batch->find(watcher->Filepath());
    if (it == batch->end()) return fail(watchHardFail("event with invalid file path"));
    switch (it->second.Action) {
      case watcher::Op::Update: {
        auto hash = osutil::FileHash(job.Filepath);
        if (!hash) return fail(formatHardFailError(hash.error()));
        // An event doesn't prove new content: saving the same bytes again raises one too.
        // Comparing hashes keeps that from making a new version, and also keeps content already
        // stored in a conflict copy from being sent again.
        if (*hash == job.LastUpdatedHash()) {
          job.LogEntry().Info("content unchanged since the last upload");
          continue;
        }
        job.LogEntry().Info("Detected new content");
        if (auto st = tryUploadAndUpdateFile(ws, job, agm); !st) return st;
        continue;
      }
      // The close may bring content that no Update event has covered, so the file is hashed once
      // more and sent if it differs. The stage moves to Upload only after that; a failed upload
      // leaves the job in Edit.
      case watcher::Op::FileClosed: {
        auto hash = osutil::FileHash(job.Filepath);
        if (!hash) return fail(hash.error());
        if (*hash != job.LastUpdatedHash())
          if (auto st = tryUploadAndUpdateFile(ws, job, agm); !st) return st;
        return agm.UpdateJobStage(job, JobStage::Upload);
      }
      default:
        continue;
    }
  }
}

// ---- uploads ----

Status tryUploadAndUpdateFile(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm) {
  // Sends the local content as the file's next version, or as a conflict copy if that would go
  // over someone else's work. The version and the lock are checked before any block is sent, and
  // the server's answer is checked for the same two conditions afterwards.
  auto coll = job.GetColl(job.CollID);
  if (!coll) return fail(coll.error());
  auto file = csclient::FetchFile(ws, **coll, job.FileID);
  if (!file) return fail(file.error());
  const ID parentID = parentOf(*file);
  const logging::Entry log = job.LogEntry();
  const Version base = job.FileVersion();

  // With base A and the server at B, the local content never saw B's changes, so it must not
  // become the version after B.
  if (versionOf(*file) != base) {
    log.Warn("Detected version conflict. Creating conflict file to save content");
    return createConflictFile(ws, job, agm, parentID);
  }
  const std::string& lockedBy = file->lock_info().locked_by_user_id();
  // An empty id means nobody holds the lock, and the user's own lock doesn't stand in the way.
  if (!lockedBy.empty() && !sameUser(lockedBy, ws.GetUserID())) {
    log.WithField("lockedBy", lockedBy).WithField("userID", ws.GetUserID())
        .Warn("File locked by another user. Creating conflict file to save content");
    return createConflictFile(ws, job, agm, parentID);
  }

  auto hash = uploadAndUpdateFile(ws, job.CollID, job.FileID, base, job.Filepath, job.Trace(), job.GetColl);
  if (!hash) {
    // Another version or lock can land between the fetch above and the update. The server then
    // refuses, and the refusal is recognised by its text, so these tests depend on its wording.
    const std::string& text = hash.error().message();
    if (text.find("version-conflict") != std::string::npos) {
      log.Warn("Detected version conflict. Creating conflict file to save content");
      return createConflictFile(ws, job, agm, parentID);
    }
    if (csclient::IsLockedFileBusyError(text)) {
      log.Warn("File locked by another user. Creating conflict file to save content");
      return createConflictFile(ws, job, agm, parentID);
    }
    return fail(hash.error());
  }
  log.Info("Uploaded new content successfully");
  // The upload gave the file a new version, which has to become the base. With the old one kept,
  // the next save would take the user's own upload for a conflict.
  auto updated = csclient::FetchFile(ws, **coll, job.FileID);
  if (!updated) return fail(updated.error());
  return agm.UpdateJobFileVersionAndHash(job, versionOf(*updated), *hash);
}

// Sends the blocks first and only then calls UpdateFile, which ties them to a new version. If the
// transfer breaks off, the function returns before that call and the file's version is not
// touched. The result is the hash of the content sent, which callers store as the last updated
// hash.
Result<std::string> uploadAndUpdateFile(csclient::CSClientI& ws, const ID& collID, const ID& fileID,
                                        const Version& fileVersion, const std::string& fp, const std::string& trace,
                                        const collection::GetCollFunc& getColl) {
  auto keys = csclient::GetFileKeysAndCollection(ws, collID, fileID, getColl);
  if (!keys) return fail(keys.error());
  const logging::Entry log = logging::UserField(ws.GetUserID()).WithField("trace", trace);
  auto f = pfs::Open(fp, pfs::kRead);
  if (!f) return fail(formatHardFailError(f.error()));
  // Declared after f and before the sources that read from it, so on return the sources go first,
  // then the file is closed, then f is destroyed.
  closeOnExit close{*f, log};
  auto plain = fsutil::FileSource::FromFile(*f);
  HashingSource src(plain);
  const std::int64_t blockSize = ws.GetDefaultBlockSize();
  auto bar = csclient::ComputeBlockRangesAndPrepareBar(src, blockSize);
  if (!bar) return fail(bar.error());
  // Taken last: the hash covers exactly the size the blocks are cut from.
  auto size = src.FileSize();
  if (!size) return fail(formatHardFailError(size.error()));

  auto ids = ws.UploadFileBlocks(transferContext(), collID.str(), keys->readKey, keys->signKeys, src, *size, blockSize,
                                 trace, bar->get());
  if (!ids) return fail(ids.error());
  // Taken from the source the upload read, not from the file on disk: a save made during the
  // transfer still differs from this hash and is sent later.
  auto sent = src.Hash();
  if (!sent) return fail(sent.error());
  auto info = f->Stat();
  if (!info) return fail(info.error());
  auto newVersion = collection::NewVer();
  if (!newVersion) return fail(newVersion.error());
  // Names both the version the edit started from and the one it creates, along with the local
  // file's modification time.
  auto updated = ws.UpdateFile(collID.str(), keys->signKeys, fileID.str(), fileVersion.str(), newVersion->str(), *ids,
                               rfc3339Of(info->mtime_ns));
  if (!updated) return fail(updated.error());
  return *sent;
}

// ---- the end of a session ----

Status cleanUpAndDeleteLocalFile(EditJob& job, csclient::CSClientI& ws) {
  // Removes the local copy and then gives the lock back. It relies on ProcessEditJob having sent
  // any differing content beforehand, except after a cancel by the user.
  const logging::Entry log = job.LogEntry();
  Status removed;
  // The disk is read only after the user's cancel. In the other cases the stored hash is compared
  // with itself, so the copy is plainly deleted.
  auto hash = cancelledByUser(job) ? osutil::FileHash(job.Filepath) : Result<std::string>(job.LastUpdatedHash());
  if (hash && *hash != job.LastUpdatedHash()) {
    // The user gave up the session with saves that never went up: they stay in the recycle bin.
    log.Warn("moving the local copy with changes that were not uploaded to the recycle bin");
    removed = osutil::TrashAllIfExist(job.Filepath, job.Trace(), job.UserID());
  } else {
    removed = osutil::RemoveIfExist(job.Filepath);
  }
  if (!removed) {
    log.WithError(removed.error()).Error("failed to delete local file");
    return removed;
  }
  // Unlocking comes last: if the copy can't be removed, the error returns above and the lock stays
  // with the user.
  if (auto st = tryUnlockFile(job, ws); !st) return st;
  log.Info("unlock file and deleted local file successfully");
  return {};
}

Status tryUnlockFile(EditJob& job, csclient::CSClientI& ws) {
  auto coll = job.GetColl(job.CollID);
  if (!coll) return fail(coll.error());
  auto file = csclient::FetchFile(ws, **coll, job.FileID);
  if (!file) return fail(file.error());
  // A file that is not locked, or is locked by someone else, is left as it is and counts as
  // success, so calling this twice does no harm.
  if (!sameUser(file->lock_info().locked_by_user_id(), ws.GetUserID())) return {};
  auto fresh = ws.FetchCollection(job.CollID);
  if (!fresh) return fail(fresh.error());
  return UnlockFile(ws, **fresh, job.FileID);
}

// ---- conflict copies ----

Result<bool> isfileNameExist(const collection::CollectionI& collI, csclient::CSClientI& ws, const ID& collID,
                             const ID& dirID, const std::string& filename) {
  ::collection::FSMessage_Dir listing;
  // Points either into collI or into decrypted below. Both outlive the switch, because
  // ParseEntries still needs the keys after it.
  const collection::ReaderKeysI* keys = nullptr;
  collection::ACLNode decrypted;
  switch (collI.ProtocolVersion()) {
    case 1: {
      const auto* collV1 = collection::ToV1(collI);
      if (!collV1) return fail(collection::ErrExpectedCollectionV1);
      std::optional<collection::PrivateKey> reader;
      if (collV1->Keys) reader = collV1->Keys->ReaderKey(kNewest);
      auto dir = ws.FetchDir(collID, dirID, reader, true, false);
      if (!dir) return fail(dir.error());
      listing = std::move(*dir);
      if (!collV1->Keys) return fail(csclient::ErrReaderKeyNil);
      keys = collV1->Keys.get();
      break;
    }
    case 2: {
      const auto* collV2 = collection::ToV2(collI);
      if (!collV2) return fail(collection::ErrExpectedCollectionV2);
      if (!collV2->Keys) return fail(csclient::ErrAccessKeyNil);
      auto access = collV2->Keys->AccessKey(kNewest);
      auto dir = ws.FetchDirV2(collID, dirID, access, true, false, true, false);
      if (!dir) return fail(dir.error());
      listing = std::move(*dir);
      const ID maintainer = collection::ToID(listing.maintainer_id());
      // Names in the directory are opened with the keys of its maintainer node, which the
      // collection's tree usually supplies without another request.
      if (auto node = collV2->ACLTree.find(maintainer); node != collV2->ACLTree.end() && node->second.Keys) {
        keys = node->second.Keys.get();
        break;
      }
      // The tree lacks the node: decrypt it from its own directory.
      Result<collection::ACLNode> node = fail("no node");
      // If the directory is its own maintainer, the listing already fetched is enough; otherwise
      // the maintainer's directory has to be fetched first.
      if (maintainer == dirID) {
        node = ws.DecryptACLNode(collID, *collV2->Keys, listing);
      } else {
        auto nodeDir = ws.FetchDirV2(collID, maintainer, access, false, false, false, false);
        if (!nodeDir) return fail(nodeDir.error());
        node = ws.DecryptACLNode(collID, *collV2->Keys, *nodeDir);
      }
      if (!node) return fail(node.error());
      decrypted = std::move(*node);
      if (!decrypted.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
      keys = decrypted.Keys.get();
      break;
    }
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
  auto entries = collection::ParseEntries(listing, collI, *keys, false, ws.GetUserID());
  if (!entries) return fail(entries.error());
  // Deleted entries don't occupy their name. The comparison is exact, so "Report.txt" does not
  // block "report.txt".
  for (const auto& e : *entries)
    if (!e.Deleted && e.Name == filename) return true;
  return false;
}

Result<std::string> GenerateVerifiedConflictName(const std::string& path, const collection::CollectionI& collI,
                                                 csclient::CSClientI& ws, const ID& collID, const ID& dirID,
                                                 const std::string& userInitials) {
  const std::string name = pfs::Base(path);
  // Tries the indexes 0 to 99 and fetches the directory anew for each one. A check that fails uses
  // up its index, so a server that can't be reached ends in ErrMaxIdxReached after 100 attempts
  // and not in its own error.
  for (int i = 0; i < 100; ++i) {
    std::string candidate = pfs::Base(fsutil::GenerateConflictName(name, i, userInitials));
    auto taken = isfileNameExist(collI, ws, collID, dirID, candidate);
    if (!taken) {
      logging::UserField(ws.GetUserID()).WithError(taken.error()).WithField("conflictIdx", i)
          .Warn("failed to check a conflict name, trying the next index");
      continue;
    }
    if (!*taken) return candidate;
  }
  return fail(fsutil::ErrMaxIdxReached);
}

// Stores the local content as a new file in directory parentID and leaves the original on the
// server as it is. The session then goes on with the original file: its local copy stays open, and
// only the job's version and hash move on.
Status createConflictFile(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm, const ID& parentID) {
  auto coll = ws.FetchCollection(job.CollID);
  if (!coll) return fail(coll.error());
  auto name = GenerateVerifiedConflictName(job.Filepath, **coll, ws, job.CollID, parentID, agm.UserInitials());
  if (!name) return fail(name.error());
  const logging::Entry log = job.LogEntry();
  auto f = pfs::Open(job.Filepath, pfs::kRead);
  if (!f) return fail(formatHardFailError(f.error()));
  closeOnExit close{*f, log};

  // Starts out as a failure, so a protocol version that matches no case ends with this error.
  Result<conflictKeys> keys = fail(hardFail(collection::ErrInvalidProtocolVersion));
  switch ((*coll)->ProtocolVersion()) {
    case 1: {
      const auto* collV1 = collection::ToV1(**coll);
      keys = collV1 ? conflictKeysV1(ws, *collV1, job.CollID, parentID)
                    : Result<conflictKeys>(fail(hardFail(collection::ErrExpectedCollectionV1)));
      break;
    }
    case 2:
      keys = conflictKeysV2(ws, **coll, job.CollID, parentID);
      break;
    default:
      break;
  }
  if (!keys) return fail(keys.error());

  auto plain = fsutil::FileSource::FromFile(*f);
  HashingSource src(plain);
  // The copy gets an id of its own; job.FileID goes on naming the original.
  auto id = collection::NewID();
  if (!id) return fail(id.error());
  auto bar = csclient::ComputeBlockRangesAndPrepareBar(src, ws.GetDefaultBlockSize());
  if (!bar) return fail(bar.error());
  auto version = collection::NewVer();
  if (!version) return fail(version.error());
  // The copy is stamped with the present time from the job's clock, unlike a normal upload, which
  // sends the local file's modification time.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(job.Ctx().clock().now());
  auto made = csclient::CreateFileWithUploadBlocks(
      transferContext(), ws, job.CollID.str(), id->str(), keys->readKey, keys->signKeys, parentID.str(),
      keys->parentVersion.str(), version->str(), keys->parentKey, *name, src, job.Trace(),
      rfc3339Of(now.time_since_epoch().count()), bar->get());
  if (!made) return fail(made.error());
  log.Info("created conflict file");

  // The base becomes the original's current version. With base A and the server at B, the job now
  // holds B, and the next save is checked against B. If the cause was another user's lock, later
  // saves keep making conflict copies for as long as that lock is held.
  auto file = csclient::FetchFile(ws, **coll, job.FileID);
  if (!file) return fail(file.error());
  auto sent = src.Hash();
  if (!sent) return fail(sent.error());
  return agm.UpdateJobFileVersionAndHash(job, versionOf(*file), *sent);
}

}  // namespace zx::filesync
