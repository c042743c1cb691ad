#include <gtest/gtest.h>

#include "provider/winrt/test_support.hpp"
#include "provider/winrt/windows/storage/provider/provider.hpp"

namespace zx::skyfold::winrt::storage::provider {
namespace provider_test {

using streams::DataWriter;

class SyncRootInfo : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    auto made = NewStorageProviderSyncRootInfo();
    ASSERT_TRUE(made) << made.error().message();
    info_ = *made;
  }
  void TearDown() override {
    info_.Release();
    RuntimeTest::TearDown();
  }
  StorageProviderSyncRootInfo info_;
};

TEST_F(SyncRootInfo, EverySetterReadsBack) {
  using Text = zx::Status (StorageProviderSyncRootInfo::*)(std::string_view) const;
  using Read = zx::Result<std::string> (StorageProviderSyncRootInfo::*)() const;
  struct TextMember {
    Text set;
    Read get;
  };
  for (const auto& [set, get] : {TextMember{&StorageProviderSyncRootInfo::SetId, &StorageProviderSyncRootInfo::GetId},
                                 TextMember{&StorageProviderSyncRootInfo::SetDisplayNameResource,
                                            &StorageProviderSyncRootInfo::GetDisplayNameResource},
                                 TextMember{&StorageProviderSyncRootInfo::SetIconResource,
                                            &StorageProviderSyncRootInfo::GetIconResource},
                                 TextMember{&StorageProviderSyncRootInfo::SetVersion, &StorageProviderSyncRootInfo::GetVersion}}) {
    for (std::string text : {"Zembrix-élise", "ünïcödé 😀", ""}) {
      ASSERT_TRUE((info_.*set)(text));
      EXPECT_EQ((info_.*get)().value(), text);
    }
  }
  ASSERT_TRUE(info_.SetHydrationPolicy(2));
  ASSERT_TRUE(info_.SetHydrationPolicyModifier(0x3));
  ASSERT_TRUE(info_.SetPopulationPolicy(1));
  ASSERT_TRUE(info_.SetInSyncPolicy(0x80000000u));
  ASSERT_TRUE(info_.SetHardlinkPolicy(1));
  ASSERT_TRUE(info_.SetProtectionMode(1));
  EXPECT_EQ(info_.GetHydrationPolicy().value(), 2);
  EXPECT_EQ(info_.GetHydrationPolicyModifier().value(), 0x3u);
  EXPECT_EQ(info_.GetPopulationPolicy().value(), 1);
  EXPECT_EQ(info_.GetInSyncPolicy().value(), 0x80000000u);
  EXPECT_EQ(info_.GetHardlinkPolicy().value(), 1u);
  EXPECT_EQ(info_.GetProtectionMode().value(), 1);
  for (bool flag : {false, true, false}) {
    ASSERT_TRUE(info_.SetAllowPinning(flag));
    ASSERT_TRUE(info_.SetShowSiblingsAsGroup(!flag));
    EXPECT_EQ(info_.GetAllowPinning().value(), flag);
    EXPECT_EQ(info_.GetShowSiblingsAsGroup().value(), !flag);
  }
  // Never set: no object.
  auto uri = info_.GetRecycleBinUri();
  ASSERT_TRUE(uri);
  EXPECT_FALSE(*uri);
}

TEST_F(SyncRootInfo, ContextBytesRoundTripThroughWriterAndReader) {
  auto activated = ActivateInstance(streams::kDataWriterClass);
  ASSERT_TRUE(activated);
  DataWriter writer(*activated);
  const std::string bytes = "user-élise\x01\x00\xff";
  const std::string context(bytes.data(), 14);
  ASSERT_TRUE(writer.WriteBytes(static_cast<std::uint32_t>(context.size()), context));
  ASSERT_TRUE(writer.WriteBytes(0, ""));  // nothing to write, nothing called
  auto buffer = writer.DetachBuffer();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->GetLength().value(), context.size());
  ASSERT_TRUE(info_.SetContext(*buffer));

  auto stored = info_.GetContext();
  ASSERT_TRUE(stored);
  auto reader = streams::DataReaderFromBuffer(*stored);
  ASSERT_TRUE(reader);
  auto too_many = reader->ReadBytes(static_cast<std::uint32_t>(context.size() + 1));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(HResultOf(too_many.error()), platform::com::E_BOUNDS);
  EXPECT_EQ(reader->ReadBytes(0).value(), "");
  EXPECT_EQ(reader->ReadBytes(static_cast<std::uint32_t>(context.size())).value(), context);

  reader->Release();
  stored->Release();
  buffer->Release();
  writer.Release();
}

TEST_F(SyncRootInfo, PropertiesTakeTheirValues) {
  auto made = ActivateInstance(kStorageProviderItemPropertyClass);
  ASSERT_TRUE(made);
  StorageProviderItemProperty property(*made);
  ASSERT_TRUE(property.SetId(2));
  ASSERT_TRUE(property.SetValue("Shared"));
  ASSERT_TRUE(property.SetIconResource("C:\\Program Files\\Zembrix\\zxicons.dll,-103"));
  EXPECT_EQ(property.GetId().value(), 2);
  EXPECT_EQ(property.GetValue().value(), "Shared");
  EXPECT_EQ(property.GetIconResource().value(), "C:\\Program Files\\Zembrix\\zxicons.dll,-103");
  property.Release();
}

}  // namespace provider_test
}  // namespace zx::skyfold::winrt::storage::provider
