/*
 * Creates and moves files and folders at wanted paths, renaming what stands in the way to a free
 * conflict name. The detail functions try an operation, read its error code, clear the obstacle
 * through moveConflict or createDir and try again, up to kMaxAttempts times. Files move by hard
 * link and removal of the old name, folders by rename. No lock is held between steps, so another
 * program may change a path at any point, which is why results of earlier checks are tested again.
 * FSUtil's methods at the end supply the user ID; MoveFile and MoveDir there make a single
 * attempt.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/internal.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::fsutil {
namespace pfs = zx::platform::fs;
using namespace osutil;

namespace {

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

bool Code(const Error& err, std::uint32_t code) { return pfs::HasCode(err, code); }

}  // namespace

// Builds "stem-tag (conflict N).ext" in the same folder. Counters already in the stem are removed
// first, so they do not pile up: "a (conflict 3).txt" with tag u1 and index 0 becomes "a-u1
// (conflict 0).txt".
std::string GenerateConflictName(std::string_view path, int conflictIdx, std::string_view userTag) {
  static const RE2 kCounter(R"( \(conflict \d+\))");
  std::string dir = pfs::Dir(path);
  std::string base = pfs::Base(path);
  std::string stem = base;
  std::string ext;
  bool hasExt = false;
  // Only the last dot counts, so "a.tar.gz" splits into "a.tar" and "gz". A leading dot starts no
  // extension: ".env" becomes ".env-u1 (conflict 0)". For "a." the extension is empty, and hasExt
  // is what keeps the final dot.
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot != 0) {
    hasExt = true;
    stem = base.substr(0, dot);
    ext = base.substr(dot + 1);
  }
  RE2::GlobalReplace(&stem, kCounter, "");
  std::string name = fmt::format("{}-{} (conflict {})", stem, userTag, conflictIdx);
  if (hasExt) name = fmt::format("{}.{}", name, ext);
  return pfs::Join(dir, name);
}

// Tries the indexes 0 to 99 and returns the first name known not to exist; a name that could not
// be checked is passed over as if taken. The name is not reserved, so a caller must expect it to
// be in use by the time it renames.
Result<std::string> GenerateVerifiedConflictName(std::string_view path, std::string_view userID) {
  for (int idx = 0; idx < 100; ++idx) {
    std::string name = GenerateConflictName(path, idx, userID);
    auto exists = Exists(name);
    if (exists && !*exists) return name;
  }
  return fail(ErrMaxIdxReached);
}

namespace detail {

// True for "Docs/A.txt" to "docs/a.txt", but false when only the folder part differs in case,
// because the last names must differ. Where names ignore case, such a target is the source itself
// and must not be treated as a separate entry in the way.
bool CaseOnlyRename(std::string_view from, std::string_view to) {
  std::string fb = pfs::Base(from), tb = pfs::Base(to);
  return pfs::EqualFold(pfs::Dir(from), pfs::Dir(to)) && fb != tb && pfs::EqualFold(fb, tb);
}

// An existing separator is not doubled, and the empty test keeps back() from being called on an
// empty string.
std::string WithTrailingSeparator(std::string_view path) {
  std::string p(path);
  char sep = pfs::IsNativePath(path) ? '/' : '\\';
  if (p.empty() || p.back() != sep) p += sep;
  return p;
}

// A read of 0 bytes ends the copy. On a read or write error, what was written so far stays in the
// file, and closing it is left to the caller.
Status CopyInto(const ReadFn& reader, pfs::File& file) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = reader(std::span<char>(buf.data(), buf.size()));
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto s = file.WriteAll(std::string_view(buf.data(), *n)); !s) return s;
  }
}

// Has three outcomes: the new name, an empty string when nothing is left at path, or an error. An
// empty string is therefore a success, and the path is free in that case too.
Result<std::string> moveConflict(std::string_view path, std::string_view userID,
                                 std::string_view trace) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto conflict = GenerateVerifiedConflictName(path, userID);
    if (!conflict) return fail(conflict.error());
    auto log = Log(userID, trace).WithField("path", path).WithField("conflictPath", *conflict);
    auto renamed = pfs::Rename(path, *conflict);
    if (renamed) return *conflict;
    const Error& err = renamed.error();
    // Another entry took the name after it was checked; the next turn looks for a free index
    // again.
    if (IsAlreadyExists(err)) continue;
    // Denied access or a file in use is handed to the caller at once, without further attempts
    // here.
    if (LinkErrorEACCESSBUSY(err)) return fail(err);
    if (Code(err, pfs::kErrorPathNotFound) || Code(err, pfs::kErrorFileNotFound)) return std::string();

    log.WithField("err", err).Warn("moveConflict: rename failed, renaming it as a folder");
    auto st = pfs::Stat(*conflict);
    if (!st && !StatErrNotFound(st.error())) {
      log.WithField("err", st.error()).Warn("moveConflict: cannot examine the conflict name");
      continue;
    }
    // A file has appeared under the conflict name, so a new name is needed. If the name is free or
    // belongs to a folder, the rename below is still tried.
    if (st && !st->is_dir) continue;
    auto again = pfs::Rename(WithTrailingSeparator(path), *conflict);
    if (again) return *conflict;
    const Error& err2 = again.error();
    if (IsAlreadyExists(err2)) continue;
    if (Code(err2, pfs::kErrorFileNotFound)) {
      log.WithField("err", err2).Warn("conflict disappeared, returning");
      return std::string();
    }
    // This rename used the path with a separator added, so the code alone does not settle that the
    // entry is gone. The plain path is looked up: if it is still there, another attempt follows.
    if (Code(err2, pfs::kErrorPathNotFound)) {
      auto exists = Exists(path);
      if (!exists) return fail(exists.error());
      if (*exists) continue;
      log.Warn("conflict disappeared, returning");
      return std::string();
    }
  }
  return fail(ErrMoveConflictTooManyRetries);
}

namespace {
// The modification time shows a rewrite in place, while device and inode show a different file put
// under the same name even if its time is equal.
bool unchangedFile(const pfs::FileInfo& a, const pfs::FileInfo& b, const logging::Entry& log) {
  if (a.mtime_ns != b.mtime_ns) {
    log.Warn("unchangedFile: modtime mismatch");
    return false;
  }
  if (a.device != b.device || a.inode != b.inode) {
    log.Warn("unchangedFile: file identity mismatch");
    return false;
  }
  return true;
}
}  // namespace

// Success does not mean that the file was deleted: it is also returned when the file had already
// gone or was kept because it changed.
Status removeIfUnchangedSince(std::string_view path, const pfs::FileInfo& start,
                              std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace).WithField("path", path);
  auto st = pfs::Stat(path);
  if (!st) {
    if (StatErrNotFound(st.error())) {
      log.WithField("error", st.error()).Info("xconflict.removeIfUnchangedSince.Stat file not found");
      return {};
    }
    log.WithField("error", st.error()).Warn("xconflict.removeIfUnchangedSince.Stat");
    return fail(st.error());
  }
  if (!unchangedFile(start, *st, log)) {
    log.Info("xconflict.removeIfUnchangedSince: Change detected, not deleting.");
    return {};
  }
  auto removed = RemoveIfExist(path);
  if (!removed) log.WithField("error", removed.error()).Warn("xconflict.removeIfUnchangedSince.Remove");
  return removed;
}

// The file is moved aside first and judged under its new name, so pathname becomes free whether or
// not the copy is kept. A copy whose hash equals syncHash, or downloadHash during a download,
// holds content already known and goes on to removal; one with another hash stays as the user's
// conflict copy.
Status handleLocalFileConflict(std::string_view pathname, std::string_view syncHash,
                               bool isDownload, std::string_view downloadHash,
                               std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace);
  auto conflict = moveConflict(pathname, userID, trace);
  if (!conflict) {
    log.WithField("pathname", pathname).WithField("isDownload", isDownload)
        .Warn("xconflict.handleLocalFileConflict.moveConflict failed");
    return fail(conflict.error());
  }
  if (conflict->empty()) return {};
  log = log.WithField("conflictName", *conflict);
  // This must be taken before the hash. A write during or after hashing then shows up as a
  // difference from st, and removeIfUnchangedSince keeps the file.
  auto st = pfs::Stat(*conflict);
  if (!st) {
    log.WithField("error", st.error()).Error("stat conflict file failed, deleting conflict");
    // With no examination to compare against, a copy that is there now is kept.
    auto again = pfs::Stat(*conflict);
    if (!again) {
      if (StatErrNotFound(again.error())) return {};
      return fail(again.error());
    }
    return {};
  }
  if (st->is_dir) {
    log.Info("xconflict.handleLocalFileConflict.IsDir=true, keeping conflict");
    return {};
  }
  auto hash = osutil::FileHash(*conflict);
  if (!hash) {
    log.WithField("error", hash.error()).Warn("fileHash failed, deleting conflict");
  } else if (*hash == syncHash) {
    log.Debug("local and stored hash of the file match, so delete conflict");
  } else if (isDownload && *hash == downloadHash) {
    log.Debug("local and upstream hash of the file match, so delete conflict");
  } else {
    log.WithField("conflictHash", *hash).WithField("syncHash", syncHash).Info("Keeping file conflict.");
    return {};
  }
  return removeIfUnchangedSince(*conflict, *st, userID, trace);
}

// Goes through a conflict name because, where names ignore case, from and to are the same entry:
// "docs" is first renamed to a free name and then to "Docs".
Status renameCanonically(std::string_view from, std::string_view to, std::string_view username) {
  auto conflict = GenerateVerifiedConflictName(from, username);
  if (!conflict) return fail(conflict.error());
  if (auto s = pfs::Rename(from, *conflict); !s) return s;
  return pfs::Rename(*conflict, to);
}

Status createDir(std::string_view newpath, std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace);
  Error last("");
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto made = pfs::MkdirAll(newpath);
    if (made) {
      std::string parent = pfs::Dir(newpath);
      // Where names ignore case, MkdirAll can succeed on a folder spelled differently. Asked for
      // "Docs" with "docs" present, the listing finds "docs" and it is renamed. Only the last part
      // of the path is corrected this way.
      auto entries = pfs::ReadDir(parent);
      if (!entries) return fail(entries.error().message());
      std::string base = pfs::Base(newpath);
      for (const auto& e : *entries) {
        if (e.name != base && pfs::EqualFold(e.name, base)) {
          return renameCanonically(pfs::Join(parent, e.name), newpath, userID);
        }
      }
      return {};
    }
    last = made.error();
    // A file may stand where a parent folder is needed. The error carries the path that failed,
    // which can be higher up than newpath, and that entry is moved aside so that the next attempt
    // can build the chain. If moving it fails, this is logged and the attempts go on.
    if (Code(last, pfs::kErrorPathNotFound)) {
      if (auto info = pfs::AsPathError(last)) {
        auto conflict = moveConflict(info->path, userID, trace);
        if (!conflict) {
          log.WithField("error", conflict.error()).WithField("conflictName", info->path)
              .Error("move conflict failed");
        } else {
          log.WithField("conflictName", *conflict)
              .Info("xconflict.createDir: I got ENOTDIR, so I created a conflict.");
        }
      }
    }
    if (attempt + 1 < kMaxAttempts) Pause();
  }
  // The last error is wrapped, so the message keeps the cause of the final failure beside the
  // path.
  return fail(last.wrap(fmt::format("too many attempts to create dir {}", newpath)));
}

Status moveDir(std::string_view from, std::string_view to, std::string_view userID,
               std::string_view trace) {
  auto log = Log(userID, trace).WithField("from", from).WithField("to", to);
  Error last("");
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Must come before the Stat below. Where names ignore case, Stat would find the source under
    // the target's name, and the folder about to be moved would be set aside as a conflict.
    if (CaseOnlyRename(from, to)) {
      log.Info("moveDir: rename a canonical name.");
      return renameCanonically(from, to, userID);
    }
    auto st = pfs::Stat(to);
    if (st) {
      // Whatever is at the target, file or folder, is renamed, so its content is kept. An empty
      // result means that it vanished meanwhile, and the move goes on.
      auto conflict = moveConflict(to, userID, trace);
      if (!conflict) {
        log.WithField("error", conflict.error()).Error("moveDir: moving the existing destination aside failed");
        last = conflict.error();
        Pause();
        continue;
      }
      log.WithField("conflictName", *conflict).Info("moveDir: destination existed, so I created a conflict.");
    } else if (!StatErrNotFound(st.error())) {
      last = st.error();
      Pause();
      continue;
    }
    auto renamed = pfs::Rename(from, to);
    log.WithField("errOsRename", renamed ? std::string() : renamed.error().message()).Info("moveDir");
    if (renamed) return {};
    last = renamed.error();
    // The target came into being after the Stat above; the next turn moves it aside.
    if (IsAlreadyExists(last)) continue;
    // A missing source or denied access is not something another attempt here would mend, so it
    // ends the loop.
    if (Code(last, pfs::kErrorFileNotFound) || LinkErrorEACCESS(last)) return fail(last);
    if (Code(last, pfs::kErrorPathNotFound) || LinkErrorINCORRECTPARAMETER(last)) {
      auto again = pfs::Stat(to);
      // Path not found on the target points to its parents and not to the source. The entry that
      // the error names is moved aside, or the target path if it names none, then the parent
      // folders are created and the move is tried again. Other results of this Stat end in the
      // error return below.
      if (!again && Code(again.error(), pfs::kErrorPathNotFound)) {
        auto info = pfs::AsPathError(again.error());
        auto conflict = moveConflict(info ? info->path : std::string(to), userID, trace);
        if (!conflict) return fail(conflict.error());
        log.WithField("conflictName", *conflict).Info("got ENOTDIR, so I created a conflict.");
        if (auto made = createDir(pfs::Dir(to), userID, trace); !made) {
          log.WithField("err", made.error()).Info("moveDir: createDir for parent path failed");
          return made;
        }
        continue;
      }
    }
    log.WithField("err", last).WithField("retryNum", attempt).Info("moveDir: unknown error");
    return fail(last);
  }
  return fail(last.wrap(fmt::format("too many attempts to move dir {}->{}", from, to)));
}

// Falls back to creating the target when the source is missing or its move fails over a path or
// name code, so the wanted folder can still come about. Other errors are returned as they are.
Status moveOrCreateDir(std::string_view from, std::string_view to, std::string_view userID,
                       std::string_view trace) {
  auto moved = moveDir(from, to, userID, trace);
  Log(userID, trace).WithField("from", from).WithField("to", to)
      .WithField("err", moved ? std::string() : moved.error().message())
      .WithField("trace", trace).Warn("movingOrCreateDir");
  if (moved) return {};
  const Error& err = moved.error();
  if (Code(err, pfs::kErrorFileNotFound) || Code(err, pfs::kErrorPathNotFound) ||
      LinkErrorINVALIDNAME(err) || LinkErrorInvalidDirName(err)) {
    return createDir(to, userID, trace);
  }
  return moved;
}

Status createFile(std::string_view newpath, std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace).WithField("filepath", newpath);
  Error last("");
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // No kTruncate is passed here, unlike in copyFile, so the call does not ask for existing
    // content to be cleared.
    auto f = pfs::Open(newpath, pfs::kRead | pfs::kWrite | pfs::kCreate);
    if (f) return f->Close();
    last = f.error();
    if (FileExists(last)) {
      // The empty-file hash is passed as both known hashes, so a file that matches it goes on to
      // removal, while one with another hash is kept under its conflict name.
      auto handled = handleLocalFileConflict(newpath, kEmptyHash, true, kEmptyHash, userID, trace);
      if (!handled) log.WithField("err", handled.error()).Error("handle conflict error");
    } else if (Code(last, pfs::kErrorPathNotFound)) {
      // Builds the missing parents for the next attempt. A failure is only logged, as the next
      // open will show whether the path can be used.
      if (auto made = createDir(pfs::Dir(newpath), userID, trace); !made) {
        log.WithField("err", made.error()).Error("broken hierarchy");
      }
    }
    if (attempt + 1 < kMaxAttempts) Pause();
  }
  return fail(last.wrap(fmt::format("too many attempts to create file: {}", newpath)));
}

// Second half of a move by hard link: both names lead to the same data, so removing the original
// leaves the file at newpath. If that fails, newpath is removed again so that the file does not
// stay under two names. The first error is returned even if the undo fails as well.
Status unlinkFile(std::string_view original, std::string_view newpath, std::string_view userID) {
  auto removed = RemoveIfExist(original);
  if (removed) return {};
  auto log = logging::UserField(userID);
  log.WithField("err", removed.error()).WithField("path", original).Warn("unlinkFile.Remove original failed");
  if (auto undo = RemoveIfExist(newpath); !undo) {
    log.WithField("err", undo.error()).WithField("newpath", newpath).Error("unlinkFile.Remove newpath");
  }
  return removed;
}

Status copyFile(std::string_view source, std::string_view dest) {
  // Opened before the destination, so a source that cannot be opened fails before dest is created
  // or truncated.
  auto src = pfs::Open(source, pfs::kRead);
  if (!src) return fail(src.error());
  auto dst = pfs::Open(dest, pfs::kRead | pfs::kWrite | pfs::kCreate | pfs::kTruncate);
  if (!dst) return fail(dst.error());
  auto copied = CopyInto([&](std::span<char> buf) { return src->Read(buf); }, *dst);
  if (auto c = dst->Close(); !c) {
    logging::Entry().WithField("error", c.error()).WithField("dest", dest).Error("Failed to close destination file");
  }
  if (auto c = src->Close(); !c) {
    logging::Entry().WithField("error", c.error()).WithField("source", source).Error("Failed to close source file");
  }
  return copied;
}

Status moveFile(std::string_view from, std::string_view to, bool hasContentChanged,
                std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace).WithField("from", from).WithField("to", to)
                 .WithField("hasContentChanged", hasContentChanged);
  Error last("");
  for (int itr = 0; itr < kMaxAttempts; ++itr) {
    // Creating a hard link fails if the target name exists, whereas a rename could replace it.
    // This is what protects a file that appears at the target at the last moment.
    auto linked = pfs::Link(from, to);
    if (linked) return unlinkFile(from, to, userID);
    last = linked.error();
    if (Code(last, pfs::kErrorFileNotFound)) return fail(last);
    // A hard link cannot span two drives, so the content is copied instead.
    if (LinkErrorNOTSAMEDRIVE(last, userID)) return copyFile(from, to);
    if (!IsAlreadyExists(last)) {
      // The target's parent folder may be missing. Once createDir has succeeded the link is tried
      // again at once, which uses up one attempt.
      if (Code(last, pfs::kErrorPathNotFound) || LinkErrorINCORRECTPARAMETER(last)) {
        std::string parent = pfs::Dir(to);
        if (createDir(parent, userID, trace)) continue;
        return fail(last.wrap(fmt::format("failed to make the target dir {}", parent)));
      }
      return fail(last.wrap("unhandled error"));
    }
    // Where names ignore case, the link reports an existing target because that target is the
    // source itself. With unchanged content, changing the spelling of the name is all that is
    // needed.
    if (CaseOnlyRename(from, to)) {
      if (!hasContentChanged) return renameCanonically(from, to, userID);
      log.WithField("itr", itr).Info("moveFile: failed to rename canonically");
    }
    // A failure here is only logged: the next link attempt shows whether the target is still
    // taken.
    auto conflict = moveConflict(to, userID, trace);
    if (!conflict) {
      log.WithField("err", conflict.error()).WithField("itr", itr).Error("moved conflict failed");
    } else {
      log.WithField("conflictName", *conflict).WithField("itr", itr)
          .Info("xconflict.moveFile: path already existed, so I created a conflict.");
    }
  }
  return fail(last.wrap(fmt::format("too many attempts to move file from {} to {}", from, to)));
}

Status moveOrCreateFile(std::string_view from, std::string_view to, bool hasContentChanged,
                        std::string_view userID, std::string_view trace) {
  auto moved = moveFile(from, to, hasContentChanged, userID, trace);
  // A new file is made only for a file-not-found code carried by a link error, meaning the link
  // step itself failed. The same code on another kind of error is returned to the caller.
  if (!moved && pfs::IsLinkError(moved.error()) && Code(moved.error(), pfs::kErrorFileNotFound)) {
    return createFile(to, userID, trace);
  }
  return moved;
}

}  // namespace detail

Status FSUtil::CreateDir(std::string_view newpath, std::string_view trace) const {
  return detail::createDir(newpath, userID_, trace);
}

Status FSUtil::CreateFile(std::string_view newpath, std::string_view trace) const {
  return detail::createFile(newpath, userID_, trace);
}

Status FSUtil::MoveOrCreateDir(std::string_view from, std::string_view to,
                               std::string_view trace) const {
  return detail::moveOrCreateDir(from, to, userID_, trace);
}

Status FSUtil::MoveOrCreateFile(std::string_view from, std::string_view to,
                                bool hasContentChanged, std::string_view trace) const {
  return detail::moveOrCreateFile(from, to, hasContentChanged, userID_, trace);
}

// Makes one attempt, without creating parent folders or moving anything aside, so an existing
// target comes back as the link's error.
Status FSUtil::MoveFile(std::string_view from, std::string_view to) const {
  auto linked = pfs::Link(from, to);
  if (linked) return detail::unlinkFile(from, to, userID_);
  if (LinkErrorNOTSAMEDRIVE(linked.error(), userID_)) return detail::copyFile(from, to);
  logging::UserField(userID_).WithField("error", linked.error()).Warn("");
  return linked;
}

Status FSUtil::MoveDir(std::string_view from, std::string_view to) const {
  // The separator makes from name a folder, as in the second rename of moveConflict. An obstacle
  // at the target is left to the rename to report.
  return pfs::Rename(detail::WithTrailingSeparator(from), to);
}

}  // namespace zx::fsutil
