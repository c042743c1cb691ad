#include <gtest/gtest.h>

#include <filesystem>

#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "platform/fs/testing.hpp"

namespace zx::fsutil {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;
using osutil::HashBytes;
using osutil::kEmptyHash;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { sfs::create_directories(v_.N("tmp")); }

  // A downloaded temporary file holding the content, as the download code makes it.
  std::string Temp(std::string_view content) {
    auto p = fs_.TempFileWithData(BytesReader(content));
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  std::vector<std::string> List(const std::string& rel) {
    std::vector<std::string> names;
    for (auto& e : sfs::directory_iterator(v_.N(rel))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  pfs::testing::TempVolumes v_;
  FSUtil fs_{R"(C:\r)", R"(C:\tmp)", "u1", ID{}};
};

TEST_F(UpdateTest, TempFilesLiveInMarkedFolders) {
  std::string p = Temp("data");
  EXPECT_EQ(pfs::Base(p), "tempfilewithdata");
  EXPECT_TRUE(pfs::Base(pfs::Dir(p)).starts_with(".zembrix-nosync.tmp."));
  EXPECT_EQ(*pfs::ReadFile(p), "data");
  EXPECT_NE(pfs::Dir(Temp("x")), pfs::Dir(p));

  // A stream that fails leaves no folder behind.
  auto before = List("tmp").size();
  auto bad = fs_.TempFileWithData([](std::span<char>) -> Result<std::size_t> { return fail("boom"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(List("tmp").size(), before);

  ASSERT_TRUE(CreateTmpFileWithData(BytesReader("abc"), R"(C:\tmp\one)"));
  EXPECT_EQ(v_.Get("tmp/one"), "abc");
  EXPECT_FALSE(CreateTmpFileWithData(BytesReader("abc"), R"(C:\tmp\one)"));
  ASSERT_TRUE(CreateTmpFileWithData(BytesReader("again"), R"(C:\tmp\one)"));
  EXPECT_EQ(v_.Get("tmp/one"), "again");
}

TEST_F(UpdateTest, UpdateKeepsLocalEdits) {
  std::string synced = HashBytes("v1");
  std::string server = HashBytes("v2");

  // Already the server's content: nothing is written, the temporary file stays.
  v_.Put("r/same.txt", "v2");
  std::string tmp = Temp("v2");
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\same.txt)", tmp, server, synced, "t"));
  EXPECT_TRUE(pfs::Stat(tmp));

  // Unchanged since the last sync: replaced in place.
  v_.Put("r/clean.txt", "v1");
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\clean.txt)", Temp("v2"), server, synced, "t"));
  EXPECT_EQ(v_.Get("r/clean.txt"), "v2");

  // Edited locally: the edit is kept as a conflict copy.
  v_.Put("r/report.txt", "my edit");
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\report.txt)", Temp("v2"), server, synced, "t"));
  EXPECT_EQ(v_.Get("r/report.txt"), "v2");
  EXPECT_EQ(v_.Get("r/report-u1 (conflict 0).txt"), "my edit");

  // No stored hash: any other local content is moved aside.
  v_.Put("r/nohash.txt", "v1");
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\nohash.txt)", Temp("v2"), server, "", "t"));
  EXPECT_EQ(v_.Get("r/nohash-u1 (conflict 0).txt"), "v1");

  // A folder in the way is moved aside.
  sfs::create_directories(v_.N("r/was_dir/inner"));
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\was_dir)", Temp("v2"), server, synced, "t"));
  EXPECT_EQ(v_.Get("r/was_dir"), "v2");
  EXPECT_TRUE(sfs::exists(v_.N("r/was_dir-u1 (conflict 0)/inner")));

  // A folder that is gone is made again.
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\new\deep\f.txt)", Temp("v2"), server, synced, "t"));
  EXPECT_EQ(v_.Get("r/new/deep/f.txt"), "v2");
}

TEST_F(UpdateTest, UpdateRefusesBadTemporaryContent) {
  v_.Put("r/a.txt", "local");
  auto empty = fs_.UpdateFile(R"(C:\r\a.txt)", Temp(""), HashBytes("v2"), "", "t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "tmp file is empty but server hash is not empty");
  auto wrong = fs_.UpdateFile(R"(C:\r\a.txt)", Temp("v3"), HashBytes("v2"), "", "t");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "tmp file has incorrect content");
  auto missing = fs_.UpdateFile(R"(C:\r\a.txt)", R"(C:\tmp\none)", HashBytes("v2"), "", "t");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(osutil::IsAbsent(missing.error()));
  EXPECT_EQ(v_.Get("r/a.txt"), "local");
  EXPECT_EQ(List("r"), std::vector<std::string>{"a.txt"});
}

TEST_F(UpdateTest, EmptyServerContentOnlyFixesLetterCase) {
  v_.Put("r/a.txt", "kept");
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\A.txt)", Temp(""), kEmptyHash, "", "t"));
  EXPECT_EQ(List("r"), std::vector<std::string>{"A.txt"});
  EXPECT_EQ(v_.Get("r/A.txt"), "kept");

  v_.Put("r/e.txt", "");
  ASSERT_TRUE(fs_.UpdateFile(R"(C:\r\e.txt)", R"(C:\tmp\unused)", kEmptyHash, kEmptyHash, "t"));

  auto gone = fs_.UpdateFile(R"(C:\r\no\x.txt)", Temp(""), kEmptyHash, "", "t");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(osutil::IsAbsent(gone.error()));
}

TEST_F(UpdateTest, DeleteOnlyWhatWasSynced) {
  v_.Put("r/synced.txt", "v1");
  v_.Put("r/edited.txt", "edit");
  ASSERT_TRUE(fs_.DeletePathname(R"(C:\r\synced.txt)", HashBytes("v1"), "t"));
  ASSERT_TRUE(fs_.DeletePathname(R"(C:\r\edited.txt)", HashBytes("v1"), "t"));
  EXPECT_EQ(List("r"), std::vector<std::string>{"edited.txt"});
  ASSERT_TRUE(fs_.DeletePathname(R"(C:\r\none.txt)", HashBytes("v1"), "t"));

  // Only hidden entries: they and the folder go. Anything else: the folder stays, and the
  // error says why.
  sfs::create_directories(v_.N("r/hid/.zembrix-nosync.dbdir/x"));
  v_.Put("r/hid/desktop.ini", "");
  v_.Put("r/hid/.zembrix-nosync.ptr", "");
  ASSERT_TRUE(fs_.DeletePathname(R"(C:\r\hid)", "", "t"));
  EXPECT_FALSE(sfs::exists(v_.N("r/hid")));
  sfs::create_directories(v_.N("r/full"));
  v_.Put("r/full/mine.txt", "unsynced");
  auto full = fs_.DeletePathname(R"(C:\r\full)", "", "t");
  ASSERT_FALSE(full);
  EXPECT_TRUE(osutil::DirNotEmpty(full.error()));
  EXPECT_EQ(v_.Get("r/full/mine.txt"), "unsynced");

  // Another spelling somewhere up to the user root: nothing is deleted.
  sfs::create_directories(v_.N("r/docs"));
  ASSERT_TRUE(fs_.DeletePathname(R"(C:\r\Docs)", "", "t"));
  EXPECT_TRUE(sfs::exists(v_.N("r/docs")));
}

// A read-only folder refuses removal; the state is cleared and the plain removal retried, so
// an unsynced child is never swept away with it.
TEST_F(UpdateTest, ReadOnlyFolderIsNeverRemovedRecursively) {
  sfs::create_directories(v_.N("r/ro"));
  ASSERT_TRUE(pfs::SetReadOnly(R"(C:\r\ro)", true));
  ASSERT_TRUE(fs_.DeletePathname(R"(C:\r\ro)", "", "t"));
  EXPECT_FALSE(sfs::exists(v_.N("r/ro")));

  sfs::create_directories(v_.N("r/ro2"));
  v_.Put("r/ro2/unsynced.txt", "keep me");
  ASSERT_TRUE(pfs::SetReadOnly(R"(C:\r\ro2)", true));
  auto s = fs_.DeletePathname(R"(C:\r\ro2)", "", "t");
  ASSERT_FALSE(s);
  EXPECT_TRUE(osutil::DirNotEmpty(s.error()));
  EXPECT_EQ(v_.Get("r/ro2/unsynced.txt"), "keep me");
}

TEST_F(UpdateTest, ExactSpellingUpToUserRoot) {
  sfs::create_directories(v_.N("r/Docs/sub"));
  v_.Put("r/Docs/File.txt", "x");
  const struct {
    const char* path;
    const char* root;
    bool exists;
  } cases[] = {
      {R"(C:\r\Docs\sub)", R"(C:\r)", true},
      {R"(C:\r\Docs\File.txt)", R"(C:\r)", true},
      {R"(C:\r\Docs\sub)", R"(C:\r\)", true},
      // The root is the caller's text; only the names below it must be the disk's own.
      {R"(C:\R\Docs\sub)", R"(C:\R)", true},
      {R"(C:\r\docs\sub)", R"(C:\r)", false},
      {R"(C:\r\Docs\SUB)", R"(C:\r)", false},
      {R"(C:\r\Docs\file.txt)", R"(C:\r)", false},
      {R"(C:\r\Docs\none)", R"(C:\r)", false},
      {R"(C:\r\gone\x)", R"(C:\r)", false},
      {R"(C:\r\Docs\File.txt\x)", R"(C:\r)", false},
      {R"(C:\r\Docs\sub)", R"(C:\elsewhere)", false},
      {R"(C:\r\Docs\sub)", R"(C:\R)", false},
      {R"(C:\r)", R"(C:\r)", false},
      {R"(C:\rr\Docs)", R"(C:\r)", false},
  };
  for (const auto& c : cases) {
    auto exists = CheckIfPathExistOnFS(c.path, c.root);
    ASSERT_TRUE(exists) << c.path << " under " << c.root << ": " << exists.error().message();
    EXPECT_EQ(*exists, c.exists) << c.path << " under " << c.root;
  }
}

}  // namespace
}  // namespace zx::fsutil
