/*
 * Supplies the tables, reference counts and shared IUnknown entries of objects implemented in the
 * program. An object registers its handler by address and puts the returned entries in its table;
 * calls from Windows then come back through the registry to that handler. AnswerQuery also serves
 * delegates, which pass their own lookup result.
 */
#include "provider/winrt/iunknown/iunknown.hpp"

#include <algorithm>

#include "provider/winrt/iunknown/registry.hpp"

namespace zx::skyfold::winrt::iunknown {
namespace {

InstanceRegistry<Instance>& instances() {
  // Kept for the life of the process, so late calls at exit do not touch a destroyed map.
  static auto* registry = new InstanceRegistry<Instance>;
  return *registry;
}

using AddRefEntry = ULONG (*)(void*);

}  // namespace

Entry* NewTable(std::span<const Entry> entries) {
  auto* table = static_cast<Entry*>(kernel32::heapAlloc(sizeof(Entry) * entries.size()));
  std::ranges::copy(entries, table);
  return table;
}

ULONG AddRefHeader(ObjectHeader& object) {
  std::lock_guard guard(object.lock);
  // The count starts at zero, so the first call returns 1.
  return static_cast<ULONG>(++object.refs);
}

ULONG ReleaseHeader(ObjectHeader& object) {
  std::lock_guard guard(object.lock);
  // Without the check, an unsigned count at zero would wrap to a huge value.
  if (object.refs > 0) --object.refs;
  return static_cast<ULONG>(object.refs);
}

IUnknownTable RegisterInstance(void* address, std::shared_ptr<Instance> handler) {
  instances().Add(address, std::move(handler));
  return IUnknownTable{reinterpret_cast<Entry>(&QueryInterface), reinterpret_cast<Entry>(&AddRef),
                       reinterpret_cast<Entry>(&Release)};
}

std::shared_ptr<Instance> GetInstance(void* address) { return instances().Find(address); }
void removeInstance(void* address) { instances().Remove(address); }

HRESULT AnswerQuery(void* object, bool registered, const GUID& own, bool answersInspectable, const GUID* iid,
                    void** out) {
  // No output is written on this path, as out itself may be null.
  if (!registered || out == nullptr || iid == nullptr) return E_POINTER;
  // Asked for IInspectable, a registered object returns itself, while a delegate, which passes
  // false for answersInspectable, gets E_NOINTERFACE and a null output.
  if (SameGUID(*iid, own) || SameGUID(*iid, IID_IUnknown) || (answersInspectable && SameGUID(*iid, IID_IInspectable))) {
    *out = object;
    // Through the object's own table, as any caller would.
    reinterpret_cast<AddRefEntry>((*static_cast<Entry**>(object))[1])(object);
    return platform::win32::S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT QueryInterface(void* object, const GUID* iid, void** out) {
  auto handler = GetInstance(object);
  return AnswerQuery(object, handler != nullptr, handler ? handler->GetIID() : GUID{}, true, iid, out);
}

ULONG AddRef(void* object) {
  auto handler = GetInstance(object);
  // The failure code travels in the count's place, since this entry has no other result.
  if (handler == nullptr) return static_cast<ULONG>(platform::win32::E_FAIL);
  return handler->AddRef();
}

ULONG Release(void* object) {
  auto handler = GetInstance(object);
  if (handler == nullptr) return static_cast<ULONG>(platform::win32::E_FAIL);
  return handler->Release();
}

}  // namespace zx::skyfold::winrt::iunknown
