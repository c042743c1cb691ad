// Filling a new sync-root record and finding a registered one.

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"
#include "provider/winrt_interface/storageapi/wrap_step.hpp"

namespace zx::skyfold::storageapi {

namespace streams = winrt::storage::streams;

namespace {

constexpr sp::StorageProviderHydrationPolicy kHydrationFull = 2;
constexpr sp::StorageProviderHydrationPolicyModifier kHydrationModifierNone = 0;
constexpr sp::StorageProviderPopulationPolicy kPopulationFull = 1;
constexpr sp::StorageProviderInSyncPolicy kPreserveInsyncForSyncEngine = 0x80000000u;
constexpr sp::StorageProviderHardlinkPolicy kHardlinkNone = 0;
constexpr winrt::HRESULT kElementNotFound = static_cast<winrt::HRESULT>(0x80070490);

}  // namespace

zx::Result<SyncRootContext> setSyncRootID(const sp::StorageProviderSyncRootInfo& syncRootInfo,
                                          std::span<const std::uint8_t, 16> collID, std::string_view userID) {
  auto activated = winrt::ActivateInstance(streams::kDataWriterClass);
  if (!activated) return zx::fail(activated.error().wrap("failed to NewDataWriter"));
  streams::DataWriter writer(*activated);
  auto fail = [&](const zx::Error& err, streams::IBuffer buffer) -> zx::Result<SyncRootContext> {
    winrt::ReleaseIf(buffer.Raw());
    writer.Release();
    return zx::fail(err);
  };
  if (auto s = writer.WriteBytes(static_cast<std::uint32_t>(userID.size()), userID); !s) {
    return fail(s.error().wrap("failed to WriteBytes"), {});
  }
  auto buffer = writer.DetachBuffer();
  if (!buffer) return fail(buffer.error().wrap("failed to DetachBuffer"), {});
  if (auto s = syncRootInfo.SetContext(*buffer); !s) return fail(s.error().wrap("failed to SetContext"), *buffer);
  auto id = MakeID(collID, userID);
  if (!id) return fail(id.error(), *buffer);
  if (auto s = syncRootInfo.SetId(*id); !s) return fail(s.error().wrap("failed to SetId"), *buffer);
  return SyncRootContext{writer, *buffer};
}

zx::Status setSyncRootPath(const sp::StorageProviderSyncRootInfo& syncRootInfo, std::string_view syncRootPath) {
  auto folder = GetFolderFromPath(syncRootPath);
  if (!folder) return zx::fail(folder.error());
  auto asFolder = folder->QueryInterface(winrt::storage::IID_IStorageFolder);
  zx::Status result = asFolder ? WrapStep(syncRootInfo.SetPath(winrt::storage::IStorageFolder(*asFolder)), "failed to SetPath")
                               : zx::Status(zx::fail(asFolder.error()));
  if (asFolder) winrt::ReleaseIf(*asFolder);
  folder->Release();
  return result;
}

zx::Status setSyncConfig(const sp::StorageProviderSyncRootInfo& syncRootInfo) {
  if (auto s = WrapStep(syncRootInfo.SetHydrationPolicy(kHydrationFull), "failed to SetHydrationPolicy"); !s) return s;
  if (auto s = WrapStep(syncRootInfo.SetHydrationPolicyModifier(kHydrationModifierNone), "failed to SetHydrationPolicyModifier");
      !s) {
    return s;
  }
  if (auto s = WrapStep(syncRootInfo.SetPopulationPolicy(kPopulationFull), "failed to SetPopulationPolicy"); !s) return s;
  if (auto s = WrapStep(syncRootInfo.SetInSyncPolicy(kPreserveInsyncForSyncEngine), "failed to SetInSyncPolicy"); !s) return s;
  if (auto s = WrapStep(syncRootInfo.SetHardlinkPolicy(kHardlinkNone), "failed to SetHardlinkPolicy"); !s) return s;
  return WrapStep(syncRootInfo.SetAllowPinning(true), "failed to SetAllowPinning");
}

zx::Status setVersionAndDisplayName(const sp::StorageProviderSyncRootInfo& syncRootInfo, std::string_view userID) {
  if (auto s = WrapStep(syncRootInfo.SetIconResource(kDefaultCloudIcon), "failed to SetIconResource"); !s) return s;
  if (auto s = WrapStep(syncRootInfo.SetVersion(kSyncRootVersion), "failed to SetVersion"); !s) return s;
  return WrapStep(syncRootInfo.SetDisplayNameResource(fmt::format("{}-{}", "Zembrix", userID)),
              "failed to SetDisplayNameResource");
}

zx::Result<sp::StorageProviderSyncRootInfo> GetSyncRootByID(std::string_view id) {
  auto info = sp::StorageProviderSyncRootManagerGetSyncRootInformationForId(id);
  if (!info) return zx::fail(info.error().wrap(fmt::format("failed to get sync root info for id={}", id)));
  return *info;
}

bool IsElementNotFoundError(const zx::Error& err) {
  auto hr = winrt::HResultOf(err);
  return hr && *hr == kElementNotFound;
}

zx::Result<winrt::foundation::collections::IVectorView> GetCurrentSyncRoots() {
  auto roots = sp::StorageProviderSyncRootManagerGetCurrentSyncRoots();
  if (!roots) return zx::fail(roots.error().wrap("failed to StorageProviderSyncRootManagerGetCurrentSyncRoots"));
  return *roots;
}

}  // namespace zx::skyfold::storageapi
