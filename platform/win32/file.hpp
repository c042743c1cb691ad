#pragma once

// File handles with Windows share modes. An open names the access it wants and the access it
// lets others have; an open that conflicts with a handle held anywhere on this machine, by this
// program or another, fails with ERROR_SHARING_VIOLATION, and a holder that ends, even by a
// crash, releases its share at once. Opens that ask for attributes only take part in no share
// check, as on Windows.

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

// Access rights.
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags and attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr DWORD FILE_ATTRIBUTE_PINNED = 0x80000;
inline constexpr DWORD FILE_ATTRIBUTE_UNPINNED = 0x100000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// The reparse tag of cloud-files placeholders; the tags 0x9000101A to 0x9000F01A are its
// variants.
inline constexpr DWORD IO_REPARSE_TAG_CLOUD = 0x9000001A;
inline constexpr DWORD IO_REPARSE_TAG_CLOUD_MASK = 0x0000F000;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};

enum FILE_INFO_BY_HANDLE_CLASS : std::int32_t {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileAttributeTagInfo = 9,
};

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};

struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  DWORD ReparseTag;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(sizeof(FILE_BASIC_INFO) == 40 && offsetof(FILE_BASIC_INFO, FileAttributes) == 32);
static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFO) == 8);
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

// Opens or creates a file or folder; INVALID_HANDLE_VALUE with the last error on failure. A
// folder opens only with FILE_FLAG_BACKUP_SEMANTICS (ERROR_ACCESS_DENIED otherwise). OPEN_ALWAYS
// and CREATE_ALWAYS on an existing file succeed with last error ERROR_ALREADY_EXISTS.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// As CreateFileW, with the name's ANSI bytes taken as UTF-8.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

BOOL CloseHandle(HANDLE hObject);

namespace testing {
// The next CloseHandle of a handle of any thread reports a failure with `error`, the handle
// closed all the same: for tests of callers that must report a failed close.
void FailNextCloseHandle(DWORD error);
}  // namespace testing

// Deletes a file, the name's ANSI bytes taken as UTF-8; a link goes itself, not its target.
// FALSE with the last error for a folder or a read-only file (ERROR_ACCESS_DENIED), a file that
// another handle holds without FILE_SHARE_DELETE (ERROR_SHARING_VIOLATION) or a missing one.
BOOL DeleteFileA(LPCSTR lpFileName);

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// Moves a file or a folder. FALSE with the last error when another handle holds the item without
// FILE_SHARE_DELETE (ERROR_SHARING_VIOLATION), when it is a folder with such an item anywhere
// below it (ERROR_ACCESS_DENIED), or when the target exists and MOVEFILE_REPLACE_EXISTING is not
// given (ERROR_ALREADY_EXISTS).
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

// Synchronous reads and writes at the handle's position; a handle opened for appending only
// (FILE_APPEND_DATA without FILE_WRITE_DATA) writes at the end of the file. Overlapped I/O is
// not modelled: the last argument must be null.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              LPVOID lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               LPVOID lpOverlapped);
BOOL FlushFileBuffers(HANDLE hFile);
// The low 32 bits of the size; the high ones go to `lpFileSizeHigh` when given.
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// What a handle is open on: a file or folder, a character device, a pipe (or socket); unknown,
// with the last error set, for a handle that is none of these.
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;
DWORD GetFileType(HANDLE hFile);

// FileBasicInfo into a FILE_BASIC_INFO, FileAttributeTagInfo into a FILE_ATTRIBUTE_TAG_INFO;
// a placeholder shows its cloud attributes and reparse tag.
BOOL GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                  LPVOID lpFileInformation, DWORD dwBufferSize);

// The item's identity and times. The volume serial number and the file index are the device and
// the inode number, as platform/fs's FileIdentity spells them, so two paths that reach one folder
// give one identity.
BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* lpFileInformation);

// The attributes of the item at a path (a link is followed), or INVALID_FILE_ATTRIBUTES with the
// last error.
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
DWORD GetFileAttributesW(LPCWSTR lpFileName);

// File times: 100-nanosecond intervals since 1601-01-01 UTC.
inline constexpr std::int64_t kFileTimeOfUnixEpoch = 116444736000000000;
constexpr std::int64_t FileTimeFromUnixNs(std::int64_t ns) { return ns / 100 + kFileTimeOfUnixEpoch; }
constexpr std::int64_t UnixNsFromFileTime(std::int64_t ft) { return (ft - kFileTimeOfUnixEpoch) * 100; }

}  // namespace zx::platform::win32
