#pragma once

// For the tests of the local stores: a data folder and a sync root with its tag file on a
// volume C: of their own, and the user's data-protection key beside them.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "platform/fs/fs.hpp"

namespace zx::appdata::testing {

namespace pfs = platform::fs;

// Distinct for every seed.
inline ID MakeID(std::uint8_t seed) {
  ID id;
  id.data()[0] = seed;
  for (std::size_t i = 1; i < id.size(); ++i) id.data()[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

inline Version MakeVersion(std::uint8_t seed) {
  Version v;
  for (std::size_t i = 0; i < v.size(); ++i) v.data()[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() {
    std::filesystem::create_directories(dir / "C");
    pfs::MapVolume("C:", dir / "C");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    WriteTag(syncRoot, uid);
  }
  ~StoreFixture() override {
    pfs::ClearFaults();
    pfs::UnmapVolume("C:");
    ::unsetenv("LOCALAPPDATA");
  }

  // Makes the folder and gives it a tag file naming the collection with the uid.
  void WriteTag(const std::string& root, const ID& tagUID) const {
    ASSERT_TRUE(pfs::MkdirAll(root));
    auto bytes = fsutil::EncodeLinkInfo(fsutil::LinkInfo{collID, tagUID});
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(pfs::WriteFile(pfs::Join(root, fsutil::kTagFileName), *bytes));
  }
  std::string Native(const std::string& path) const { return *pfs::ToNative(path); }

  zx::testing::TestDir dir{"zx_appdata"};
  std::string dataDir = "C:\\data";
  std::string syncRoot = "C:\\Users\\Ann\\Sync";
  std::string userID = "ann@example.com";
  ID collID = MakeID(1);
  ID uid = MakeID(2);
};

}  // namespace zx::appdata::testing
