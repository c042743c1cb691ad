#pragma once

// The provider's copies of the records that the platform hands to a callback, in the
// platform's layouts: a callback function copies them out of the platform's memory with
// `Mirror` and reads its fields from the copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "provider/cldapi/keys.hpp"

namespace zx::skyfold::cldapi {

using platform::win32::LPCWSTR;

struct ProcessInfoWin {
  std::uint32_t StructSize;
  std::uint32_t ProcessID;
  LPCWSTR ImagePath;
  LPCWSTR PackageName;
  LPCWSTR ApplicationID;
  LPCWSTR CommandLine;
  std::uint32_t SessionID;
};

struct CallBackInfo {
  std::uint32_t StructSize;
  CF_CONNECTION_KEY ConnectionKey;
  void* CallbackContext;
  LPCWSTR VolumeGUIDName;
  LPCWSTR VolumeDosName;
  std::uint32_t VolumeSerialNumber;
  std::int64_t SyncRootFileID;
  const void* SyncRootIdentity;
  std::uint32_t SyncRootIdentityLength;
  std::int64_t FileID;
  std::int64_t FileSize;
  const void* FileIdentity;
  std::uint32_t FileIdentityLength;
  LPCWSTR NormalizedPath;
  CF_TRANSFER_KEY TransferKey;
  std::uint8_t PriorityHint;
  const void* CorrelationVectorPtr;
  const ProcessInfoWin* ProcInfo;
  CF_REQUEST_KEY RequestKey;
};

// Every parameter record: its size first, the variant from byte 8.
struct FetchDataPayload {
  CF_CALLBACK_FETCH_DATA_FLAGS Flag;
  std::int64_t RequiredFileOffset;
  std::int64_t RequiredLength;
  std::int64_t OptionalFileOffset;
  std::int64_t OptionalLength;
  std::int64_t LastDehydrationTime;
  CF_CALLBACK_DEHYDRATION_REASON LastDehydrationReason;
};
struct FetchDataParam {
  std::uint32_t ParamSize;
  alignas(8) cldapi::FetchDataPayload FetchDataPayload;
};

struct CancelPayload {
  CF_CALLBACK_CANCEL_FLAGS Flags;
  std::int64_t FileOffset;
  std::int64_t Length;
};
struct CancelFetchDataParam {
  std::uint32_t ParamSize;
  alignas(8) cldapi::CancelPayload CancelPayload;
};

struct FetchPlaceholdersParam {
  std::uint32_t ParamSize;
  alignas(8) CF_CALLBACK_FETCH_PLACEHOLDERS_FLAGS Flags;
  LPCWSTR Pattern;
};

struct NotifyRenameParam {
  std::uint32_t ParamSize;
  alignas(8) CF_CALLBACK_RENAME_FLAGS RenameFlags;
  LPCWSTR TargetPath;
};

struct RenameOrMoveCompletionParam {
  std::uint32_t ParamSize;
  alignas(8) CF_CALLBACK_RENAME_COMPLETION_FLAGS RenameOrMoveCompletionFlags;
  LPCWSTR SourcePath;
};

struct NotifyDeleteParam {
  std::uint32_t ParamSize;
  alignas(8) CF_CALLBACK_DELETE_FLAGS DeleteFlags;
};

struct NotifyDeleteCompletionParam {
  std::uint32_t ParamSize;
  alignas(8) CF_CALLBACK_DELETE_COMPLETION_FLAGS Flags;
};

struct NotifyOpenCompletionParam {
  std::uint32_t ParamSize;
  alignas(8) CF_CALLBACK_OPEN_COMPLETION_FLAGS Flags;
};

struct NotifyCloseCompletionParam {
  std::uint32_t ParamSize;
  alignas(8) CF_CALLBACK_CLOSE_COMPLETION_FLAGS Flags;
};

// What a native callback function returns; the platform does not act on it.
inline constexpr std::uint64_t Success = 0;
inline constexpr std::uint64_t Failed = ~std::uint64_t{0};

// A copy of the platform record at `record`, which holds at least sizeof(T) bytes (every
// parameter record is as large as its largest variant).
template <class T>
T Mirror(const void* record) {
  static_assert(std::is_trivially_copyable_v<T>);
  T out;
  std::memcpy(&out, record, sizeof out);
  return out;
}

namespace layout {
using namespace platform::cfapi;
static_assert(sizeof(CallBackInfo) == sizeof(CF_CALLBACK_INFO) && sizeof(CallBackInfo) == 152);
static_assert(offsetof(CallBackInfo, ConnectionKey) == offsetof(CF_CALLBACK_INFO, ConnectionKey) &&
              offsetof(CallBackInfo, CallbackContext) == offsetof(CF_CALLBACK_INFO, CallbackContext) &&
              offsetof(CallBackInfo, VolumeDosName) == offsetof(CF_CALLBACK_INFO, VolumeDosName) &&
              offsetof(CallBackInfo, VolumeSerialNumber) == 40 && offsetof(CallBackInfo, SyncRootFileID) == 48 &&
              offsetof(CallBackInfo, SyncRootIdentity) == 56 && offsetof(CallBackInfo, SyncRootIdentityLength) == 64 &&
              offsetof(CallBackInfo, FileID) == 72 && offsetof(CallBackInfo, FileSize) == 80 &&
              offsetof(CallBackInfo, FileIdentity) == 88 && offsetof(CallBackInfo, FileIdentityLength) == 96 &&
              offsetof(CallBackInfo, NormalizedPath) == 104 && offsetof(CallBackInfo, TransferKey) == 112 &&
              offsetof(CallBackInfo, PriorityHint) == 120 && offsetof(CallBackInfo, CorrelationVectorPtr) == 128 &&
              offsetof(CallBackInfo, ProcInfo) == 136 && offsetof(CallBackInfo, RequestKey) == 144);
static_assert(sizeof(ProcessInfoWin) == sizeof(CF_PROCESS_INFO) && sizeof(ProcessInfoWin) == 48 &&
              offsetof(ProcessInfoWin, ImagePath) == offsetof(CF_PROCESS_INFO, ImagePath) &&
              offsetof(ProcessInfoWin, CommandLine) == 32 && offsetof(ProcessInfoWin, SessionID) == 40);
static_assert(offsetof(FetchDataParam, FetchDataPayload) == 8 &&
              offsetof(FetchDataParam, FetchDataPayload.RequiredFileOffset) ==
                  offsetof(CF_CALLBACK_PARAMETERS, FetchData.RequiredFileOffset) &&
              offsetof(FetchDataParam, FetchDataPayload.LastDehydrationReason) ==
                  offsetof(CF_CALLBACK_PARAMETERS, FetchData.LastDehydrationReason) &&
              sizeof(FetchDataParam) == sizeof(CF_CALLBACK_PARAMETERS));
static_assert(offsetof(CancelFetchDataParam, CancelPayload) == 8 &&
              offsetof(CancelFetchDataParam, CancelPayload.Length) == offsetof(CF_CALLBACK_PARAMETERS, Cancel.Length));
static_assert(offsetof(FetchPlaceholdersParam, Flags) == 8 &&
              offsetof(FetchPlaceholdersParam, Pattern) == offsetof(CF_CALLBACK_PARAMETERS, FetchPlaceholders.Pattern));
static_assert(offsetof(NotifyRenameParam, RenameFlags) == 8 &&
              offsetof(NotifyRenameParam, TargetPath) == offsetof(CF_CALLBACK_PARAMETERS, Rename.TargetPath));
static_assert(offsetof(RenameOrMoveCompletionParam, RenameOrMoveCompletionFlags) == 8 &&
              offsetof(RenameOrMoveCompletionParam, SourcePath) ==
                  offsetof(CF_CALLBACK_PARAMETERS, RenameCompletion.SourcePath));
static_assert(offsetof(NotifyDeleteParam, DeleteFlags) == offsetof(CF_CALLBACK_PARAMETERS, Delete.Flags) &&
              offsetof(NotifyDeleteCompletionParam, Flags) == offsetof(CF_CALLBACK_PARAMETERS, DeleteCompletion.Flags) &&
              offsetof(NotifyOpenCompletionParam, Flags) == offsetof(CF_CALLBACK_PARAMETERS, OpenCompletion.Flags) &&
              offsetof(NotifyCloseCompletionParam, Flags) == offsetof(CF_CALLBACK_PARAMETERS, CloseCompletion.Flags) &&
              offsetof(NotifyDeleteParam, DeleteFlags) == 8);
}  // namespace layout

}  // namespace zx::skyfold::cldapi
