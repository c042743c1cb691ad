#include <gtest/gtest.h>

#include "provider/winrt_interface/storageapi/custom_states_test.hpp"
#include "provider/winrt_interface/storageapi/item_properties.hpp"

namespace zx::skyfold::storageapi {
namespace com_server_test {

using namespace custom_states_testing;
using platform::com::CLASS_E_NOAGGREGATION;
using platform::com::E_NOINTERFACE;
using platform::com::E_NOTIMPL;
using platform::com::E_POINTER;
using platform::com::IID_IUnknown;
using platform::win32::E_FAIL;

TEST_F(CustomStates, RegistrationIsSharedByAllUsersAndRevokedWithTheLast) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  EXPECT_EQ(testing::RegisteredUserCount(), 2);
  EXPECT_EQ(log_.hook->Records("[COMRegistration] *** CustomStateProvider REGISTERED ***").size(), 1u);
  auto created = log_.hook->Records("[COMRegistration] CustomStateProvider class factory created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(*created[0].TextField("CLSIDCustomStateProviderClsid"), "{52FCE8A5-83C6-47FD-9B7C-235709C790EF}");

  ASSERT_TRUE(UnregisterCOMServer(log_.Entry()));
  EXPECT_EQ(testing::RegisteredUserCount(), 1);
  for (const auto* clsid : {&CLSIDCustomStateProvider, &CLSIDStatusUISourceFactory}) {
    void* object = platform::com::testing::RegisteredClassObject(*clsid);
    ASSERT_NE(object, nullptr);
    Release(object);
  }
  ASSERT_TRUE(UnregisterCOMServer(log_.Entry()));
  EXPECT_FALSE(testing::IsRegistered());
  HRESULT hr = S_OK;
  EXPECT_EQ(Activate(CLSIDCustomStateProvider, IIDIStorageProviderItemPropertySource, &hr), nullptr);
  EXPECT_EQ(hr, platform::com::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(platform::com::testing::RegisteredClassObject(CLSIDStatusUISourceFactory), nullptr);
  EXPECT_EQ(log_.hook->Records("[COMRegistration] Both COM servers unregistered successfully").size(), 1u);
}

TEST_F(CustomStates, AFailedRegistrationLeavesNothingRegisteredAndTheNextCallRegisters) {
  platform::com::testing::FailNextClassRegistration(E_FAIL);
  auto failed = RegisterCOMServer(&users_, log_.Entry());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to register COM server: CoRegisterClassObject (CustomStateProvider) failed with HRESULT: 0x80004005");

  // The status-UI class is taken by another object: the custom-state registration must not stay.
  auto blocker = NewStatusUISourceFactory();
  ASSERT_TRUE(blocker);
  platform::win32::DWORD cookie = 0;
  ASSERT_EQ(platform::com::CoRegisterClassObject(&CLSIDStatusUISourceFactory, *blocker, 4, 1, &cookie), S_OK);
  failed = RegisterCOMServer(&users_, log_.Entry());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("CoRegisterClassObject (StatusUISourceFactory) failed"), std::string::npos);
  EXPECT_EQ(platform::com::testing::RegisteredClassObject(CLSIDCustomStateProvider), nullptr);
  EXPECT_EQ(testing::RegisteredUserCount(), 0);
  EXPECT_FALSE(testing::IsRegistered());
  ASSERT_EQ(platform::com::CoRevokeClassObject(cookie), S_OK);
  Release(*blocker);

  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  EXPECT_EQ(testing::RegisteredUserCount(), 1);
}

TEST_F(CustomStates, CreateInstanceRefusesAggregationAndForeignInterfaces) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  void* factory = platform::com::testing::RegisteredClassObject(CLSIDCustomStateProvider);
  ASSERT_NE(factory, nullptr);
  auto create = reinterpret_cast<CreateInstanceEntry>(Slot(factory, 3));
  const long heapBefore = platform::win32::testing::LiveHeapBlocks();

  void* out = reinterpret_cast<void*>(0x1);
  int outer = 0;
  EXPECT_EQ(create(factory, &outer, &IIDIStorageProviderItemPropertySource, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(create(factory, nullptr, &IIDIClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(platform::win32::testing::LiveHeapBlocks(), heapBefore);
  EXPECT_EQ(create(factory, nullptr, &IID_IUnknown, nullptr), E_POINTER);

  ASSERT_EQ(create(factory, nullptr, &IID_IUnknown, &out), S_OK);
  void* same = nullptr;
  EXPECT_EQ(platform::com::UnknownTable(out)->QueryInterface(out, &IIDIStorageProviderItemPropertySource, &same), S_OK);
  EXPECT_EQ(same, out);
  Release(same);
  Release(out);
  EXPECT_EQ(platform::win32::testing::LiveHeapBlocks(), heapBefore);
  // The freed address is no object any more.
  EXPECT_EQ(rt::iunknown::QueryInterface(out, &IID_IUnknown, &same), E_POINTER);
  EXPECT_EQ(rt::iunknown::AddRef(out), static_cast<platform::win32::ULONG>(E_FAIL));
  EXPECT_EQ(rt::iunknown::Release(out), static_cast<platform::win32::ULONG>(E_FAIL));
  Release(factory);
}

TEST_F(CustomStates, ItemPropertiesFollowTheIconStateSets) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  HRESULT hr = S_OK;
  void* provider = Activate(CLSIDCustomStateProvider, IIDIStorageProviderItemPropertySource, &hr);
  ASSERT_EQ(hr, S_OK);
  const std::string icons = user1_->ZxIconDLLPath;
  const Property shared{2, "Shared", icons + ",-103"}, locked{1, "Locked", icons + ",-102"},
      viewOnly{4, "View Only", icons + ",-107"}, readOnly{3, "Read Only", icons + ",-102"};
  auto& t = *user1_->Trackers;
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<usercontext::IndexedPathSet>> sets;
    std::vector<Property> want;
  } cases[] = {
      {"none.txt", {}, {}},
      {"sl.txt", {t.PathToIsShared, t.PathToIsLocked}, {shared, locked}},
      {"sv.txt", {t.PathToIsShared, t.PathToIsViewOnly}, {shared, viewOnly}},
      {"lv.txt", {t.PathToIsLocked, t.PathToIsViewOnly}, {locked}},
      {"vr.txt", {t.PathToIsViewOnly, t.PathToIsReadOnly}, {viewOnly}},
      {"sr.txt", {t.PathToIsShared, t.PathToIsReadOnly}, {shared, readOnly}},
  };
  for (const auto& c : cases) {
    const std::string path = kRoot1 + "\\" + c.name;
    for (const auto& set : c.sets) set->Store(path);
    auto [got, props] = ItemProperties(provider, path);
    EXPECT_EQ(got, S_OK) << c.name;
    EXPECT_EQ(props, c.want) << c.name;
  }

  // A user without the icon library gets no states, whatever its sets say.
  user2_->Trackers->PathToIsLocked->Store(kRoot2 + "\\a.txt");
  auto [got2, props2] = ItemProperties(provider, kRoot2 + "\\a.txt");
  EXPECT_EQ(got2, S_OK);
  EXPECT_TRUE(props2.empty());

  auto [outside, none] = ItemProperties(provider, "C:\\Elsewhere\\a.txt");
  EXPECT_EQ(outside, E_FAIL);
  auto failures = hook_->Records("[CustomStateProvider] getItemProperties failed");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(std::get<std::string>(failures.back().fields.at("error")),
            "[CustomStateProvider] itemPath not found in registered sync roots");
  Release(provider);
}

TEST_F(CustomStates, IconTextsAreCachedPerLibraryPath) {
  auto a = getIconPaths("C:\\a\\zxicons.dll");
  EXPECT_EQ(a.lock, "C:\\a\\zxicons.dll,-102");
  EXPECT_EQ(a.share, "C:\\a\\zxicons.dll,-103");
  EXPECT_EQ(a.viewOnly, "C:\\a\\zxicons.dll,-107");
  EXPECT_EQ(getIconPaths("C:\\b\\zxicons.dll").lock, "C:\\b\\zxicons.dll,-102");
}

TEST_F(CustomStates, StatusUISourceIsNotImplemented) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  HRESULT hr = S_OK;
  void* factory = Activate(CLSIDStatusUISourceFactory, IIDIStorageProviderStatusUISourceFactory, &hr);
  ASSERT_EQ(hr, S_OK);
  auto arg = rt::HStringArg::Make("root-id");
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(reinterpret_cast<ItemPropertiesEntry>(Slot(factory, 6))(factory, arg->get(), &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Activate(CLSIDStatusUISourceFactory, IIDIStorageProviderItemPropertySource, &hr), nullptr);
  EXPECT_EQ(hr, E_NOINTERFACE);
  Release(factory);
}

TEST_F(CustomStates, ConcurrentCallsWhileTheSetsChange) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  HRESULT hr = S_OK;
  void* provider = Activate(CLSIDCustomStateProvider, IIDIStorageProviderItemPropertySource, &hr);
  ASSERT_EQ(hr, S_OK);
  const std::string path = kRoot1 + "\\busy.txt";
  EXPECT_EQ(SoundCallsWhileTheSetsChange(path, [&] {
              auto [got, props] = ItemProperties(provider, path);
              return got == S_OK && props.size() <= 2;
            }),
            64);
  Release(provider);
}

}  // namespace com_server_test
}  // namespace zx::skyfold::storageapi
