#include "provider/winrt/windows/foundation/completed_handler.hpp"

#include <map>

#include "provider/winrt/delegate/delegate.hpp"
#include "provider/winrt/guid.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/kernel32/heap.hpp"

namespace zx::skyfold::winrt::foundation {
namespace {

using iunknown::ObjectHeader;

// The per-kind registries of callbacks and release signals, each under its own lock.
struct HandlerRegistries {
  std::mutex callbacks_mu;
  std::map<void*, CompletedCallback> callbacks;
  std::mutex releases_mu;
  std::map<void*, std::shared_ptr<ReleaseSignal>> releaseChannels;

  CompletedCallback Callback(void* address) {
    std::lock_guard lock(callbacks_mu);
    auto it = callbacks.find(address);
    return it == callbacks.end() ? nullptr : it->second;
  }
  std::shared_ptr<ReleaseSignal> acquire(void* address) {
    std::lock_guard lock(releases_mu);
    auto& signal = releaseChannels[address];
    if (!signal) signal = std::make_shared<ReleaseSignal>();
    return signal;
  }
  std::shared_ptr<ReleaseSignal> Signal(void* address) {
    std::lock_guard lock(releases_mu);
    auto it = releaseChannels.find(address);
    return it == releaseChannels.end() ? nullptr : it->second;
  }
  // Removes both; the signal is raised after its lock is gone.
  void Forget(void* address) {
    {
      std::lock_guard lock(callbacks_mu);
      callbacks.erase(address);
    }
    std::shared_ptr<ReleaseSignal> signal;
    {
      std::lock_guard lock(releases_mu);
      if (auto it = releaseChannels.find(address); it != releaseChannels.end()) {
        signal = it->second;
        releaseChannels.erase(it);
      }
    }
    if (signal) signal->Raise();
  }
};

HandlerRegistries& asyncActionCompletedHandlerRegistries() {
  static auto* registries = new HandlerRegistries;
  return *registries;
}

HandlerRegistries& asyncOperationCompletedHandlerRegistries() {
  static auto* registries = new HandlerRegistries;
  return *registries;
}

HandlerRegistries& RegistriesOf(HandlerKind kind) {
  return kind == HandlerKind::kAction ? asyncActionCompletedHandlerRegistries()
                                      : asyncOperationCompletedHandlerRegistries();
}

class HandlerDelegate final : public delegate::Delegate {
 public:
  HandlerDelegate(ObjectHeader* record, HandlerKind kind) : record_(record), kind_(kind) {}
  GUID GetIID() override { return record_->IID; }
  HRESULT Invoke(void* address, const delegate::Arguments& args) override {
    if (auto callback = RegistriesOf(kind_).Callback(address)) {
      callback(address, reinterpret_cast<void*>(args[0]), static_cast<std::int32_t>(args[1]));
    }
    return platform::win32::S_OK;
  }
  ULONG AddRef() override { return iunknown::AddRefHeader(*record_); }
  ULONG Release() override {
    ULONG left = iunknown::ReleaseHeader(*record_);
    if (left == 0) {
      ObjectHeader* record = record_;
      RegistriesOf(kind_).Forget(record);
      delegate::removeInstance(record);
      kernel32::heapFree(record->table);
      kernel32::DeleteOnHeap(record);
    }
    return left;
  }

 private:
  ObjectHeader* record_;
  HandlerKind kind_;
};

CompletedHandler NewHandler(HandlerKind kind, const GUID& iid, CompletedCallback callback) {
  auto* record = kernel32::NewOnHeap<ObjectHeader>();
  auto entries = delegate::RegisterCallbacks(record, std::make_shared<HandlerDelegate>(record, kind));
  auto* table = static_cast<iunknown::Entry*>(kernel32::heapAlloc(sizeof(iunknown::Entry) * 4));
  table[0] = entries.QueryInterface;
  table[1] = entries.AddRef;
  table[2] = entries.Release;
  table[3] = entries.Invoke;
  record->table = table;
  record->IID = iid;
  auto& registries = RegistriesOf(kind);
  {
    std::lock_guard lock(registries.callbacks_mu);
    registries.callbacks[record] = std::move(callback);
  }
  registries.acquire(record);
  iunknown::AddRefHeader(*record);
  return CompletedHandler(record, kind);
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
  return cv_.wait_for(lock, timeout, [this] { return raised_; });
}

GUID CompletedHandler::GetIID() const { return static_cast<ObjectHeader*>(address_)->IID; }

HRESULT CompletedHandler::Invoke(void* asyncInfo, std::int32_t status) const {
  using InvokeEntry = HRESULT (*)(void*, void*, std::int32_t);
  return reinterpret_cast<InvokeEntry>(static_cast<ObjectHeader*>(address_)->table[3])(address_, asyncInfo, status);
}

ULONG CompletedHandler::AddRef() const {
  auto handler = delegate::getInstance(address_);
  return handler ? handler->AddRef() : 0;
}

ULONG CompletedHandler::Release() const {
  auto handler = delegate::getInstance(address_);
  return handler ? handler->Release() : 0;
}

std::shared_ptr<ReleaseSignal> CompletedHandler::Released() const { return RegistriesOf(kind_).Signal(address_); }

AsyncActionCompletedHandler NewAsyncActionCompletedHandler(const GUID& iid, CompletedCallback callback) {
  return NewHandler(HandlerKind::kAction, iid, std::move(callback));
}

AsyncOperationCompletedHandler NewAsyncOperationCompletedHandler(const GUID& iid, CompletedCallback callback) {
  return NewHandler(HandlerKind::kOperation, iid, std::move(callback));
}

GUID AsyncOperationCompletedHandlerIID(std::string_view resultSignature) {
  return GUIDFromString(ParameterizedInstanceGUID(kAsyncOperationCompletedHandlerBaseGUID, {std::string(resultSignature)}));
}

}  // namespace zx::skyfold::winrt::foundation
