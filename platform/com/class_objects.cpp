#include <atomic>
#include <map>
#include <mutex>

#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::com {
namespace {

struct Registration {
  CLSID clsid;
  void* object;
};

struct ClassObjects {
  std::mutex mu;
  DWORD next_cookie = 1;
  std::map<DWORD, Registration> by_cookie;
};

ClassObjects& Registered() {
  static auto* objects = new ClassObjects;
  return *objects;
}

std::atomic<HRESULT> pending_failure{win32::S_OK};

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, void* unknown, DWORD, DWORD, LPDWORD cookie) {
  if (rclsid == nullptr || unknown == nullptr || cookie == nullptr) return win32::E_INVALIDARG;
  *cookie = 0;
  if (HRESULT hr = ApartmentAvailable(); hr != win32::S_OK) return hr;
  if (HRESULT injected = pending_failure.exchange(win32::S_OK); injected != win32::S_OK) return injected;
  auto& reg = Registered();
  {
    std::lock_guard lock(reg.mu);
    for (const auto& [c, r] : reg.by_cookie) {
      if (SameId(r.clsid, *rclsid)) return CO_E_OBJISREG;
    }
    *cookie = reg.next_cookie++;
    reg.by_cookie.emplace(*cookie, Registration{*rclsid, unknown});
  }
  UnknownTable(unknown)->AddRef(unknown);
  return win32::S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  auto& reg = Registered();
  void* object = nullptr;
  {
    std::lock_guard lock(reg.mu);
    auto it = reg.by_cookie.find(cookie);
    if (it == reg.by_cookie.end()) return CO_E_OBJNOTREG;
    object = it->second.object;
    reg.by_cookie.erase(it);
  }
  // Released outside the lock: the object's final release may call back into COM.
  UnknownTable(object)->Release(object);
  return win32::S_OK;
}

namespace testing {

void* RegisteredClassObject(const CLSID& clsid) {
  auto& reg = Registered();
  std::lock_guard lock(reg.mu);
  for (const auto& [c, r] : reg.by_cookie) {
    if (SameId(r.clsid, clsid)) {
      UnknownTable(r.object)->AddRef(r.object);
      return r.object;
    }
  }
  return nullptr;
}

void FailNextClassRegistration(HRESULT hr) { pending_failure.store(hr); }

}  // namespace testing
}  // namespace zx::platform::com
