#include "platform/com/com.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/com/local_activation.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::com {
namespace com_test {

TEST(Apartments, EachInitialisationCountsAndTheOtherKindIsRefused) {
  EXPECT_EQ(ApartmentAvailable(), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), win32::S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), win32::S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  // Another thread may use COM objects while this one holds the multithreaded apartment.
  HRESULT elsewhere = win32::E_FAIL;
  std::thread([&] { elsewhere = ApartmentAvailable(); }).join();
  EXPECT_EQ(elsewhere, win32::S_OK);
  CoUninitialize();
  EXPECT_EQ(testing::MultithreadedApartmentThreads(), 1);
  CoUninitialize();
  EXPECT_EQ(testing::MultithreadedApartmentThreads(), 0);
  std::thread([&] { elsewhere = ApartmentAvailable(); }).join();
  EXPECT_EQ(elsewhere, CO_E_NOTINITIALIZED);
  CoUninitialize();  // one too many changes nothing
}

// A class object of the test's own: a table of the three IUnknown entries and a count.
struct CountedObject {
  IUnknownVtbl* table;
  std::atomic<ULONG> refs{1};
};

HRESULT CountedQuery(void*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG CountedAddRef(void* self) { return ++static_cast<CountedObject*>(self)->refs; }
ULONG CountedRelease(void* self) { return --static_cast<CountedObject*>(self)->refs; }

TEST(ClassObjects, RegistrationHoldsAReferenceUntilRevoked) {
  win32::testing::TempWindows windows;
  IUnknownVtbl table{&CountedQuery, &CountedAddRef, &CountedRelease};
  CountedObject factory{&table};
  const CLSID clsid{0x52FCE8A5, 0x83C6, 0x47FD, {0x9B, 0x7C, 0x23, 0x57, 0x09, 0xC7, 0x90, 0xEF}};
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(&clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), win32::S_OK);
  ASSERT_EQ(CoRegisterClassObject(&clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), win32::S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(factory.refs, 2u);
  // Other processes reach a local server's class through its owner-only socket.
  const std::string socket = *local::SocketPath(clsid);
  EXPECT_EQ(socket, windows.state_dir() + "/{52FCE8A5-83C6-47FD-9B7C-235709C790EF}.sock");
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DWORD second = 0;
  EXPECT_EQ(CoRegisterClassObject(&clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &second), CO_E_OBJISREG);
  void* found = testing::RegisteredClassObject(clsid);
  EXPECT_EQ(found, &factory);
  CountedRelease(found);

  testing::FailNextClassRegistration(E_NOTIMPL);
  const CLSID other{0xB3DD3E6F, 0x8C8F, 0x4A47, {0x9A, 0xF1, 0xBA, 0x0E, 0xB8, 0x6C, 0x56, 0x91}};
  EXPECT_EQ(CoRegisterClassObject(&other, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &second), E_NOTIMPL);

  EXPECT_EQ(CoRevokeClassObject(cookie), win32::S_OK);
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(testing::RegisteredClassObject(clsid), nullptr);
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto gone = local::Call({.clsid = clsid, .iid = IID_IUnknown});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->hr, REGDB_E_CLASSNOTREG);

  // A class that other processes could not reach is not registered.
  std::filesystem::create_directory(socket);
  EXPECT_EQ(CoRegisterClassObject(&clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), win32::E_FAIL);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(testing::RegisteredClassObject(clsid), nullptr);
  CoUninitialize();
}

TEST(TaskMemory, BlocksAreCountedUntilFreed) {
  long before = testing::LiveTaskMemBlocks();
  void* block = CoTaskMemAlloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(testing::LiveTaskMemBlocks(), before + 1);
  CoTaskMemFree(block);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(testing::LiveTaskMemBlocks(), before);
  EXPECT_EQ(*win32::FormatMessageW(static_cast<DWORD>(CO_E_NOTINITIALIZED)), "CoInitialize has not been called.\r\n");
  EXPECT_EQ(*win32::FormatMessageW(0x80070490u), "Element not found.\r\n");
}

}  // namespace com_test
}  // namespace zx::platform::com
