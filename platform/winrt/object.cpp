#include "platform/winrt/object.hpp"

#include <mutex>
#include <unordered_map>

#include "platform/win32/heap.hpp"
#include "platform/winrt/hstring.hpp"

namespace zx::platform::winrt {
namespace {

using win32::ULONG;

std::atomic<long> live_objects{0};

// Every interface address handed out by a live object, so that an argument can be checked to
// be one of this machine's objects before it is used as one.
struct LiveInterfaces {
  std::mutex mu;
  std::unordered_map<void*, Object*> by_address;
};

LiveInterfaces& Interfaces() {
  static auto* live = new LiveInterfaces;
  return *live;
}

void* HeapBlock(std::size_t size) {
  void* p = win32::HeapAlloc(win32::GetProcessHeap(), win32::HEAP_ZERO_MEMORY, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void HeapRelease(void* p) { win32::HeapFree(win32::GetProcessHeap(), 0, p); }

HRESULT NotModelledEntry(void*) { return com::E_NOTIMPL; }

HRESULT QueryInterfaceEntry(void* self, REFIID iid, void** out) {
  if (out == nullptr || iid == nullptr) return com::E_POINTER;
  *out = Self<Object>(self).Query(*iid);
  return *out != nullptr ? win32::S_OK : com::E_NOINTERFACE;
}

ULONG AddRefEntry(void* self) { return Self<Object>(self).AddRef(); }
ULONG ReleaseEntry(void* self) { return Self<Object>(self).Release(); }

HRESULT GetIidsEntry(void* self, ULONG* count, IID** iids) {
  if (count == nullptr || iids == nullptr) return com::E_POINTER;
  auto ids = Self<Object>(self).Iids();
  *iids = static_cast<IID*>(com::CoTaskMemAlloc(ids.size() * sizeof(IID)));
  if (*iids == nullptr) return win32::E_OUTOFMEMORY;
  for (std::size_t i = 0; i < ids.size(); ++i) (*iids)[i] = ids[i];
  *count = static_cast<ULONG>(ids.size());
  return win32::S_OK;
}

HRESULT GetRuntimeClassNameEntry(void* self, HSTRING* name) {
  if (name == nullptr) return com::E_POINTER;
  return MakeString(Self<Object>(self).runtime_class(), name);
}

HRESULT GetTrustLevelEntry(void*, INT32* level) {
  if (level == nullptr) return com::E_POINTER;
  *level = 0;  // BaseTrust
  return win32::S_OK;
}

}  // namespace

Slot NotModelled() { return SlotOf(&NotModelledEntry); }

void* Object::operator new(std::size_t size) { return HeapBlock(size); }
void Object::operator delete(void* p) { HeapRelease(p); }

Object::Object(std::string runtime_class) : runtime_class_(std::move(runtime_class)) { live_objects.fetch_add(1); }

Object::~Object() {
  {
    auto& live = Interfaces();
    std::lock_guard lock(live.mu);
    for (auto& [ids, iface] : interfaces_) live.by_address.erase(iface);
  }
  for (auto& [ids, iface] : interfaces_) {
    HeapRelease(iface->table);
    HeapRelease(iface);
  }
  live_objects.fetch_sub(1);
}

void Object::Implement(std::vector<IID> iids, const std::vector<Slot>& members) {
  auto* iface = static_cast<Interface*>(HeapBlock(sizeof(Interface)));
  iface->table = static_cast<Slot*>(HeapBlock(sizeof(Slot) * (6 + members.size())));
  iface->object = this;
  iface->table[0] = SlotOf(&QueryInterfaceEntry);
  iface->table[1] = SlotOf(&AddRefEntry);
  iface->table[2] = SlotOf(&ReleaseEntry);
  iface->table[3] = SlotOf(&GetIidsEntry);
  iface->table[4] = SlotOf(&GetRuntimeClassNameEntry);
  iface->table[5] = SlotOf(&GetTrustLevelEntry);
  for (std::size_t i = 0; i < members.size(); ++i) iface->table[6 + i] = members[i];
  interfaces_.emplace_back(std::move(iids), iface);
  auto& live = Interfaces();
  std::lock_guard lock(live.mu);
  live.by_address.emplace(iface, this);
}

void* Object::Query(const IID& iid) {
  if (interfaces_.empty()) return nullptr;
  Interface* found = nullptr;
  if (com::SameId(iid, com::IID_IUnknown) || com::SameId(iid, com::IID_IInspectable)) {
    found = interfaces_.front().second;
  }
  for (auto& [ids, iface] : interfaces_) {
    for (const auto& id : ids) {
      if (found == nullptr && com::SameId(id, iid)) found = iface;
    }
  }
  if (found != nullptr) AddRef();
  return found;
}

ULONG Object::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG Object::Release() {
  ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

std::vector<IID> Object::Iids() const {
  std::vector<IID> ids;
  for (const auto& [iids, iface] : interfaces_) ids.push_back(iids.front());
  return ids;
}

Object* AnyObjectOf(void* iface) {
  auto& live = Interfaces();
  std::lock_guard lock(live.mu);
  auto it = live.by_address.find(iface);
  return it == live.by_address.end() ? nullptr : it->second;
}

void* Retain(void* iface) {
  if (iface != nullptr) com::UnknownTable(iface)->AddRef(iface);
  return iface;
}

void Drop(void* iface) {
  if (iface != nullptr) com::UnknownTable(iface)->Release(iface);
}

HRESULT HandOut(Object* object, const IID& iid, void** out) {
  *out = object->Query(iid);
  object->Release();
  return *out != nullptr ? win32::S_OK : com::E_NOINTERFACE;
}

namespace testing {
long LiveObjects() { return live_objects.load(); }
}  // namespace testing

}  // namespace zx::platform::winrt
