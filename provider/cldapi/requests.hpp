#pragma once

// One callback request as the provider's tasks see it: the common context of every request,
// with its keys and the process behind it, and the eight request kinds that reach the handler
// through `CbRequestI`, plus the delete completion.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/keys.hpp"

namespace zx::skyfold::cldapi {

struct CallBackContext;

struct CbKeys {
  CF_CONNECTION_KEY ConnectionKey = 0;
  CF_TRANSFER_KEY TransferKey = 0;
  CF_REQUEST_KEY RequestKey = 0;
};

struct ProcessInfo {
  std::uint32_t StructSize = 0;
  std::uint32_t ProcessID = 0;
  std::string ImagePath;
  std::string PackageName;
  std::string ApplicationID;
  std::string CommandLine;
  std::uint32_t SessionID = 0;
};

struct RequestContext {
  std::string RequestID;  // a fresh UUID per callback
  std::string Trace;      // a "callback" trace id
  std::string UserID;     // the sync-root identity of the callback
  std::string FullPath;   // the volume's DOS name joined with the normalized path
  std::string DriveDaemonAddr;
  // The user's context: the same handler context and channels as the user's own record.
  std::shared_ptr<CallBackContext> CbContext;
  EntryInfoRequest EntryInfo;
  cldapi::CbKeys CbKeys;
  cldapi::ProcessInfo ProcessInfo;

  // Only a file is not a folder: links, and entries of no known kind, count as folders.
  bool IsFolder() const { return EntryInfo.DriveFSType != "FILE"; }
};

class CbRequestI {
 public:
  virtual ~CbRequestI() = default;
  virtual std::string_view CbType() const = 0;
  virtual RequestContext GetRequestContext() const = 0;
};

// A request kind: the context first, then the kind's own fields.
template <const char* Type>
struct Request : RequestContext, CbRequestI {
  std::string_view CbType() const override { return Type; }
  RequestContext GetRequestContext() const override { return static_cast<const RequestContext&>(*this); }
};

inline constexpr char kFetchData[] = "FetchData";
inline constexpr char kCancelFetchData[] = "CancelFetchData";
inline constexpr char kFetchPlaceholder[] = "FetchPlaceholder";
inline constexpr char kNotifyRenameOrMove[] = "NotifyRenameOrMove";
inline constexpr char kRenameOrMoveCompletion[] = "RenameOrMoveCompletion";
inline constexpr char kNotifyDelete[] = "NotifyDelete";
inline constexpr char kNotifyCloseCompletion[] = "NotifyCloseCompletion";
inline constexpr char kNotifyOpenCompletion[] = "NotifyOpenCompletion";

struct FetchDataRequest : Request<kFetchData> {
  CF_CALLBACK_FETCH_DATA_FLAGS Flag = 0;
  std::int64_t RequiredFileOffset = 0;
  std::int64_t RequiredLength = 0;
  std::int64_t OptionalFileOffset = 0;
  std::int64_t OptionalLength = 0;
  std::int64_t LastDehydrationTime = 0;  // the platform's file time
  CF_CALLBACK_DEHYDRATION_REASON LastDehydrationReason = 0;
};

struct CancelFetchDataRequest : Request<kCancelFetchData> {};

struct FetchPlaceholderRequest : Request<kFetchPlaceholder> {};

struct NotifyRenameOrMoveRequest : Request<kNotifyRenameOrMove> {
  std::string FullTargetPath;  // the volume's DOS name joined with the target path
  CF_CALLBACK_RENAME_FLAGS RenameFlags = 0;
};

struct RenameOrMoveCompletionRequest : Request<kRenameOrMoveCompletion> {
  std::string SourcePath;  // the volume's DOS name joined with the source path
};

struct NotifyDeleteRequest : Request<kNotifyDelete> {};

struct NotifyCloseCompletionRequest : Request<kNotifyCloseCompletion> {
  CF_CALLBACK_CLOSE_COMPLETION_FLAGS Flags = 0;
};

struct NotifyOpenCompletionRequest : Request<kNotifyOpenCompletion> {
  CF_CALLBACK_OPEN_COMPLETION_FLAGS Flags = 0;
};

// The delete completion is no handler request: it has no kind text.
struct NotifyDeleteCompletion : RequestContext {};

}  // namespace zx::skyfold::cldapi
