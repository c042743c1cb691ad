#include "standins/editor/driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/fs.hpp"
#include "platform/fs/testing.hpp"

namespace zx::editor {
namespace {

std::string Content(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EditorStandIn, HoldsTheFileSavesOnRequestAndClosesIt) {
  platform::fs::testing::TempFolder dir;
  UseControlDir(dir / "editors");
  auto excel = InstallEditor(dir / "bin", "EXCEL.EXE");
  ASSERT_TRUE(excel) << excel.error().message();
  std::string path = dir / "plan.xlsx";
  std::ofstream(path) << "v1";

  auto editor = Editor::Open(*excel, path);
  ASSERT_TRUE(editor) << editor.error().message();
  // The process list names the editor after the link it was started through.
  std::ifstream comm("/proc/" + std::to_string(editor->pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "EXCEL.EXE");
  bool holds = false;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(editor->pid()) + "/fd")) {
    std::error_code ec;
    holds = holds || std::filesystem::read_symlink(fd.path(), ec) == path;
  }
  EXPECT_TRUE(holds);

  ASSERT_TRUE(editor->Save("second version"));
  EXPECT_EQ(Content(path), "second version");
  ASSERT_TRUE(editor->Save("v3"));
  EXPECT_EQ(Content(path), "v3");
  ASSERT_TRUE(editor->Close());
  EXPECT_FALSE(Editor::Find(path, std::chrono::milliseconds(50)));
  EXPECT_EQ(Content(path), "v3");
}

TEST(EditorStandIn, AFileThatCannotBeOpenedFailsTheStart) {
  platform::fs::testing::TempFolder dir;
  UseControlDir(dir / "editors");
  auto editor = Editor::Open(EditorProgram(), dir / "missing.docx");
  ASSERT_FALSE(editor);
  EXPECT_NE(editor.error().message().find("cannot open"), std::string::npos) << editor.error().message();
}

}  // namespace
}  // namespace zx::editor
