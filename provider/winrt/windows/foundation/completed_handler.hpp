#pragma once

// The completion delegates that the program hands Windows with SetCompleted: program-implemented
// objects on the process heap that call the program's callback with the asynchronous object and
// its status. Each raises its release signal once, at its final release.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/winrt/ids.hpp"
#include "provider/winrt/base.hpp"

namespace zx::skyfold::winrt::foundation {

// AsyncStatus: 0 Started, 1 Completed, 2 Canceled, 3 Error.
using CompletedCallback = std::function<void(void* handler, void* asyncInfo, std::int32_t status)>;

class ReleaseSignal {
 public:
  void Raise();
  bool Raised() const;
  // True once raised; false when the time runs out first.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// A delegate held by its address; the reference belongs to whoever made or received it.
class CompletedHandler {
 public:
  CompletedHandler() = default;
  explicit CompletedHandler(void* address) : address_(address) {}
  void* Raw() const { return address_; }
  GUID GetIID() const;
  HRESULT Invoke(void* asyncInfo, std::int32_t status) const;
  ULONG AddRef() const;
  // The count left; the delegate is freed at zero.
  ULONG Release() const;
  // Null once the delegate has been freed.
  std::shared_ptr<ReleaseSignal> Released() const;

 private:
  void* address_ = nullptr;
};

using AsyncActionCompletedHandler = CompletedHandler;
using AsyncOperationCompletedHandler = CompletedHandler;

// A delegate that answers `iid`, with count 1, owned by the caller.
AsyncActionCompletedHandler NewAsyncActionCompletedHandler(const GUID& iid, CompletedCallback callback);
AsyncOperationCompletedHandler NewAsyncOperationCompletedHandler(const GUID& iid, CompletedCallback callback);

using platform::winrt::IID_AsyncActionCompletedHandler;
inline constexpr std::string_view kAsyncOperationCompletedHandlerBaseGUID = "fcdcf02c-e5d8-4478-915a-4d90b74b83a5";

// The id of AsyncOperationCompletedHandler of a result type, given by its signature.
GUID AsyncOperationCompletedHandlerIID(std::string_view resultSignature);

}  // namespace zx::skyfold::winrt::foundation
