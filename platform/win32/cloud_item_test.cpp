/*
 * Checks cloud state against real files and real extended attributes in a temporary Windows tree,
 * so the file system decides whether an identity fits. The tests cover the round trip, the
 * clean-up of the identity store and damaged records.
 */
#include "platform/win32/cloud_item.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/win32/testing.hpp"

namespace zx::platform::win32 {
namespace {

class CloudItems : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the data is written before the
  // file is opened. A read-only descriptor is enough, since fsetxattr checks the file's
  // permissions and not the open mode.
  int OpenFile(const std::string& rel) {
    std::ofstream(win.N(rel)) << "data";
    return ::open(win.N(rel).c_str(), O_RDONLY | O_CLOEXEC);
  }
  testing::TempWindows win;
};

TEST_F(CloudItems, StateRoundTripsAndAnIdentityTooLargeForTheAttributeGoesToTheStore) {
  // No identity, a small one and the longest allowed.
  for (std::size_t length : {std::size_t{0}, std::size_t{100}, std::size_t{4096}}) {
    int fd = OpenFile("r/item.txt");
    ASSERT_GE(fd, 0);
    CloudItem item;
    item.identity = std::string(length, 'i');
    item.data = OnDisk::kPart;
    item.ranges = {{0, 2}, {3, 1}};
    item.pin = 2;
    item.sync_root = true;
    ASSERT_TRUE(WriteCloudItem(fd, item)) << length;
    auto back = ReadCloudItem(fd);
    ASSERT_TRUE(back && *back) << length;
    EXPECT_EQ((*back)->identity, item.identity);
    EXPECT_EQ((*back)->data, OnDisk::kPart);
    ASSERT_EQ((*back)->ranges.size(), 2u);
    EXPECT_EQ((*back)->ranges[1].offset, 3);
    EXPECT_EQ((*back)->pin, 2u);
    EXPECT_TRUE((*back)->sync_root);
    const bool in_store = std::filesystem::exists(win.state_dir() + "/cloud-identities");
    // Only the longest identity has to be in the store; for the shorter ones the check passes
    // either way.
    EXPECT_TRUE(length < 4000 || (in_store && !std::filesystem::is_empty(win.state_dir() + "/cloud-identities")));

    ASSERT_TRUE(RemoveCloudItem(fd));
    auto gone = ReadCloudItem(fd);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    if (in_store) {
      EXPECT_TRUE(std::filesystem::is_empty(win.state_dir() + "/cloud-identities"));
    }
    ::close(fd);
  }
}

TEST_F(CloudItems, ASmallerIdentityWrittenOverALargeOneLeavesNothingInTheStore) {
  int fd = OpenFile("r/shrinks.txt");
  ASSERT_GE(fd, 0);
  CloudItem item;
  item.identity = std::string(4096, 'i');
  ASSERT_TRUE(WriteCloudItem(fd, item));
  const std::string store = win.state_dir() + "/cloud-identities";
  // Without this, the check for an empty store below could pass though nothing was ever stored.
  ASSERT_FALSE(std::filesystem::is_empty(store));
  item.identity = "small";
  ASSERT_TRUE(WriteCloudItem(fd, item));
  EXPECT_TRUE(std::filesystem::is_empty(store));
  auto back = ReadCloudItem(fd);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->identity, "small");
  ::close(fd);
}

TEST_F(CloudItems, ADamagedRecordIsAnErrorNotACrash) {
  int fd = OpenFile("r/bad.txt");
  // These bytes fail in the CBOR parser itself.
  ASSERT_EQ(::fsetxattr(fd, "user.zx.cloud", "\xff\x01", 2, 0), 0);
  EXPECT_FALSE(ReadCloudItem(fd));
  // Well-formed, but of the wrong shape: the json library iterates a number as one element, so
  // range.at(0) throws in FromRecord.
  ASSERT_EQ(::fsetxattr(fd, "user.zx.cloud", "\xa1\x66ranges\x01", 9, 0), 0);  // {"ranges": 1}
  EXPECT_FALSE(ReadCloudItem(fd));
  ::close(fd);
}

}  // namespace
}  // namespace zx::platform::win32
