#include "drive/filesync_daemon/watcher/editors.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/test_wait.hpp"
#include "platform/fs/testing.hpp"
#include "platform/shell/associations.hpp"

namespace zx::watcher {
namespace {

namespace shell = zx::platform::shell;

class Editors : public ::testing::Test {
 protected:
  void SetUp() override { shell::SetAssociationsFolder(dir_ / "FileExts"); }
  void TearDown() override { shell::SetAssociationsFolder(""); }
  platform::fs::testing::TempFolder dir_;
};

TEST_F(Editors, DefaultAppMustBeAnEditorOfTheExtension) {
  const std::map<std::string, std::string> editorOf = {
      {".doc", "WINWORD.EXE"},   {".docx", "WINWORD.EXE"}, {".xls", "EXCEL.EXE"},     {".xlsx", "EXCEL.EXE"},
      {".xlsm", "EXCEL.EXE"},    {".ppt", "POWERPNT.EXE"}, {".pptx", "POWERPNT.EXE"}, {".pub", "MSPUB.EXE"},
      {".accdb", "MSACCESS.EXE"}, {".pdf", "AcroRd32.exe"}, {".dwg", "acad.exe"},      {".vsdx", "VISIO.EXE"},
  };
  for (const auto& [ext, editor] : editorOf) {
    ASSERT_TRUE(shell::SetDefaultProgram(ext, R"(C:\Program Files\Vendor\)" + editor));
    EXPECT_TRUE(CheckDefaultAppRequirement("Report" + ext, "t", "u1")) << ext;
  }
  // The extension is taken without letter case, and so are the program names.
  ASSERT_TRUE(shell::SetDefaultProgram(".xlsx", "/opt/office/excel.exe"));
  EXPECT_TRUE(CheckDefaultAppRequirement("Q3 Plan.XLSX", "t", "u1"));

  struct Case {
    std::string file, want;
  } refused[] = {
      {"notes.txt", "unsupported file extension: .txt"},
      {"README", "unsupported file extension: "},
      {"archive.tar.GZ", "unsupported file extension: .gz"},
      {"letter.docx", "user default app is not present in the hard-coded map: soffice"},
      {"plan.xls", "user default app is not present in the hard-coded map: WINWORD.EXE"},
  };
  ASSERT_TRUE(shell::SetDefaultProgram(".docx", "/usr/bin/soffice"));
  ASSERT_TRUE(shell::SetDefaultProgram(".xls", R"(C:\Office\WINWORD.EXE)"));
  for (const auto& c : refused) {
    auto s = CheckDefaultAppRequirement(c.file, "t", "u1");
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // No choice recorded: the lookup's own error.
  ASSERT_TRUE(shell::ClearDefaultProgram(".pptx"));
  EXPECT_TRUE(CheckDefaultAppRequirement("deck.pptx", "t", "u1").error().is(shell::ErrNoAssociation));
}

TEST_F(Editors, PreStartRunsTheOneEditorOfTheExtension) {
  std::string bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::string marker = dir_ / "started";
  std::string word = bin + "/WINWORD.EXE";
  std::ofstream(word) << "#!/bin/sh\necho \"$#\" > '" << marker << ".tmp' && mv '" << marker << ".tmp' '" << marker
                      << "'\n";
  ::chmod(word.c_str(), 0755);
  std::string path = bin + ":" + (::getenv("PATH") ? ::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  ASSERT_TRUE(tryOpenDefaultAppSilently(".DOCX"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return std::filesystem::exists(marker); }));
  std::ifstream in(marker);
  std::string argc;
  std::getline(in, argc);
  EXPECT_EQ(argc, "0");  // started on its own, no document

  EXPECT_TRUE(tryOpenDefaultAppSilently(".pdf"));  // two readers: neither is started
  EXPECT_FALSE(tryOpenDefaultAppSilently(".xlsx"));  // EXCEL.EXE is nowhere on the path
  auto none = tryOpenDefaultAppSilently(".txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No default app found for extension: .txt");
}

}  // namespace
}  // namespace zx::watcher
