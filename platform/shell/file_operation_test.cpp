#include "platform/shell/file_operation.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/shell/shell_record.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/library.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::shell {
namespace {

namespace stdfs = std::filesystem;

class FileOperation : public ::testing::Test {
 protected:
  static int Delete(const std::string& from, FILEOP_FLAGS flags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI) {
    std::string list = from + std::string(2, '\0');
    SHFILEOPSTRUCTA op{nullptr, FO_DELETE, list.c_str(), nullptr, flags, 0, nullptr, nullptr};
    return SHFileOperationA(&op);
  }
  win32::testing::TempWindows win;
};

TEST_F(FileOperation, ADeletedFolderGoesWithEverythingBelowItButNotWhatItsLinksPointTo) {
  stdfs::create_directories(win.N("sig/S_files/inner"));
  win.volumes().Put("sig/S_files/inner/a.png", "a");
  stdfs::create_directories(win.N("keep"));
  win.volumes().Put("keep/k.txt", "k");
  stdfs::create_directory_symlink(win.N("keep"), win.N("sig/S_files/link"));

  win32::HMODULE shell32 = win32::LoadLibraryExW(u"shell32.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto operation = reinterpret_cast<decltype(&SHFileOperationA)>(win32::GetProcAddress(shell32, "SHFileOperationA"));
  ASSERT_NE(operation, nullptr);
  std::string list = std::string("C:\\SIG\\s_files") + std::string(2, '\0');
  SHFILEOPSTRUCTA op{nullptr, FO_DELETE, list.c_str(), nullptr, FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI,
                     0, nullptr, nullptr};
  EXPECT_EQ(operation(&op), 0);
  EXPECT_FALSE(stdfs::exists(win.N("sig/S_files")));
  EXPECT_EQ(win.volumes().Get("keep/k.txt"), "k");

  auto calls = testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, "SHFileOperationA");
  EXPECT_EQ(calls[0].event, static_cast<long>(FO_DELETE));
  EXPECT_EQ(calls[0].item, "C:\\SIG\\s_files");
}

TEST_F(FileOperation, ALinkNamedItselfGoesAloneAndMissingOrUnsupportedWorkChangesNothing) {
  stdfs::create_directories(win.N("keep"));
  win.volumes().Put("keep/k.txt", "k");
  stdfs::create_directory_symlink(win.N("keep"), win.N("link_files"));
  EXPECT_EQ(Delete("C:\\link_files"), 0);
  EXPECT_FALSE(stdfs::is_symlink(win.N("link_files")));
  EXPECT_EQ(win.volumes().Get("keep/k.txt"), "k");

  EXPECT_EQ(Delete("C:\\none_files"), static_cast<int>(win32::ERROR_FILE_NOT_FOUND));
  // No recycle bin here: a delete that could be undone is refused, not made final.
  EXPECT_EQ(Delete("C:\\keep", FOF_ALLOWUNDO), static_cast<int>(win32::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(win.volumes().Get("keep/k.txt"), "k");
  EXPECT_EQ(Delete(""), DE_INVALIDFILES);
}

}  // namespace
}  // namespace zx::platform::shell
