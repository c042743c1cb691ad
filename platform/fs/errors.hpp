#pragma once

// Windows system errors as the file layer reports them. The drive client is a Windows program:
// its file code reacts to Windows error codes, so every failure of this layer carries one
// (mapped from errno, or injected by tests), wrapped in a path error (one path) or a link
// error (two paths), the way the Windows runtime reports failed file calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::fs {

// The Windows system error codes that the file code recognises.
enum WinCode : std::uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorSharingViolation = 32,
  kErrorBadNetpath = 53,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorMoreData = 234,
  kErrorDirectory = 267,
  // The cloud-files errors.
  kErrorCloudFileProviderNotRunning = 362,
  kErrorNotACloudFile = 376,
  kErrorCloudFileNotInSync = 377,
  kErrorCloudFileAlreadyConnected = 378,
  kErrorCloudFileInvalidRequest = 380,
  kErrorCloudFileAuthenticationFailed = 386,
  kErrorCloudFileInsufficientResources = 387,
  kErrorCloudFileNetworkUnavailable = 388,
  kErrorCloudFileUnsuccessful = 389,
  kErrorCloudFileNotUnderSyncRoot = 390,
  kErrorCloudFileInUse = 391,
  kErrorCloudFilePinned = 392,
  kErrorCloudFileRequestAborted = 393,
  kErrorCloudFileAccessDenied = 395,
  kErrorCloudFileRequestCanceled = 398,
  kErrorCloudFileRequestTimeout = 426,
  // The security errors of token queries.
  kErrorNoToken = 1008,
  kErrorPrivilegeNotHeld = 1314,
  kErrorNoneMapped = 1332,
  // The runtime's lookups.
  kErrorNotFound = 1168,
  kErrorMrMidNotFound = 317,
};

// Portable conditions that the layer reports where Windows itself has no code (opening a folder
// for writing gives "is a directory", as the Windows runtime does).
enum class Condition { kNotFound, kExists, kPermission, kIsDirectory, kNotEmpty, kCrossDevice };

inline constexpr ErrorKind kPathError{"path error"};
inline constexpr ErrorKind kLinkError{"link error"};
// A system failure with no Windows code that the file code knows.
inline constexpr ErrorKind kOtherSystemError{"system error"};

// The English message Windows gives for a code ("The system cannot find the file specified.").
std::string_view SystemMessage(std::uint32_t code);

// The bare system error for a Windows code or a condition.
Error SystemError(std::uint32_t code);
Error ConditionError(Condition c);

// "<op> <path>: <system message>" around the system error.
Error MakePathError(std::string_view op, std::string_view path, const Error& sys);
// "<op> <old> <new>: <system message>" around the system error.
Error MakeLinkError(std::string_view op, std::string_view oldpath, std::string_view newpath,
                    const Error& sys);

// The Windows code or condition inside an error, looking through every wrap.
std::optional<std::uint32_t> SystemCode(const Error& err);
std::optional<Condition> ConditionOf(const Error& err);

struct PathErrorInfo {
  std::string op;
  std::string path;
};
// The operation and path of the innermost path error in the chain.
std::optional<PathErrorInfo> AsPathError(const Error& err);
bool IsPathError(const Error& err);
bool IsLinkError(const Error& err);

// True when the error carries this code.
bool HasCode(const Error& err, std::uint32_t code);

// Maps an errno of a failed call on one path to the Windows error that Windows would give.
// `native` is the Linux path the call used; not-found turns into 2 or 3 by whether its parent
// folder exists.
Error ErrnoToSystemError(int err, std::string_view op, std::string_view native);

}  // namespace zx::platform::fs
