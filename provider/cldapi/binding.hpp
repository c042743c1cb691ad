#pragma once

// The Cloud Filter API as this package calls it: "cldapi.dll" from the system folder only, each
// of its procedures bound by name on first use and kept in its slot for the life of the
// process. A library or procedure that cannot be found is an error naming both, and nothing is
// called.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "platform/cfapi/cfapi.h"
#include "platform/win32/error.hpp"
#include "platform/win32/types.hpp"
#include "provider/cldapi/check.hpp"

namespace zx::skyfold::cldapi {

inline constexpr std::u16string_view kCldApiLibrary = u"cldapi.dll";

struct ProcedureSlot {
  std::string_view name;
  std::atomic<platform::win32::FARPROC> address{nullptr};
};

// The procedure's address, bound on first use.
zx::Result<platform::win32::FARPROC> Bind(ProcedureSlot& slot);

// A procedure with the parameter list of its declaration in cfapi.h.
template <class Signature>
struct Procedure {
  ProcedureSlot slot;
};

// The result word of one call and the thread's last error right after it.
struct CallResult {
  std::uint32_t ret = 0;
  std::uint32_t lastErr = 0;
  zx::Status Check() const { return CheckReturnValues(ret, lastErr); }
};

// Calls the procedure with the thread's last error cleared before, so that the last error read
// after belongs to this call alone. A procedure that returns nothing counts as 0.
template <class R, class... P, class... A>
zx::Result<CallResult> Call(Procedure<R(P...)>& proc, A&&... args) {
  auto address = Bind(proc.slot);
  if (!address) return zx::fail(address.error());
  auto* fn = reinterpret_cast<R (*)(P...)>(*address);
  platform::win32::SetLastError(0);
  if constexpr (std::is_void_v<R>) {
    fn(std::forward<A>(args)...);
    return CallResult{0, platform::win32::GetLastError()};
  } else {
    R r = fn(std::forward<A>(args)...);
    return CallResult{static_cast<std::uint32_t>(r), platform::win32::GetLastError()};
  }
}

// A call whose result word and last error go straight to the result check.
template <class R, class... P, class... A>
zx::Status CallChecked(Procedure<R(P...)>& proc, A&&... args) {
  auto called = Call(proc, std::forward<A>(args)...);
  if (!called) return zx::fail(called.error());
  return called->Check();
}

namespace cf = platform::cfapi;
extern Procedure<decltype(cf::CfConnectSyncRoot)> procCfConnectSyncRoot;
extern Procedure<decltype(cf::CfDisconnectSyncRoot)> procCfDisconnectSyncRoot;
extern Procedure<decltype(cf::CfExecute)> procCfExecute;
extern Procedure<decltype(cf::CfCreatePlaceholders)> procCfCreatePlaceholders;
extern Procedure<decltype(cf::CfOpenFileWithOplock)> procCfOpenFileWithOplock;
extern Procedure<decltype(cf::CfRegisterSyncRoot)> procCfRegisterSyncRoot;
extern Procedure<decltype(cf::CfUnregisterSyncRoot)> procCfUnregisterSyncRoot;
extern Procedure<decltype(cf::CfGetPlaceholderInfo)> procCfGetPlaceholderInfo;
extern Procedure<decltype(cf::CfGetTransferKey)> procCfGetTransferKey;
extern Procedure<decltype(cf::CfReleaseTransferKey)> procCfReleaseTransferKey;
extern Procedure<decltype(cf::CfUpdatePlaceholder)> procCfUpdatePlaceholder;
extern Procedure<decltype(cf::CfSetInSyncState)> procCfSetInSyncState;
extern Procedure<decltype(cf::CfSetPinState)> procCfSetPinState;
extern Procedure<decltype(cf::CfRevertPlaceholder)> procCfRevertPlaceholder;
extern Procedure<decltype(cf::CfConvertToPlaceholder)> procCfConvertToPlaceholder;
extern Procedure<decltype(cf::CfCloseHandle)> procCfCloseHandle;
extern Procedure<decltype(cf::CfGetPlaceholderStateFromAttributeTag)> procCfGetPlaceholderStateFromAttributeTag;
extern Procedure<decltype(cf::CfGetSyncRootInfoByPath)> procCfGetSyncRootInfoByPath;
extern Procedure<decltype(cf::CfReportProviderProgress)> procCfReportProviderProgress;

}  // namespace zx::skyfold::cldapi
