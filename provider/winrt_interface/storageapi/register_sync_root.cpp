// The registration sequence: a complete new record each time, registered under the user's id.

#include "provider/winrt_interface/storageapi/register_sync_root.hpp"

#include <fmt/format.h>

#include "provider/winrt_interface/storageapi/com_thread.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"
#include "provider/winrt_interface/storageapi/wrap_step.hpp"

namespace zx::skyfold::storageapi {

namespace {

struct PropertyDefinition {
  std::int32_t id;
  std::string_view displayName;
  std::string_view word;     // in the failure texts
  std::string_view created;  // the log text once made
};

constexpr PropertyDefinition kPropertyDefinitions[] = {
    {1, "Lock Status", "lock", "[WinRTSyncRoot] Created lock property definition"},
    {2, "Share Status", "share", "[WinRTSyncRoot] Created share property definition"},
    {3, "Read Only", "read-only", "[WinRTSyncRoot] Created read-only property definition"},
    {4, "View Only", "view-only", "[WinRTSyncRoot] Created view-only property definition"},
};

zx::Status AppendPropertyDefinitions(const sp::StorageProviderSyncRootInfo& info, const zx::log::Entry& logEntry) {
  logEntry.Info("[WinRTSyncRoot] Starting property definitions registration");
  auto list = info.GetStorageProviderItemPropertyDefinitions();
  if (!list) return zx::fail(list.error().wrap("failed to get StorageProviderItemPropertyDefinitions"));
  logEntry.Info("[WinRTSyncRoot] Got property definitions collection");

  std::vector<sp::StorageProviderItemPropertyDefinition> made;
  auto run = [&]() -> zx::Status {
    for (const auto& d : kPropertyDefinitions) {
      auto definition = sp::NewStorageProviderItemPropertyDefinition();
      if (!definition) return zx::fail(definition.error().wrap(fmt::format("failed to create {} property definition", d.word)));
      made.push_back(*definition);
      if (auto s = WrapStep(definition->SetId(d.id), fmt::format("failed to set {} property ID", d.word)); !s) return s;
      if (auto s = WrapStep(definition->SetDisplayNameResource(d.displayName),
                        fmt::format("failed to set {} property display name", d.word));
          !s) {
        return s;
      }
      logEntry.WithField("propertyID", d.id).Info(d.created);
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (auto s = WrapStep(list->Append(made[i].Raw()),
                        fmt::format("failed to append {} property definition", kPropertyDefinitions[i].word));
          !s) {
        return s;
      }
    }
    if (auto size = list->GetSize()) {
      logEntry.WithField("count", *size).Info("[WinRTSyncRoot] Property definitions registered successfully");
    } else {
      logEntry.Warn("[WinRTSyncRoot] Could not get property definitions collection size");
    }
    return {};
  };
  auto result = run();
  for (const auto& d : made) d.Release();
  list->Release();
  return result;
}

zx::Status FillAndRegister(std::string_view syncRootPath, std::string_view userID, std::span<const std::uint8_t, 16> collID,
                           const std::vector<RegisterSyncRootOption>& opts) {
  auto info = sp::NewStorageProviderSyncRootInfo();
  if (!info) return zx::fail(info.error().wrap("failed to init NewStorageProviderSyncRootInfo"));
  SyncRootContext context;
  auto run = [&]() -> zx::Status {
    auto made = setSyncRootID(*info, collID, userID);
    if (!made) return zx::fail(made.error());
    context = *made;
    if (auto s = setSyncRootPath(*info, syncRootPath); !s) return s;
    if (auto s = setSyncConfig(*info); !s) return s;
    if (auto s = setVersionAndDisplayName(*info, userID); !s) return s;
    if (auto s = WrapStep(info->SetShowSiblingsAsGroup(false), "failed to SetShowSiblingsAsGroup"); !s) return s;
    if (auto s = WrapStep(info->SetProtectionMode(0), "failed to SetProtectionMode"); !s) return s;
    for (const auto& opt : opts) {
      if (auto s = WrapStep(opt(*info), "failed to apply RegisterSyncRootOption"); !s) return s;
    }
    return WrapStep(sp::StorageProviderSyncRootManagerRegister(*info), "failed to register sync root with winrt");
  };
  auto result = run();
  winrt::ReleaseIf(context.buffer.Raw());
  winrt::ReleaseIf(context.writer.Raw());
  info->Release();
  return result;
}

}  // namespace

RegisterSyncRootOption WithDisallowPinning(bool disallow) {
  return [disallow](const sp::StorageProviderSyncRootInfo& info) { return info.SetAllowPinning(!disallow); };
}

RegisterSyncRootOption WithIconResource(std::string iconDLLPath, bool isCloudLocked, zx::log::Entry logEntry) {
  return [iconDLLPath = std::move(iconDLLPath), isCloudLocked, logEntry](const sp::StorageProviderSyncRootInfo& info) {
    if (iconDLLPath.empty()) {
      logEntry.Info("[WinRTSyncRoot] WithIconResource called with empty path, using default cloud icon");
      return info.SetIconResource(kDefaultCloudIcon);
    }
    logEntry.WithField("iconDLLPath", iconDLLPath)
        .WithField("isCloudLocked", isCloudLocked)
        .Info("[WinRTSyncRoot] WithIconResource used custom icon");
    return info.SetIconResource(fmt::format("{},{}", iconDLLPath, isCloudLocked ? -108 : -101));
  };
}

RegisterSyncRootOption WithPropertyDefinitions(zx::log::Entry logEntry) {
  return [logEntry](const sp::StorageProviderSyncRootInfo& info) { return AppendPropertyDefinitions(info, logEntry); };
}

zx::Status RegisterSyncRoot(std::string_view syncRootPath, std::string_view userID, std::span<const std::uint8_t, 16> collID,
                            const zx::log::Entry& logEntry, const std::vector<RegisterSyncRootOption>& opts) {
  return DoCOMWork([&] { return FillAndRegister(syncRootPath, userID, collID, opts); }, logEntry);
}

zx::Status UnregisterSyncRoot(std::span<const std::uint8_t, 16> collID, std::string_view userID,
                              const zx::log::Entry& logEntry) {
  return DoCOMWork(
      [&]() -> zx::Status {
        auto id = MakeID(collID, userID);
        if (!id) return zx::fail(id.error().wrap("failed to create sync root ID"));
        if (auto s = sp::StorageProviderSyncRootManagerUnregister(*id); !s) {
          return zx::fail(s.error().wrap(fmt::format("failed to unregister sync root with ID: {}", *id)));
        }
        logEntry.Infof("[WinRTSyncRoot] Successfully unregistered sync root with ID: {}", *id);
        return {};
      },
      logEntry);
}

}  // namespace zx::skyfold::storageapi
