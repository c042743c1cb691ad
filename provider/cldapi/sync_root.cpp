#include "provider/cldapi/sync_root.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/winpath.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/binding.hpp"
#include "provider/cldapi/heap_copy.hpp"
#include "provider/cldapi/printers.hpp"
#include "provider/osutil/probes.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace cf = platform::cfapi;
using platform::win32::DWORD;

zx::Result<bool> pathExists(std::string_view path) {
  auto info = osutil::Exists(path);
  if (!info) return zx::fail(info.error());
  return info->has_value();
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A name field of the standard information: up to its first NUL within its units.
std::string NameField(const std::uint8_t* at, std::size_t units) {
  std::u16string name(units, u'\0');
  std::memcpy(name.data(), at, units * sizeof(char16_t));
  name.resize(std::char_traits<char16_t>::length(name.c_str()));
  return platform::win32::FromWide(name).value_or("");
}

struct StandardInfoBuffer {
  std::vector<std::uint8_t> bytes;
  DWORD returned = 0;
};

zx::Result<StandardInfoBuffer> QueryStandardInfo(std::string_view path, std::size_t bufferLength,
                                                 const zx::log::Entry& log) {
  auto heapPath = PathToHeap(path, log);
  if (!heapPath) return zx::fail(heapPath.error());
  StandardInfoBuffer out;
  out.bytes.assign(bufferLength, 0);
  auto called = Call(procCfGetSyncRootInfoByPath, static_cast<const WCHAR*>(heapPath->data()),
                     cf::CF_SYNC_ROOT_INFO_STANDARD, out.bytes.data(), static_cast<DWORD>(bufferLength), &out.returned);
  if (!called) return zx::fail(called.error());
  if (auto st = called->Check(); !st) return zx::fail(st.error());
  return out;
}

std::uint32_t Word(const std::uint8_t* at) {
  std::uint32_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

SyncRootStandardInfo ParseStandardInfo(const std::vector<std::uint8_t>& b, std::uint32_t identityLength) {
  SyncRootStandardInfo info;
  std::memcpy(&info.SyncRootFileID, b.data(), sizeof info.SyncRootFileID);
  info.HydrationPolicy = Word(b.data() + 8);
  info.PopulationPolicy = Word(b.data() + 12);
  info.InSyncPolicy = Word(b.data() + 16);
  info.HardLinkPolicy = Word(b.data() + 20);
  info.ProviderStatus = Word(b.data() + 24);
  info.ProviderName = NameField(b.data() + 28, cf::CF_MAX_PROVIDER_NAME_LENGTH + 1);
  info.ProviderVersion = NameField(b.data() + 540, cf::CF_MAX_PROVIDER_VERSION_LENGTH + 1);
  info.SyncRootIdentityLength = Word(b.data() + 1052);
  info.SyncRootIdentity.assign(b.begin() + cf::kSyncRootStandardInfoHead,
                               b.begin() + cf::kSyncRootStandardInfoHead + identityLength);
  return info;
}

}  // namespace

SyncPolicies ProviderSyncPolicies() {
  SyncPolicies p{};
  p.StructSize = sizeof(SyncPolicies);
  p.Hydration = {cf::CF_HYDRATION_POLICY_FULL, 0};
  p.Population = {cf::CF_POPULATION_POLICY_FULL, 0};
  p.InSync = cf::CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE;
  p.HardLink = cf::CF_HARDLINK_POLICY_NONE;
  p.PlaceholderManagement = cf::CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT;
  return p;
}

zx::Status vetSyncRootPath(std::string_view cleanedPath) {
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr || *home == '\0') return zx::fail("failed to get user home directory");
  // Unregistering a root later reaches everything below it: the home folder, any folder that
  // holds it and a volume's root are never roots, whatever the letter case.
  if (winpath::equal(cleanedPath, home)) {
    return zx::fail(fmt::format("Cannot register sync root at home directory: {}", cleanedPath));
  }
  if (winpath::has_prefix(home, cleanedPath)) {
    return zx::fail(fmt::format("Cannot register sync root at an ancestor of the home directory: {}", cleanedPath));
  }
  // "C:" alone names the drive's current folder, which is its root as often as not.
  auto volume = winpath::volume_name(cleanedPath);
  auto rest = cleanedPath.substr(volume.size());
  if (!volume.empty() && (rest.empty() || rest == "." || rest == "\\")) {
    return zx::fail(fmt::format("Cannot register sync root at a volume root: {}", cleanedPath));
  }
  auto exists = pathExists(cleanedPath);
  if (!exists) return zx::fail(exists.error().wrap("failed to check directory existence"));
  if (!*exists) return zx::fail(fmt::format("directory not exist: {}", cleanedPath));
  return {};
}

zx::Status RegisterSyncRoot(std::string_view syncRootPath, std::string_view userID,
                            std::span<const std::uint8_t> fileIdentity, CF_REGISTER_FLAG registerFlag,
                            const zx::log::Entry& log) {
  if (userID.empty()) return zx::fail("cannot register sync root without a user id");
  if (fileIdentity.empty()) return zx::fail("cannot register sync root without a file identity");
  std::string path = winpath::clean(syncRootPath);
  if (auto vetted = vetSyncRootPath(path); !vetted) return vetted;

  auto widePath = WithNul(path);
  if (!widePath) return zx::fail("failed to convert sync root path");
  auto wideName = WithNul(kProviderName);
  if (!wideName) return zx::fail("failed to convert provider name");
  auto wideVersion = WithNul(kProviderVersion);
  if (!wideVersion) return zx::fail("failed to convert provider version");

  // Declared in the order taken; each frees itself when the operation returns.
  auto pathBlock = HeapBlock::Take(widePath->size() * sizeof(WCHAR), log, kFreeFailed);
  if (!pathBlock) return zx::fail(pathBlock.error().wrap("failed to allocate memory for sync root path"));
  auto fileIdentityBlock = HeapBlock::Take(fileIdentity.size(), log, kFreeFailed);
  if (!fileIdentityBlock) return zx::fail(fileIdentityBlock.error().wrap("failed to allocate memory for file identity"));
  auto identityBlock = HeapBlock::Take(userID.size(), log, kFreeFailed);
  if (!identityBlock) return zx::fail(identityBlock.error().wrap("failed to allocate memory for sync root identity"));
  auto nameBlock = HeapBlock::Take(wideName->size() * sizeof(WCHAR), log, kFreeFailed);
  if (!nameBlock) return zx::fail(nameBlock.error().wrap("failed to allocate memory for provider name"));
  auto versionBlock = HeapBlock::Take(wideVersion->size() * sizeof(WCHAR), log, kFreeFailed);
  if (!versionBlock) return zx::fail(versionBlock.error().wrap("failed to allocate memory for provider version"));

  if (auto copied = CopyToHeapForSyncRootRegistration(pathBlock->units(), *widePath, nameBlock->units(), *wideName,
                                                      versionBlock->units(), *wideVersion, identityBlock->bytes(),
                                                      Bytes(userID), fileIdentityBlock->bytes(), fileIdentity);
      !copied) {
    return copied;
  }

  SyncRegistration registration{};
  registration.StructSize = sizeof(SyncRegistration);
  registration.ProviderName = static_cast<const WCHAR*>(nameBlock->data());
  registration.ProviderVersion = static_cast<const WCHAR*>(versionBlock->data());
  registration.SyncRootIdentity = identityBlock->data();
  registration.SyncRootIdentityLength = static_cast<DWORD>(identityBlock->size());
  registration.FileIdentity = fileIdentityBlock->data();
  registration.FileIdentityLength = static_cast<DWORD>(fileIdentityBlock->size());
  SyncPolicies policies = ProviderSyncPolicies();

  auto called = Call(procCfRegisterSyncRoot, static_cast<const WCHAR*>(pathBlock->data()), &registration, &policies,
                     registerFlag);
  if (!called) return zx::fail(called.error());
  auto entry = log.WithField("registerFlag", RegisterFlagString(registerFlag))
                   .WithField("syncRegistration", String(registration))
                   .WithField("syncPolicies", String(policies))
                   .WithField("syncRootPath", path);
  if (auto checked = called->Check(); !checked) {
    entry.WithError(checked.error())
        .WithField("ret", called->ret)
        .WithField("lastErr", called->lastErr)
        .Error("[CfApi] Failed to register sync root");
    return checked;
  }
  entry.Info("[CfApi] Registered sync root");
  return {};
}

zx::Status UnregisterSyncRoot(std::string_view syncRootPath) {
  if (syncRootPath.find("OneDrive") != std::string_view::npos) {
    return zx::fail(fmt::format("cannot unregister OneDrive sync root: {}", syncRootPath));
  }
  auto exists = pathExists(syncRootPath);
  if (!exists) return zx::fail(fmt::format("failed to check directory existence: {}", exists.error().message()));
  if (!*exists) return zx::fail(fmt::format("directory does not exist: {}", syncRootPath));

  auto widePath = WithNul(syncRootPath);
  if (!widePath) return zx::fail("failed to convert sync root path");
  // Another provider's root is never this provider's to remove.
  auto standard = QueryStandardInfo(syncRootPath, cf::kSyncRootStandardInfoHead + cf::CF_MAX_SYNC_ROOT_IDENTITY_LENGTH,
                                    zx::log::Entry());
  if (!standard) return zx::fail(standard.error().wrap("failed to read sync root information"));
  auto info = ParseStandardInfo(standard->bytes, 0);
  if (info.ProviderName != kProviderName) {
    return zx::fail(fmt::format("cannot unregister sync root of provider {}: {}", info.ProviderName, syncRootPath));
  }
  return CallChecked(procCfUnregisterSyncRoot, widePath->c_str());
}

zx::Result<SyncRootStandardInfo> CfGetSyncRootInfoByPath(std::string_view syncRootPath,
                                                         std::uint32_t expectedIdentityLength,
                                                         const zx::log::Entry& log) {
  if (expectedIdentityLength == 0) return zx::fail("expected sync root identity length must be at least 1");
  const std::size_t bufferLength = cf::kSyncRootStandardInfoHead + std::size_t{expectedIdentityLength};
  auto standard = QueryStandardInfo(syncRootPath, bufferLength, log);
  if (!standard) return zx::fail(standard.error());
  if (standard->returned != bufferLength) {
    return zx::fail(fmt::format("returnedLength {} does not match infoBufferLength {}", standard->returned, bufferLength));
  }
  auto info = ParseStandardInfo(standard->bytes, expectedIdentityLength);
  if (info.SyncRootIdentityLength != expectedIdentityLength) {
    return zx::fail(fmt::format("fileIdentityLength {} does not match expected {}", info.SyncRootIdentityLength,
                                expectedIdentityLength));
  }
  return info;
}

}  // namespace zx::skyfold::cldapi
