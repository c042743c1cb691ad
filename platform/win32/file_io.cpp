/*
 * Carries byte reads and writes, flushes, size and type queries from Windows file handles over to
 * Linux file descriptors. FileOfHandle turns the handle into the file object that holds the
 * descriptor, the access it was opened with and a lock for changes. The data calls check handle,
 * arguments and access in that order before they touch the descriptor. A failure ends as a FALSE
 * or sentinel result with the reason in the last error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::win32 {
namespace {

// One bit of this mask is enough to read; a handle opened for attributes alone has none of them.
constexpr DWORD kReadAccess = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
// FILE_APPEND_DATA is left out so that WriteFile can tell an append-only handle from one that
// writes at its current position.
constexpr DWORD kOverwriteAccess = FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL;

BOOL Failed(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The status of the handle's file; without one, the last error says why.
bool StatOfHandle(HANDLE hFile, struct stat& st) {
  auto file = FileOfHandle(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (::fstat(file->fd, &st) != 0) {
    SetLastError(ErrnoCode(errno, file->NativePath()));
    return false;
  }
  // Cleared on success because both callers can return their failure value as a true answer, and
  // only the last error tells the two apart.
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES* attributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  // A null name and one that ToWide cannot convert both end as an empty optional, so they share
  // one error.
  auto wide = lpFileName == nullptr ? std::nullopt : ToWide(lpFileName);
  if (!wide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(wide->c_str(), dwDesiredAccess, dwShareMode, attributes, dwCreationDisposition,
                     dwFlagsAndAttributes, hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              LPVOID lpOverlapped) {
  auto file = FileOfHandle(hFile);
  if (!file) return Failed(ERROR_INVALID_HANDLE);
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead != 0)) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  if (file->is_dir || (file->access & kReadAccess) == 0) return Failed(ERROR_ACCESS_DENIED);
  // From here on a failure leaves the count at 0; the checks above leave the caller's value
  // untouched.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  DWORD total = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the file ends.
  // Asking 10 bytes of a 6-byte file gives TRUE with a count of 6.
  while (total < nNumberOfBytesToRead) {
    auto n = ::read(file->fd, static_cast<char*>(lpBuffer) + total, nNumberOfBytesToRead - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(ErrnoCode(errno, file->NativePath()));
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = total;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               LPVOID lpOverlapped) {
  auto file = FileOfHandle(hFile);
  if (!file) return Failed(ERROR_INVALID_HANDLE);
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  bool overwrites = (file->access & kOverwriteAccess) != 0;
  if (file->is_dir || (!overwrites && (file->access & FILE_APPEND_DATA) == 0)) return Failed(ERROR_ACCESS_DENIED);
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  // Held over the seek and the whole loop, so that another WriteFile on the same file object
  // cannot move the position or mix its bytes in between.
  std::lock_guard lock(file->change_mu);
  if (!overwrites && ::lseek(file->fd, 0, SEEK_END) < 0) return Failed(ErrnoCode(errno, file->NativePath()));
  DWORD total = 0;
  while (total < nNumberOfBytesToWrite) {
    auto n = ::write(file->fd, static_cast<const char*>(lpBuffer) + total, nNumberOfBytesToWrite - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(ErrnoCode(errno, file->NativePath()));
    total += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = total;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto file = FileOfHandle(hFile);
  if (!file) return Failed(ERROR_INVALID_HANDLE);
  if ((file->access & (kOverwriteAccess | FILE_APPEND_DATA)) == 0) return Failed(ERROR_ACCESS_DENIED);
  if (::fsync(file->fd) != 0) return Failed(ErrnoCode(errno, file->NativePath()));
  return TRUE;
}

// A size of 5368709120 gives 1 in the high half and returns 1073741824. A low half of 0xFFFFFFFF
// equals INVALID_FILE_SIZE, so the caller then has to look at the last error.
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  struct stat st {};
  if (!StatOfHandle(hFile, st)) return INVALID_FILE_SIZE;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size);
}

DWORD GetFileType(HANDLE hFile) {
  struct stat st {};
  if (!StatOfHandle(hFile, st)) return FILE_TYPE_UNKNOWN;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  // Sockets count as pipes; what is left, such as a block device, is unknown with ERROR_SUCCESS.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

}  // namespace zx::platform::win32
