#pragma once

// The operations that change placeholders: create, convert, update, revert, set the in-sync and
// pin states, and open and close protected handles. Every path, identity and metadata record
// handed to the platform is copied into a process-heap block that the operation frees before it
// returns, on every path.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/placeholder_records.hpp"

namespace zx::skyfold::cldapi {

using platform::win32::HANDLE;

inline constexpr std::int64_t epochDiffInSeconds = 11644473600;
inline constexpr std::int64_t secTo100Nanosec = 10'000'000;

inline constexpr std::string_view kFreeIdentityFailed = "[CfApi] Failed to free file identity memory";
inline constexpr std::string_view kFreeMetaDataFailed = "[CfApi] Failed to free FsMetaData memory";

// Creates the `count` records (none when 0) under the base folder; the entries processed, or 0
// with the error, when each record's `Result` tells which failed.
zx::Result<std::uint32_t> CreatePlaceholders(std::string_view baseDirPath, CreatePlaceHolderInfo* first,
                                             std::uint32_t count, CF_CREATE_FLAGS createFlags,
                                             const zx::log::Entry& log);

// A create record whose four times are all the last local update; the name and the identity
// must stay where they are until the records are created.
CreatePlaceHolderInfo FillCreatePlaceholderInfo(const WCHAR* relativeName, std::chrono::system_clock::time_point lastLocalUpdate,
                                                std::int64_t fileSize, DWORD attributes,
                                                CF_PLACEHOLDER_CREATE_FLAGS flags, const void* identity,
                                                std::uint32_t identityLength);

// Copies the identity, then the name (with its NUL), into the caller's blocks; a source that
// does not fit is an error.
zx::Status CopyToHeapForPlaceholderInfo(std::span<std::uint8_t> identityBlock, std::span<const std::uint8_t> identity,
                                        std::span<WCHAR> nameBlock, std::u16string_view relativeName);
zx::Status CopyToHeapFileIdentity(std::span<std::uint8_t> identityBlock, std::span<const std::uint8_t> identity);

// The identity may not be empty.
zx::Status ConvertToPlaceholder(HANDLE handle, std::span<const std::uint8_t> identity, CF_CONVERT_FLAGS flags,
                                const zx::log::Entry& log);
// Replaces the identity and nothing else; it may not be empty.
zx::Status UpdatePlaceholderIdentity(HANDLE handle, std::span<const std::uint8_t> identity, const zx::log::Entry& log);
// Replaces the size and the identity; it may not be empty.
zx::Status UpdateFileSizeAndIdentity(HANDLE handle, std::uint64_t fileSize, std::span<const std::uint8_t> identity,
                                     const zx::log::Entry& log);
// Dehydrates, or enables or disables on-demand population.
zx::Status UpdatePlaceholderWithFlag(HANDLE handle, CF_UPDATE_FLAGS flags);
zx::Status RevertPlaceholder(HANDLE handle);

zx::Status CfSetInSyncState(HANDLE handle, CF_IN_SYNC_STATE state);
zx::Status CfSetPinState(HANDLE handle, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags);

// A protected handle, closed with CfCloseHandle by the task that opened it.
zx::Result<HANDLE> CfOpenFileWithOplock(std::string_view path, CF_OPEN_FILE_FLAGS flags, const zx::log::Entry& log);
// Exclusive, as a dehydration needs; no handle at all when the open failed.
zx::Result<HANDLE> OpenFileForDehydrate(std::string_view path, const zx::log::Entry& log);
// Never fails.
zx::Status CfCloseHandle(HANDLE handle);

// 100-nanosecond intervals since 1601-01-01 UTC, the remainder dropped.
std::int64_t ConvertToWindowsFileTime(std::chrono::system_clock::time_point t);

}  // namespace zx::skyfold::cldapi
