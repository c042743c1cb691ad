#include "updater/src/misc/data_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/fs/paths.hpp"

namespace zx::updater::misc {
namespace {

namespace stdfs = std::filesystem;

class DefaultDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    c_drive = stdfs::path(dir.path()) / "c";
    stdfs::create_directories(c_drive / "ProgramData");
    platform::fs::MapVolume("C:", c_drive.string());
    ::setenv("PROGRAMDATA", "C:\\ProgramData", 1);
  }
  void TearDown() override {
    platform::fs::UnmapVolume("C:");
    ::unsetenv("PROGRAMDATA");
  }
  stdfs::path make_fixed(stdfs::perms perms) {
    stdfs::path fixed = c_drive / "ZembrixData" / "updater";
    stdfs::create_directories(fixed);
    stdfs::permissions(c_drive / "ZembrixData", stdfs::perms(0755));
    stdfs::permissions(fixed, perms);
    return fixed;
  }
  stdfs::path program_data_dir() const { return c_drive / "ProgramData" / "ZembrixData" / "updater"; }

  zx::testing::TestDir dir;
  stdfs::path c_drive;
};

TEST_F(DefaultDataDir, TheFixedFolderWinsWhenOnlyTheServiceCanWriteIt) {
  make_fixed(stdfs::perms(0755));
  EXPECT_EQ(default_data_dir(), "C:/ZembrixData/updater");
}

TEST_F(DefaultDataDir, ProgramDataFolderIsCreatedProtected) {
  EXPECT_EQ(default_data_dir(), "C:\\ProgramData\\ZembrixData\\updater");
  struct stat st {};
  ASSERT_EQ(::stat(program_data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(DefaultDataDir, AFixedFolderOthersCouldPlantIsPassedOver) {
  make_fixed(stdfs::perms(0777));
  EXPECT_EQ(default_data_dir(), "C:\\ProgramData\\ZembrixData\\updater");

  stdfs::remove_all(c_drive / "ZembrixData");
  stdfs::create_directories(c_drive / "ZembrixData");
  stdfs::create_directory_symlink(dir.path(), c_drive / "ZembrixData" / "updater");
  EXPECT_EQ(default_data_dir(), "C:\\ProgramData\\ZembrixData\\updater");
}

TEST_F(DefaultDataDir, AnUnprotectedProgramDataFolderIsRefused) {
  stdfs::create_directories(program_data_dir());
  stdfs::permissions(program_data_dir(), stdfs::perms(0777));
  auto chosen = default_data_dir();
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().message().find("refusing unprotected data folder"), std::string::npos);

  stdfs::permissions(program_data_dir(), stdfs::perms(0755));
  stdfs::create_directory_symlink(dir.path(), program_data_dir() / "store");
  EXPECT_FALSE(default_data_dir()) << "a link inside the folder";
}

TEST_F(DefaultDataDir, NoProgramDataNoDefault) {
  ::unsetenv("PROGRAMDATA");
  EXPECT_FALSE(default_data_dir());
}

}  // namespace
}  // namespace zx::updater::misc
