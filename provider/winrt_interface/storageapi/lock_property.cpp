#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/shellapi/notify.hpp"
#include "provider/winrt/array_iterable.hpp"
#include "provider/winrt/windows/foundation/async.hpp"
#include "provider/winrt_interface/storageapi/item_properties.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::storageapi {
namespace {

using winrt::storage::provider::kStorageProviderItemPropertySignature;
namespace foundation = winrt::foundation;

void releaseAll(std::vector<StorageProviderItemProperty>& properties) {
  for (auto& p : properties) p.Release();
  properties.clear();
}

zx::Status awaitSet(const winrt::storage::IStorageItem& item, const foundation::collections::IIterable& iterable) {
  auto done = foundation::AwaitAction([&]() -> zx::Result<void*> {
    auto action = winrt::storage::provider::StorageProviderItemPropertiesSetAsync(item, iterable);
    if (!action) return zx::fail(action.error());
    return action->Raw();
  });
  if (done) return {};
  const auto& failure = done.error();
  switch (failure.step) {
    case foundation::AwaitStep::kStart:
      return zx::fail(failure.error.wrap("failed to call StorageProviderItemPropertiesSetAsync"));
    case foundation::AwaitStep::kSetCompleted:
      return zx::fail(failure.error.wrap("failed to set async completion handler"));
    case foundation::AwaitStep::kResults:
      return zx::fail(failure.error.wrap("SetAsync GetResults failed"));
    case foundation::AwaitStep::kStatus:
      break;
  }
  return zx::fail(fmt::format("async operation did not complete successfully: status {}", failure.status));
}

}  // namespace

zx::Status setItemProperties(std::string_view filePath, std::vector<StorageProviderItemProperty> properties) {
  auto file = GetFileFromPath(filePath);
  if (!file) {
    releaseAll(properties);
    return zx::fail(file.error().wrap("failed to get StorageFile from path"));
  }
  auto itemIface = file->QueryInterface(winrt::storage::IID_IStorageItem);
  file->Release();
  if (!itemIface) {
    releaseAll(properties);
    return zx::fail(itemIface.error().wrap("failed to QueryInterface for IStorageItem"));
  }
  winrt::storage::IStorageItem item(*itemIface);
  std::vector<winrt::ArrayItem> items;
  for (const auto& p : properties) items.push_back(winrt::ArrayItem::Object(p.Raw()));
  foundation::collections::IIterable iterable(
      winrt::NewArrayIterable(std::move(items), std::string(kStorageProviderItemPropertySignature)));
  auto done = awaitSet(item, iterable);
  iterable.Release();
  item.Release();
  return done;
}

zx::Status UpdateLockProperty(const std::string& filePath, bool locked, const drivehttp::ZembrixMode& mode,
                              const zx::log::Entry& logEntry) {
  logEntry.WithField("filePath", filePath).WithField("locked", locked).Info("[UpdateLockProperty] Starting property update");
  std::vector<StorageProviderItemProperty> properties;
  if (locked) {
    auto library = usercontext::GetZxIconDLLPath(mode, logEntry);
    if (library.empty()) return zx::fail("zxicons.dll path not found");
    auto lock = createLockProperty(library);
    if (!lock) return zx::fail(lock.error().wrap("failed to create lock property"));
    properties.push_back(*lock);
  }
  if (auto s = setItemProperties(filePath, std::move(properties)); !s)
    return zx::fail(s.error().wrap("failed to set item properties"));
  if (auto s = shellapi::NotifyShellUpdateItem(filePath); !s)
    logEntry.WithError(s.error()).Warn("[UpdateLockProperty] Shell notification failed for file");
  if (auto s = shellapi::NotifyShellUpdateDirContent(zx::winpath::dir(filePath)); !s)
    logEntry.WithError(s.error()).Warn("[UpdateLockProperty] Shell notification failed for parent dir");
  logEntry.WithField("locked", locked).Debug("[UpdateLockProperty] Successfully updated lock property");
  return {};
}

}  // namespace zx::skyfold::storageapi
