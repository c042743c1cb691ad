#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/com/apartment_calls.hpp"
#include "platform/com/com.hpp"
#include "platform/com/local_server.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::com {
namespace {

struct Registration {
  CLSID clsid;
  void* object;
  std::unique_ptr<line_socket::Server> server;  // for a local server
  winmsg::HWND apartment;  // the registering thread's, when single-threaded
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

// Takes the registration out of the table; its server ends and COM's reference goes when the
// caller drops it, outside the lock: the object's final release may call back into COM.
std::optional<Registration> Remove(DWORD cookie) {
  auto& reg = Registered();
  std::lock_guard lock(reg.mu);
  auto it = reg.by_cookie.find(cookie);
  if (it == reg.by_cookie.end()) return std::nullopt;
  Registration out = std::move(it->second);
  reg.by_cookie.erase(it);
  return out;
}

void Drop(Registration r) {
  r.server.reset();
  UnknownTable(r.object)->Release(r.object);
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, void* unknown, DWORD clsContext, DWORD, LPDWORD cookie) {
  if (rclsid == nullptr || unknown == nullptr || cookie == nullptr) return win32::E_INVALIDARG;
  *cookie = 0;
  if (HRESULT hr = ApartmentAvailable(); hr != win32::S_OK) return hr;
  if (HRESULT injected = pending_failure.exchange(win32::S_OK); injected != win32::S_OK) return injected;
  auto& reg = Registered();
  DWORD taken = 0;
  {
    std::lock_guard lock(reg.mu);
    for (const auto& [c, r] : reg.by_cookie) {
      if (SameId(r.clsid, *rclsid)) return CO_E_OBJISREG;
    }
    taken = reg.next_cookie++;
    reg.by_cookie.emplace(taken, Registration{*rclsid, unknown, nullptr, ApartmentWindow()});
  }
  UnknownTable(unknown)->AddRef(unknown);
  if ((clsContext & CLSCTX_LOCAL_SERVER) != 0) {
    // Other processes reach the class only through its socket: without one the registration
    // would serve nobody, so it does not stay.
    auto server = ServeLocally(*rclsid);
    if (!server) {
      if (auto r = Remove(taken)) Drop(std::move(*r));
      return win32::E_FAIL;
    }
    std::lock_guard lock(reg.mu);
    reg.by_cookie.at(taken).server = std::move(*server);
  }
  *cookie = taken;
  return win32::S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  auto r = Remove(cookie);
  if (!r) return CO_E_OBJNOTREG;
  Drop(std::move(*r));
  return win32::S_OK;
}

void* ClassObjectFor(const CLSID& clsid, winmsg::HWND* apartment) {
  auto& reg = Registered();
  std::lock_guard lock(reg.mu);
  for (const auto& [c, r] : reg.by_cookie) {
    if (SameId(r.clsid, clsid)) {
      UnknownTable(r.object)->AddRef(r.object);
      if (apartment != nullptr) *apartment = r.apartment;
      return r.object;
    }
  }
  return nullptr;
}

namespace testing {

void* RegisteredClassObject(const CLSID& clsid) { return ClassObjectFor(clsid); }

void FailNextClassRegistration(HRESULT hr) { pending_failure.store(hr); }

}  // namespace testing
}  // namespace zx::platform::com
