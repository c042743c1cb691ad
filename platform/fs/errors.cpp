#include "platform/fs/errors.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zx::platform::fs {
namespace {

struct CodeEntry {
  std::uint32_t code;
  ErrorKind kind;
};

// One kind per code, so that a code survives any wrapping and is found by identity.
// Counted by the compiler, so programs that add their codes side by side never clash on a size.
constexpr CodeEntry kCodes[] = {
    {kErrorSuccess, {"The operation completed successfully."}},
    {kErrorInvalidFunction, {"Incorrect function."}},
    {kErrorFileNotFound, {"The system cannot find the file specified."}},
    {kErrorPathNotFound, {"The system cannot find the path specified."}},
    {kErrorAccessDenied, {"Access is denied."}},
    {kErrorInvalidHandle, {"The handle is invalid."}},
    {kErrorNotEnoughMemory, {"Not enough memory resources are available to process this command."}},
    {kErrorNotSameDevice, {"The system cannot move the file to a different disk drive."}},
    {kErrorNoMoreFiles, {"There are no more files."}},
    {kErrorSharingViolation,
     {"The process cannot access the file because it is being used by another process."}},
    {kErrorBadNetpath, {"The network path was not found."}},
    {kErrorFileExists, {"The file exists."}},
    {kErrorInvalidParameter, {"The parameter is incorrect."}},
    {kErrorInsufficientBuffer, {"The data area passed to a system call is too small."}},
    {kErrorInvalidName, {"The filename, directory name, or volume label syntax is incorrect."}},
    {kErrorModNotFound, {"The specified module could not be found."}},
    {kErrorProcNotFound, {"The specified procedure could not be found."}},
    {kErrorDirNotEmpty, {"The directory is not empty."}},
    {kErrorAlreadyExists, {"Cannot create a file when that file already exists."}},
    {kErrorMoreData, {"More data is available."}},
    {kErrorDirectory, {"The directory name is invalid."}},
    {kErrorCloudFileProviderNotRunning, {"The cloud file provider is not running."}},
    {kErrorNotACloudFile, {"The file is not a cloud file."}},
    {kErrorCloudFileNotInSync, {"The file is not in sync with the cloud."}},
    {kErrorCloudFileAlreadyConnected, {"The cloud sync root is already connected with another cloud sync provider."}},
    {kErrorCloudFileInvalidRequest, {"The cloud operation is invalid."}},
    {kErrorCloudFileAuthenticationFailed, {"The cloud operation was not completed due to an authentication failure."}},
    {kErrorCloudFileInsufficientResources, {"The cloud operation was not completed due to insufficient system resources."}},
    {kErrorCloudFileNetworkUnavailable, {"The cloud operation was not completed because the network is unavailable."}},
    {kErrorCloudFileUnsuccessful, {"The cloud operation was unsuccessful."}},
    {kErrorCloudFileNotUnderSyncRoot, {"The operation is only supported on files under a cloud sync root."}},
    {kErrorCloudFileInUse, {"The operation cannot be performed on cloud files in use."}},
    {kErrorCloudFilePinned, {"The operation cannot be performed on pinned cloud files."}},
    {kErrorCloudFileRequestAborted, {"The cloud operation was aborted."}},
    {kErrorCloudFileAccessDenied, {"Access to the cloud file is denied."}},
    {kErrorCloudFileRequestCanceled, {"The cloud operation was canceled by user."}},
    {kErrorCloudFileRequestTimeout, {"The cloud operation was not completed before the time-out period expired."}},
    {kErrorNoToken, {"An attempt was made to reference a token that does not exist."}},
    {kErrorPrivilegeNotHeld, {"A required privilege is not held by the client."}},
    {kErrorNoneMapped, {"No mapping between account names and security IDs was done."}},
    {kErrorNotFound, {"Element not found."}},
    {kErrorMrMidNotFound, {"The system cannot find message text for message number 0x%1 in the message file for %2."}},
};

struct ConditionEntry {
  Condition cond;
  ErrorKind kind;
};

constexpr std::array<ConditionEntry, 6> kConditions{{
    {Condition::kNotFound, {"file does not exist"}},
    {Condition::kExists, {"file already exists"}},
    {Condition::kPermission, {"permission denied"}},
    {Condition::kIsDirectory, {"is a directory"}},
    {Condition::kNotEmpty, {"directory not empty"}},
    {Condition::kCrossDevice, {"cross-device link"}},
}};

const CodeEntry* FindCode(std::uint32_t code) {
  for (const auto& e : kCodes) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

bool ParentIsDir(std::string_view native) {
  std::string p(native);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return true;  // relative to the current folder
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st {};
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view SystemMessage(std::uint32_t code) {
  if (const auto* e = FindCode(code)) return e->kind.text;
  return "Unknown system error.";
}

Error SystemError(std::uint32_t code) {
  if (const auto* e = FindCode(code)) return Error(e->kind);
  return Error(kOtherSystemError, "Windows error " + std::to_string(code));
}

Error ConditionError(Condition c) {
  for (const auto& e : kConditions) {
    if (e.cond == c) return Error(e.kind);
  }
  return Error(kOtherSystemError);
}

Error MakePathError(std::string_view op, std::string_view path, const Error& sys) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(sys.message());
  return sys.wrap_as(std::move(text)).with_kind(kPathError);
}

Error MakeLinkError(std::string_view op, std::string_view oldpath, std::string_view newpath,
                    const Error& sys) {
  std::string text;
  text.append(op).append(" ").append(oldpath).append(" ").append(newpath).append(": ");
  text.append(sys.message());
  return sys.wrap_as(std::move(text)).with_kind(kLinkError);
}

std::optional<std::uint32_t> SystemCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == nullptr) continue;
    for (const auto& c : kCodes) {
      if (e->kind() == &c.kind) return c.code;
    }
  }
  return std::nullopt;
}

std::optional<Condition> ConditionOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == nullptr) continue;
    for (const auto& c : kConditions) {
      if (e->kind() == &c.kind) return c.cond;
    }
  }
  return std::nullopt;
}

bool HasCode(const Error& err, std::uint32_t code) {
  auto c = SystemCode(err);
  return c && *c == code;
}

std::optional<PathErrorInfo> AsPathError(const Error& err) {
  // Find the path error nearest to the system error: its text is "<op> <path>: <message>",
  // and its cause holds the message, so the path is exactly what lies between.
  const Error* found = nullptr;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kPathError) found = e;
  }
  if (found == nullptr || found->cause() == nullptr) return std::nullopt;
  const std::string& text = found->message();
  const std::string& inner = found->cause()->message();
  auto space = text.find(' ');
  if (space == std::string::npos || text.size() < space + 1 + 2 + inner.size()) return std::nullopt;
  PathErrorInfo info;
  info.op = text.substr(0, space);
  info.path = text.substr(space + 1, text.size() - space - 1 - 2 - inner.size());
  return info;
}

bool IsPathError(const Error& err) { return err.is(kPathError); }
bool IsLinkError(const Error& err) { return err.is(kLinkError); }

Error ErrnoToSystemError(int err, std::string_view op, std::string_view native) {
  switch (err) {
    case ENOENT:
      return SystemError(ParentIsDir(native) ? kErrorFileNotFound : kErrorPathNotFound);
    case ENOTDIR:
      return SystemError(op == "readdir" ? kErrorDirectory : kErrorPathNotFound);
    case EACCES:
    case EPERM:
    case EROFS:
      return SystemError(kErrorAccessDenied);
    case EEXIST:
      if (op == "remove") return SystemError(kErrorDirNotEmpty);
      return SystemError(op == "open" ? kErrorFileExists : kErrorAlreadyExists);
    case ENOTEMPTY:
      return SystemError(kErrorDirNotEmpty);
    case EXDEV:
      return SystemError(kErrorNotSameDevice);
    case EISDIR:
      // Reading a folder handle is an "incorrect function" on Windows; opening a folder for
      // writing is reported as the is-a-directory condition.
      if (op == "read" || op == "write") return SystemError(kErrorInvalidFunction);
      return ConditionError(Condition::kIsDirectory);
    case EBADF:
      return SystemError(kErrorInvalidHandle);
    case EINVAL:
      return SystemError(kErrorInvalidParameter);
    case EBUSY:
    case ETXTBSY:
      return SystemError(kErrorSharingViolation);
    case ENAMETOOLONG:
    case EILSEQ:
      return SystemError(kErrorInvalidName);
    default:
      return Error(kOtherSystemError, std::strerror(err));
  }
}

}  // namespace zx::platform::fs
