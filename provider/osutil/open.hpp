#pragma once

// Opening a file or folder for the cloud-files calls without asking for its data, and running an
// operation on the open handle with the close always done.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/types.hpp"

namespace zx::skyfold::osutil {

enum class OpenMode : int {
  OpenFailed = 0,
  OpenRegularWrite = 1,  // not produced by the opener here
  OpenWithAttributesFallback = 2,
  OpenDirWithRead = 3,
};

struct OpenResult {
  platform::win32::HANDLE Handle = nullptr;
  // Closes the handle.
  std::function<zx::Status()> CleanUp;
  OpenMode OpenedMode = OpenMode::OpenFailed;
  // The stat that preceded the open.
  platform::fs::FileInfo FileInfo;
};

// A handle with SYNCHRONIZE, FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES and all sharing: no
// data access, so the read-only deny entry does not stand in its way.
zx::Result<platform::win32::HANDLE> OpenForAttributes(std::string_view path);
// The same for any item, file or folder (a folder opens with backup semantics): one open, with no
// stat first to choose the kind of handle, for reading what the item says about itself.
zx::Result<platform::win32::HANDLE> OpenItemForAttributes(std::string_view path);

// A folder opened for reading, anything else with attributes-only access.
zx::Result<OpenResult> openWrapper(std::string_view path);
// The item opened as OpenItemForAttributes opens it, its close the clean-up; no stat is taken.
zx::Result<OpenResult> openItemWrapper(std::string_view path);

// The value an operation on an open path gave, how the path was opened, and the error of the
// operation or the close. The value is the default one whenever the operation failed.
template <class T>
struct OpenReturn {
  T Value{};
  OpenMode Mode = OpenMode::OpenFailed;
  std::optional<zx::Error> Err;
};

// The value type of operations that only act on the handle.
struct NoValue {};

// An operation's outcome on an open path joined with that of the path's close, for callers that
// run the operation apart from the open (later, or on another thread).
template <class T>
OpenReturn<T> JoinCleanup(zx::Result<T> value, const zx::Status& closed, OpenMode mode) {
  if (!value) {
    if (!closed) {
      return {T{}, mode,
              value.error().wrap_as(fmt::format("operation failed: {}, cleanup error: {}", value.error().message(),
                                                closed.error().message()))};
    }
    return {T{}, mode, value.error()};
  }
  if (!closed) {
    return {std::move(*value), mode,
            closed.error().wrap_as(fmt::format("operation succeeded: cleanup error: {}", closed.error().message()))};
  }
  return {std::move(*value), mode, std::nullopt};
}

// The error of a failed open as OpenReturnValueClose reports it.
zx::Error OpenFailure(std::string_view path, const zx::Error& err);

// Opens the path (with `open`), runs the operation on it and closes it, whatever the operation's
// outcome.
template <class T>
OpenReturn<T> OpenReturnValueClose(std::string_view path, const std::function<zx::Result<T>(const OpenResult&)>& operation,
                                   zx::Result<OpenResult> (*open)(std::string_view) = openWrapper) {
  auto opened = open(path);
  if (!opened) return {T{}, OpenMode::OpenFailed, OpenFailure(path, opened.error())};
  zx::Result<T> value = operation(*opened);
  zx::Status closed = opened->CleanUp();
  return JoinCleanup(std::move(value), closed, opened->OpenedMode);
}

}  // namespace zx::skyfold::osutil
