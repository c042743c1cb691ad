#include "platform/win32/file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "common/sharded_map.hpp"
#include "platform/fs/access_gate.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/share_lock.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::win32 {
namespace {

// Handles are numbers from a table, so that a stale or made-up handle is refused, never
// followed. They step by 4 from 0x1000, apart from the standard handles. Every call on a handle
// looks it up: the table is split so that the threads of a walk seldom wait for one another.
struct HandleHash {
  std::size_t operator()(std::uintptr_t id) const { return std::hash<std::uintptr_t>{}(id >> 2); }
};
struct HandleTable {
  zx::ShardedMap<std::uintptr_t, std::shared_ptr<OpenFile>, 64, HandleHash> open;
  std::atomic<std::uintptr_t> next{0x1000};
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;

std::int64_t Ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

DWORD CodeOf(const Error& err) {
  auto code = fs::SystemCode(err);
  return code ? *code : ERROR_ACCESS_DENIED;
}

DWORD ErrnoCode(int err, const std::string& native) { return CodeOf(fs::ErrnoToSystemError(err, "open", native)); }

DWORD PlainAttributes(const struct stat& st, bool hidden) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  if (hidden) a |= FILE_ATTRIBUTE_HIDDEN;
  if (a == 0) a = S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_NORMAL;
  return a;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
  if (share_lock_fd >= 0) ::close(share_lock_fd);
}

std::string OpenFile::NativePath() const {
  char buf[4096];
  auto n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  if (n <= 0) return path;
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// The handle of an item open as `fd` (status `st`, at `native`, reached through no link when
// `link_free`) once its share is granted; a refused share closes it and removes what this open
// created.
HANDLE Admit(const OpenRequest& r, int fd, const struct stat& st, std::string native, bool existed, bool is_dir,
             bool link_free) {
  auto file = std::make_shared<OpenFile>();
  file->fd = fd;
  file->path = r.path;
  file->access = r.access;
  file->is_dir = is_dir;
  file->oplock = r.oplock || r.exclusive_oplock;
  file->exclusive_oplock = r.exclusive_oplock;

  fs::FileInfo info;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  ShareRequest share{r.access, r.exclusive_oplock ? 0 : r.share, !file->oplock};
  auto lock = TakeShare(fs::FileIdentity(info), share);
  if (!lock) {
    if (!existed) ::unlink(native.c_str());
    return Fail(CodeOf(lock.error()));
  }
  file->share_lock_fd = *lock;

  // Emptied only once the share is granted: a refused open changes nothing.
  bool truncate = r.disposition == TRUNCATE_EXISTING || (existed && r.disposition == CREATE_ALWAYS);
  if (truncate && !is_dir && ::ftruncate(fd, 0) != 0) return Fail(ErrnoCode(errno, native));

  if (link_free) file->opened_native = std::move(native);
  HANDLE handle = AdoptHandle(std::move(file));
  bool reports_existing = existed && (r.disposition == OPEN_ALWAYS || r.disposition == CREATE_ALWAYS);
  SetLastError(reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The common open of an existing item that changes nothing, spelled as it is on disk: the open
// itself finds the item and its status and list come from the descriptor, so the path is looked
// up once. Anything else (a missing item, another letter case, a link, neither file nor folder)
// is left to the general open, which answers as if this had not been tried: none then.
std::optional<HANDLE> OpenExistingUnchanged(const OpenRequest& r) {
  if (r.disposition != OPEN_EXISTING || (r.access & kWriteAccess) != 0) return std::nullopt;
  auto native = fs::ToNative(r.path);
  if (!native) return std::nullopt;
  // Not blocking and through no link at all: a pipe, or a link anywhere on the path, goes to the
  // general open, as it was; the path then leads to the item itself.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, native->c_str(), &how, sizeof how));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return std::nullopt;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if ((is_dir && (r.flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) || !fs::MayOpenOpened(fd, *native, r.access)) {
    ::close(fd);
    return Fail(ERROR_ACCESS_DENIED);
  }
  return Admit(r, fd, st, std::move(*native), true, is_dir, true);
}

}  // namespace

HANDLE OpenHandle(const OpenRequest& r) {
  // Faults of "open" stand for what this machine cannot produce, such as a deny entry that an
  // administrator's open meets on Windows.
  if (auto code = fs::TakeInjectedFault("open", r.path)) return Fail(*code);
  if (auto opened = OpenExistingUnchanged(r)) return *opened;
  struct stat st {};
  fs::Seen seen = fs::Seen::kNothing;
  auto native = fs::Resolve(r.path, st, seen);
  if (!native) return Fail(CodeOf(native.error()));
  if (r.disposition < CREATE_NEW || r.disposition > TRUNCATE_EXISTING) return Fail(ERROR_INVALID_PARAMETER);

  // The resolving's own lstat answers unless the item is a link, which the open follows.
  bool existed = seen == fs::Seen::kStat && !S_ISLNK(st.st_mode);
  if (!existed) existed = ::stat(native->c_str(), &st) == 0;
  if (!existed && errno != ENOENT) return Fail(ErrnoCode(errno, *native));
  if (existed && r.disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
  if (!existed && (r.disposition == OPEN_EXISTING || r.disposition == TRUNCATE_EXISTING)) {
    return Fail(ErrnoCode(ENOENT, *native));
  }
  bool is_dir = existed && S_ISDIR(st.st_mode);
  if (is_dir && (r.flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (is_dir && r.disposition != OPEN_EXISTING && r.disposition != OPEN_ALWAYS) return Fail(ERROR_ACCESS_DENIED);
  if (r.disposition == TRUNCATE_EXISTING && (r.access & kWriteAccess) == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (existed ? !fs::MayOpen(*native, r.access) : !fs::MayAdd(*native, false)) return Fail(ERROR_ACCESS_DENIED);
  // A read-only file refuses every opener that would change its data, administrators too.
  if (existed && !is_dir && (st.st_mode & 0222) == 0 && (r.access & kWriteAccess) != 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }

  int flags = O_CLOEXEC;
  if (is_dir) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= (r.access & kWriteAccess) ? O_RDWR : O_RDONLY;
    if (!existed) flags |= O_CREAT | O_EXCL;
  }
  // Windows opens a pipe without waiting for its other end, where a FIFO's open would wait.
  const bool fifo = existed && S_ISFIFO(st.st_mode);
  if (fifo) flags |= O_NONBLOCK;
  int fd = ::open(native->c_str(), flags, 0666);
  if (fd < 0) return Fail(ErrnoCode(errno, *native));
  if (fifo) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Fail(ErrnoCode(errno, *native));
  }
  return Admit(r, fd, st, std::move(*native), existed, is_dir, false);
}

HANDLE AdoptHandle(std::shared_ptr<OpenFile> file) {
  auto& table = Handles();
  const std::uintptr_t id = table.next.fetch_add(4, std::memory_order_relaxed);
  table.open.Store(id, std::move(file));
  return reinterpret_cast<HANDLE>(id);
}

std::shared_ptr<OpenFile> FileOfHandle(HANDLE h) {
  return Handles().open.Load(reinterpret_cast<std::uintptr_t>(h)).value_or(nullptr);
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES*,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  auto path = FromWide(lpFileName);
  if (!path || path->empty()) return Fail(path ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
  if (dwShareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) return Fail(ERROR_INVALID_PARAMETER);
  OpenRequest r;
  r.path = *path;
  r.access = dwDesiredAccess;
  r.share = dwShareMode;
  r.disposition = dwCreationDisposition;
  r.flags = dwFlagsAndAttributes;
  return OpenHandle(r);
}

namespace {
std::atomic<DWORD> g_failing_close{ERROR_SUCCESS};
}  // namespace

namespace testing {
void FailNextCloseHandle(DWORD error) { g_failing_close.store(error); }
}  // namespace testing

BOOL CloseHandle(HANDLE hObject) {
  // The file closes as the last owner lets go, outside the table's lock.
  if (!Handles().open.LoadAndDelete(reinterpret_cast<std::uintptr_t>(hObject))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (g_failing_close.load(std::memory_order_relaxed) != ERROR_SUCCESS) {
    if (const DWORD error = g_failing_close.exchange(ERROR_SUCCESS); error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
  }
  return TRUE;
}

namespace {

// The file behind a handle that is to be described into `out`, with its status; null with the
// last error set when there is none to describe. The status is read under `still` (taken here),
// so that the cloud state read next goes with it.
std::shared_ptr<OpenFile> StatOfHandle(HANDLE h, const void* out, struct stat& st,
                                       std::optional<CloudItemLock>& still) {
  auto file = FileOfHandle(h);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  still.emplace(file->fd, false);
  if (::fstat(file->fd, &st) != 0) {
    SetLastError(ErrnoCode(errno, file->NativePath()));
    return nullptr;
  }
  return file;
}

}  // namespace

BOOL GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID out, DWORD size) {
  struct stat st {};
  std::optional<CloudItemLock> still;
  auto file = StatOfHandle(hFile, out, st, still);
  if (!file) return FALSE;
  auto item = ReadCloudItem(file->fd);
  if (!item) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  auto hidden = fs::IsHiddenOpen(file->fd, st);
  DWORD attributes = PlainAttributes(st, hidden && *hidden);
  DWORD tag = 0;
  if (*item) {
    attributes = (attributes & ~FILE_ATTRIBUTE_NORMAL) | CloudAttributes(**item, st);
    tag = CloudReparseTag(**item, st);
  }
  switch (cls) {
    case FileBasicInfo: {
      if (size < sizeof(FILE_BASIC_INFO)) break;
      FILE_BASIC_INFO info{};
      info.CreationTime.QuadPart = FileTimeFromUnixNs(Ns(st.st_mtim));
      info.LastAccessTime.QuadPart = FileTimeFromUnixNs(Ns(st.st_atim));
      info.LastWriteTime.QuadPart = FileTimeFromUnixNs(Ns(st.st_mtim));
      info.ChangeTime.QuadPart = FileTimeFromUnixNs(Ns(st.st_ctim));
      info.FileAttributes = attributes;
      std::memcpy(out, &info, sizeof info);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    case FileAttributeTagInfo: {
      if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) break;
      FILE_ATTRIBUTE_TAG_INFO info{attributes, tag};
      std::memcpy(out, &info, sizeof info);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    default:
      break;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

namespace {

FILETIME FileTimeOf(const timespec& t) {
  auto ft = static_cast<std::uint64_t>(FileTimeFromUnixNs(Ns(t)));
  return {static_cast<DWORD>(ft & 0xffffffffu), static_cast<DWORD>(ft >> 32)};
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* out) {
  struct stat st {};
  std::optional<CloudItemLock> still;
  auto file = StatOfHandle(hFile, out, st, still);
  if (!file) return FALSE;
  auto hidden = fs::IsHiddenOpen(file->fd, st);
  BY_HANDLE_FILE_INFORMATION info{};
  info.dwFileAttributes = PlainAttributes(st, hidden && *hidden);
  info.ftCreationTime = FileTimeOf(st.st_mtim);
  info.ftLastAccessTime = FileTimeOf(st.st_atim);
  info.ftLastWriteTime = FileTimeOf(st.st_mtim);
  info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info.nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
  info.nFileSizeLow = static_cast<DWORD>(st.st_size & 0xffffffff);
  info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info.nFileIndexHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_ino) >> 32);
  info.nFileIndexLow = static_cast<DWORD>(st.st_ino & 0xffffffff);
  *out = info;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  auto path = FromWide(lpFileName);
  if (!path || path->empty()) {
    SetLastError(path ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  auto native = fs::Resolve(*path);
  struct stat st {};
  if (!native) {
    SetLastError(CodeOf(native.error()));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (::stat(native->c_str(), &st) != 0) {
    SetLastError(ErrnoCode(errno, *native));
    return INVALID_FILE_ATTRIBUTES;
  }
  auto hidden = fs::IsHidden(*native);
  SetLastError(ERROR_SUCCESS);
  return PlainAttributes(st, hidden && *hidden);
}

}  // namespace zx::platform::win32
