#pragma once

// The records handed to the platform to create and update placeholders and to answer its
// callbacks, each in the layout of the platform record it stands for.

#include <cstddef>
#include <cstdint>

#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/keys.hpp"

namespace zx::skyfold::cldapi {

using platform::cfapi::CF_CONVERT_FLAGS;
using platform::cfapi::CF_CREATE_FLAGS;
using platform::cfapi::CF_IN_SYNC_STATE;
using platform::cfapi::CF_OPEN_FILE_FLAGS;
using platform::cfapi::CF_OPERATION_TYPE;
using platform::cfapi::CF_PIN_STATE;
using platform::cfapi::CF_PLACEHOLDER_CREATE_FLAGS;
using platform::cfapi::CF_SET_PIN_FLAGS;
using platform::cfapi::CF_UPDATE_FLAGS;
using platform::cfapi::NTSTATUS;
using platform::win32::WCHAR;

using CF_OPERATION_TRANSFER_DATA_FLAGS = DWORD;
using CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS = DWORD;
using CF_OPERATION_ACK_DELETE_FLAGS = DWORD;
using CF_OPERATION_ACK_RENAME_FLAGS = DWORD;

// Times in the platform's file time: 100-nanosecond intervals since 1601-01-01 UTC.
struct FileBasicInfo {
  std::int64_t CreationTime = 0;
  std::int64_t LastAccessTime = 0;
  std::int64_t LastWriteTime = 0;
  std::int64_t ChangeTime = 0;
  DWORD FileAttributes = 0;
  std::uint32_t pad = 0;
};

// In an update, a zero field asks for no change of that field.
struct FsMetaData {
  FileBasicInfo BasicInfo;
  std::int64_t FileSize = 0;
};

struct CreatePlaceHolderInfo {
  const WCHAR* RelativeFileName = nullptr;
  FsMetaData FsMetadata;
  const void* FileIdentity = nullptr;
  DWORD FileIdentityLength = 0;
  CF_PLACEHOLDER_CREATE_FLAGS Flags = 0;
  std::int32_t Result = 0;  // the HRESULT the platform writes for this entry
  std::int64_t CreateUsn = 0;
};

// Never sent: it exists for the operation record and its printer.
struct cfSyncStatus {
  std::uint32_t StructSize = 0;
  std::uint32_t Code = 0;
  std::uint32_t DescriptionOffset = 0;
  std::uint32_t DescriptionLength = 0;
  std::uint32_t DeviceIDOffset = 0;
  std::uint32_t DeviceIDLength = 0;
};

struct OpInfo {
  std::uint32_t StructSize = 0;
  CF_OPERATION_TYPE Type{};
  CF_CONNECTION_KEY ConnectionKey = 0;
  CF_TRANSFER_KEY TransferKey = 0;
  const void* CorrelationVector = nullptr;
  const cfSyncStatus* SyncStatus = nullptr;
  CF_REQUEST_KEY RequestKey = 0;
};

inline constexpr std::uint32_t kOpInfoSize = 48;
inline constexpr std::uint32_t kTransferParamSize = 40;
inline constexpr std::uint32_t kAckParamSize = 16;

// The parameter records: the size first, the variant from byte 8 on.
struct OpParamTransferData {
  std::uint32_t ParamSize = kTransferParamSize;
  std::uint32_t pad = 0;
  CF_OPERATION_TRANSFER_DATA_FLAGS Flag = 0;
  NTSTATUS CompletionStatus = 0;
  const void* BufferAddr = nullptr;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
};

struct OpParamTransferPlaceholders {
  std::uint32_t ParamSize = kTransferParamSize;
  std::uint32_t pad = 0;
  CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS Flags = 0;
  NTSTATUS CompletionStatus = 0;
  std::int64_t PlaceholderTotalCount = 0;
  CreatePlaceHolderInfo* PlaceholderArray = nullptr;
  std::uint32_t PlaceholderCount = 0;
  std::uint32_t EntriesProcessed = 0;
};

struct OpParamAckDelete {
  std::uint32_t ParamSize = kAckParamSize;
  std::uint32_t pad = 0;
  CF_OPERATION_ACK_DELETE_FLAGS Flags = 0;
  NTSTATUS CompletionStatus = 0;
};

struct OpParamAckRename {
  std::uint32_t ParamSize = kAckParamSize;
  std::uint32_t pad = 0;
  CF_OPERATION_ACK_RENAME_FLAGS Flags = 0;
  NTSTATUS CompletionStatus = 0;
};

namespace cf = platform::cfapi;
static_assert(sizeof(FileBasicInfo) == sizeof(platform::win32::FILE_BASIC_INFO) &&
              offsetof(FileBasicInfo, FileAttributes) == offsetof(platform::win32::FILE_BASIC_INFO, FileAttributes));
static_assert(sizeof(FsMetaData) == 48 && sizeof(FsMetaData) == sizeof(cf::CF_FS_METADATA) &&
              offsetof(FsMetaData, FileSize) == offsetof(cf::CF_FS_METADATA, FileSize));
static_assert(sizeof(CreatePlaceHolderInfo) == 88 &&
              offsetof(CreatePlaceHolderInfo, FsMetadata) == offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, FsMetadata) &&
              offsetof(CreatePlaceHolderInfo, FileIdentity) == offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, FileIdentity) &&
              offsetof(CreatePlaceHolderInfo, FileIdentityLength) ==
                  offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, FileIdentityLength) &&
              offsetof(CreatePlaceHolderInfo, Flags) == offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, Flags) &&
              offsetof(CreatePlaceHolderInfo, Result) == offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, Result) &&
              offsetof(CreatePlaceHolderInfo, CreateUsn) == offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, CreateUsn));
static_assert(sizeof(cfSyncStatus) == sizeof(cf::CF_SYNC_STATUS));
static_assert(sizeof(OpInfo) == kOpInfoSize && offsetof(OpInfo, Type) == offsetof(cf::CF_OPERATION_INFO, Type) &&
              offsetof(OpInfo, TransferKey) == offsetof(cf::CF_OPERATION_INFO, TransferKey) &&
              offsetof(OpInfo, SyncStatus) == offsetof(cf::CF_OPERATION_INFO, SyncStatus) &&
              offsetof(OpInfo, RequestKey) == offsetof(cf::CF_OPERATION_INFO, RequestKey));
static_assert(sizeof(OpParamTransferData) == kTransferParamSize &&
              offsetof(OpParamTransferData, Flag) == offsetof(cf::CF_OPERATION_PARAMETERS, TransferData.Flags) &&
              offsetof(OpParamTransferData, CompletionStatus) ==
                  offsetof(cf::CF_OPERATION_PARAMETERS, TransferData.CompletionStatus) &&
              offsetof(OpParamTransferData, BufferAddr) == offsetof(cf::CF_OPERATION_PARAMETERS, TransferData.Buffer) &&
              offsetof(OpParamTransferData, Offset) == offsetof(cf::CF_OPERATION_PARAMETERS, TransferData.Offset) &&
              offsetof(OpParamTransferData, Length) == offsetof(cf::CF_OPERATION_PARAMETERS, TransferData.Length));
static_assert(sizeof(OpParamTransferPlaceholders) == kTransferParamSize &&
              offsetof(OpParamTransferPlaceholders, PlaceholderTotalCount) ==
                  offsetof(cf::CF_OPERATION_PARAMETERS, TransferPlaceholders.PlaceholderTotalCount) &&
              offsetof(OpParamTransferPlaceholders, PlaceholderArray) ==
                  offsetof(cf::CF_OPERATION_PARAMETERS, TransferPlaceholders.PlaceholderArray) &&
              offsetof(OpParamTransferPlaceholders, PlaceholderCount) ==
                  offsetof(cf::CF_OPERATION_PARAMETERS, TransferPlaceholders.PlaceholderCount) &&
              offsetof(OpParamTransferPlaceholders, EntriesProcessed) ==
                  offsetof(cf::CF_OPERATION_PARAMETERS, TransferPlaceholders.EntriesProcessed));
static_assert(sizeof(OpParamAckDelete) == kAckParamSize && sizeof(OpParamAckRename) == kAckParamSize &&
              offsetof(OpParamAckDelete, CompletionStatus) ==
                  offsetof(cf::CF_OPERATION_PARAMETERS, AckDelete.CompletionStatus));

}  // namespace zx::skyfold::cldapi
