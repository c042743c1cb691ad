#pragma once

// File operations with Windows semantics over Linux folders: names compare without regard to
// letter case, a rename replaces an existing file (and can change only the letter case of a
// name), a hard link fails when its target exists, a read-only file or folder refuses what
// Windows refuses, moves between volumes fail as "not the same device", and every failure is
// a path or link error with the Windows code. Paths are Windows or Linux paths (paths.hpp).

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"

namespace zx::platform::fs {

struct FileInfo {
  std::string name;  // the on-disk spelling of the last element
  std::int64_t size = 0;
  bool is_dir = false;
  bool is_symlink = false;
  bool read_only = false;
  std::uint32_t mode = 0;      // Linux mode bits
  std::int64_t mtime_ns = 0;   // modification time, nanoseconds since the epoch
  std::int64_t atime_ns = 0;   // last access time, likewise
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The identity text of a file: "%v-%v-%v" of the volume serial number and the high and low
// halves of the file index (here the device and the inode number).
std::string FileIdentity(const FileInfo& info);

Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);
// Stat's answer, with none in place of the error for an item that is not there (ERROR_FILE_NOT_FOUND
// or ERROR_PATH_NOT_FOUND from the file system itself); other failures stay errors.
Result<std::optional<FileInfo>> StatIfExists(std::string_view path);
// The entries of a folder sorted by name, without "." and "..".
Result<std::vector<FileInfo>> ReadDir(std::string_view path);

// `mode` holds the Linux permission bits of a new folder (under the process's umask); Windows
// itself has none.
Status Mkdir(std::string_view path, unsigned mode = 0755);
// Creates the folder and its missing parents, each with `mode`. An element that exists as a
// file fails with ERROR_PATH_NOT_FOUND naming that element.
Status MkdirAll(std::string_view path, unsigned mode = 0755);
Status Rename(std::string_view from, std::string_view to);
Status Link(std::string_view from, std::string_view to);
// Removes a file (clearing its read-only state first) or an empty folder.
Status Remove(std::string_view path);
// Removes a path and everything below it, symbolic links not followed; absence is success.
Status RemoveTree(std::string_view path);
Status Chtimes(std::string_view path, std::int64_t atime_ns, std::int64_t mtime_ns);
Status SetReadOnly(std::string_view path, bool read_only);

// The hidden attribute, kept as an extended attribute; where the file system has none, it is
// kept for the life of the process.
Status SetHidden(std::string_view path, bool hidden);
Result<bool> IsHidden(std::string_view path);
// The same for an item given by its Linux path and its lstat, used as they stand (no lookup):
// for layers that list many items and have both at hand.
Result<bool> IsHiddenNative(const std::string& native, const struct stat& st);
// The same for an item open as `fd` with its fstat: no path is looked up.
Result<bool> IsHiddenOpen(int fd, const struct stat& st);
// Marks an item open as `fd` hidden, with or without a name yet.
Status SetHiddenOpen(int fd);
// The extended attribute that carries the mark where the file system keeps them.
inline constexpr const char* kHiddenAttribute = "user.zx.hidden";

enum OpenFlags : unsigned {
  kRead = 1,
  kWrite = 2,
  kCreate = 4,     // create when missing
  kExclusive = 8,  // with kCreate: fail when it exists (ERROR_FILE_EXISTS)
  kTruncate = 16,
  kAppend = 32,  // every write goes to the current end of the file, whoever else writes it
};

// An open file. Moves only; closes itself.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to buf.size() bytes at off; 0 at the end of the data.
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) const;
  // Reads up to buf.size() bytes at the current position; 0 at the end of the data.
  Result<std::size_t> Read(std::span<char> buf);
  Status WriteAll(std::string_view data);
  // Moves the current position to `off` bytes from the start.
  Status Seek(std::int64_t off);
  Result<FileInfo> Stat() const;
  // The identity of the open file; a closed file gives ERROR_INVALID_HANDLE.
  Result<std::string> Identity() const;
  Status Close();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

Result<File> Open(std::string_view path, unsigned flags);
Result<std::string> ReadFile(std::string_view path);
// Creates or empties the file and writes the bytes.
Status WriteFile(std::string_view path, std::string_view data);

// Makes the next `times` calls of `op` ("stat", "open", "read", "readdir", "mkdir", "rename",
// "link", "remove", "chtimes") on `path` (compared as written, ignoring letter case) fail with
// the Windows code. For tests of failures a Linux machine cannot produce.
void InjectFault(std::string op, std::string path, std::uint32_t code, int times = 1);
void ClearFaults();
// For the other platform layers that honour these faults: the code of an injected fault of
// `op` on `path`, which it uses up.
std::optional<std::uint32_t> TakeInjectedFault(std::string_view op, std::string_view path);

}  // namespace zx::platform::fs
