/*
 * Turns each step of an asynchronous call into one call through the held interface's vtable.
 * IUnknown takes entries 0 to 2 and IInspectable 3 to 5, so 6, 7 and 8 are the interface's own.
 */
#include "provider/winrt/windows/foundation/async.hpp"

namespace zx::skyfold::winrt::foundation {

zx::Status IAsyncAction::SetCompleted(const AsyncActionCompletedHandler& handler) const {
  return Check(CallSlot(iface_, 6, handler.Raw()));
}

zx::Status IAsyncAction::GetResults() const { return Check(CallSlot(iface_, 8)); }

zx::Status IAsyncOperation::SetCompleted(const AsyncOperationCompletedHandler& handler) const {
  return Check(CallSlot(iface_, 6, handler.Raw()));
}

zx::Result<void*> IAsyncOperation::GetCompleted() const { return GetObject(iface_, 7); }
zx::Result<void*> IAsyncOperation::GetResults() const { return GetObject(iface_, 8); }

}  // namespace zx::skyfold::winrt::foundation
