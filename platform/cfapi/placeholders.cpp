// Making placeholders: creating them in a folder, converting plain items, reverting them.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/item.hpp"
#include "platform/cfapi/registry.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi {
namespace {

using win32::CloudItem;
using win32::OnDisk;
using win32::S_OK;

// A name below the base folder: relative, with no empty, "." or ".." element, so that no record
// can place an item outside the folder it was given.
std::optional<std::string> RelativeName(LPCWSTR wide) {
  auto name = win32::FromWide(wide);
  if (!name || name->empty() || name->find(':') != std::string::npos) return std::nullopt;
  std::string rel;
  std::size_t start = 0;
  while (start <= name->size()) {
    std::size_t end = name->find_first_of("\\/", start);
    if (end == std::string::npos) end = name->size();
    std::string elem = name->substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += elem;
    start = end + 1;
  }
  return rel;
}

// 0 or the errno of the failure.
int ApplyTimes(int fd, const FILE_BASIC_INFO& basic) {
  timespec times[2] = {TimespecOfFileTime(basic.LastAccessTime), TimespecOfFileTime(basic.LastWriteTime)};
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

bool PinnedFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  auto item = win32::ReadCloudItem(fd);
  ::close(fd);
  return item && *item && (*item)->pin == CF_PIN_STATE_PINNED;
}

// A name in the target's folder that no Windows item can have (it ends in a dot), unique in this
// program, under which a new file is built where the file system makes no file without a name.
std::string StagingName(const std::string& folder) {
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}/.zx-creating-{}-{}.", folder, ::getpid(), next.fetch_add(1));
}

// The new item as it is being built. A file has no name yet (or a staging name). A folder has its
// own at once: a watcher of the tree must see the folder itself appear to watch what is made in
// it next.
struct Unnamed {
  int fd = -1;
  std::string staging;  // a file's, when it could not be made without a name
  bool named = false;   // a folder
};

Result<Unnamed> MakeUnnamed(const std::string& folder, bool is_dir, const std::string& target) {
  if (is_dir) {
    if (::mkdir(target.c_str(), 0755) != 0) return fail(fs::ErrnoToSystemError(errno, "mkdir", target));
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      ::rmdir(target.c_str());
      return fail(fs::ErrnoToSystemError(err, "open", target));
    }
    return Unnamed{fd, {}, true};
  }
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644); fd >= 0) return Unnamed{fd, {}};
  std::string staging = StagingName(folder);
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fs::ErrnoToSystemError(errno, "open", target));
  return Unnamed{fd, std::move(staging)};
}

// 0 or the errno of the failure; an item that took the name meanwhile keeps it.
int GiveName(const Unnamed& item, const std::string& target) {
  if (item.named) return 0;
  const int rc = item.staging.empty()
                     ? ::linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", item.fd).c_str(), AT_FDCWD, target.c_str(),
                                AT_SYMLINK_FOLLOW)
                     : ::renameat2(AT_FDCWD, item.staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  return rc == 0 ? 0 : errno;
}

// As on Windows, a new placeholder file appears whole: it is built without its name and only then
// given it, so that no one who sees the name (a watcher of the folder above all) finds a plain
// file without its identity, its size or its times, nor sees it change while it is being made.
HRESULT CreateOne(const std::string& base, CF_PLACEHOLDER_CREATE_INFO& info) {
  auto rel = RelativeName(info.RelativeFileName);
  if (!rel) return Hr(fs::kErrorInvalidName);
  if (info.FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH ||
      (info.FileIdentityLength > 0 && info.FileIdentity == nullptr)) {
    return win32::E_INVALIDARG;
  }
  const std::string target = base + "/" + *rel;
  struct stat st {};
  // Names compare without regard to case, as on Windows.
  auto existing = fs::Resolve(target);
  if (::lstat(existing.value_or(target).c_str(), &st) == 0) return Hr(fs::kErrorAlreadyExists);
  const DWORD attributes = info.FsMetadata.BasicInfo.FileAttributes;
  const bool is_dir = attributes & win32::FILE_ATTRIBUTE_DIRECTORY;
  if (!is_dir && info.FsMetadata.FileSize.QuadPart < 0) return win32::E_INVALIDARG;
  const std::string folder = target.substr(0, target.rfind('/'));
  auto made = MakeUnnamed(folder, is_dir, target);
  if (!made) return HrOf(made.error());
  const int fd = made->fd;

  // A file without a name goes with its descriptor.
  auto undo = [&](HRESULT hr) {
    ::close(fd);
    if (made->named) ::rmdir(target.c_str());
    if (!made->staging.empty()) ::unlink(made->staging.c_str());
    return hr;
  };
  if (!is_dir && ::ftruncate(fd, info.FsMetadata.FileSize.QuadPart) != 0) {
    return undo(HrOf(fs::ErrnoToSystemError(errno, "truncate", target)));
  }
  if (int err = ApplyTimes(fd, info.FsMetadata.BasicInfo); err != 0) {
    return undo(HrOf(fs::ErrnoToSystemError(err, "chtimes", target)));
  }
  // Set through the descriptor: the item may have no name yet.
  if (attributes & win32::FILE_ATTRIBUTE_HIDDEN) {
    if (auto s = fs::SetHiddenOpen(fd); !s) return undo(HrOf(s.error()));
  }
  if (::fstat(fd, &st) != 0) return undo(HrOf(fs::ErrnoToSystemError(errno, "stat", target)));

  CloudItem item;
  item.identity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
  item.data = !is_dir && st.st_size > 0 ? OnDisk::kNone : OnDisk::kAll;
  item.on_demand_population = is_dir && (info.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION) == 0;
  win32::MarkSynced(item, st, (info.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0);
  // As on Windows, an item made in a pinned folder is pinned too.
  if (PinnedFolder(folder)) item.pin = CF_PIN_STATE_PINNED;
  if (auto s = win32::WriteCloudItem(fd, item); !s) return undo(HrOf(s.error()));
  if ((attributes & win32::FILE_ATTRIBUTE_READONLY) && ::fchmod(fd, is_dir ? 0555 : 0444) != 0) {
    return undo(HrOf(fs::ErrnoToSystemError(errno, "chmod", target)));
  }
  if (int err = GiveName(*made, target); err != 0) {
    return undo(err == EEXIST ? Hr(fs::kErrorAlreadyExists) : HrOf(fs::ErrnoToSystemError(err, "link", target)));
  }
  ::close(fd);
  return S_OK;
}

}  // namespace

HRESULT CfCreatePlaceholders(LPCWSTR BaseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray,
                             DWORD PlaceholderCount, CF_CREATE_FLAGS CreateFlags, PDWORD EntriesProcessed) {
  if (EntriesProcessed != nullptr) *EntriesProcessed = 0;
  if (PlaceholderCount > 0 && PlaceholderArray == nullptr) return win32::E_INVALIDARG;
  auto base = NativeOf(BaseDirectoryPath);
  if (!base) return HrOf(base.error());
  struct stat st {};
  if (::stat(base->c_str(), &st) != 0) return HrOf(fs::ErrnoToSystemError(errno, "stat", *base));
  if (!S_ISDIR(st.st_mode)) return Hr(fs::kErrorDirectory);
  if (!SyncRootFileIdOf(*base)) return kNotUnderSyncRoot;

  HRESULT first_failure = S_OK;
  DWORD processed = 0;
  for (DWORD i = 0; i < PlaceholderCount; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& info = PlaceholderArray[i];
    info.Result = CreateOne(*base, info);
    info.CreateUsn = 0;
    ++processed;
    if (win32::FAILED(info.Result)) {
      if (first_failure == S_OK) first_failure = info.Result;
      if (CreateFlags & CF_CREATE_FLAG_STOP_ON_ERROR) break;
    }
  }
  if (EntriesProcessed != nullptr) *EntriesProcessed = processed;
  return first_failure;
}

HRESULT CfConvertToPlaceholder(HANDLE FileHandle, LPCVOID FileIdentity, DWORD FileIdentityLength,
                               CF_CONVERT_FLAGS ConvertFlags, USN* ConvertUsn, LPOVERLAPPED) {
  if (ConvertUsn != nullptr) *ConvertUsn = 0;
  if (FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (FileIdentityLength > 0 && FileIdentity == nullptr)) {
    return win32::E_INVALIDARG;
  }
  return ChangeItem(FileHandle, [&](ItemView& v) -> HRESULT {
    if (!SyncRootFileIdOf(v.file.NativePath())) return kNotUnderSyncRoot;
    const bool is_dir = S_ISDIR(v.st.st_mode);
    if (is_dir && (ConvertFlags & CF_CONVERT_FLAG_DEHYDRATE)) return win32::E_INVALIDARG;
    CloudItem item = v.item.value_or(CloudItem{});
    item.identity.assign(static_cast<const char*>(FileIdentity), FileIdentityLength);
    if (!v.item) {
      item.data = OnDisk::kAll;
      item.on_demand_population = is_dir && (ConvertFlags & CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION);
    }
    if (ConvertFlags & CF_CONVERT_FLAG_MARK_IN_SYNC) win32::MarkSynced(item, v.st, true);
    v.item = std::move(item);
    v.then = ItemView::Then::kWrite;
    if (ConvertFlags & CF_CONVERT_FLAG_DEHYDRATE) return Dehydrate(v, nullptr, 0);
    return S_OK;
  });
}

HRESULT CfRevertPlaceholder(HANDLE FileHandle, CF_REVERT_FLAGS RevertFlags, LPOVERLAPPED) {
  if (RevertFlags != CF_REVERT_FLAG_NONE) return win32::E_INVALIDARG;
  return ChangeItem(FileHandle, [&](ItemView& v) -> HRESULT {
    if (HRESULT hr = NeedPlaceholder(v); win32::FAILED(hr)) return hr;
    if (v.item->sync_root) return win32::E_INVALIDARG;
    // The data that was never on disk reads as zeros from now on, as on Windows.
    v.then = ItemView::Then::kRemove;
    return S_OK;
  });
}

}  // namespace zx::platform::cfapi
