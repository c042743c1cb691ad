#include "provider/winrt_interface/storageapi/item_properties.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "provider/usercontext/trackers.hpp"
#include "provider/winrt/array_iterable.hpp"
#include "provider/winrt/call.hpp"
#include "provider/winrt_interface/storageapi/com_server.hpp"

namespace zx::skyfold::storageapi {
namespace {

using platform::win32::E_FAIL;
using platform::win32::S_OK;
using winrt::storage::provider::kStorageProviderItemPropertyClass;
using winrt::storage::provider::kStorageProviderItemPropertySignature;

std::mutex iconPathsMu;
std::optional<iconResourcePaths> cachedIconPaths;
std::string cachedIconDLLPath;

std::string iconText(std::string_view library, int resource) { return fmt::format("{},{}", library, resource); }

bool inSet(const std::shared_ptr<usercontext::IndexedPathSet> usercontext::UserTrackers::*set, const std::string& path,
           const usercontext::UserContext& user) {
  return user.Trackers != nullptr && ((*user.Trackers).*set)->Has(path);
}

void appendState(std::vector<StorageProviderItemProperty>& list, zx::Result<StorageProviderItemProperty> made,
                 std::string_view failure, const zx::log::Entry& log) {
  if (made)
    list.push_back(*made);
  else
    log.WithError(made.error()).Warn(failure);
}

std::vector<winrt::ArrayItem> asItems(const std::vector<StorageProviderItemProperty>& properties) {
  std::vector<winrt::ArrayItem> items;
  for (const auto& p : properties) items.push_back(winrt::ArrayItem::Object(p.Raw()));
  return items;
}

zx::Status lookUpAndAnswer(void* object, const std::string& path, void** out, const zx::log::Entry& log) {
  auto provider = winrt::iunknown::GetInstance(object);
  if (provider == nullptr) return zx::fail("[CustomStateProvider] instance not found in registry");
  auto* users = static_cast<customStateProvider*>(object)->usersContextMap;
  if (users == nullptr) return zx::fail("[CustomStateProvider] itemPath not found in registered sync roots");
  auto user = usercontext::GetUserContextForPath(*users, path, log);
  if (!user) return zx::fail("[CustomStateProvider] itemPath not found in registered sync roots");
  auto properties = collectItemProperties(path, **user, log);
  *out = winrt::NewArrayIterable(asItems(properties), std::string(kStorageProviderItemPropertySignature));
  return {};
}

}  // namespace

iconResourcePaths getIconPaths(std::string_view zxIconDLLPath) {
  std::lock_guard guard(iconPathsMu);
  if (cachedIconPaths && cachedIconDLLPath == zxIconDLLPath) return *cachedIconPaths;
  cachedIconPaths = iconResourcePaths{iconText(zxIconDLLPath, -102), iconText(zxIconDLLPath, -103),
                                      iconText(zxIconDLLPath, -107)};
  cachedIconDLLPath = std::string(zxIconDLLPath);
  return *cachedIconPaths;
}

zx::Result<StorageProviderItemProperty> createProperty(std::int32_t propertyID, std::string_view propertyValue,
                                                       std::string_view iconResourcePath) {
  auto object = winrt::ActivateInstance(kStorageProviderItemPropertyClass);
  if (!object) return zx::fail(object.error().wrap("failed to create StorageProviderItemProperty"));
  StorageProviderItemProperty property(*object);
  auto fail = [&](const zx::Error& err, std::string text) -> zx::Result<StorageProviderItemProperty> {
    property.Release();
    return zx::fail(err.wrap(text));
  };
  if (auto s = property.SetId(propertyID); !s) return fail(s.error(), "failed to set property ID");
  if (auto s = property.SetValue(propertyValue); !s) return fail(s.error(), "failed to set property value");
  if (auto s = property.SetIconResource(iconResourcePath); !s)
    return fail(s.error(), fmt::format("failed to set icon resource: {}", iconResourcePath));
  return property;
}

zx::Result<StorageProviderItemProperty> createLockProperty(std::string_view zxIconDLLPath) {
  return createProperty(ZembrixLockPropertyID, "Locked", getIconPaths(zxIconDLLPath).lock);
}
zx::Result<StorageProviderItemProperty> createShareProperty(std::string_view zxIconDLLPath) {
  return createProperty(ZembrixSharePropertyID, "Shared", getIconPaths(zxIconDLLPath).share);
}
// There is no read-only icon: the lock stands in for it.
zx::Result<StorageProviderItemProperty> createReadOnlyProperty(std::string_view zxIconDLLPath) {
  return createProperty(ZembrixReadOnlyPropertyID, "Read Only", getIconPaths(zxIconDLLPath).lock);
}
zx::Result<StorageProviderItemProperty> createViewOnlyProperty(std::string_view zxIconDLLPath) {
  return createProperty(ZembrixViewOnlyPropertyID, "View Only", getIconPaths(zxIconDLLPath).viewOnly);
}

bool isInSharedFolder(const std::string& itemPath, const usercontext::UserContext& u) {
  return inSet(&usercontext::UserTrackers::PathToIsShared, itemPath, u);
}
bool isFileLocked(const std::string& filePath, const usercontext::UserContext& u) {
  return inSet(&usercontext::UserTrackers::PathToIsLocked, filePath, u);
}
bool isFileReadOnly(const std::string& filePath, const usercontext::UserContext& u) {
  return inSet(&usercontext::UserTrackers::PathToIsReadOnly, filePath, u);
}
bool isPathViewOnly(const std::string& itemPath, const usercontext::UserContext& u) {
  return inSet(&usercontext::UserTrackers::PathToIsViewOnly, itemPath, u);
}

// View Only outranks Read Only, and a lock hides both.
void setAccessLevelProperty(std::vector<StorageProviderItemProperty>& properties, const std::string& itemPath,
                            const usercontext::UserContext& userContext, const zx::log::Entry& logEntry,
                            std::string_view zxIconDLLPath) {
  if (isPathViewOnly(itemPath, userContext))
    appendState(properties, createViewOnlyProperty(zxIconDLLPath),
                "[CustomStateProvider] Failed to create view-only property", logEntry);
  else if (isFileReadOnly(itemPath, userContext))
    appendState(properties, createReadOnlyProperty(zxIconDLLPath),
                "[CustomStateProvider] Failed to create read-only property", logEntry);
}

std::vector<StorageProviderItemProperty> collectItemProperties(const std::string& itemPath,
                                                               const usercontext::UserContext& userContext,
                                                               const zx::log::Entry& logEntry) {
  std::vector<StorageProviderItemProperty> properties;
  const std::string& library = userContext.ZxIconDLLPath;
  if (library.empty()) {
    logEntry.Warn("[CustomStateProvider] icon DLL not found, skipping icon properties");
    return properties;
  }
  if (isInSharedFolder(itemPath, userContext))
    appendState(properties, createShareProperty(library), "[CustomStateProvider] Failed to create share property",
                logEntry);
  if (isFileLocked(itemPath, userContext))
    appendState(properties, createLockProperty(library), "[CustomStateProvider] Failed to create lock property",
                logEntry);
  else
    setAccessLevelProperty(properties, itemPath, userContext, logEntry, library);
  return properties;
}

HRESULT getItemProperties(void* object, HSTRING itemPath, void** out) {
  auto log = zx::log::Entry();
  if (out == nullptr) return platform::com::E_POINTER;
  *out = nullptr;
  try {
    auto path = hstringToString(itemPath);
    zx::Status done = path ? lookUpAndAnswer(object, *path, out, log.WithField("itemPath", *path))
                           : zx::Status(zx::fail("[CustomStateProvider] Failed to convert HSTRING to string"));
    if (done) return S_OK;
    log.WithField("error", done.error().message()).Error("[CustomStateProvider] getItemProperties failed");
    *out = nullptr;
    return E_FAIL;
  } catch (const std::exception& e) {
    log.WithField("panic", std::string(e.what())).Error("[CustomStateProvider] PANIC in getItemProperties");
    *out = nullptr;
    return E_UNEXPECTED;
  }
}

}  // namespace zx::skyfold::storageapi
