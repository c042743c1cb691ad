#include "drive/filesync_daemon/watcher/filter.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/watcher/anchored.hpp"
#include "drive/filesync_daemon/watcher/test_support.hpp"
#include "platform/fs/testing.hpp"

namespace zx::watcher {
namespace {

TEST(Filter, DoNotUploadFilename) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {".zembrix-nosync.", true},
      {".zembrix-nosync.ptr", true},
      {".zembrix-nosync", false},
      {"x.zembrix-nosync.ptr", false},
      {".DS_Store", true},
      {".ds_store", true},
      {"Thumbs.DB", true},
      {"DESKTOP.INI", true},
      {"desktop.ini.bak", false},
      {"Icon\r", true},
      {"ICON\r", true},
      {"Icon", false},
      {"~$x.docx", true},
      {"~WRL0001.tmp", true},
      {"~WRL0001.TMP", false},
      {"~WRL0001", false},
      {"ppt5A3.tmp", true},
      {"pptx.docx", false},
      {"#Ta12.tmp", true},
      {"#ta12.tmp", false},
      {"mail.pst.tmp", true},
      {"x.tmp", false},
      {"report.docx", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(DoNotUploadFilename(name), want) << "[" << name << "]";
}

TEST(Filter, RejectedPathsAndRenamesWithOneRejectedSide) {
  const std::string root = "/r/~$root";  // the root's own name is never looked at
  struct Case {
    std::string name;
    Event in;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", {root + "/a", "", Op::Create, 1}, {{root + "/a", "Create"}}},
      {"rejected name", {root + "/DESKTOP.INI", "", Op::Update, 1}, {}},
      {"inside a rejected folder", {root + "/.zembrix-nosync.x/f", "", Op::Remove, 1}, {}},
      {"old side rejected", {root + "/a/report.docx", root + "/a/~WRL0001.tmp", Op::Rename, 1},
       {{root + "/a/report.docx", "Create"}}},
      {"new side rejected", {root + "/a/~WRL0002.tmp", root + "/a/report.docx", Op::Rename, 1},
       {{root + "/a/report.docx", "Remove"}}},
      {"both sides rejected", {root + "/a/~$b", root + "/a/~$a", Op::Move, 1}, {}},
      {"neither side", {root + "/b/x", root + "/a/x", Op::Move, 1}, {{root + "/b/x", "Move<-" + root + "/a/x"}}},
      {"windows path", {R"(C:\u\~$x.docx)", "", Op::Create, 1}, {}},
  };
  for (const auto& c : cases) {
    auto out = FilterEvent(c.name == "windows path" ? R"(C:\u)" : root, c.in);
    EventsMap m;
    if (out) m[out->Path] = *out;
    EXPECT_EQ(testing::Summary(m), c.want) << c.name;
    if (out) {
      EXPECT_EQ(out->ID, c.in.ID) << c.name;
    }
  }
}

TEST(Anchored, MarkerMeansNoHashAndTheFileIsLeftAtItsStart) {
  platform::fs::testing::TempFolder tmp("zxanchor");
  struct Case {
    std::string content;
    bool anchored;
  };
  for (const auto& c : std::vector<Case>{{"KESTRAVON__SODS and the rest", true},
                                         {"KESTRAVON__SODS", true},
                                         {"KESTRAVON__SOD", false},
                                         {"", false},
                                         {"plain content " + std::string(200000, 'x'), false}}) {
    std::string path = tmp / "f";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto f = platform::fs::Open(path, platform::fs::kRead);
    ASSERT_TRUE(f);
    char skip[4];
    ASSERT_TRUE(f->Read(skip));  // not at its start when handed over
    auto got = GetHashAndCheckIfFileAnchored(*f);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Anchored, c.anchored) << c.content.substr(0, 20);
    EXPECT_EQ(got->Hash, c.anchored ? "" : *osutil::FileHash(path));
    char first[3] = {};
    auto n = f->Read(first);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(first, *n), c.content.substr(0, 3)) << "left at its start";
  }
}

}  // namespace
}  // namespace zx::watcher
