/*
 * Checks the loader against the kernel32.dll table that is registered at start-up, covering name
 * matching, the required search flag, and procedures that are absent or hidden.
 */
#include "platform/win32/library.hpp"

#include <gtest/gtest.h>

#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::win32 {
namespace {

TEST(Loader, ServesRegisteredLibrariesFromTheSystemFolderOnly) {
  HMODULE kernel32 = LoadLibraryExW(u"KERNEL32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(kernel32, nullptr);
  // Another spelling of the name must give the same handle, as both reduce to one key.
  EXPECT_EQ(LoadLibraryExW(u"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), kernel32);
  EXPECT_EQ(GetProcAddress(kernel32, "CreateFileW"), reinterpret_cast<FARPROC>(&CreateFileW));
  EXPECT_TRUE(FreeLibrary(kernel32));

  // Clearing the last error first proves that the code read afterwards was set by the call under
  // test.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(u"kernel32.dll", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(u"evil.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Loader, AMissingOrHiddenProcedureIsNotFound) {
  HMODULE kernel32 = LoadLibraryExW(u"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(kernel32, nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(kernel32, "NoSuchProcedure"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // The library name is spelled differently here to show that hiding ignores its letter case too.
  testing::HideExport(u"Kernel32.DLL", "CreateFileW");
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(kernel32, "CreateFileW"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(kernel32, "CloseHandle"), nullptr);
  // The hidden set is shared by the whole process, so it is emptied before other tests can meet
  // it.
  testing::ShowAllExports();
  EXPECT_NE(GetProcAddress(kernel32, "CreateFileW"), nullptr);

  EXPECT_EQ(GetProcAddress(nullptr, "CreateFileW"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
}  // namespace zx::platform::win32
