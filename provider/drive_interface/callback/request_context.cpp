#include "provider/drive_interface/callback/request_context.hpp"

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "platform/win32/wide.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/logging/trace.hpp"

namespace zx::skyfold::callback {

std::string TextOf(platform::win32::LPCWSTR wide) {
  if (wide == nullptr) return {};
  return platform::win32::FromWide(wide).value_or("");
}

std::string JoinVolumePath(platform::win32::LPCWSTR volumeDosName, platform::win32::LPCWSTR path) {
  return zx::winpath::join({TextOf(volumeDosName), TextOf(path)});
}

zx::Result<std::shared_ptr<CallBackContext>> getCallBackContext(const CallBackInfo& info) {
  if (info.CallbackContext == nullptr) return zx::fail("callbackContext uintpr is nil");
  // The channels are members of the context, so none can be missing once the context exists.
  return static_cast<CallBackContext*>(info.CallbackContext)->shared_from_this();
}

zx::Result<std::vector<std::uint8_t>> getFileIdentity(const CallBackInfo& info) {
  if (info.FileIdentity == nullptr) return zx::fail("fileIdentity is nil");
  auto* bytes = static_cast<const std::uint8_t*>(info.FileIdentity);
  return std::vector<std::uint8_t>(bytes, bytes + info.FileIdentityLength);
}

zx::Result<std::string> getSyncRootIdentity(const CallBackInfo& info) {
  if (info.SyncRootIdentity == nullptr) return zx::fail("syncRootIdentity is nil");
  return std::string(static_cast<const char*>(info.SyncRootIdentity), info.SyncRootIdentityLength);
}

zx::Result<cldapi::CbKeys> getCbKeys(const CallBackInfo& info) {
  if (info.ConnectionKey == 0) return zx::fail("connectionKey is nil");
  if (info.TransferKey == 0) return zx::fail("transferKey is nil");
  return cldapi::CbKeys{info.ConnectionKey, info.TransferKey, info.RequestKey};
}

cldapi::ProcessInfo getProcessInfo(const CallBackInfo& info) {
  if (info.ProcInfo == nullptr) return {};
  auto p = cldapi::Mirror<cldapi::ProcessInfoWin>(info.ProcInfo);
  return {p.StructSize, p.ProcessID,        TextOf(p.ImagePath), TextOf(p.PackageName), TextOf(p.ApplicationID),
          TextOf(p.CommandLine), p.SessionID};
}

zx::Result<RequestContext> makeRequestContext(std::string fullPath, const CallBackInfo& info,
                                              std::shared_ptr<CallBackContext> cbContext,
                                              cldapi::EntryInfoRequest entryInfo) {
  auto trace = logging::RandomTrace(logging::TracePrefixCallback);
  if (!trace) return zx::fail(trace.error().wrap("failed to generate trace"));
  auto userID = getSyncRootIdentity(info);
  if (!userID) return zx::fail(userID.error().wrap("failed to get sync root identity"));
  auto keys = getCbKeys(info);
  if (!keys) return zx::fail(keys.error().wrap("failed to getCbKeys"));

  RequestContext rc;
  rc.RequestID = zx::uuid::format(zx::uuid::random_v4());
  rc.Trace = std::move(*trace);
  rc.UserID = std::move(*userID);
  rc.FullPath = std::move(fullPath);
  rc.CbContext = std::move(cbContext);
  rc.EntryInfo = std::move(entryInfo);
  rc.CbKeys = *keys;
  rc.ProcessInfo = getProcessInfo(info);
  return rc;
}

zx::Result<RequestContext> cbInfoToRequestContext(const CallBackInfo& info) {
  auto cbContext = getCallBackContext(info);
  if (!cbContext) return zx::fail(cbContext.error().wrap("failed to get callback context"));
  std::string fullPath = JoinVolumePath(info.VolumeDosName, info.NormalizedPath);
  auto identity = getFileIdentity(info);
  if (!identity) return zx::fail(identity.error().wrap(fmt::format("failed to get file identity, fullPath: {}", fullPath)));
  auto entryInfo = identity::ToEntryInfo(*identity);
  if (!entryInfo)
    return zx::fail(
        entryInfo.error().wrap(fmt::format("failed to convert file identity to entry info, fullPath: {}", fullPath)));
  auto rc = makeRequestContext(fullPath, info, std::move(*cbContext), std::move(*entryInfo));
  if (!rc) return zx::fail(rc.error().wrap(fmt::format("failed to make request context, fullPath: {}", fullPath)));
  return rc;
}

}  // namespace zx::skyfold::callback
