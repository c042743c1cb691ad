// The listing of every storage-provider sync root on the machine, field by field.

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::storageapi {

namespace streams = winrt::storage::streams;

namespace {

// How the listing prints a field that holds an object it cannot name otherwise: its address
// only, which the reference held for reading is released after.
std::string ObjectText(void* object) {
  if (object == nullptr) return "<nil>";
  std::string text = fmt::format("<object {}>", fmt::ptr(object));
  winrt::ReleaseIf(object);
  return text;
}

// The root's folder by its path; a folder object that does not give one shows as an object.
zx::Result<std::string> FolderText(zx::Result<winrt::storage::IStorageFolder> folder) {
  if (!folder) return zx::fail(folder.error());
  if (folder->Raw() == nullptr) return std::string("<nil>");
  auto item = folder->QueryInterface(winrt::storage::IID_IStorageItem);
  if (!item) return ObjectText(folder->Raw());
  auto path = winrt::storage::IStorageItem(*item).GetPath();
  winrt::ReleaseIf(*item);
  winrt::ReleaseIf(folder->Raw());
  if (!path) return zx::fail(path.error().wrap("failed to get the folder's path"));
  return path;
}

template <class T>
zx::Result<std::string> Printed(zx::Result<T> value) {
  if (!value) return zx::fail(value.error());
  if constexpr (std::is_same_v<T, bool>) {
    return std::string(*value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", *value);
  } else {
    return ObjectText(value->Raw());
  }
}

// The context is as long as the id's third part: for this provider's roots, the user id.
zx::Result<std::string> ContextText(const sp::StorageProviderSyncRootInfo& info) {
  auto buffer = info.GetContext();
  if (!buffer) return zx::fail(buffer.error().wrap("failed to GetContext"));
  auto reader = streams::DataReaderFromBuffer(*buffer);
  if (!reader) {
    winrt::ReleaseIf(buffer->Raw());
    return zx::fail(reader.error().wrap("failed to DataReaderFromBuffer"));
  }
  auto release = [&] {
    reader->Release();
    winrt::ReleaseIf(buffer->Raw());
  };
  auto id = info.GetId();
  if (!id) {
    release();
    return zx::fail(id.error().wrap("failed to GetId"));
  }
  const auto first = id->find('!');
  const auto second = first == std::string::npos ? first : id->find('!', first + 1);
  if (second == std::string::npos) {
    release();
    return zx::fail("sync root id has no user part");
  }
  const auto third = std::string_view(*id).substr(second + 1);
  const auto userPart = third.substr(0, third.find('!'));
  auto bytes = reader->ReadBytes(static_cast<std::uint32_t>(userPart.size()));
  release();
  if (!bytes) return zx::fail(bytes.error().wrap("failed to ReadBytes"));
  return *bytes;
}

}  // namespace

std::vector<syncRootField> getSyncRootInfoFields(const sp::StorageProviderSyncRootInfo& info) {
  using I = sp::StorageProviderSyncRootInfo;
  auto field = [&info](std::string name, auto member) {
    return syncRootField{std::move(name), [&info, member] { return Printed((info.*member)()); }};
  };
  return {
      field("ID", &I::GetId),
      syncRootField{"Path", [&info] { return FolderText(info.GetPath()); }},
      field("DisplayNameResource", &I::GetDisplayNameResource),
      field("IconResource", &I::GetIconResource),
      field("HydrationPolicy", &I::GetHydrationPolicy),
      field("HydrationPolicyModifier", &I::GetHydrationPolicyModifier),
      field("PopulationPolicy", &I::GetPopulationPolicy),
      field("InSyncPolicy", &I::GetInSyncPolicy),
      field("HardlinkPolicy", &I::GetHardlinkPolicy),
      field("ShowSiblingsAsGroup", &I::GetShowSiblingsAsGroup),
      field("Version", &I::GetVersion),
      field("ProtectionMode", &I::GetProtectionMode),
      field("AllowPinning", &I::GetAllowPinning),
      field("StorageProviderItemPropertyDefinitions", &I::GetStorageProviderItemPropertyDefinitions),
      field("RecycleBinUri", &I::GetRecycleBinUri),
      syncRootField{"Context", [&info] { return ContextText(info); }},
  };
}

std::string syncRootFieldsToString(const sp::StorageProviderSyncRootInfo& info) {
  std::string out;
  for (const auto& f : getSyncRootInfoFields(info)) {
    auto value = f.GetValue();
    out += value ? fmt::format("  {}: {}\n", f.Name, *value) : fmt::format("  {}: Error ({})\n", f.Name, value.error().message());
  }
  return out;
}

zx::Status ListCurrentSyncRoots() {
  auto roots = GetCurrentSyncRoots();
  if (!roots) return zx::fail(roots.error());
  auto list = [&]() -> zx::Status {
    auto size = roots->GetSize();
    if (!size) return zx::fail(size.error().wrap("failed to GetSize"));
    zx::log::Entry().Info(fmt::format("Number of winrt sync roots: {}", *size));
    for (std::uint32_t i = 0; i < *size; ++i) {
      auto element = roots->GetAt(i);
      if (!element) return zx::fail(element.error().wrap("failed to GetAt"));
      sp::StorageProviderSyncRootInfo info(*element);
      zx::log::Entry().Info(fmt::format("SyncRoot {}:\n{}", i, syncRootFieldsToString(info)));
      info.Release();
    }
    return {};
  };
  auto result = list();
  roots->Release();
  return result;
}

}  // namespace zx::skyfold::storageapi
