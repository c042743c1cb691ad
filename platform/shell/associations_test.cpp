#include "platform/shell/associations.hpp"

#include <gtest/gtest.h>

#include "platform/fs/testing.hpp"

namespace zx::platform::shell {
namespace {

class Associations : public ::testing::Test {
 protected:
  void SetUp() override { SetAssociationsFolder(dir_ / "FileExts"); }
  void TearDown() override { SetAssociationsFolder(""); }
  fs::testing::TempFolder dir_;
};

TEST_F(Associations, ChoiceIsFoundWhateverTheLetterCaseOfTheExtension) {
  ASSERT_TRUE(SetDefaultProgram(".DOCX", "/opt/office/WINWORD.EXE"));
  for (std::string_view ext : {".docx", ".Docx", ".DOCX"}) {
    auto got = DefaultProgramForExtension(ext);
    ASSERT_TRUE(got) << ext;
    EXPECT_EQ(*got, "/opt/office/WINWORD.EXE");
  }
  ASSERT_TRUE(SetDefaultProgram(".docx", "/opt/other/writer"));
  EXPECT_EQ(*DefaultProgramForExtension(".docx"), "/opt/other/writer");

  ASSERT_TRUE(ClearDefaultProgram(".docx"));
  EXPECT_TRUE(DefaultProgramForExtension(".docx").error().is(ErrNoAssociation));
  EXPECT_TRUE(ClearDefaultProgram(".docx"));  // nothing left to remove
  EXPECT_TRUE(DefaultProgramForExtension(".xlsx").error().is(ErrNoAssociation));
}

TEST_F(Associations, ExtensionsThatWouldNameAnotherFileAreRefused) {
  for (std::string_view ext : {"", ".", "..", "docx", "./x", ".a/../../b", ".a\\b", ".c:"}) {
    EXPECT_TRUE(DefaultProgramForExtension(ext).error().is(ErrBadExtension)) << ext;
    EXPECT_FALSE(SetDefaultProgram(ext, "/bin/true")) << ext;
  }
}

}  // namespace
}  // namespace zx::platform::shell
