#pragma once

// Program-implemented COM objects that Windows calls: the record each begins with, its
// reference count, and the shared IUnknown entry points of registered objects, which find an
// object's handler by its address.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/types.hpp"
#include "provider/winrt/kernel32/heap.hpp"

namespace zx::skyfold::winrt::iunknown {

using platform::win32::GUID;
using platform::win32::HRESULT;
using platform::win32::ULONG;
using Entry = void (*)();

using platform::com::E_NOINTERFACE;
using platform::com::E_POINTER;
using platform::com::IID_IInspectable;
using platform::com::IID_IUnknown;

inline bool SameGUID(const GUID& a, const GUID& b) { return platform::com::SameId(a, b); }

// The fields every program-implemented object starts with; the object's own fields follow.
struct ObjectHeader {
  Entry* table = nullptr;
  std::mutex lock;  // guards refs
  std::uint64_t refs = 0;
  GUID IID{};
};

// An object's table on the process heap, holding `entries` in order; it lives as long as the object.
Entry* NewTable(std::span<const Entry> entries);
// After the final release, once nothing can lead to the record: its table, then the record itself,
// go back to the heap.
template <class Record>
void FreeRecord(Record* record, ObjectHeader& header) {
  kernel32::heapFree(header.table);
  kernel32::DeleteOnHeap(record);
}

// Under the object's lock: one more reference, and the new count.
ULONG AddRefHeader(ObjectHeader& object);
// Under the object's lock: one less (never below zero), and the count left.
ULONG ReleaseHeader(ObjectHeader& object);

// What a registered object's entry points hand its calls to.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual GUID GetIID() = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IUnknownTable {
  Entry QueryInterface;
  Entry AddRef;
  Entry Release;
};

// Records the handler under the address and gives the three shared entry points.
IUnknownTable RegisterInstance(void* address, std::shared_ptr<Instance> handler);
std::shared_ptr<Instance> GetInstance(void* address);
void removeInstance(void* address);

// QueryInterface of a program-implemented object whose handler answers `own` (`registered` false
// when no handler was found): the object itself with a reference added through its own table.
HRESULT AnswerQuery(void* object, bool registered, const GUID& own, bool answersInspectable, const GUID* iid,
                    void** out);

// The shared entries, for a test or a table that calls them directly.
HRESULT QueryInterface(void* object, const GUID* iid, void** out);
ULONG AddRef(void* object);
ULONG Release(void* object);

}  // namespace zx::skyfold::winrt::iunknown
