/*
 * Carries out Windows-style file calls on Linux. A path call has `Resolve` turn the caller's path
 * into a native one, checks rights where the operation needs them, makes the system call, and
 * wraps a failure in a path or link error that names the paths as the caller gave them. Many calls
 * first ask the list of planned faults, so a test can make them fail without touching the disk.
 * Two process-wide tables, each under its own mutex, hold those faults and the hidden marks that
 * the file system could not store. `File` owns one descriptor and keeps its path for error
 * messages.
 */
#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include "platform/fs/access_gate.hpp"
#include "platform/fs/change_gate.hpp"
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

namespace zx::platform::fs {
namespace {

constexpr const char* kHiddenAttr = kHiddenAttribute;

// A planned failure: a call whose operation and path both match gets `code` in place of its real
// work.
struct Fault {
  std::string op;
  std::string path;
  std::uint32_t code;
  // Counted down at each match and tested after the decrement, so 2 fails two calls, and 0 still
  // fails one.
  int remaining;
};

// Guards the list that `Faults` returns. `Faults` takes no lock itself, so its callers hold this
// one for as long as they use the reference.
std::mutex g_faults_mu;
std::vector<Fault>& Faults() {
  static std::vector<Fault> faults;
  return faults;
}

// Uses up one planned failure. The operation must match exactly, the path ignoring letter case,
// and the oldest matching entry answers first.
std::optional<std::uint32_t> TakeFault(std::string_view op, std::string_view path) {
  std::lock_guard lock(g_faults_mu);
  auto& faults = Faults();
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->op == op && EqualFold(it->path, path)) {
      // Copied out first, since the erase below destroys the entry.
      auto code = it->code;
      if (--it->remaining <= 0) faults.erase(it);
      return code;
    }
  }
  return std::nullopt;
}

// `path` is what the message shows; `native` is what the mapping uses to tell a missing file from
// a missing parent folder.
std::unexpected<Error> PathFail(std::string_view op, std::string_view path, int err,
                                std::string_view native) {
  return fail(MakePathError(op, path, ErrnoToSystemError(err, op, native)));
}

std::unexpected<Error> PathCode(std::string_view op, std::string_view path, std::uint32_t code) {
  return fail(MakePathError(op, path, SystemError(code)));
}

std::unexpected<Error> LinkCode(std::string_view op, std::string_view from, std::string_view to,
                                std::uint32_t code) {
  return fail(MakeLinkError(op, from, to, SystemError(code)));
}

std::unexpected<Error> LinkFail(std::string_view op, std::string_view from, std::string_view to,
                                int err, std::string_view native) {
  return fail(MakeLinkError(op, from, to, ErrnoToSystemError(err, op, native)));
}

// The last component of a Linux path, trailing slashes ignored: "/a/b/" gives "b". The root alone
// gives an empty name.
std::string NativeBase(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The folder part of a Linux path: "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".".
// The root is its own parent.
std::string NativeDir(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

// Read-only follows the owner's write bit alone: mode 0444 is read-only, 0644 is not. Times become
// nanoseconds since the epoch, so 1 s and 5 ns is 1'000'000'005. `is_symlink` can be true only
// when `st` came from a call that does not follow links.
FileInfo FromStat(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.read_only = (st.st_mode & S_IWUSR) == 0;
  info.mode = st.st_mode;
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.atime_ns = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

// Follows links, so a link to a folder counts as a parent folder.
bool ParentIsDir(const std::string& native) {
  struct stat st {};
  return ::stat(NativeDir(native).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares the volume names in the Windows paths, not Linux devices: two volumes stay apart even
// when both lie on one Linux file system.
bool SameVolume(std::string_view a, std::string_view b) {
  return EqualFold(VolumeName(a), VolumeName(b));
}

// Guards the set below; as with the faults, the caller takes the lock.
std::mutex g_hidden_mu;
// Hidden items as device and inode pairs, so a mark holds through a rename within the file system
// and is shared by all hard links of a file.
std::set<std::pair<std::uint64_t, std::uint64_t>>& HiddenFallback() {
  static std::set<std::pair<std::uint64_t, std::uint64_t>> hidden;
  return hidden;
}

// None for a missing item when `missing_is_none`, without an error to build: callers that ask
// whether a path exists mostly hear that it does not.
Result<std::optional<FileInfo>> StatWith(std::string_view op, std::string_view path, bool follow,
                                         bool missing_is_none) {
  // The fault key is "stat" even when `op` is "lstat", so one planned fault covers both kinds of
  // query, while the error still names the real operation.
  if (auto code = TakeFault("stat", path)) return PathCode(op, path, *code);
  struct stat st {};
  Seen seen = Seen::kNothing;
  auto native = Resolve(path, st, seen);
  if (!native) return fail(native.error());
  // The resolving already found nothing there, so the common "does it exist" question ends without
  // another system call.
  if (seen == Seen::kMissing && missing_is_none) return std::nullopt;
  // The resolving's own lstat answers unless a link is to be followed.
  if (seen != Seen::kStat || (follow && S_ISLNK(st.st_mode))) {
    int rc = follow ? ::stat(native->c_str(), &st) : ::lstat(native->c_str(), &st);
    if (rc != 0) {
      // ENOENT also covers a followed link whose target is gone, and ENOTDIR a path that runs
      // through a file; both count as missing.
      if (missing_is_none && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
      return PathFail(op, path, errno, *native);
    }
  }
  // The name comes from the resolved path, so a followed link keeps its own name beside the size
  // and mode of its target.
  return FromStat(st, NativeBase(*native));
}

// Unwraps the optional without testing it. That holds only for queries made with `missing_is_none`
// false, where a missing item is an error and never an empty value.
Result<FileInfo> Found(Result<std::optional<FileInfo>> info) {
  if (!info) return fail(std::move(info.error()));
  return std::move(**info);
}

}  // namespace

// Device, then the high and low halves of the inode, in decimal: device 5 with inode 0x100000002
// gives "5-1-2". Only the low 32 bits of the device go in.
std::string FileIdentity(const FileInfo& info) {
  return fmt::format("{}-{}-{}", static_cast<std::uint32_t>(info.device),
                     static_cast<std::uint32_t>(info.inode >> 32),
                     static_cast<std::uint32_t>(info.inode & 0xffffffffu));
}

Result<FileInfo> Stat(std::string_view path) { return Found(StatWith("stat", path, true, false)); }
Result<FileInfo> Lstat(std::string_view path) { return Found(StatWith("lstat", path, false, false)); }
Result<std::optional<FileInfo>> StatIfExists(std::string_view path) { return StatWith("stat", path, true, true); }

Result<std::vector<FileInfo>> ReadDir(std::string_view path) {
  if (auto code = TakeFault("readdir", path)) return PathCode("readdir", path, *code);
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  // Asked before the folder is opened, so a refusal by the access rules is reported whatever the
  // Linux mode bits would allow.
  if (!MayAccess(*native, kAccessReadData)) return PathCode("readdir", path, kErrorAccessDenied);
  DIR* d = ::opendir(native->c_str());
  if (d == nullptr) return PathFail("readdir", path, errno, *native);
  std::vector<FileInfo> out;
  while (auto* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that can't be examined, such as one deleted since `readdir` returned it, is left
    // out and does not fail the listing. Links are described as themselves.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(FromStat(st, std::move(name)));
  }
  ::closedir(d);
  // `readdir` promises no order. Sorting by bytes makes the result repeatable, with "B" before
  // "a".
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Status Mkdir(std::string_view path, unsigned mode) {
  if (auto code = TakeFault("mkdir", path)) return PathCode("mkdir", path, *code);
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  struct stat st {};
  // Comes before the rights check, so an existing item answers "already exists" even where adding
  // would be denied. With `lstat`, a dangling link counts as existing too.
  if (::lstat(native->c_str(), &st) == 0) return PathCode("mkdir", path, kErrorAlreadyExists);
  if (!MayAdd(*native, true)) return PathCode("mkdir", path, kErrorAccessDenied);
  if (::mkdir(native->c_str(), mode) != 0) return PathFail("mkdir", path, errno, *native);
  return {};
}

// Climbs until it meets an existing folder, then creates downwards as the recursion returns: for
// a\b\c with only a present, it makes b and then c. A file in the way gives "path not found".
Status MkdirAll(std::string_view path, unsigned mode) {
  if (auto st = Stat(path)) {
    if (st->is_dir) return {};
    return PathCode("mkdir", path, kErrorPathNotFound);
  }
  std::string parent = Dir(path);
  // At the top of the path `Dir` gives back the path itself, which ends the recursion.
  if (parent != Clean(path)) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  auto made = Mkdir(path, mode);
  if (!made) {
    // Someone else may have made the folder since the check above; the wanted state is reached, so
    // that is success.
    if (auto st = Lstat(path); st && st->is_dir) return {};
    return made;
  }
  return {};
}

// Moves an item within one volume. A file may replace a file, a folder replaces nothing, and the
// item ends up with the spelling the caller gave.
Status Rename(std::string_view from, std::string_view to) {
  for (auto p : {from, to}) {
    // A fault planned for either path fails the call, the source's first; the destination's then
    // stays unused.
    if (auto code = TakeFault("rename", p)) return LinkCode("rename", from, to, *code);
  }
  auto src = Resolve(from);
  // The resolving error names one path, so its cause is taken out and wrapped again with both.
  // This relies on such an error having a cause.
  if (!src) return fail(MakeLinkError("rename", from, to, *src.error().cause()));
  auto dst = Resolve(to);
  if (!dst) return fail(MakeLinkError("rename", from, to, *dst.error().cause()));
  struct stat sst {};
  // `lstat` makes a link move as itself. It also means a missing source is reported before
  // anything about the destination.
  if (::lstat(src->c_str(), &sst) != 0) return LinkFail("rename", from, to, errno, *src);
  // Across volumes a missing destination folder is reported ahead of the difference in device.
  if (!SameVolume(from, to)) {
    if (!ParentIsDir(*dst)) return LinkCode("rename", from, to, kErrorPathNotFound);
    return LinkCode("rename", from, to, kErrorNotSameDevice);
  }
  if (!MayDelete(*src) || !MayAdd(*dst, S_ISDIR(sst.st_mode))) {
    return LinkCode("rename", from, to, kErrorAccessDenied);
  }
  // Placed after the rights checks and before the first change on disk, so a stop here leaves both
  // paths as they were.
  if (auto passed = PassChangeGate(GatedChange::kRename, *src, *dst); !passed) return passed;
  // The name as the caller spelled it, inside the destination folder as it is on disk.
  std::string wanted = NativeDir(*dst);
  // If `dst` resolved to "/d/readme.txt" and the caller wrote README.TXT, this is "/d/README.TXT".
  // The root is handled apart to avoid a double slash.
  wanted = (wanted == "/" ? "/" : wanted + "/") + Base(to);
  struct stat dst_st {};
  if (::lstat(dst->c_str(), &dst_st) == 0) {
    // Equal device and inode mean both paths lead to the same item, as when only the letter case
    // changes (a.txt to A.txt). It must not be treated as a replacement.
    bool same = dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino;
    if (same) {
      if (*dst == wanted) return {};
      if (::rename(src->c_str(), wanted.c_str()) != 0) {
        return LinkFail("rename", from, to, errno, wanted);
      }
      return {};
    }
    if (S_ISDIR(sst.st_mode)) return LinkCode("rename", from, to, kErrorAlreadyExists);
    // The target must be a file with its owner write bit set that may be deleted. Linux's `rename`
    // does not look at the target's own write bit, so it is tested here.
    if (S_ISDIR(dst_st.st_mode) || (dst_st.st_mode & S_IWUSR) == 0 || !MayDelete(*dst)) {
      return LinkCode("rename", from, to, kErrorAccessDenied);
    }
    // Replaces the old file under its existing spelling first. Going straight to `wanted` would
    // leave the old file beside the new one, since Linux sees two different names.
    if (::rename(src->c_str(), dst->c_str()) != 0) {
      return LinkFail("rename", from, to, errno, *dst);
    }
    if (*dst != wanted && ::rename(dst->c_str(), wanted.c_str()) != 0) {
      return LinkFail("rename", from, to, errno, wanted);
    }
    return {};
  }
  if (::rename(src->c_str(), dst->c_str()) != 0) {
    return LinkFail("rename", from, to, errno, *dst);
  }
  return {};
}

Status Link(std::string_view from, std::string_view to) {
  for (auto p : {from, to}) {
    if (auto code = TakeFault("link", p)) return LinkCode("link", from, to, *code);
  }
  auto src = Resolve(from);
  if (!src) return fail(MakeLinkError("link", from, to, *src.error().cause()));
  auto dst = Resolve(to);
  if (!dst) return fail(MakeLinkError("link", from, to, *dst.error().cause()));
  struct stat st {};
  if (::lstat(src->c_str(), &st) != 0) return LinkFail("link", from, to, errno, *src);
  // Hard links to folders are refused here as "access denied".
  if (S_ISDIR(st.st_mode)) return LinkCode("link", from, to, kErrorAccessDenied);
  // Unlike in `Rename`, an existing destination is reported before a difference in volume.
  if (::lstat(dst->c_str(), &st) == 0) return LinkCode("link", from, to, kErrorAlreadyExists);
  if (!SameVolume(from, to)) {
    if (!ParentIsDir(*dst)) return LinkCode("link", from, to, kErrorPathNotFound);
    return LinkCode("link", from, to, kErrorNotSameDevice);
  }
  if (!MayAdd(*dst, false)) return LinkCode("link", from, to, kErrorAccessDenied);
  if (::link(src->c_str(), dst->c_str()) != 0) return LinkFail("link", from, to, errno, *dst);
  return {};
}

Status Remove(std::string_view path) {
  if (auto code = TakeFault("remove", path)) return PathCode("remove", path, *code);
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  struct stat st {};
  // `lstat` keeps a link distinct from its target, so the link itself is what goes, by `unlink`,
  // even when it points to a folder.
  if (::lstat(native->c_str(), &st) != 0) return PathFail("remove", path, errno, *native);
  if (!MayDelete(*native)) return PathCode("remove", path, kErrorAccessDenied);
  if (auto passed = PassChangeGate(GatedChange::kRemove, *native); !passed) return passed;
  if (S_ISDIR(st.st_mode)) {
    // Windows refuses to remove a read-only folder.
    if ((st.st_mode & S_IWUSR) == 0) return PathCode("remove", path, kErrorAccessDenied);
    if (::rmdir(native->c_str()) != 0) return PathFail("remove", path, errno, *native);
    return {};
  }
  if (::unlink(native->c_str()) != 0) return PathFail("remove", path, errno, *native);
  return {};
}

// Removes an item with everything below it. A missing path is success: the checks are skipped and
// `remove_all` has nothing to report.
Status RemoveTree(std::string_view path) {
  if (auto code = TakeFault("remove", path)) return PathCode("remove", path, *code);
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  struct stat present {};
  if (::lstat(native->c_str(), &present) == 0) {
    // The whole tree is checked before anything is deleted, so a refusal leaves it complete. The
    // error names the item that refused, not the root of the tree.
    if (auto denied = FirstUndeletable(*native)) return PathCode("remove", *denied, kErrorAccessDenied);
    if (auto passed = PassChangeGate(GatedChange::kRemove, *native); !passed) return passed;
  }
  std::error_code ec;
  std::filesystem::remove_all(*native, ec);
  // Other failures, such as a busy mount point, would not be cured by permissions and go straight
  // to the error below.
  if (ec && (ec.value() == EACCES || ec.value() == EPERM)) {
    // Read-only folders go too, as a forced removal takes them on Windows: give each folder
    // of the tree its write permission back (links are not followed) and try once more.
    struct stat st {};
    if (::lstat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ::chmod(native->c_str(), (st.st_mode & 07777) | S_IRWXU);
      // Kept apart from `ec`: a failed walk only ends the loop, and the second removal decides the
      // result.
      std::error_code walk;
      for (auto it = std::filesystem::recursive_directory_iterator(*native, walk);
           !walk && it != std::filesystem::recursive_directory_iterator(); it.increment(walk)) {
        if (it->is_directory(walk) && !it->is_symlink(walk)) {
          // The iterator enters a folder only at the next increment, so the permission given here
          // is in place when the folder is opened. The root got its own above for the same reason.
          std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                       std::filesystem::perm_options::add, walk);
        }
      }
    }
    ec.clear();
    std::filesystem::remove_all(*native, ec);
  }
  if (ec) return PathFail("remove", path, ec.value(), *native);
  return {};
}

Status Chtimes(std::string_view path, std::int64_t atime_ns, std::int64_t mtime_ns) {
  if (auto code = TakeFault("chtimes", path)) return PathCode("chtimes", path, *code);
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  // `utimensat` wants the access time first. Each value splits into seconds and a remainder:
  // 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
  struct timespec ts[2];
  ts[0].tv_sec = atime_ns / 1'000'000'000;
  ts[0].tv_nsec = atime_ns % 1'000'000'000;
  ts[1].tv_sec = mtime_ns / 1'000'000'000;
  ts[1].tv_nsec = mtime_ns % 1'000'000'000;
  if (!MayAccess(*native, kAccessWriteAttributes)) return PathCode("chtimes", path, kErrorAccessDenied);
  if (::utimensat(AT_FDCWD, native->c_str(), ts, 0) != 0) {
    return PathFail("chtimes", path, errno, *native);
  }
  return {};
}

// Acts on the target of a link, since both `stat` and `chmod` follow it.
Status SetReadOnly(std::string_view path, bool read_only) {
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  struct stat st {};
  if (::stat(native->c_str(), &st) != 0) return PathFail("chmod", path, errno, *native);
  if (!MayAccess(*native, kAccessWriteAttributes)) return PathCode("chmod", path, kErrorAccessDenied);
  mode_t mode = st.st_mode & 07777;
  // Setting takes the write bit from everyone, clearing gives it back to the owner only: 0664
  // becomes 0444 and then 0644, not 0664 again.
  mode = read_only ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  if (::chmod(native->c_str(), mode) != 0) return PathFail("chmod", path, errno, *native);
  return {};
}

namespace {
// Where the file system keeps no extended attributes, the mark lives as long as the process.
void keepHiddenInProcess(const struct stat& st, bool hidden) {
  std::lock_guard lock(g_hidden_mu);
  auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  if (hidden) {
    HiddenFallback().insert(key);
  } else {
    HiddenFallback().erase(key);
  }
}
}  // namespace

Status SetHidden(std::string_view path, bool hidden) {
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  struct stat st {};
  if (::lstat(native->c_str(), &st) != 0) return PathFail("setattr", path, errno, *native);
  // The "l" calls mark a link itself, not its target.
  int rc = hidden ? ::lsetxattr(native->c_str(), kHiddenAttr, "1", 1, 0)
                  : ::lremovexattr(native->c_str(), kHiddenAttr);
  // ENODATA on removal means the item had no mark, which is what was asked for.
  if (rc == 0 || (!hidden && errno == ENODATA)) return {};
  // These two codes mean the attribute can't be kept on this item, so the mark goes to the
  // process-wide set; other codes are real failures.
  if (errno != ENOTSUP && errno != EPERM) return PathFail("setattr", path, errno, *native);
  keepHiddenInProcess(st, hidden);
  return {};
}

// Marks an open file by its descriptor. No path is known here, so failures return as bare system
// errors without a path error around them.
Status SetHiddenOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrnoToSystemError(errno, "setattr", ""));
  if (::fsetxattr(fd, kHiddenAttr, "1", 1, 0) == 0) return {};
  if (errno != ENOTSUP && errno != EPERM) return fail(ErrnoToSystemError(errno, "setattr", ""));
  keepHiddenInProcess(st, true);
  return {};
}

// The `lstat` also supplies the device and inode that the fallback set is searched by.
Result<bool> IsHidden(std::string_view path) {
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  struct stat st {};
  if (::lstat(native->c_str(), &st) != 0) return PathFail("getattr", path, errno, *native);
  return IsHiddenNative(*native, st);
}

namespace {

// The mark from the attribute read `n` (with errno set when negative) of the item `what`.
Result<bool> HiddenFromRead(ssize_t n, const char* value, const std::string& what, const struct stat& st) {
  // The setters store the single character 1, so the first byte decides.
  if (n > 0) return value[0] == '1';
  // A missing attribute is no proof of a visible item: the mark may be in the set, so these three
  // codes lead there.
  if (errno != ENODATA && errno != ENOTSUP && errno != EPERM) {
    return PathFail("getattr", what, errno, what);
  }
  std::lock_guard lock(g_hidden_mu);
  return HiddenFallback().contains(
      {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

}  // namespace

Result<bool> IsHiddenNative(const std::string& native, const struct stat& st) {
  // Four bytes are ample for the one stored. A longer value makes the read fail with ERANGE, which
  // is returned as an error.
  char value[4];
  auto n = ::lgetxattr(native.c_str(), kHiddenAttr, value, sizeof value);
  return HiddenFromRead(n, value, native, st);
}

// `st` must describe the same open file, since the fallback looks up its device and inode.
Result<bool> IsHiddenOpen(int fd, const struct stat& st) {
  char value[4];
  auto n = ::fgetxattr(fd, kHiddenAttr, value, sizeof value);
  return HiddenFromRead(n, value, "open file", st);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a file onto itself would close its descriptor and then keep the dead
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// An error from this close is lost; a caller who needs it calls `Close` first.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads at a given offset without moving the file position. The result may be shorter than the
// buffer, and is 0 at the end of the file.
Result<std::size_t> File::ReadAt(std::span<char> buf, std::int64_t off) const {
  if (fd_ < 0) return PathCode("read", path_, kErrorInvalidHandle);
  // Taken once, outside the loop, so a read retried after a signal uses up no second fault.
  if (auto code = TakeFault("read", path_)) return PathCode("read", path_, *code);
  for (;;) {
    auto n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return PathFail("read", path_, errno, path_);
  }
}

// Reads from the current position and moves it on; 0 means the end of the file.
Result<std::size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return PathCode("read", path_, kErrorInvalidHandle);
  if (auto code = TakeFault("read", path_)) return PathCode("read", path_, *code);
  for (;;) {
    auto n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return PathFail("read", path_, errno, path_);
  }
}

Status File::Seek(std::int64_t off) {
  if (fd_ < 0) return PathCode("seek", path_, kErrorInvalidHandle);
  if (::lseek(fd_, off, SEEK_SET) < 0) return PathFail("seek", path_, errno, path_);
  return {};
}

// A write may take only part of the data: if 6 of 10 bytes go out, the loop goes round with the
// other 4. After a failure, what was already written stays. Empty data makes no system call.
Status File::WriteAll(std::string_view data) {
  if (fd_ < 0) return PathCode("write", path_, kErrorInvalidHandle);
  while (!data.empty()) {
    auto n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathFail("write", path_, errno, path_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Describes the item that is open, even if its path has since been renamed or replaced; the name
// is still the one it was opened by.
Result<FileInfo> File::Stat() const {
  if (fd_ < 0) return PathCode("stat", path_, kErrorInvalidHandle);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return PathFail("stat", path_, errno, path_);
  return FromStat(st, Base(path_));
}

Result<std::string> File::Identity() const {
  auto info = Stat();
  if (!info) return fail(info.error());
  return FileIdentity(*info);
}

Status File::Close() {
  if (fd_ < 0) return PathCode("close", path_, kErrorInvalidHandle);
  // Given up before the close, so even a failed close leaves the object closed. The destructor
  // won't close the number again, and a second `Close` reports an invalid handle.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathFail("close", path_, errno, path_);
  return {};
}

Result<File> Open(std::string_view path, unsigned flags) {
  if (auto code = TakeFault("open", path)) return PathCode("open", path, *code);
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  bool writing = (flags & kWrite) != 0;
  struct stat st {};
  if (::stat(native->c_str(), &st) == 0) {
    // An exclusive create reports code 80 for an existing item, where `Mkdir` reports 183.
    if ((flags & kCreate) && (flags & kExclusive)) return PathCode("open", path, kErrorFileExists);
    // Tested here because Linux lets root write to a file without its write bit.
    if (writing && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
      return PathCode("open", path, kErrorAccessDenied);
    }
    // An existing item is checked for the rights that the flags ask for; a new one, in the branch
    // below, for the right to be added.
    std::uint32_t rights = ((flags & kRead) ? kAccessReadData : 0) | (writing ? kAccessWriteData : 0);
    if (!MayOpen(*native, rights)) return PathCode("open", path, kErrorAccessDenied);
  } else if ((flags & kCreate) && !MayAdd(*native, false)) {
    return PathCode("open", path, kErrorAccessDenied);
  }
  // Keeps the descriptor from passing to programs that this process starts.
  int oflags = O_CLOEXEC;
  if (writing) {
    oflags |= (flags & kRead) ? O_RDWR : O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kCreate) oflags |= O_CREAT;
  // Makes the kernel repeat the existence check as it creates the file, so an item that appeared
  // after the `stat` above still fails the open.
  if (flags & kExclusive) oflags |= O_EXCL;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kAppend) oflags |= O_APPEND;
  // The mode matters only when the file is created, and the umask may reduce it.
  int fd = ::open(native->c_str(), oflags, 0644);
  if (fd < 0) return PathFail("open", path, errno, *native);
  // Keeps the caller's path, not the native one, so later errors and "read" faults go by the same
  // spelling.
  return File(fd, std::string(path));
}

// Reads until a read returns 0 and not up to a size learnt beforehand, so a file that grows
// meanwhile is still read to its end. An error discards what was gathered.
Result<std::string> ReadFile(std::string_view path) {
  auto f = Open(path, kRead);
  if (!f) return fail(f.error());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The old content goes at the open, so a failed write leaves only the part written so far.
Status WriteFile(std::string_view path, std::string_view data) {
  auto f = Open(path, kWrite | kCreate | kTruncate);
  if (!f) return fail(f.error());
  if (auto s = f->WriteAll(data); !s) return s;
  // Closed explicitly so that an error the system reports only at close reaches the caller.
  return f->Close();
}

// New entries go to the back: code 32 for two times and then code 5 for one, on the same operation
// and path, gives 32, 32, 5.
void InjectFault(std::string op, std::string path, std::uint32_t code, int times) {
  std::lock_guard lock(g_faults_mu);
  Faults().push_back({std::move(op), std::move(path), code, times});
}

// Gives code outside this namespace block the same list; a match counts as one use, just as in the
// calls above.
std::optional<std::uint32_t> TakeInjectedFault(std::string_view op, std::string_view path) {
  return TakeFault(op, path);
}

void ClearFaults() {
  std::lock_guard lock(g_faults_mu);
  Faults().clear();
}

}  // namespace zx::platform::fs
