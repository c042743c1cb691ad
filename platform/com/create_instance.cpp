#include "platform/com/create_instance.hpp"

#include <mutex>
#include <vector>

#include "platform/win32/error.hpp"

namespace zx::platform::com {
namespace {

struct InprocClass {
  CLSID clsid;
  InprocCreator creator;
  HRESULT failure;
};

struct InprocClasses {
  std::mutex mu;
  std::vector<InprocClass> classes;
};

InprocClasses& Inproc() {
  static auto* classes = new InprocClasses;
  return *classes;
}

InprocClass* FindClass(std::vector<InprocClass>& classes, const CLSID& clsid) {
  for (auto& c : classes) {
    if (SameId(c.clsid, clsid)) return &c;
  }
  return nullptr;
}

}  // namespace

void RegisterInprocClass(const CLSID& clsid, InprocCreator creator) {
  auto& in = Inproc();
  std::lock_guard guard(in.mu);
  if (auto* c = FindClass(in.classes, clsid)) {
    c->creator = creator;
  } else {
    in.classes.push_back({clsid, creator, win32::S_OK});
  }
}

HRESULT CoCreateInstance(REFCLSID rclsid, void* outer, DWORD clsContext, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (rclsid == nullptr || riid == nullptr) return win32::E_INVALIDARG;
  if (HRESULT hr = ApartmentAvailable(); hr != win32::S_OK) return hr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  InprocCreator creator = nullptr;
  {
    auto& in = Inproc();
    std::lock_guard guard(in.mu);
    auto* c = FindClass(in.classes, *rclsid);
    if (c != nullptr && c->failure != win32::S_OK) return c->failure;
    if (c != nullptr && c->creator != nullptr && (clsContext & CLSCTX_INPROC_SERVER) != 0) creator = c->creator;
  }
  if (creator == nullptr) return REGDB_E_CLASSNOTREG;
  return creator(riid, object);
}

namespace testing {

void FailCreateInstance(const CLSID& clsid, HRESULT hr) {
  auto& in = Inproc();
  std::lock_guard guard(in.mu);
  if (auto* c = FindClass(in.classes, clsid)) {
    c->failure = hr;
  } else {
    in.classes.push_back({clsid, nullptr, hr});
  }
}

}  // namespace testing
}  // namespace zx::platform::com
