#pragma once

// The runtime objects of this machine: each is a record on the process heap that answers
// interface ids with interface addresses. An interface address points at a small record on the
// process heap whose first word is the interface's table of entries (also on the process heap);
// slots 0 to 5 are the shared IUnknown and IInspectable entries, the interface's own members
// follow in Windows' order.

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/winrt/winrt.hpp"

namespace zx::platform::winrt {

using Slot = void (*)();

template <class Function>
Slot SlotOf(Function* f) {
  return reinterpret_cast<Slot>(f);
}

// A member this machine does not model: answers E_NOTIMPL whatever it was given.
Slot NotModelled();

class Object;

struct Interface {
  Slot* table;
  Object* object;
};

class Object {
 public:
  static void* operator new(std::size_t size);
  static void operator delete(void* p);

  explicit Object(std::string runtime_class);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // The interface that answers `iid` with a reference added, or null.
  void* Query(const IID& iid);
  win32::ULONG AddRef();
  win32::ULONG Release();
  const std::string& runtime_class() const { return runtime_class_; }
  // The first id of each interface, for GetIids.
  std::vector<IID> Iids() const;

 protected:
  // Adds an interface that answers each of `iids`, with its members from slot 6 on.
  void Implement(std::vector<IID> iids, const std::vector<Slot>& members);

 private:
  std::string runtime_class_;
  std::atomic<win32::ULONG> refs_{1};
  std::vector<std::pair<std::vector<IID>, Interface*>> interfaces_;
};

// The object behind an interface address of this machine when it is of class T; null for an
// address that no live object of this machine handed out, or for another class.
template <class T>
T* ObjectOf(void* iface);
Object* AnyObjectOf(void* iface);

template <class T>
T* ObjectOf(void* iface) {
  return dynamic_cast<T*>(AnyObjectOf(iface));
}

// The object that an entry was called on.
template <class T>
T& Self(void* iface) {
  return *static_cast<T*>(static_cast<Interface*>(iface)->object);
}

// Adds a reference to an interface address of any implementation and gives it back.
void* Retain(void* iface);
// Releases a reference; null is ignored.
void Drop(void* iface);

// Writes a new reference to `iid` of the object to out, then releases the caller's own
// reference; E_NOINTERFACE with null written when the object lacks it.
HRESULT HandOut(Object* object, const IID& iid, void** out);

namespace testing {
long LiveObjects();
}  // namespace testing

}  // namespace zx::platform::winrt
