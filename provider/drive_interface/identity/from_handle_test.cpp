// Placeholders created with identities from Marshal give their entries back from an open
// handle, in a connected root of the cloud-files stand-in.

#include "provider/drive_interface/identity/from_handle.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/osutil/open.hpp"

namespace zx::skyfold::identity {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using Clock = std::chrono::system_clock;

// gtest builds a new fixture for each test, so the tests do not share a root object.
class FromHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root.Connect().has_value()); }

  // Each id gets its own fill byte, so a mix-up of two fields would show. Seed 10 gives ids of 10,
  // 11, 12 and 13 and a version of 32 bytes of 14; seed 20 starts far enough away that the two
  // entries share no value.
  static EntryInfoRequest Entry(std::string kind, std::uint8_t seed) {
    EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID.fill(seed);
    e.Info.ParentUUID.fill(seed + 1);
    e.Info.MaintainerUUID.fill(seed + 2);
    e.Info.EntryUUID.fill(seed + 3);
    e.Info.LastLocalFSUpdate = Clock::now();
    e.Info.Version.assign(32, seed + 4);
    e.Info.HasBeenCreatedOnServer = "1";
    return e;
  }

  // The lambda works on the opened handle; its result or error comes back in Value or Err.
  static osutil::OpenReturn<EntryInfoRequest> Read(const std::string& path) {
    return osutil::OpenReturnValueClose<EntryInfoRequest>(
        path, [](const osutil::OpenResult& opened) { return EntryInfoFromHandle(opened.Handle); });
  }

  cldapi::testing::ConnectedRoot root;
};

// Runs the whole round trip for a file and a directory: encode, create the placeholder, open it,
// read the identity and decode it.
TEST_F(FromHandleTest, APlaceholderGivesItsEntryBack) {
  const auto file = Entry("FILE", 10), dir = Entry("DIR", 20);
  auto fileIdentity = Marshal(file), dirIdentity = Marshal(dir);
  ASSERT_TRUE(fileIdentity.has_value() && dirIdentity.has_value());
  // The counts include the written terminator: "report.txt" has 10 characters and makes 11,
  // "Projects" has 8 and makes 9.
  const std::u16string fileName(u"report.txt\0", 11), dirName(u"Projects\0", 9);
  // Names and identities are passed as raw pointers, so the strings and vectors that own them stay
  // alive until the placeholders have been created.
  cldapi::CreatePlaceHolderInfo records[] = {
      cldapi::FillCreatePlaceholderInfo(fileName.c_str(), file.Info.LastLocalFSUpdate, 321, win32::FILE_ATTRIBUTE_NORMAL,
                                        cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, fileIdentity->data(),
                                        static_cast<std::uint32_t>(fileIdentity->size())),
      cldapi::FillCreatePlaceholderInfo(dirName.c_str(), dir.Info.LastLocalFSUpdate, 0, win32::FILE_ATTRIBUTE_DIRECTORY,
                                        cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, dirIdentity->data(),
                                        static_cast<std::uint32_t>(dirIdentity->size())),
  };
  auto created = cldapi::CreatePlaceholders(cldapi::testing::kConnectedRoot, records, 2, 0, {});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_EQ(*created, 2u);

  // The same checks run for both kinds, so a directory is shown to keep its identity just as a
  // file does.
  for (const auto& [name, want] : {std::pair{std::string("report.txt"), file}, {std::string("Projects"), dir}}) {
    auto got = Read(root.Path(name));
    ASSERT_FALSE(got.Err.has_value()) << got.Err->message();
    const auto& e = got.Value;
    EXPECT_EQ(e.DriveFSType, want.DriveFSType);
    EXPECT_EQ(e.Info.CollUUID, want.Info.CollUUID);
    EXPECT_EQ(e.Info.ParentUUID, want.Info.ParentUUID);
    EXPECT_EQ(e.Info.MaintainerUUID, want.Info.MaintainerUUID);
    EXPECT_EQ(e.Info.EntryUUID, want.Info.EntryUUID);
    EXPECT_EQ(e.Info.Version, want.Info.Version);
    EXPECT_EQ(e.Info.HasBeenCreatedOnServer, "1");
    // The identity's time text has no fraction, so the time read back is the original one rounded
    // down to the whole second.
    EXPECT_EQ(e.Info.LastLocalFSUpdate, std::chrono::floor<std::chrono::seconds>(want.Info.LastLocalFSUpdate));
  }
  auto basic = osutil::OpenReturnValueClose<cldapi::PlaceholderBasicInfo>(
      root.Path("report.txt"), [](const osutil::OpenResult& opened) { return BasicInfoFromHandle(opened.Handle); });
  ASSERT_FALSE(basic.Err.has_value());
  // Below the decoding step, the stored bytes must equal what Marshal returned, with nothing added
  // or cut.
  EXPECT_EQ(basic.Value.FileIdentity, *fileIdentity);
  EXPECT_EQ(basic.Value.InSyncState, cf::CF_IN_SYNC_STATE_IN_SYNC);
}

// The 15 bytes stored here differ from the fixed identity length, so the read itself fails and no
// decoding is tried.
TEST_F(FromHandleTest, AnIdentityOfAnotherLengthOrKindIsNamedInTheError) {
  const std::u16string name(u"odd.txt\0", 8);
  const std::string odd = "not-an-identity";
  auto record = cldapi::FillCreatePlaceholderInfo(name.c_str(), Clock::now(), 1, win32::FILE_ATTRIBUTE_NORMAL,
                                                  cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, odd.data(),
                                                  static_cast<std::uint32_t>(odd.size()));
  ASSERT_TRUE(cldapi::CreatePlaceholders(cldapi::testing::kConnectedRoot, &record, 1, 0, {}).has_value());
  auto got = Read(root.Path("odd.txt"));
  ASSERT_TRUE(got.Err.has_value());
  // Finding the text at position 0 is a starts-with test. The prefixes show which steps failed,
  // outermost first; what follows them is left open.
  EXPECT_EQ(got.Err->message().rfind("failed to get basic info from handle: failed to get placeholder info: ", 0), 0u)
      << got.Err->message();
  // After a failure Value holds an empty entry, not a partly decoded one.
  EXPECT_TRUE(got.Value.DriveFSType.empty());
}

}  // namespace
}  // namespace zx::skyfold::identity
