#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "platform/fs/fs.hpp"
#include "provider/winrt/array_iterable.hpp"
#include "provider/winrt/test_support.hpp"
#include "provider/winrt/windows/storage/provider/provider.hpp"

namespace zx::skyfold::winrt::storage::provider {
namespace registry_test {

namespace rt = platform::winrt;
using foundation::AwaitFailure;
using foundation::AwaitStep;

constexpr HRESULT kElementNotFound = static_cast<HRESULT>(0x80070490);

class Registry : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_TRUE(platform::fs::MkdirAll(windows_.N("Users/u1/Zembrix-u1")));
    ASSERT_TRUE(platform::fs::WriteFile(windows_.N("Users/u1/Zembrix-u1/a.txt"), "a"));
  }

  template <class Start>
  std::expected<void*, AwaitFailure> AwaitItem(std::string_view signature, Start start) {
    return foundation::AwaitOperation(foundation::AsyncOperationCompletedHandlerIID(signature),
                                      [&]() -> zx::Result<void*> {
                                        auto op = start();
                                        if (!op) return zx::fail(op.error());
                                        return op->Raw();
                                      });
  }
  std::expected<void*, AwaitFailure> Folder(const std::string& path) {
    return AwaitItem(kStorageFolderSignature, [&] { return StorageFolderGetFolderFromPathAsync(path); });
  }
  std::expected<void*, AwaitFailure> File(const std::string& path) {
    return AwaitItem(kStorageFileSignature, [&] { return StorageFileGetFileFromPathAsync(path); });
  }

  // Builds and registers a sync root with one property definition, as the provider does.
  void RegisterRoot(const std::string& id) {
    auto info = NewStorageProviderSyncRootInfo();
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->SetId(id));
    auto writer = ActivateInstance(streams::kDataWriterClass);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(streams::DataWriter(*writer).WriteBytes(2, "u1"));
    auto buffer = streams::DataWriter(*writer).DetachBuffer();
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(info->SetContext(*buffer));
    auto folder = Folder(root_);
    ASSERT_TRUE(folder);
    auto as_folder = IUnknown(*folder).QueryInterface(IID_IStorageFolder);
    ASSERT_TRUE(as_folder);
    ASSERT_TRUE(info->SetPath(IStorageFolder(*as_folder)));
    ASSERT_TRUE(info->SetDisplayNameResource("Zembrix-u1"));
    ASSERT_TRUE(info->SetInSyncPolicy(0x80000000u));
    auto definitions = info->GetStorageProviderItemPropertyDefinitions();
    ASSERT_TRUE(definitions);
    auto definition = NewStorageProviderItemPropertyDefinition();
    ASSERT_TRUE(definition);
    ASSERT_TRUE(definition->SetId(1));
    ASSERT_TRUE(definition->SetDisplayNameResource("Locked"));
    ASSERT_TRUE(definitions->Append(definition->Raw()));
    EXPECT_EQ(definitions->GetSize().value(), 1u);
    ASSERT_TRUE(StorageProviderSyncRootManagerRegister(*info));
    for (void* p : {definition->Raw(), definitions->Raw(), *as_folder, *folder, buffer->Raw(), *writer, info->Raw()}) {
      ReleaseIf(p);
    }
  }

  std::pair<int, std::string> WinrtState(std::vector<std::string> args) {
    args.insert(args.begin(), ZX_WINRT_STATE_BIN);
    return testing::RunToEnd(args);
  }

  const std::string root_ = "C:\\Users\\u1\\Zembrix-u1";
  const std::string id_ = "6ba7b810-9dad-11d1-80b4-00c04fd430c8!S-1-5-21-1-2-3-1001!u1";
};

TEST_F(Registry, ARegistrationIsSeenByAnotherProcessUntilUnregistered) {
  RegisterRoot(id_);

  auto info = StorageProviderSyncRootManagerGetSyncRootInformationForId(id_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->GetDisplayNameResource().value(), "Zembrix-u1");
  EXPECT_EQ(info->GetInSyncPolicy().value(), 0x80000000u);
  auto path = info->GetPath();
  ASSERT_TRUE(path);
  auto item = path->QueryInterface(IID_IStorageItem);
  ASSERT_TRUE(item);
  EXPECT_EQ(IStorageItem(*item).GetPath().value(), root_);
  ReleaseIf(*item);
  path->Release();
  info->Release();

  auto [got, shown] = WinrtState({"get", id_});
  EXPECT_EQ(got, 0) << shown;
  auto read = nlohmann::json::parse(shown, nullptr, false);
  EXPECT_EQ(read.value("Path", ""), root_);
  EXPECT_EQ(read.value("Context", ""), "7531");  // "u1"
  EXPECT_EQ(read["StorageProviderItemPropertyDefinitions"][0].value("DisplayNameResource", ""), "Locked");
  auto [listed, list] = WinrtState({"list"});
  EXPECT_EQ(listed, 0);
  auto roots = nlohmann::json::parse(list, nullptr, false);
  ASSERT_TRUE(roots.is_array());
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].value("Id", ""), id_);
  EXPECT_EQ(roots[0].value("InSyncPolicy", 0u), 0x80000000u);

  ASSERT_TRUE(StorageProviderSyncRootManagerUnregister(id_));
  auto gone = StorageProviderSyncRootManagerGetSyncRootInformationForId(id_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(HResultOf(gone.error()), kElementNotFound);
  auto again = StorageProviderSyncRootManagerUnregister(id_);
  EXPECT_EQ(HResultOf(again.error()), kElementNotFound);
  auto [missing, code] = WinrtState({"get", id_});
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(code, "0x80070490\n");
}

TEST_F(Registry, CurrentSyncRootsListEveryProvidersRoots) {
  rt::SyncRootRecord other;
  other.Id = "OtherDrive!S-1-5-21-1-2-3-1001!Personal";
  other.Path = "C:\\Users\\u1\\OtherDrive";
  other.Context = "x";
  ASSERT_TRUE(rt::testing::AddSyncRoot(other));
  RegisterRoot(id_);
  auto view = StorageProviderSyncRootManagerGetCurrentSyncRoots();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->GetSize().value(), 2u);
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto element = view->GetAt(i);
    ASSERT_TRUE(element);
    ids.push_back(StorageProviderSyncRootInfo(*element).GetId().value());
    ReleaseIf(*element);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{other.Id, id_}));
  auto past = view->GetAt(2);
  EXPECT_EQ(HResultOf(past.error()), platform::com::E_BOUNDS);
  view->Release();
}

TEST_F(Registry, ItemsOfTheWrongKindOrMissingFail) {
  auto folder_as_file = File(root_);
  ASSERT_FALSE(folder_as_file);
  EXPECT_EQ(folder_as_file.error().status, 3);
  auto missing = File(root_ + "\\nothing.txt");
  ASSERT_FALSE(missing);
  auto file_as_folder = Folder(root_ + "\\a.txt");
  ASSERT_FALSE(file_as_folder);
  EXPECT_EQ(file_as_folder.error().status, 3);
}

TEST_F(Registry, SetAsyncKeepsTheItemsPropertiesAndRefusesAnotherList) {
  auto file = File(root_ + "\\a.txt");
  ASSERT_TRUE(file);
  auto item = IUnknown(*file).QueryInterface(IID_IStorageItem);
  ASSERT_TRUE(item);
  std::vector<ArrayItem> properties;
  for (auto [id, value] : {std::pair{2, "Shared"}, std::pair{1, "Locked"}, std::pair{4, "View Only"}}) {
    auto made = ActivateInstance(kStorageProviderItemPropertyClass);
    ASSERT_TRUE(made);
    StorageProviderItemProperty property(*made);
    ASSERT_TRUE(property.SetId(id));
    ASSERT_TRUE(property.SetValue(value));
    ASSERT_TRUE(property.SetIconResource("zxicons.dll,-102"));
    properties.push_back(ArrayItem::Object(*made));
  }
  void* iterable = NewArrayIterable(std::move(properties), std::string(kStorageProviderItemPropertySignature));
  auto set = foundation::AwaitAction([&]() -> zx::Result<void*> {
    auto action = StorageProviderItemPropertiesSetAsync(IStorageItem(*item), foundation::collections::IIterable(iterable));
    if (!action) return zx::fail(action.error());
    return action->Raw();
  });
  ReleaseIf(iterable);
  ASSERT_TRUE(set) << set.error().error.message();
  auto kept = rt::testing::ItemPropertiesOf(root_ + "\\a.txt");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ((*kept)[0].Value, "Shared");
  EXPECT_EQ((*kept)[2].Id, 4);

  // A list of another item type is not what SetAsync takes.
  void* strings = NewArrayIterable({}, "string");
  auto refused = StorageProviderItemPropertiesSetAsync(IStorageItem(*item), foundation::collections::IIterable(strings));
  ASSERT_FALSE(refused);
  EXPECT_EQ(HResultOf(refused.error()), platform::com::E_NOINTERFACE);
  ReleaseIf(strings);

  // An empty list leaves the file without properties.
  void* empty = NewArrayIterable({}, std::string(kStorageProviderItemPropertySignature));
  auto cleared = foundation::AwaitAction([&]() -> zx::Result<void*> {
    auto action = StorageProviderItemPropertiesSetAsync(IStorageItem(*item), foundation::collections::IIterable(empty));
    if (!action) return zx::fail(action.error());
    return action->Raw();
  });
  ReleaseIf(empty);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(rt::testing::ItemPropertiesOf(root_ + "\\a.txt").value().empty());
  ReleaseIf(*item);
  ReleaseIf(*file);
}

}  // namespace registry_test
}  // namespace zx::skyfold::winrt::storage::provider
