#include "provider/cldapi/connection.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "common/winpath.hpp"
#include "provider/cldapi/binding.hpp"
#include "provider/cldapi/heap_copy.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace cf = platform::cfapi;

static_assert(sizeof(CbRegistration) == sizeof(cf::CF_CALLBACK_REGISTRATION) &&
              offsetof(CbRegistration, CbPtr) == offsetof(cf::CF_CALLBACK_REGISTRATION, Callback));

}  // namespace

zx::Result<CF_CONNECTION_KEY> ConnectSyncRoot(std::string_view syncRootPath, CallBackContext& callbackContext,
                                              std::span<const CbRegistration> callbackTable,
                                              const zx::log::Entry& log) {
  // The platform reads the table up to its end row: without one it would read past the end.
  if (callbackTable.empty() || callbackTable.back().CbType != cf::CF_CALLBACK_TYPE_NONE) {
    return zx::fail("callback table must end with the CF_CALLBACK_TYPE_NONE entry");
  }
  std::string path = winpath::clean(syncRootPath);
  auto widePath = WithNul(path);
  if (!widePath) return zx::fail("failed to convert syncRoot");
  std::vector<cf::CF_CALLBACK_REGISTRATION> table;
  table.reserve(callbackTable.size());
  for (const auto& row : callbackTable) table.push_back({row.CbType, row.CbPtr});

  CF_CONNECTION_KEY key = 0;
  auto called = Call(procCfConnectSyncRoot, widePath->c_str(), table.data(),
                     static_cast<const void*>(&callbackContext), kConnectFlags, &key);
  if (!called) return zx::fail(called.error());
  auto entry = log.WithField("connectionKey", key).WithField("connectFlag", kConnectFlags).WithField("syncRootPath", path);
  if (auto checked = called->Check(); !checked) {
    entry.WithError(checked.error())
        .WithField("ret", called->ret)
        .WithField("lastErr", called->lastErr)
        .Error("[CfApi] Failed to connect sync root");
    return zx::fail(checked.error());
  }
  entry.Info("[CfApi] Connected sync root");
  return key;
}

zx::Status DisconnectSyncRoot(CF_CONNECTION_KEY connectionKey, const zx::log::Entry& log) {
  log.WithField("connectionKey", connectionKey).Info("[CfApi] Disconnecting sync root");
  return CallChecked(procCfDisconnectSyncRoot, connectionKey);
}

zx::Status CfReportProviderProgress(const CbKeys& keys, std::int64_t completed, std::int64_t total) {
  platform::win32::LARGE_INTEGER totalBytes{}, completedBytes{};
  totalBytes.QuadPart = total;
  completedBytes.QuadPart = completed;
  // The platform takes the total first.
  return CallChecked(procCfReportProviderProgress, keys.ConnectionKey, keys.TransferKey, totalBytes, completedBytes);
}

zx::Result<CF_TRANSFER_KEY> GetTransferKey(HANDLE handle) {
  CF_TRANSFER_KEY key = 0;
  if (auto st = CallChecked(procCfGetTransferKey, handle, &key); !st) return zx::fail(st.error());
  return key;
}

zx::Status ReleaseTransferKey(HANDLE handle, CF_TRANSFER_KEY transferKey) {
  return CallChecked(procCfReleaseTransferKey, handle, &transferKey);
}

}  // namespace zx::skyfold::cldapi
