#pragma once

// The directory find functions. A listing holds "." and ".." first (not at a volume's root),
// then the folder's entries; a placeholder shows its cloud attributes and its reparse tag in
// dwReserved0, and a link its link tag. A plain find of a placeholder folder that still fetches
// its contents on demand has the connected provider populate it first, as Explorer's listing
// does; FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY lists what is on disk and asks nothing. As with the
// larger buffers of FIND_FIRST_EX_LARGE_FETCH on Windows, an entry of a large fetch may show what
// it was a moment before the call that returns it.

#include <cstddef>
#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

inline constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // the reparse tag, for a reparse point
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592 && offsetof(WIN32_FIND_DATAW, cFileName) == 44);

enum FINDEX_INFO_LEVELS : std::int32_t { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS : std::int32_t { FindExSearchNameMatch = 0, FindExSearchLimitToDirectories = 1 };

inline constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 1;
inline constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 2;
inline constexpr DWORD FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY = 4;

// Name-surrogate reparse tags: the item stands for another place in the namespace.
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;  // a junction
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;      // a symbolic link

// The pattern is a path whose last element may hold * and ? (case-blind), optionally with the
// "\\?\" prefix. INVALID_HANDLE_VALUE with the last error when the folder cannot be listed or
// nothing matches (ERROR_FILE_NOT_FOUND).
HANDLE FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, LPVOID lpFindFileData,
                        FINDEX_SEARCH_OPS fSearchOp, LPVOID lpSearchFilter, DWORD dwAdditionalFlags);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// Called with the Linux path of a placeholder folder that fetches its contents on demand, before
// a plain find lists it; a Windows error code, or 0. Set by the cloud-files layer.
using FolderPopulator = DWORD (*)(const std::string& native_folder);
void SetFolderPopulator(FolderPopulator populator);

namespace testing {
// The next FindFirstFileExW of any thread, whatever its pattern, serves a listing of `entries`
// entries: ".", "..", then files "e2", "e3", ... (fewer dot entries when `entries` < 2).
void ServeSyntheticListing(std::size_t entries);
}  // namespace testing

}  // namespace zx::platform::win32
