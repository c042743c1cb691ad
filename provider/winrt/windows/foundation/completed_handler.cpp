/*
 * Builds completion delegates as heap records with a four-entry vtable and keeps a C++ object for
 * each, registered under the record's address. Calls from Windows enter through the table and
 * reach HandlerDelegate, which runs the callback or changes the count in the record.
 * CompletedHandler holds just the address and looks the object up again for counting and for the
 * release signal. The final release unregisters, signals and frees, in that order.
 */
#include "provider/winrt/windows/foundation/completed_handler.hpp"

#include "provider/winrt/delegate/delegate.hpp"
#include "provider/winrt/guid.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/kernel32/heap.hpp"

namespace zx::skyfold::winrt::foundation {
namespace {

using iunknown::ObjectHeader;

// The delegate's callback and release signal live with it, found by its address like its entries.
class HandlerDelegate final : public delegate::Delegate {
 public:
  HandlerDelegate(ObjectHeader* record, CompletedCallback callback)
      : record_(record), callback_(std::move(callback)), released_(std::make_shared<ReleaseSignal>()) {}
  GUID GetIID() override { return record_->IID; }
  HRESULT Invoke(void* address, const delegate::Arguments& args) override {
    // The delegate's two arguments arrive as machine words: the asynchronous object first, then
    // the status, cut back to 32 bits. An empty callback is skipped and the call still succeeds.
    if (callback_) callback_(address, reinterpret_cast<void*>(args[0]), static_cast<std::int32_t>(args[1]));
    return platform::win32::S_OK;
  }
  ULONG AddRef() override { return iunknown::AddRefHeader(*record_); }
  ULONG Release() override {
    ULONG left = iunknown::ReleaseHeader(*record_);
    if (left == 0) {
      // Kept in a local for the teardown. The address leaves the registry before its memory is
      // freed, so a later lookup can't find a delegate without a record.
      ObjectHeader* record = record_;
      delegate::removeInstance(record);  // this handler lives on in the caller's copy
      released_->Raise();
      iunknown::FreeRecord(record, *record);
    }
    return left;
  }
  const std::shared_ptr<ReleaseSignal>& Released() const { return released_; }

 private:
  ObjectHeader* record_;
  CompletedCallback callback_;
  std::shared_ptr<ReleaseSignal> released_;
};

CompletedHandler NewHandler(const GUID& iid, CompletedCallback callback) {
  auto* record = kernel32::NewOnHeap<ObjectHeader>();
  // Registration comes first because it yields the entry points that the table is made of.
  auto entries = delegate::RegisterCallbacks(record, std::make_shared<HandlerDelegate>(record, std::move(callback)));
  // The order is the binary layout: a delegate derives straight from IUnknown, so Invoke sits at
  // index 3 with no IInspectable entries before it.
  const iunknown::Entry table[] = {entries.QueryInterface, entries.AddRef, entries.Release, entries.Invoke};
  record->table = iunknown::NewTable(table);
  record->IID = iid;
  // Gives the caller its one reference.
  iunknown::AddRefHeader(*record);
  return CompletedHandler(record);
}

}  // namespace

void ReleaseSignal::Raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool ReleaseSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool ReleaseSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns at once if the signal is already up; the predicate also keeps a spurious wake-up from
  // ending the wait.
  return cv_.wait_for(lock, timeout, [this] { return raised_; });
}

GUID CompletedHandler::GetIID() const { return static_cast<ObjectHeader*>(address_)->IID; }

HRESULT CompletedHandler::Invoke(void* asyncInfo, std::int32_t status) const {
  using InvokeEntry = HRESULT (*)(void*, void*, std::int32_t);
  // Goes through the table as Windows would. Both this and GetIID read the record directly, so the
  // address must be that of a live delegate.
  return reinterpret_cast<InvokeEntry>(static_cast<ObjectHeader*>(address_)->table[3])(address_, asyncInfo, status);
}

ULONG CompletedHandler::AddRef() const {
  auto handler = delegate::getInstance(address_);
  return handler ? handler->AddRef() : 0;
}

ULONG CompletedHandler::Release() const {
  auto handler = delegate::getInstance(address_);
  // An address that is no longer registered gives 0, the same answer as a final release.
  return handler ? handler->Release() : 0;
}

std::shared_ptr<ReleaseSignal> CompletedHandler::Released() const {
  auto handler = std::dynamic_pointer_cast<HandlerDelegate>(delegate::getInstance(address_));
  return handler ? handler->Released() : nullptr;
}

AsyncActionCompletedHandler NewAsyncActionCompletedHandler(const GUID& iid, CompletedCallback callback) {
  return NewHandler(iid, std::move(callback));
}

AsyncOperationCompletedHandler NewAsyncOperationCompletedHandler(const GUID& iid, CompletedCallback callback) {
  return NewHandler(iid, std::move(callback));
}

GUID AsyncOperationCompletedHandlerIID(std::string_view resultSignature) {
  // Derived from the generic delegate's id and the result signature, so a file and a folder
  // operation need different ids.
  return ParameterizedInstanceID(kAsyncOperationCompletedHandlerBaseGUID, {std::string(resultSignature)});
}

}  // namespace zx::skyfold::winrt::foundation
