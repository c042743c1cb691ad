#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/internal.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::fsutil {
namespace pfs = zx::platform::fs;
using namespace osutil;

namespace {

constexpr std::string_view kTempFileName = "tempfilewithdata";

// Entries that only the system or this program put into a folder; they go before the folder.
constexpr std::array<std::string_view, 5> kHiddenEntries = {
    ".DS_Store", ".zembrix-nosync.dbdir", "desktop.ini", ".zembrix-nosync.ptr",
    ".zembrix-nosync.delete.ptr"};

std::uint32_t RandomNumber() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

}  // namespace

ReadFn BytesReader(std::string_view data) {
  auto offset = std::make_shared<std::size_t>(0);
  return [data, offset](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), data.size() - *offset);
    std::copy_n(data.data() + *offset, n, buf.data());
    *offset += n;
    return n;
  };
}

Status CreateTmpFileWithData(const ReadFn& readerSrc, std::string_view tmpfilePath) {
  auto f = pfs::Open(tmpfilePath, pfs::kRead | pfs::kWrite | pfs::kCreate | pfs::kExclusive);
  if (!f) {
    if (auto r = pfs::RemoveTree(tmpfilePath); !r) {
      logging::Entry().WithField("error", r.error()).Error("failed to remove temp file path");
    }
    return fail(f.error());
  }
  auto copied = detail::CopyInto(readerSrc, *f);
  // Closed before removal: an open file cannot be removed on Windows.
  if (auto c = f->Close(); !c) logging::Entry().WithField("error", c.error()).Error("failed to close file");
  if (!copied) {
    if (auto r = pfs::RemoveTree(tmpfilePath); !r) {
      logging::Entry().WithField("error", r.error()).Error("failed to remove temp file path");
    }
    return copied;
  }
  return {};
}

namespace {

// The elements of `path` below `root` (compared as text, letter case included), or none when
// the path does not lie strictly below it.
std::optional<std::vector<std::string_view>> ElementsBelow(std::string_view path, std::string_view root) {
  const bool native = pfs::IsNativePath(path);
  if (native != pfs::IsNativePath(root) || !path.starts_with(root) || path.size() == root.size()) return std::nullopt;
  const char sep = native ? '/' : '\\';
  std::string_view rest = path.substr(root.size());
  if (root.back() != sep) {
    if (rest.front() != sep) return std::nullopt;
    rest.remove_prefix(1);
  }
  std::vector<std::string_view> elems;
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t next = std::min(rest.find(sep, at), rest.size());
    elems.push_back(rest.substr(at, next - at));
    at = next + 1;
  }
  return elems;
}

}  // namespace

// The platform resolves each name as Windows would, ignoring letter case, and says when the
// path exists exactly as spelled; only a path that does not is compared name by name with the
// spelling found on disk. No folder is read to match one name.
Result<bool> CheckIfPathExistOnFS(std::string_view path, std::string_view userRoot) {
  const std::string p = pfs::Clean(path);
  const auto below = ElementsBelow(p, pfs::Clean(userRoot));
  if (!below) return false;
  struct stat st {};
  pfs::Seen seen = pfs::Seen::kNothing;
  auto onDisk = pfs::Resolve(p, st, seen);
  if (!onDisk) {
    if (StatErrNotFound(onDisk.error())) return false;
    return fail(onDisk.error());
  }
  if (seen == pfs::Seen::kStat) return true;
  if (seen == pfs::Seen::kMissing) return false;
  // The names below the root must be the disk's own; the root itself may be spelled otherwise.
  std::string_view found = *onDisk;
  for (auto elem = below->rbegin(); elem != below->rend(); ++elem) {
    const std::size_t slash = found.rfind('/');
    if (slash == std::string_view::npos || found.substr(slash + 1) != *elem) return false;
    found = found.substr(0, slash);
  }
  auto exists = pfs::Lstat(*onDisk);
  if (!exists) {
    if (StatErrNotFound(exists.error())) return false;
    return fail(exists.error());
  }
  return true;
}

namespace detail {

Status updateFile(std::string_view dst, std::string_view tmpfilepath, std::string_view serverHash,
                  std::string_view syncStoreHash, std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace);
  if (serverHash == kEmptyHash) {
    std::string parent = pfs::Dir(dst);
    auto entries = pfs::ReadDir(parent);
    if (!entries) return fail(entries.error());
    std::string base = pfs::Base(dst);
    for (const auto& e : *entries) {
      if (!pfs::EqualFold(e.name, base)) continue;
      if (e.name == base) {
        if (syncStoreHash == kEmptyHash) return {};
        break;
      }
      log.WithField("oldName", e.name).WithField("newName", base)
          .Info("updateFile: empty hash and rename canonically");
      return renameCanonically(pfs::Join(parent, e.name), dst, userID);
    }
  }

  bool conflict = false;
  auto local = osutil::FileHash(dst);
  if (!local) {
    if (IsAbsent(local.error())) {
      conflict = false;
    } else if (PathErrorEISDIR(local.error()) || PathErrorInvalidHandle(local.error())) {
      conflict = true;
    } else {
      return fail(local.error());
    }
  } else if (*local == serverHash) {
    return {};
  } else {
    conflict = *local != syncStoreHash;
  }

  auto tmpHash = osutil::FileHash(tmpfilepath);
  auto entry = log.WithField("tmpfilepath", tmpfilepath).WithField("dst", dst)
                   .WithField("serverHash", serverHash).WithField("syncStoreHash", syncStoreHash)
                   .WithField("tmpFileHash", tmpHash ? *tmpHash : std::string());
  if (!tmpHash) {
    entry = entry.WithField("err", tmpHash.error());
    if (IsAbsent(tmpHash.error())) {
      entry.Error("updateFile: tmp file not found");
    } else {
      entry.Error("updateFile: error hashing tmp file");
    }
    return fail(tmpHash.error());
  }
  if (*tmpHash != serverHash) {
    if (*tmpHash == kEmptyHash) {
      entry.Error("updateFile: tmp file is empty but server hash is not empty");
      return fail("tmp file is empty but server hash is not empty");
    }
    entry.Error("updateFile: tmp file does not match what the server gave us");
    return fail("tmp file has incorrect content");
  }

  if (conflict) {
    auto moved = moveConflict(dst, userID, trace);
    if (!moved) {
      return fail(moved.error().wrap(
          fmt::format("detected a conflict but failed to move it aside at {}", dst)));
    }
  }
  auto renamed = pfs::Rename(tmpfilepath, dst);
  if (renamed) return {};
  if (IsAbsent(renamed.error())) {
    if (auto made = createDir(pfs::Dir(dst), userID, trace); !made) {
      return fail(made.error().wrap(
          fmt::format("failed to create the broken parent dir hierarchy: {}", dst)));
    }
    return pfs::Rename(tmpfilepath, dst);
  }
  if (LinkErrorNOTSAMEDRIVE(renamed.error(), userID)) {
    log.WithField("dst", dst).Info("attempt to update file across different drives");
    return copyFile(tmpfilepath, dst);
  }
  return fail(renamed.error().message());
}

Result<std::string> tempFileWithData(const ReadFn& readerSrc, std::string_view tempDir) {
  std::string dir;
  for (int tries = 0;; ++tries) {
    dir = pfs::Join(tempDir, fmt::format("{}{}", kTempFolderPrefix, RandomNumber()));
    auto made = pfs::Mkdir(dir);
    if (made) break;
    if (!IsAlreadyExists(made.error()) || tries >= 100) return fail(made.error());
  }
  auto removeDir = [&] {
    if (auto r = pfs::RemoveTree(dir); !r) {
      logging::Entry().WithField("error", r.error()).Error("failed to remove temp directory");
    }
  };
  std::string path = pfs::Join(dir, kTempFileName);
  auto f = pfs::Open(path, pfs::kRead | pfs::kWrite | pfs::kCreate | pfs::kExclusive);
  if (!f) {
    removeDir();
    return fail(f.error());
  }
  auto copied = CopyInto(readerSrc, *f);
  if (auto c = f->Close(); !c) logging::Entry().WithField("error", c.error()).Error("failed to close file");
  if (!copied) {
    removeDir();
    return fail(copied.error());
  }
  return path;
}

Status deletePathname(std::string_view deletepath, std::string_view storedHash,
                      std::string_view userRoot, std::string_view userID, std::string_view trace) {
  auto log = Log(userID, trace).WithField("deletepath", deletepath).WithField("storedHash", storedHash);
  auto st = pfs::Stat(deletepath);
  if (!st) {
    if (StatErrNotFound(st.error())) return {};
    log.WithField("error", st.error()).Warn("deletePathname.Stat");
    return fail(st.error());
  }
  auto exact = CheckIfPathExistOnFS(deletepath, userRoot);
  if (!exact) return fail(exact.error());
  if (!*exact) return {};

  if (st->is_dir) {
    for (auto name : kHiddenEntries) {
      std::string child = pfs::Join(deletepath, name);
      if (auto r = RemoveAllIfExist(child); !r) {
        log.WithField("err", r.error()).WithField("deleteChild", child).Error("deleteHiddenFiles");
      }
    }
    auto again = pfs::Stat(deletepath);
    if (!again) {
      if (StatErrNotFound(again.error())) {
        log.Info("xconflict.deletePathname: stat err not found");
        return {};
      }
      log.WithField("error", again.error()).Info("xconflict.deletePathname: stat err");
      return fail(again.error());
    }
    if (!again->is_dir) {
      log.Info("xconflict.deletePathname: local file was a dir, but now is a file");
      return {};
    }
    auto removed = removeIfUnchangedSince(deletepath, *again, userID, trace);
    if (removed) return {};
    log.WithField("error", removed.error()).Error("deletePathname: removing the folder failed");
    if (!IsAccessDenied(removed.error())) return removed;
    // A read-only folder refuses removal: clear that state and try the plain removal again.
    // Never remove recursively here: the folder may hold local entries not yet synced.
    log.WithField("err", removed.error()).WithField("mode", again->mode)
        .WithField("modeString", fmt::format("{:o}", again->mode & 07777))
        .Error("deletePathname: access denied, clearing read-only and retrying");
    if (auto rw = pfs::SetReadOnly(deletepath, false); !rw) return rw;
    return RemoveIfExist(deletepath);
  }

  auto hash = osutil::FileHash(deletepath);
  if (hash) {
    if (*hash != storedHash) {
      log.WithField("dstHash", *hash).Error("deletePathname: instant conflict, hash mismatches");
      return {};
    }
    log.WithField("dstHash", *hash).Debug("deletePathname: same hash, so can delete");
    auto removed = RemoveIfExist(deletepath);
    if (!removed) log.WithField("error", removed.error()).Error("deletePathname: RemoveIfExist failed");
    return removed;
  }
  if (OpenFileNotFound(hash.error())) {
    log.WithField("localFileHash", "").WithField("storeHash", storedHash)
        .Debug("deletePathname: check if the file should be saving as a conflict");
    return handleLocalFileConflict(deletepath, storedHash, false, "", userID, trace);
  }
  log.WithField("error", hash.error()).Error("deletePathname: FileHash failed");
  return fail(hash.error());
}

}  // namespace detail

Status FSUtil::UpdateFile(std::string_view pathname, std::string_view newContentTmpFilepath,
                          std::string_view serverHash, std::string_view syncHash,
                          std::string_view trace) const {
  return detail::updateFile(pathname, newContentTmpFilepath, serverHash, syncHash, userID_, trace);
}

Result<std::string> FSUtil::TempFileWithData(const ReadFn& readerSrc) const {
  return detail::tempFileWithData(readerSrc, tempDir_);
}

Status FSUtil::DeletePathname(std::string_view deletepath, std::string_view storedHash,
                              std::string_view trace) const {
  return detail::deletePathname(deletepath, storedHash, userRoot_, userID_, trace);
}

}  // namespace zx::fsutil
