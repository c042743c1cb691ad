#include <gtest/gtest.h>

#include <filesystem>

#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/internal.hpp"
#include "platform/fs/testing.hpp"

namespace zx::fsutil {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ConflictTest : public ::testing::Test {
 protected:
  pfs::testing::TempVolumes v_;
  FSUtil fs_{R"(C:\r)", R"(C:\tmp)", "u1", ID{}};
};

TEST(ConflictName, WorkedExamples) {
  struct Case {
    std::string path;
    int idx;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {R"(C:\r\report.docx)", 0, R"(C:\r\report-u42 (conflict 0).docx)"},
           {R"(C:\r\notes)", 3, R"(C:\r\notes-u42 (conflict 3))"},
           {R"(C:\r\.profile)", 0, R"(C:\r\.profile-u42 (conflict 0))"},
           {R"(C:\r\archive.tar.gz)", 1, R"(C:\r\archive.tar-u42 (conflict 1).gz)"},
           {R"(C:\r\report-u42 (conflict 3).docx)", 0, R"(C:\r\report-u42-u42 (conflict 0).docx)"},
           {R"(C:\r\.env)", 0, R"(C:\r\.env-u42 (conflict 0))"},
           {R"(C:\r\a.)", 0, R"(C:\r\a-u42 (conflict 0).)"},
       }) {
    EXPECT_EQ(GenerateConflictName(c.path, c.idx, "u42"), c.want) << c.path;
  }
}

TEST_F(ConflictTest, FreeIndexAndExhaustion) {
  v_.Put("r/a.txt", "x");
  v_.Put("r/a-u1 (conflict 0).txt", "y");
  EXPECT_EQ(*GenerateVerifiedConflictName(R"(C:\r\a.txt)", "u1"), R"(C:\r\a-u1 (conflict 1).txt)");
  auto moved = detail::moveConflict(R"(C:\r\a.txt)", "u1", "t");
  ASSERT_TRUE(moved);
  EXPECT_EQ(v_.Get("r/a-u1 (conflict 1).txt"), "x");

  for (int i = 0; i < 100; ++i) v_.Put("r/b-u1 (conflict " + std::to_string(i) + ").txt", "");
  v_.Put("r/b.txt", "keep");
  auto full = detail::moveConflict(R"(C:\r\b.txt)", "u1", "t");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrMaxIdxReached));
  EXPECT_EQ(full.error().message(), "max conflict idx reached");
  EXPECT_EQ(v_.Get("r/b.txt"), "keep");

  // Nothing to move: an empty name, and the check after it does nothing.
  auto gone = detail::moveConflict(R"(C:\r\gone.txt)", "u1", "t");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "");
  EXPECT_TRUE(detail::handleLocalFileConflict(R"(C:\r\gone.txt)", "", false, "", "u1", "t"));
}

// A rename that fails for another reason is tried again with the path taken as a folder; a
// file then goes at the next attempt.
TEST_F(ConflictTest, MoveAsideRetriesOtherFailures) {
  std::filesystem::create_directories(v_.N("r/d/x"));
  pfs::InjectFault("rename", R"(C:\r\d)", pfs::kErrorInvalidParameter);
  EXPECT_EQ(*detail::moveConflict(R"(C:\r\d)", "u1", "t"), R"(C:\r\d-u1 (conflict 0))");
  EXPECT_TRUE(sfs::exists(v_.N("r/d-u1 (conflict 0)/x")));

  v_.Put("r/f", "x");
  pfs::InjectFault("rename", R"(C:\r\f)", pfs::kErrorInvalidParameter);
  EXPECT_EQ(*detail::moveConflict(R"(C:\r\f)", "u1", "t"), R"(C:\r\f-u1 (conflict 0))");

  v_.Put("r/busy", "x");
  pfs::InjectFault("rename", R"(C:\r\busy)", pfs::kErrorSharingViolation);
  auto busy = detail::moveConflict(R"(C:\r\busy)", "u1", "t");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(osutil::LinkErrorEACCESSBUSY(busy.error()));

  v_.Put("r/stuck", "x");
  pfs::InjectFault("rename", R"(C:\r\stuck)", pfs::kErrorInvalidParameter, 100);
  pfs::InjectFault("rename", R"(C:\r\stuck\)", pfs::kErrorInvalidParameter, 100);
  EXPECT_TRUE(detail::moveConflict(R"(C:\r\stuck)", "u1", "t").error().is(ErrMoveConflictTooManyRetries));
}

TEST_F(ConflictTest, CheckAfterMoveAsideKeepsOnlyLocalWork) {
  v_.Put("r/same.txt", "synced");
  v_.Put("r/edited.txt", "local edit");
  std::string synced = osutil::HashBytes("synced");
  ASSERT_TRUE(detail::handleLocalFileConflict(R"(C:\r\same.txt)", synced, false, "", "u1", "t"));
  ASSERT_TRUE(detail::handleLocalFileConflict(R"(C:\r\edited.txt)", synced, false, "", "u1", "t"));
  EXPECT_EQ(List(v_.N("r")), std::vector<std::string>{"edited-u1 (conflict 0).txt"});

  // A copy that changed after it was examined stays.
  v_.Put("r/c.txt", "x");
  auto start = pfs::Stat(R"(C:\r\c.txt)");
  ASSERT_TRUE(pfs::Chtimes(R"(C:\r\c.txt)", 1'000'000'000, 1'000'000'000));
  ASSERT_TRUE(detail::removeIfUnchangedSince(R"(C:\r\c.txt)", *start, "u1", "t"));
  EXPECT_TRUE(sfs::exists(v_.N("r/c.txt")));
  start = pfs::Stat(R"(C:\r\c.txt)");
  ASSERT_TRUE(detail::removeIfUnchangedSince(R"(C:\r\c.txt)", *start, "u1", "t"));
  EXPECT_FALSE(sfs::exists(v_.N("r/c.txt")));
}

TEST_F(ConflictTest, CreateFileKeepsWhatIsThere) {
  v_.Put("r/a.txt", "content");
  ASSERT_TRUE(fs_.CreateFile(R"(C:\r\A.TXT)", "t"));
  EXPECT_EQ(List(v_.N("r")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(v_.Get("r/a.txt"), "content");

  sfs::create_directories(v_.N("r/box"));
  ASSERT_TRUE(fs_.CreateFile(R"(C:\r\box)", "t"));
  EXPECT_TRUE(sfs::is_regular_file(v_.N("r/box")));
  EXPECT_TRUE(sfs::is_directory(v_.N("r/box-u1 (conflict 0)")));

  ASSERT_TRUE(fs_.CreateFile(R"(C:\r\new\deep\f.txt)", "t"));
  EXPECT_TRUE(sfs::is_regular_file(v_.N("r/new/deep/f.txt")));
}

TEST_F(ConflictTest, CreateDirFixesCaseAndMovesFilesAside) {
  sfs::create_directories(v_.N("r/docs/inner"));
  ASSERT_TRUE(fs_.CreateDir(R"(C:\r\Docs)", "t"));
  EXPECT_EQ(List(v_.N("r")), std::vector<std::string>{"Docs"});
  EXPECT_TRUE(sfs::exists(v_.N("r/Docs/inner")));

  v_.Put("r/a", "file in the way");
  ASSERT_TRUE(fs_.CreateDir(R"(C:\r\a\b)", "t"));
  EXPECT_TRUE(sfs::is_directory(v_.N("r/a/b")));
  EXPECT_EQ(v_.Get("r/a-u1 (conflict 0)"), "file in the way");
}

TEST_F(ConflictTest, MoveOrCreateFile) {
  // The source is gone: an empty file at the target.
  ASSERT_TRUE(fs_.MoveOrCreateFile(R"(C:\r\gone)", R"(C:\r\made)", false, "t"));
  EXPECT_EQ(v_.Get("r/made"), "");

  // Only the letter case changes.
  v_.Put("r/A.txt", "one");
  ASSERT_TRUE(fs_.MoveOrCreateFile(R"(C:\r\A.txt)", R"(C:\r\a.txt)", false, "t"));
  EXPECT_EQ(v_.Get("r/a.txt"), "one");
  EXPECT_FALSE(sfs::exists(v_.N("r/A.txt")));

  // With a content change the local file becomes a conflict copy and the target starts empty.
  ASSERT_TRUE(fs_.MoveOrCreateFile(R"(C:\r\a.txt)", R"(C:\r\A.txt)", true, "t"));
  EXPECT_EQ(v_.Get("r/A.txt"), "");
  EXPECT_EQ(v_.Get("r/A-u1 (conflict 0).txt"), "one");

  // Onto another file: that file is moved aside, then the move completes.
  v_.Put("r/src", "new");
  v_.Put("r/dst", "old");
  ASSERT_TRUE(fs_.MoveOrCreateFile(R"(C:\r\src)", R"(C:\r\dst)", false, "t"));
  EXPECT_EQ(v_.Get("r/dst"), "new");
  EXPECT_EQ(v_.Get("r/dst-u1 (conflict 0)"), "old");
  EXPECT_FALSE(sfs::exists(v_.N("r/src")));

  // Into a folder that does not exist yet.
  v_.Put("r/f", "f");
  ASSERT_TRUE(fs_.MoveOrCreateFile(R"(C:\r\f)", R"(C:\r\x\y\f)", false, "t"));
  EXPECT_EQ(v_.Get("r/x/y/f"), "f");
}

TEST_F(ConflictTest, PlainMovesAndOtherVolumes) {
  v_.Put("r/a", "a");
  v_.Put("r/b", "b");
  auto s = fs_.MoveFile(R"(C:\r\a)", R"(C:\r\b)");
  ASSERT_FALSE(s);
  EXPECT_TRUE(osutil::FileExists(s.error()));
  EXPECT_EQ(v_.Get("r/a"), "a");
  EXPECT_EQ(v_.Get("r/b"), "b");

  // Across volumes the content is copied and the source stays.
  ASSERT_TRUE(fs_.MoveOrCreateFile(R"(C:\r\a)", R"(D:\a)", false, "t"));
  EXPECT_EQ(v_.Get("r/a"), "a");
  std::ifstream in(v_.root() + "/D/a");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "a");
  ASSERT_TRUE(fs_.MoveFile(R"(C:\r\b)", R"(D:\b)"));
  EXPECT_TRUE(sfs::exists(v_.N("r/b")));

  sfs::create_directories(v_.N("r/d1/x"));
  ASSERT_TRUE(fs_.MoveDir(R"(C:\r\d1)", R"(C:\r\d2)"));
  EXPECT_TRUE(sfs::exists(v_.N("r/d2/x")));
}

TEST_F(ConflictTest, MoveOrCreateDir) {
  sfs::create_directories(v_.N("r/src/child"));
  sfs::create_directories(v_.N("r/dst/old"));
  ASSERT_TRUE(fs_.MoveOrCreateDir(R"(C:\r\src)", R"(C:\r\dst)", "t"));
  EXPECT_TRUE(sfs::exists(v_.N("r/dst/child")));
  EXPECT_TRUE(sfs::exists(v_.N("r/dst-u1 (conflict 0)/old")));

  ASSERT_TRUE(fs_.MoveOrCreateDir(R"(C:\r\dst)", R"(C:\r\DST)", "t"));
  EXPECT_TRUE(sfs::exists(v_.N("r/DST/child")));

  // The source is gone: the target is made afresh, also below a file in the way.
  v_.Put("r/file", "x");
  ASSERT_TRUE(fs_.MoveOrCreateDir(R"(C:\r\gone)", R"(C:\r\made)", "t"));
  EXPECT_TRUE(sfs::is_directory(v_.N("r/made")));
  sfs::create_directories(v_.N("r/s2"));
  ASSERT_TRUE(fs_.MoveOrCreateDir(R"(C:\r\s2)", R"(C:\r\file\s2)", "t"));
  EXPECT_TRUE(sfs::is_directory(v_.N("r/file/s2")));
  EXPECT_EQ(v_.Get("r/file-u1 (conflict 0)"), "x");
}

}  // namespace
}  // namespace zx::fsutil
