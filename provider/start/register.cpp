// Registration of a user's sync root with both registries.

#include "provider/start/register.hpp"

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/sync_root.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/start/migrate.hpp"
#include "provider/winrt_interface/storageapi/register_sync_root.hpp"

namespace zx::skyfold::start {

namespace {

// The root folder itself is never populated on demand: the provider lists it in full.
constexpr cldapi::CF_REGISTER_FLAG kDisableOnDemandPopulationOnRoot = 2;

}  // namespace

// Builds the identity stored with the cloud-files registration. The root stands as its own parent
// and maintainer, since it has no folder above it to name. UnregisterRemoveAll later reads this
// identity back from the folder to learn the collection id, so CollUUID must stay filled in.
zx::Result<SyncRootIdentity> MakeSyncRootIdentity(const zx::uuid::Bytes& collUUID, const zx::uuid::Bytes& rootDirUUID,
                                                  std::span<const std::uint8_t> version) {
  EntryInfoRequest entry;
  entry.Info.CollUUID = collUUID;
  entry.Info.ParentUUID = rootDirUUID;
  entry.Info.EntryUUID = rootDirUUID;
  entry.Info.MaintainerUUID = rootDirUUID;
  entry.Info.LinkedCollUUID = collUUID;
  entry.Info.RootDirUUID = rootDirUUID;
  // Taken from the system clock, not the clock handed to Register, so equal arguments can still
  // give different bytes.
  entry.Info.LastLocalFSUpdate = std::chrono::system_clock::now();
  entry.Info.Version.assign(version.begin(), version.end());
  // A text flag: the removal treats an item marked "0" as existing only locally.
  entry.Info.HasBeenCreatedOnServer = "1";
  entry.DriveFSType = "DIR";
  auto bytes = identity::Marshal(entry);
  if (!bytes) return zx::fail(bytes.error().wrap("failed to marshal identity"));
  // The entry may be moved only now, after Marshal has read it.
  return SyncRootIdentity{std::move(*bytes), std::move(entry)};
}

zx::Status Register(const UserInfo& skyfoldUser, const BuildInfo& buildInfo, bool triggerByCloudLockEvent,
                    const zx::log::Entry& logEntry, const RegisterOptions& registerOptions, zx::Clock& clock) {
  logEntry.WithField("triggerByCloudLockEvent", triggerByCloudLockEvent)
      .WithField("defaultCollUUID", zx::uuid::format(skyfoldUser.DefaultCollUUID))
      .WithField("rootDirUUID", zx::uuid::format(skyfoldUser.RootDirUUID))
      .WithField("syncRootPath", skyfoldUser.SyncRootPath)
      .WithField("disallowPinning", registerOptions.DisallowPinning)
      .WithField("zxIconDLLPath", registerOptions.ZXIconDLLPath)
      .WithField("buildVersion", buildInfo.BuildVersion)
      .WithField("commit", buildInfo.BuildCommit)
      .WithField("buildTime", buildInfo.BuildTime)
      .Info("=================== [Start] Registering sync root ===================");
  // A cloud-lock change only alters pinning and icon, so the folder is registered in place with
  // its files. Otherwise migration comes first, and its failure ends the call before register_ is
  // reached.
  if (!triggerByCloudLockEvent) {
    if (auto migrated = migrateIfNeeded(skyfoldUser, logEntry, clock); !migrated) {
      return zx::fail(migrated.error().wrap("failed to migrate sync root if needed"));
    }
  }
  return register_(skyfoldUser, logEntry, registerOptions);
}

// Runs in a fixed order and stops at the first error; steps already done stay done. Calling it
// again for a registered root updates the records when RegisterFlag carries the update flag.
zx::Status register_(const UserInfo& skyfoldUser, const zx::log::Entry& logEntry, const RegisterOptions& registerOptions) {
  auto identity = MakeSyncRootIdentity(skyfoldUser.DefaultCollUUID, skyfoldUser.RootDirUUID, skyfoldUser.RootDirVersion);
  if (!identity) return zx::fail(identity.error().wrap("failed to make sync root file identity"));
  const std::string& root = skyfoldUser.SyncRootPath;
  // The cloud-files API registers an existing directory, so the folder has to be there first. One
  // that already exists is accepted.
  if (auto made = platform::fs::MkdirAll(root, 0755); !made) {
    return zx::fail(made.error().wrap("failed to create sync root directory"));
  }
  // The root's flag is added to the caller's: 1 from the bring-up gives 1 | 2 = 3.
  if (auto cf = cldapi::RegisterSyncRoot(root, skyfoldUser.UserID, identity->Bytes,
                                         registerOptions.RegisterFlag | kDisableOnDemandPopulationOnRoot, logEntry);
      !cf) {
    return zx::fail(cf.error().wrap("failed to register sync root"));
  }
  // DisallowPinning goes into two options, so that the pinning permission and the icon change
  // together.
  const std::vector<storageapi::RegisterSyncRootOption> options{
      storageapi::WithDisallowPinning(registerOptions.DisallowPinning),
      storageapi::WithIconResource(registerOptions.ZXIconDLLPath, registerOptions.DisallowPinning, logEntry),
      storageapi::WithPropertyDefinitions(logEntry),
  };
  if (auto rt = storageapi::RegisterSyncRoot(root, skyfoldUser.UserID, skyfoldUser.DefaultCollUUID, logEntry, options); !rt) {
    return zx::fail(rt.error().wrap("failed to winrt register sync root"));
  }
  logEntry.Info("[Start] CfAPI and WinRT sync roots registered successfully");
  // Repeats on the folder itself what the registration flag asked for. Both registrations already
  // stand, so a failure is only logged.
  if (auto disabled = placeholder::DisablePopulationOnDemandFromPath(root); !disabled) {
    logEntry.WithError(disabled.error()).Warn("[Start] double disable population on demand failed");
  }
  return {};
}

}  // namespace zx::skyfold::start
