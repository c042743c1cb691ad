#include "platform/cfapi/cloud_errors.hpp"

#include "platform/cfapi/item.hpp"
#include "platform/fs/errors.hpp"

namespace zx::platform::cfapi {

HRESULT HrOfCloudStatus(NTSTATUS status) {
  const auto s = static_cast<std::uint32_t>(status);
  // STATUS_CLOUD_FILE_AUTHENTICATION_FAILED (0xC000CF0F) to STATUS_CLOUD_FILE_ACCESS_DENIED
  // (0xC000CF18) run in step with their Windows codes 386 to 395.
  if (s >= 0xC000CF0Fu && s <= 0xC000CF18u) return Hr(fs::kErrorCloudFileAuthenticationFailed + (s - 0xC000CF0Fu));
  if (s == 0xC000CF1Bu) return Hr(fs::kErrorCloudFileRequestCanceled);
  if (s == 0xC0000022u) return Hr(win32::ERROR_ACCESS_DENIED);
  return Hr(fs::kErrorCloudFileUnsuccessful);
}

}  // namespace zx::platform::cfapi
