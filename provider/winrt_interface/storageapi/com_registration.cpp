#include <fmt/format.h>

#include <mutex>

#include "provider/winrt/guid.hpp"
#include "provider/winrt_interface/storageapi/com_server.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"

namespace zx::skyfold::storageapi {
namespace {

using platform::com::CLSCTX_LOCAL_SERVER;
using platform::com::REGCLS_MULTIPLEUSE;
using platform::win32::S_OK;

std::mutex comRegistrationMutex;
std::atomic<std::uint32_t> comIsRegistered{0};
std::int64_t comUserCount = 0;
usercontext::UserContextMap* comUsersContextMap = nullptr;
classFactory* comClassFactory = nullptr;
classFactory* comStatusUIClassFactory = nullptr;
platform::win32::DWORD comRegistrationToken = 0;
platform::win32::DWORD comStatusUIToken = 0;
std::atomic<std::int32_t> comDllRefCount{0};

std::string hrText(HRESULT hr) { return fmt::format("0x{:X}", static_cast<std::uint32_t>(hr)); }
std::string clsidText(const CLSID& id) { return winrt::GUIDToString(id); }

void releaseFactory(classFactory*& factory) {
  if (factory == nullptr) return;
  platform::com::UnknownTable(factory)->Release(factory);
  factory = nullptr;
}

zx::Status registerBoth(usercontext::UserContextMap* usersContextMap, const zx::log::Entry& log) {
  std::lock_guard guard(comRegistrationMutex);
  if (comIsRegistered.load() != 0) {
    ++comUserCount;
    log.WithField("userCount", comUserCount).Info("[COMRegistration] COM server already registered, incrementing user count");
    return {};
  }
  log.WithField("userCount", comUserCount + 1).Info("[COMRegistration] Initializing COM server registration");
  if (comUsersContextMap == nullptr) comUsersContextMap = usersContextMap;

  auto factory = NewClassFactory(&comDllRefCount, comUsersContextMap);
  if (!factory) return zx::fail(factory.error().wrap("failed to create class factory"));
  comClassFactory = *factory;
  log.WithField("CLSIDCustomStateProviderClsid", clsidText(CLSIDCustomStateProvider))
      .Info("[COMRegistration] CustomStateProvider class factory created");

  auto statusFactory = NewStatusUIClassFactory(&comDllRefCount);
  if (!statusFactory) {
    releaseFactory(comClassFactory);
    return zx::fail(statusFactory.error().wrap("failed to create StatusUI class factory"));
  }
  comStatusUIClassFactory = *statusFactory;
  log.WithField("CLSIDStatusUISourceFactoryClsid", clsidText(CLSIDStatusUISourceFactory))
      .Info("[COMRegistration] StatusUISourceFactory class factory created");

  platform::win32::DWORD token = 0;
  HRESULT hr = platform::com::CoRegisterClassObject(&CLSIDCustomStateProvider, comClassFactory, CLSCTX_LOCAL_SERVER,
                                                    REGCLS_MULTIPLEUSE, &token);
  log.WithField("hr", hrText(hr)).WithField("token", token).Info("[COMRegistration] CoRegisterClassObject returned");
  if (hr != S_OK) {
    releaseFactory(comClassFactory);
    releaseFactory(comStatusUIClassFactory);
    return zx::fail(fmt::format("CoRegisterClassObject (CustomStateProvider) failed with HRESULT: {}", hrText(hr)));
  }
  comRegistrationToken = token;
  log.WithField("token", token).Info("[COMRegistration] *** CustomStateProvider REGISTERED ***");

  platform::win32::DWORD statusToken = 0;
  hr = platform::com::CoRegisterClassObject(&CLSIDStatusUISourceFactory, comStatusUIClassFactory, CLSCTX_LOCAL_SERVER,
                                            REGCLS_MULTIPLEUSE, &statusToken);
  if (hr != S_OK) {
    platform::com::CoRevokeClassObject(comRegistrationToken);
    comRegistrationToken = 0;
    releaseFactory(comClassFactory);
    releaseFactory(comStatusUIClassFactory);
    return zx::fail(fmt::format("CoRegisterClassObject (StatusUISourceFactory) failed with HRESULT: {}", hrText(hr)));
  }
  comStatusUIToken = statusToken;
  comIsRegistered.store(1);
  ++comUserCount;
  log.WithField("customStateToken", comRegistrationToken)
      .WithField("statusUIToken", comStatusUIToken)
      .Info("[COMRegistration] *** BOTH COM SERVERS REGISTERED SUCCESSFULLY - Windows can now call both providers ***");
  return {};
}

void revoke(platform::win32::DWORD& token, std::string_view name, const zx::log::Entry& log) {
  if (token == 0) return;
  HRESULT hr = platform::com::CoRevokeClassObject(token);
  if (hr != S_OK)
    log.WithField("token", token)
        .WithField("hresult", hrText(hr))
        .Warn(fmt::format("[COMRegistration] CoRevokeClassObject ({}) failed", name));
  else
    log.WithField("token", token).Debug(fmt::format("[COMRegistration] {} revoked", name));
  token = 0;
}

void unregisterBoth(const zx::log::Entry& log) {
  std::lock_guard guard(comRegistrationMutex);
  if (comIsRegistered.load() == 0) {
    log.Debug("[COMRegistration] COM server not registered, nothing to unregister");
    return;
  }
  if (--comUserCount > 0) {
    log.WithField("userCount", comUserCount).Info("[COMRegistration] COM server still in use by other users, not unregistering");
    return;
  }
  log.WithField("userCount", comUserCount).Info("[COMRegistration] Last user shutting down, unregistering COM servers");
  revoke(comRegistrationToken, "CustomStateProvider", log);
  revoke(comStatusUIToken, "StatusUISourceFactory", log);
  releaseFactory(comClassFactory);
  releaseFactory(comStatusUIClassFactory);
  comIsRegistered.store(0);
  log.Info("[COMRegistration] Both COM servers unregistered successfully");
}

}  // namespace

zx::Status RegisterCOMServer(usercontext::UserContextMap* usersContextMap, const zx::log::Entry& logEntry) {
  auto done = DoCOMWork([&]() -> zx::Status { return registerBoth(usersContextMap, logEntry); }, logEntry);
  if (!done) {
    logEntry.WithError(done.error()).Error("[COMRegistration] Failed to register COM server");
    return zx::fail(done.error().wrap("failed to register COM server"));
  }
  return {};
}

zx::Status UnregisterCOMServer(const zx::log::Entry& logEntry) {
  auto done = DoCOMWork(
      [&]() -> zx::Status {
        unregisterBoth(logEntry);
        return {};
      },
      logEntry);
  if (!done) logEntry.WithError(done.error()).Warn("[COMRegistration] Failed to unregister COM server");
  return {};
}

namespace testing {
std::int64_t RegisteredUserCount() {
  std::lock_guard guard(comRegistrationMutex);
  return comUserCount;
}
bool IsRegistered() { return comIsRegistered.load() != 0; }
}  // namespace testing

}  // namespace zx::skyfold::storageapi
