/*
 * Checks the projection's lower layer through its public functions: ids computed from type
 * signatures, text to runtime strings and back, HRESULTs kept inside errors, and activation. The
 * id tests are pure computation and need no runtime. Tests on RuntimeStrings run inside
 * RuntimeTest, which initialises the thread and at teardown expects zero live objects, strings and
 * blocks, so a test there has to delete or release what it obtains. The last test stays outside
 * that fixture because it needs an uninitialised thread.
 */
#include <gtest/gtest.h>

#include "platform/winrt/ids.hpp"
#include "provider/winrt/call.hpp"
#include "provider/winrt/guid.hpp"
#include "provider/winrt/hstring.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/test_support.hpp"

namespace zx::skyfold::winrt {
namespace call_test {

using testing::RuntimeTest;

// The form RuntimeClassSignature builds, written out by hand so that the first expectations depend
// on the hashing alone.
constexpr std::string_view kItemProperty =
    "rc(Windows.Storage.Provider.StorageProviderItemProperty;{476cb558-730b-4188-b7b5-63b716ed476d})";

TEST(InterfaceIds, ParameterizedInstancesFollowThePublishedRule) {
  EXPECT_EQ(ParameterizedInstanceGUID("faa585ea-6214-4217-afda-7f46de5869b3", {std::string(kItemProperty)}),
            "{4584CB69-EE26-59E0-B05D-C9A7851A7317}");
  // The same base with another argument shares no part of the id, because base and argument are
  // hashed as one text. A basic type's signature is a bare word without an id.
  EXPECT_EQ(ParameterizedInstanceGUID("faa585ea-6214-4217-afda-7f46de5869b3", {"string"}),
            "{E2FCC7C1-3BFC-5A0B-B2B0-72E769D1CB7E}");
  EXPECT_EQ(ParameterizedInstanceGUID("6a79e863-4300-459a-9966-cbb660963ee1", {std::string(kItemProperty)}),
            "{0C6DDDDE-1AA3-54F5-B139-E4A237DC1C5F}");
  // The instances the runtime of this machine answers are the ones their signatures give.
  struct Instance {
    std::string_view base;
    std::string signature;
    GUID expected;
  };
  const std::string file = RuntimeClassSignature("Windows.Storage.StorageFile", "{fa3f6186-4214-428c-a64c-14c9ac7315ea}");
  const std::string folder =
      RuntimeClassSignature("Windows.Storage.StorageFolder", "{72d1cb78-b3ef-4f75-a80b-6fd9dae2944b}");
  const std::string definition = RuntimeClassSignature("Windows.Storage.Provider.StorageProviderItemPropertyDefinition",
                                                       "{c5b383bb-ff1f-4298-831e-ff1c08089690}");
  const std::string info = RuntimeClassSignature("Windows.Storage.Provider.StorageProviderSyncRootInfo",
                                                 "{7c1b4f9a-4d0b-4a12-8d3d-b27ab4e1c7a4}");
  namespace ids = platform::winrt;
  // Each row pairs a base id and one argument signature with the constant used in real queries. A
  // wrong constant would make QueryInterface refuse the object, so a new parameterized id belongs
  // in this table too.
  for (const auto& [base, signature, expected] : std::vector<Instance>{
           {"fcdcf02c-e5d8-4478-915a-4d90b74b83a5", file, ids::IID_AsyncOperationCompletedHandler_StorageFile},
           {"fcdcf02c-e5d8-4478-915a-4d90b74b83a5", folder, ids::IID_AsyncOperationCompletedHandler_StorageFolder},
           {"9fc2b0bb-e446-44e2-aa61-9cab8f636af2", file, ids::IID_IAsyncOperation_StorageFile},
           {"9fc2b0bb-e446-44e2-aa61-9cab8f636af2", folder, ids::IID_IAsyncOperation_StorageFolder},
           {"913337e9-11a1-4345-a3a2-4e7f956e222d", definition, ids::IID_IVector_StorageProviderItemPropertyDefinition},
           {"bbe1fa4c-b0e3-4583-baef-1f1b2e483e56", definition,
            ids::IID_IVectorView_StorageProviderItemPropertyDefinition},
           {"bbe1fa4c-b0e3-4583-baef-1f1b2e483e56", info, ids::IID_IVectorView_StorageProviderSyncRootInfo},
       }) {
    // The constant goes through GUIDToString so that both sides are braced upper-case text.
    EXPECT_EQ(ParameterizedInstanceGUID(base, {signature}), GUIDToString(expected)) << signature;
  }
}

TEST(InterfaceIds, TextInThreeFormsReadsAsOneId) {
  const GUID id = GUIDFromString("{4584CB69-EE26-59E0-B05D-C9A7851A7317}");
  EXPECT_EQ(GUIDToString(id), "{4584CB69-EE26-59E0-B05D-C9A7851A7317}");
  EXPECT_TRUE(iunknown::SameGUID(GUIDFromString("4584cb69-ee26-59e0-b05d-c9a7851a7317"), id));
  EXPECT_TRUE(iunknown::SameGUID(GUIDFromString("4584CB69EE2659E0B05DC9A7851A7317"), id));
  // An unclosed brace, a digit outside hex and a plus in place of a dash all read as the null id.
  // So does the marker that IdText writes for a null id, which lets a failed id survive the trip
  // through text.
  for (std::string_view bad : {"{4584CB69-EE26-59E0-B05D-C9A7851A7317", "4584CB69-EE26-59E0-B05D-C9A7851A731Z",
                               "4584CB69+EE26-59E0-B05D-C9A7851A7317", "_ERROR_", ""}) {
    EXPECT_TRUE(IsNullGUID(GUIDFromString(bad))) << bad;
  }
}

class RuntimeStrings : public RuntimeTest {};

TEST_F(RuntimeStrings, TextSurvivesWholeAndEndsAtItsFirstNul) {
  for (std::string text : {"", "plain", "Zembrix-élise", "emoji 😀 outside the BMP", "a\0b"}) {
    auto made = NewHString(text);
    ASSERT_TRUE(made) << made.error().message();
    // TakeHString also deletes the string, which keeps the live string count at zero for teardown.
    EXPECT_EQ(TakeHString(*made), text.substr(0, text.find('\0')));
  }
  // The bytes FF and FE occur nowhere in UTF-8, so NewHString fails at the conversion and there is
  // no string to delete.
  auto bad = NewHString("\xff\xfe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(HResultOf(bad.error()), platform::win32::E_INVALIDARG);
}

TEST_F(RuntimeStrings, ErrorsKeepTheirCodeAndWordIt) {
  // The low 16 bits, 0x490, are Win32 error 1168. The expected text has no line end because
  // MessageText strips it.
  auto element = Check(static_cast<HRESULT>(0x80070490));
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().message(), "Element not found.");
  // Wrapping changes the message but keeps the detail, so callers can still branch on the code.
  auto wrapped = element.error().wrap("failed to get sync root info for id=x");
  EXPECT_EQ(HResultOf(wrapped), static_cast<HRESULT>(0x80070490));
  EXPECT_FALSE(Check(platform::win32::S_FALSE));  // any result but zero fails
  // A code the system has no text for: 0x80AB0001 printed as unsigned decimal is 2158690305. The
  // inserts %1 and %2 stay unexpanded in the nested message.
  auto unknown = Check(static_cast<HRESULT>(0x80AB0001));
  EXPECT_EQ(unknown.error().message(),
            "error 2158690305 (FormatMessage failed with: The system cannot find message text for message number "
            "0x%1 in the message file for %2.)");
}

TEST_F(RuntimeStrings, ActivationAndStaticsNameTheirFailures) {
  auto unknown = ActivateInstance("Windows.Storage.NoSuchClass");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(HResultOf(unknown.error()), platform::com::REGDB_E_CLASSNOTREG);
  // This class exists, but its factory does not offer the file statics interface, so the failure
  // is a refused interface and not an unknown class.
  auto factory = GetActivationFactory("Windows.Storage.Provider.StorageProviderSyncRootManager",
                                      platform::winrt::IID_IStorageFileStatics);
  ASSERT_FALSE(factory);
  EXPECT_EQ(HResultOf(factory.error()), platform::com::E_NOINTERFACE);

  auto info = ActivateInstance("Windows.Storage.Provider.StorageProviderSyncRootInfo");
  ASSERT_TRUE(info);
  // The wrapper adds no reference, so the ReleaseIf at the end of the test gives back the single
  // one that ActivateInstance returned.
  IInspectable inspectable(*info);
  EXPECT_EQ(inspectable.GetRuntimeClassName().value(), "Windows.Storage.Provider.StorageProviderSyncRootInfo");
  auto iids = inspectable.GetIids();
  ASSERT_TRUE(iids);
  // Fatal on a mismatch, since the next line indexes the first element.
  ASSERT_EQ(iids->size(), 1u);
  EXPECT_TRUE(iunknown::SameGUID((*iids)[0], platform::winrt::IID_IStorageProviderSyncRootInfo));
  EXPECT_EQ(inspectable.GetTrustLevel().value(), 0u);
  ReleaseIf(*info);
}

// A plain TEST, so roInitialize has not run for it as it does in RuntimeTest::SetUp.
TEST(NoApartment, ActivationWaitsForAThreadInTheMultithreadedApartment) {
  auto factory = GetActivationFactory("Windows.Storage.StorageFile", platform::winrt::IID_IStorageFileStatics);
  ASSERT_FALSE(factory);
  EXPECT_EQ(HResultOf(factory.error()), platform::com::CO_E_NOTINITIALIZED);
}

}  // namespace call_test
}  // namespace zx::skyfold::winrt
