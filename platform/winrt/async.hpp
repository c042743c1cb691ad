#pragma once

// Asynchronous actions and operations: they complete on a thread of this machine, or as a
// test's script says (platform/winrt/testing.hpp), and call the completion handler set on them
// once, with themselves and their final status.

#include <functional>

#include "platform/winrt/ids.hpp"
#include "platform/winrt/object.hpp"

namespace zx::platform::winrt {

struct AsyncKind {
  IID async;    // IAsyncAction or the IAsyncOperation instance
  IID handler;  // the completion handler the delegate must answer
  bool operation;
  IID result;   // the interface of the result an operation hands out
};

inline constexpr AsyncKind kAction{IID_IAsyncAction, IID_AsyncActionCompletedHandler, false, com::IID_IUnknown};
inline constexpr AsyncKind kFileOperation{IID_IAsyncOperation_StorageFile, IID_AsyncOperationCompletedHandler_StorageFile,
                                          true, IID_IStorageFile};
inline constexpr AsyncKind kFolderOperation{IID_IAsyncOperation_StorageFolder,
                                            IID_AsyncOperationCompletedHandler_StorageFolder, true, IID_IStorageFolder};

// What the work gives: an error, or (for an operation) the result object, whose reference
// passes to the operation.
struct AsyncOutcome {
  HRESULT error = win32::S_OK;
  Object* result = nullptr;
};

// Starts the work and writes the new action or operation (its IAsyncAction or IAsyncOperation
// interface) to out. `work` runs on the completing thread unless the script cancels or fails it
// first; an operation's result is what GetResults hands out.
HRESULT StartAsync(const AsyncKind& kind, std::function<AsyncOutcome()> work, void** out);

}  // namespace zx::platform::winrt
