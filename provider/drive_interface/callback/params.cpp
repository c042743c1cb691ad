#include "provider/drive_interface/callback/params.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

namespace zx::skyfold::callback {

bool AllZero(const void* record, std::size_t size) {
  std::span bytes(static_cast<const std::byte*>(record), size);
  return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; });
}

zx::Error SizeMismatch(std::string_view name, std::uint32_t received, std::uint32_t expected) {
  return zx::Error(fmt::format("size mismatch for {}. Received: {}, Expected: {}", name, received, expected));
}

zx::Status verifyStructSize(const CallBackInfo& info) {
  // Field by field: the padding between them is whatever the platform left there.
  if (info.StructSize == 0 && info.ConnectionKey == 0 && info.CallbackContext == nullptr &&
      info.VolumeGUIDName == nullptr && info.VolumeDosName == nullptr && info.VolumeSerialNumber == 0 &&
      info.SyncRootFileID == 0 && info.SyncRootIdentity == nullptr && info.SyncRootIdentityLength == 0 &&
      info.FileID == 0 && info.FileSize == 0 && info.FileIdentity == nullptr && info.FileIdentityLength == 0 &&
      info.NormalizedPath == nullptr && info.TransferKey == 0 && info.PriorityHint == 0 &&
      info.CorrelationVectorPtr == nullptr && info.ProcInfo == nullptr && info.RequestKey == 0)
    return zx::fail("cfcbInfo is nil");
  if (info.StructSize != kCallBackInfoSize) return zx::fail(SizeMismatch("cfcbInfo", info.StructSize, kCallBackInfoSize));
  return {};
}

}  // namespace zx::skyfold::callback
