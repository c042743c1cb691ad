/*
 * Routes calls that Windows makes on a delegate's address to the C++ handler registered for it.
 * Each entry looks the handler up and holds a shared pointer during the call, so a release that
 * unregisters the delegate meanwhile cannot destroy the handler under it.
 */
#include "provider/winrt/delegate/delegate.hpp"

#include "provider/winrt/iunknown/registry.hpp"

namespace zx::skyfold::winrt::delegate {
namespace {

iunknown::InstanceRegistry<Delegate>& instances() {
  // Never deleted, so an entry called during process exit still finds a live map.
  static auto* registry = new iunknown::InstanceRegistry<Delegate>;
  return *registry;
}

HRESULT queryInterface(void* object, const GUID* iid, void** out) {
  auto handler = getInstance(object);
  return iunknown::AnswerQuery(object, handler != nullptr, handler ? handler->GetIID() : GUID{}, false, iid, out);
}

ULONG addRef(void* object) {
  auto handler = getInstance(object);
  return handler == nullptr ? static_cast<ULONG>(platform::win32::E_FAIL) : handler->AddRef();
}

ULONG release(void* object) {
  auto handler = getInstance(object);
  return handler == nullptr ? static_cast<ULONG>(platform::win32::E_FAIL) : handler->Release();
}

HRESULT invoke(void* object, std::uintptr_t a1, std::uintptr_t a2, std::uintptr_t a3, std::uintptr_t a4,
               std::uintptr_t a5, std::uintptr_t a6, std::uintptr_t a7, std::uintptr_t a8, std::uintptr_t a9) {
  auto handler = getInstance(object);
  if (handler == nullptr) return platform::win32::E_FAIL;
  return handler->Invoke(object, Arguments{a1, a2, a3, a4, a5, a6, a7, a8, a9});
}

}  // namespace

Callbacks RegisterCallbacks(void* address, std::shared_ptr<Delegate> handler) {
  instances().Add(address, std::move(handler));
  // AddRef must land at index 1 of the object's table, because AnswerQuery calls it there.
  return Callbacks{reinterpret_cast<Entry>(&queryInterface), reinterpret_cast<Entry>(&addRef),
                   reinterpret_cast<Entry>(&release), reinterpret_cast<Entry>(&invoke)};
}

std::shared_ptr<Delegate> getInstance(void* address) { return instances().Find(address); }
// Must precede freeing the record: the heap may reuse the address for another registered object.
void removeInstance(void* address) { instances().Remove(address); }

}  // namespace zx::skyfold::winrt::delegate
