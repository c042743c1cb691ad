/*
 * Declares the sync-root and placeholder calls and the records they exchange. Sync roots are
 * registered and queried by path, and placeholders are created under a base directory path;
 * converting, updating, reverting and querying a placeholder then go through an open handle. The
 * two query calls take a class that selects the record, a buffer with its length, and a place for
 * the returned length. Static assertions pin the layouts, so a field change that moves a pinned
 * offset stops the build.
 */
#pragma once

// The Cloud Filter API of sync roots and placeholders, with the parameter lists the Windows
// procedures have, over this machine's file system: sync-root registrations live in the state
// folder, each item's placeholder state with the item (platform/win32/cloud_item.hpp). Records
// keep their x64 layouts.

#include <cstddef>

#include "platform/win32/file.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::cfapi {

using win32::BOOL;
using win32::DWORD;
using win32::GUID;
using win32::HANDLE;
using win32::HRESULT;
using win32::LARGE_INTEGER;
using win32::LONGLONG;
using win32::LPCVOID;
using win32::LPCWSTR;
using win32::PVOID;
using win32::USHORT;
using win32::WCHAR;
using win32::FILE_BASIC_INFO;

using USN = LONGLONG;
using PDWORD = DWORD*;
using PHANDLE = HANDLE*;

// Two pointer-sized words, two DWORDs and a handle: 8 + 8 + 4 + 4 + 8 = 32 bytes on x64.
struct OVERLAPPED {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Counted without the terminator: the name arrays in CF_SYNC_ROOT_STANDARD_INFO have one WCHAR
// more, 256 in all.
inline constexpr DWORD CF_MAX_PROVIDER_NAME_LENGTH = 255;
inline constexpr DWORD CF_MAX_PROVIDER_VERSION_LENGTH = 255;
inline constexpr DWORD CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH = 4096;
inline constexpr DWORD CF_MAX_SYNC_ROOT_IDENTITY_LENGTH = 65536;

// Registration.
using CF_REGISTER_FLAGS = DWORD;
inline constexpr CF_REGISTER_FLAGS CF_REGISTER_FLAG_NONE = 0;
// Registration flags are single bits and combine: update with mark-in-sync is 1 | 4 = 5.
inline constexpr CF_REGISTER_FLAGS CF_REGISTER_FLAG_UPDATE = 1;
inline constexpr CF_REGISTER_FLAGS CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT = 2;
inline constexpr CF_REGISTER_FLAGS CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT = 4;

// Each pointer sits on an 8-byte boundary, so padding follows StructSize and
// SyncRootIdentityLength. FileIdentityLength is at 48, and the GUID, needing only 4-byte
// alignment, follows directly at 52. It ends at 68, and the record is padded to 72.
struct CF_SYNC_REGISTRATION {
  DWORD StructSize;
  LPCWSTR ProviderName;
  LPCWSTR ProviderVersion;
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  GUID ProviderId;
};

struct CF_HYDRATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};
struct CF_POPULATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};

inline constexpr USHORT CF_HYDRATION_POLICY_PARTIAL = 0;
inline constexpr USHORT CF_HYDRATION_POLICY_PROGRESSIVE = 1;
inline constexpr USHORT CF_HYDRATION_POLICY_FULL = 2;
inline constexpr USHORT CF_HYDRATION_POLICY_ALWAYS_FULL = 3;
// Population has no value 1, so the two lists are not interchangeable: 1 is progressive hydration
// but names no population policy here.
inline constexpr USHORT CF_POPULATION_POLICY_PARTIAL = 0;
inline constexpr USHORT CF_POPULATION_POLICY_FULL = 2;
inline constexpr USHORT CF_POPULATION_POLICY_ALWAYS_FULL = 3;

using CF_INSYNC_POLICY = DWORD;
inline constexpr CF_INSYNC_POLICY CF_INSYNC_POLICY_NONE = 0;
// The top bit, which fits because DWORD is unsigned.
inline constexpr CF_INSYNC_POLICY CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE = 0x80000000;
using CF_HARDLINK_POLICY = DWORD;
inline constexpr CF_HARDLINK_POLICY CF_HARDLINK_POLICY_NONE = 0;
using CF_PLACEHOLDER_MANAGEMENT_POLICY = DWORD;
inline constexpr CF_PLACEHOLDER_MANAGEMENT_POLICY CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT = 0;

// Each member takes 4 bytes, the policy pairs included, so there is no padding and InSync falls at
// 4 + 4 + 4 = 12.
struct CF_SYNC_POLICIES {
  DWORD StructSize;
  CF_HYDRATION_POLICY Hydration;
  CF_POPULATION_POLICY Population;
  CF_INSYNC_POLICY InSync;
  CF_HARDLINK_POLICY HardLink;
  CF_PLACEHOLDER_MANAGEMENT_POLICY PlaceholderManagement;
};

using CF_SYNC_PROVIDER_STATUS = DWORD;

// Sync-root information.
enum CF_SYNC_ROOT_INFO_CLASS : std::int32_t {
  CF_SYNC_ROOT_INFO_BASIC = 0,
  CF_SYNC_ROOT_INFO_STANDARD = 1,
};

struct CF_SYNC_ROOT_BASIC_INFO {
  LARGE_INTEGER SyncRootFileId;
};

// The file id takes 8 bytes and the five 4-byte members after it end at 28, where ProviderName
// starts. Each name array takes 256 * 2 = 512 bytes, which puts ProviderVersion at 540 and the
// identity length at 1052.
struct CF_SYNC_ROOT_STANDARD_INFO {
  LARGE_INTEGER SyncRootFileId;
  CF_HYDRATION_POLICY HydrationPolicy;
  CF_POPULATION_POLICY PopulationPolicy;
  CF_INSYNC_POLICY InSyncPolicy;
  CF_HARDLINK_POLICY HardLinkPolicy;
  CF_SYNC_PROVIDER_STATUS ProviderStatus;
  WCHAR ProviderName[CF_MAX_PROVIDER_NAME_LENGTH + 1];
  WCHAR ProviderVersion[CF_MAX_PROVIDER_VERSION_LENGTH + 1];
  DWORD SyncRootIdentityLength;
  // First byte of a tail whose real size is SyncRootIdentityLength. sizeof counts this byte and
  // the padding after it, so buffer sizes are worked out from kSyncRootStandardInfoHead instead.
  std::uint8_t SyncRootIdentity[1];
};

// Placeholders.
struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  LARGE_INTEGER FileSize;
};

using CF_PLACEHOLDER_CREATE_FLAGS = DWORD;
inline constexpr CF_PLACEHOLDER_CREATE_FLAGS CF_PLACEHOLDER_CREATE_FLAG_NONE = 0;
inline constexpr CF_PLACEHOLDER_CREATE_FLAGS CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 1;
// Mark-in-sync has a different bit in different families: 2 for create and update, 1 for convert,
// 4 for registration. The flag types are all aliases of DWORD, so the compiler accepts a constant
// from the wrong family.
inline constexpr CF_PLACEHOLDER_CREATE_FLAGS CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 2;
inline constexpr CF_PLACEHOLDER_CREATE_FLAGS CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE = 4;

// One entry of the array given to CfCreatePlaceholders. The metadata fills bytes 8 to 55, so
// FileIdentity is at 56; Result at 72 is followed by 4 bytes of padding that bring CreateUsn to
// 80.
struct CF_PLACEHOLDER_CREATE_INFO {
  LPCWSTR RelativeFileName;
  CF_FS_METADATA FsMetadata;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  CF_PLACEHOLDER_CREATE_FLAGS Flags;
  // Outcome of this one entry, apart from the HRESULT of the whole call; the array is passed
  // without const so that it can be written.
  HRESULT Result;
  USN CreateUsn;
};

using CF_CREATE_FLAGS = DWORD;
inline constexpr CF_CREATE_FLAGS CF_CREATE_FLAG_NONE = 0;
// Governs the whole array, unlike the Flags member, which belongs to one entry.
inline constexpr CF_CREATE_FLAGS CF_CREATE_FLAG_STOP_ON_ERROR = 1;

using CF_CONVERT_FLAGS = DWORD;
inline constexpr CF_CONVERT_FLAGS CF_CONVERT_FLAG_NONE = 0;
inline constexpr CF_CONVERT_FLAGS CF_CONVERT_FLAG_MARK_IN_SYNC = 1;
// The same number as CF_UPDATE_FLAG_MARK_IN_SYNC; dehydrate is 0x4 among the update flags.
inline constexpr CF_CONVERT_FLAGS CF_CONVERT_FLAG_DEHYDRATE = 2;
inline constexpr CF_CONVERT_FLAGS CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION = 4;

using CF_UPDATE_FLAGS = DWORD;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_NONE = 0;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_DEHYDRATE = 0x4;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x8;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x10;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY = 0x20;
// Opposite of CF_UPDATE_FLAG_MARK_IN_SYNC, but a separate bit, so leaving both out asks for
// neither change.
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x40;

struct CF_FILE_RANGE {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER Length;
};

using CF_REVERT_FLAGS = DWORD;
inline constexpr CF_REVERT_FLAGS CF_REVERT_FLAG_NONE = 0;

using CF_IN_SYNC_STATE = DWORD;
inline constexpr CF_IN_SYNC_STATE CF_IN_SYNC_STATE_NOT_IN_SYNC = 0;
inline constexpr CF_IN_SYNC_STATE CF_IN_SYNC_STATE_IN_SYNC = 1;
using CF_SET_IN_SYNC_FLAGS = DWORD;
inline constexpr CF_SET_IN_SYNC_FLAGS CF_SET_IN_SYNC_FLAG_NONE = 0;

using CF_PIN_STATE = DWORD;
// Pin states are plain values, not bits: 3 is excluded, not pinned together with unpinned. Compare
// them with ==, never with a mask.
inline constexpr CF_PIN_STATE CF_PIN_STATE_UNSPECIFIED = 0;
inline constexpr CF_PIN_STATE CF_PIN_STATE_PINNED = 1;
inline constexpr CF_PIN_STATE CF_PIN_STATE_UNPINNED = 2;
inline constexpr CF_PIN_STATE CF_PIN_STATE_EXCLUDED = 3;
inline constexpr CF_PIN_STATE CF_PIN_STATE_INHERIT = 4;
using CF_SET_PIN_FLAGS = DWORD;
inline constexpr CF_SET_PIN_FLAGS CF_SET_PIN_FLAG_NONE = 0;
inline constexpr CF_SET_PIN_FLAGS CF_SET_PIN_FLAG_RECURSE = 1;
inline constexpr CF_SET_PIN_FLAGS CF_SET_PIN_FLAG_RECURSE_ONLY = 2;

// The class and the buffer must agree: it decides which of the two records below the bytes follow,
// and a void pointer lets the compiler check nothing.
enum CF_PLACEHOLDER_INFO_CLASS : std::int32_t {
  CF_PLACEHOLDER_INFO_BASIC = 0,
  CF_PLACEHOLDER_INFO_STANDARD = 1,
};

// Two DWORDs and two 8-byte ids put the identity length at 24 and the identity itself at 28.
struct CF_PLACEHOLDER_BASIC_INFO {
  CF_PIN_STATE PinState;
  CF_IN_SYNC_STATE InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  DWORD FileIdentityLength;
  std::uint8_t FileIdentity[1];
};

// Four 8-byte sizes, then the same members as the basic record in the same order, each 32 bytes
// further on: the identity moves from 28 to 60.
struct CF_PLACEHOLDER_STANDARD_INFO {
  LARGE_INTEGER OnDiskDataSize;
  LARGE_INTEGER ValidatedDataSize;
  LARGE_INTEGER ModifiedDataSize;
  LARGE_INTEGER PropertiesSize;
  CF_PIN_STATE PinState;
  CF_IN_SYNC_STATE InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  DWORD FileIdentityLength;
  std::uint8_t FileIdentity[1];
};

using CF_PLACEHOLDER_STATE = DWORD;
// States are bits that add up: a placeholder that is in sync has 0x1 | 0x8 = 0x9.
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_NO_STATES = 0;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_PLACEHOLDER = 0x1;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_SYNC_ROOT = 0x2;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_ESSENTIAL_PROP_PRESENT = 0x4;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_IN_SYNC = 0x8;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_PARTIAL = 0x10;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK = 0x20;
// Has all bits set, so it passes a mask test for any state. Compare for equality with it before
// testing single bits.
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_INVALID = 0xFFFFFFFF;

// Protected handles.
using CF_OPEN_FILE_FLAGS = DWORD;
inline constexpr CF_OPEN_FILE_FLAGS CF_OPEN_FILE_FLAG_NONE = 0;
// Open flags combine as bits, for example exclusive with write access as 1 | 2 = 3.
inline constexpr CF_OPEN_FILE_FLAGS CF_OPEN_FILE_FLAG_EXCLUSIVE = 1;
inline constexpr CF_OPEN_FILE_FLAGS CF_OPEN_FILE_FLAG_WRITE_ACCESS = 2;
inline constexpr CF_OPEN_FILE_FLAGS CF_OPEN_FILE_FLAG_DELETE_ACCESS = 4;

// Code that fills or reads these records at fixed offsets depends on the numbers asserted from
// here on, so they change only together with such code.
static_assert(sizeof(CF_SYNC_REGISTRATION) == 72 && offsetof(CF_SYNC_REGISTRATION, ProviderId) == 52);
static_assert(sizeof(CF_SYNC_POLICIES) == 24 && offsetof(CF_SYNC_POLICIES, InSync) == 12);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, ProviderName) == 28);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, ProviderVersion) == 540);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, SyncRootIdentityLength) == 1052);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, SyncRootIdentity) == 1056);
static_assert(sizeof(CF_FS_METADATA) == 48);
static_assert(sizeof(CF_PLACEHOLDER_CREATE_INFO) == 88 && offsetof(CF_PLACEHOLDER_CREATE_INFO, FileIdentity) == 56 &&
              offsetof(CF_PLACEHOLDER_CREATE_INFO, Result) == 72 && offsetof(CF_PLACEHOLDER_CREATE_INFO, CreateUsn) == 80);
static_assert(offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentityLength) == 24 &&
              offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity) == 28);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, PinState) == 32 &&
              offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileId) == 40 &&
              offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentityLength) == 56 &&
              offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == 60);
static_assert(sizeof(CF_FILE_RANGE) == 16 && sizeof(OVERLAPPED) == 32);

// The fixed heads of the variable-length information records.
inline constexpr DWORD kSyncRootStandardInfoHead = 1056;
// Smaller than sizeof, which rounds 28 + 1 up to 32. An identity of 10 bytes needs 28 + 10 = 38
// bytes here and 60 + 10 = 70 in the standard record.
inline constexpr DWORD kPlaceholderBasicInfoHead = 28;
inline constexpr DWORD kPlaceholderStandardInfoHead = 60;

HRESULT CfRegisterSyncRoot(LPCWSTR SyncRootPath, const CF_SYNC_REGISTRATION* Registration,
                           const CF_SYNC_POLICIES* Policies, CF_REGISTER_FLAGS RegisterFlags);
HRESULT CfUnregisterSyncRoot(LPCWSTR SyncRootPath);
// The basic class fills a fixed 8 bytes. The standard class needs the head plus the identity, at
// most 1056 + 65536 = 66592 bytes.
HRESULT CfGetSyncRootInfoByPath(LPCWSTR FilePath, CF_SYNC_ROOT_INFO_CLASS InfoClass, PVOID InfoBuffer,
                                DWORD InfoBufferLength, DWORD* ReturnedLength);

HRESULT CfCreatePlaceholders(LPCWSTR BaseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray,
                             DWORD PlaceholderCount, CF_CREATE_FLAGS CreateFlags, PDWORD EntriesProcessed);
// The identity is an untyped pointer, so its length goes with it, in bytes and up to
// CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH.
HRESULT CfConvertToPlaceholder(HANDLE FileHandle, LPCVOID FileIdentity, DWORD FileIdentityLength,
                               CF_CONVERT_FLAGS ConvertFlags, USN* ConvertUsn, LPOVERLAPPED Overlapped);
// DehydrateRangeCount counts CF_FILE_RANGE records of 16 bytes each, not bytes, whereas
// FileIdentityLength is in bytes.
HRESULT CfUpdatePlaceholder(HANDLE FileHandle, const CF_FS_METADATA* FsMetadata, LPCVOID FileIdentity,
                            DWORD FileIdentityLength, const CF_FILE_RANGE* DehydrateRangeArray,
                            DWORD DehydrateRangeCount, CF_UPDATE_FLAGS UpdateFlags, USN* UpdateUsn,
                            LPOVERLAPPED Overlapped);
HRESULT CfRevertPlaceholder(HANDLE FileHandle, CF_REVERT_FLAGS RevertFlags, LPOVERLAPPED Overlapped);
HRESULT CfSetInSyncState(HANDLE FileHandle, CF_IN_SYNC_STATE InSyncState, CF_SET_IN_SYNC_FLAGS InSyncFlags,
                         USN* InSyncUsn);
HRESULT CfSetPinState(HANDLE FileHandle, CF_PIN_STATE PinState, CF_SET_PIN_FLAGS PinFlags,
                      LPOVERLAPPED Overlapped);
// A buffer of 60 + 4096 = 4156 bytes holds the standard record with the longest identity, so one
// call is enough.
HRESULT CfGetPlaceholderInfo(HANDLE FileHandle, CF_PLACEHOLDER_INFO_CLASS InfoClass, PVOID InfoBuffer,
                             DWORD InfoBufferLength, PDWORD ReturnedLength);
// Works from the attributes and reparse tag alone, so an entry from a directory listing can be
// classified without opening it.
CF_PLACEHOLDER_STATE CfGetPlaceholderStateFromAttributeTag(DWORD FileAttributes, DWORD ReparseTag);

// The handle comes back through ProtectedHandle and is released with CfCloseHandle, not with the
// ordinary handle close.
HRESULT CfOpenFileWithOplock(LPCWSTR FilePath, CF_OPEN_FILE_FLAGS Flags, PHANDLE ProtectedHandle);
void CfCloseHandle(HANDLE FileHandle);

}  // namespace zx::platform::cfapi
