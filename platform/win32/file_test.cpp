/*
 * Checks the Windows file calls against real files in a temporary volume: which opens are let
 * through, which error a refused one leaves, and what reads, writes and information queries then
 * show. Files are prepared and inspected from the Linux side or through the volume helper, while
 * the calls under test see Windows paths. Since successful opens set the last error too, the
 * checks on it follow directly after the call they belong to.
 */
#include "platform/win32/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/win32/error.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::win32 {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Win32File : public ::testing::Test {
 protected:
  // Takes a path relative to the temporary volume. The defaults open an existing file with no
  // flags, so a folder needs the backup flag passed explicitly.
  HANDLE Open(const std::string& rel, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
              DWORD flags = 0) {
    auto w = testing::TempWindows::W(rel);
    return CreateFileW(w.c_str(), access, share, nullptr, disposition, flags, nullptr);
  }
  testing::TempWindows win;
};

// Opens that only read take a shorter road when the name is spelled as on disk; a link, a
// folder without backup semantics and a name in another letter case end as they always did.
TEST_F(Win32File, AReadingOpenFollowsALinkFindsAnyLetterCaseAndOpensAFolderOnlyWithBackupSemantics) {
  win.volumes().Put("r/target.txt", "data");
  ASSERT_EQ(::symlink(win.N("r/target.txt").c_str(), win.N("r/link.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(win.N("r/dir").c_str(), 0755), 0);
  // Both names have to lead to r/target.txt. The buffer of 8 is larger than the 4 bytes of data,
  // so the read also has to succeed when it meets the end of the file.
  for (const char* name : {"r/link.txt", "r/TARGET.TXT"}) {
    HANDLE h = Open(name, GENERIC_READ, kShareAll);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    char buf[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "data") << name;
    CloseHandle(h);
  }
  EXPECT_EQ(Open("r/dir", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE dir = Open("r/dir", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(dir, INVALID_HANDLE_VALUE);
  CloseHandle(dir);
  EXPECT_EQ(Open("r/none.txt", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32File, ShareModesDecideWhetherASecondOpenIsAllowed) {
  win.volumes().Put("r/a.txt", "data");
  // The access and share mode of the first open, then those of the second, which is tried while
  // the first handle is still held.
  struct Case {
    DWORD access1, share1, access2, share2;
    bool allowed;
  };
  // Each open's access must be allowed by the other's share mode, so the test runs both ways. In
  // the second row the holder shares only reading and the newcomer wants to write; in the third
  // the newcomer shares only reading while the holder already writes. The fourth row passes
  // although nothing is shared, because attributes and SYNCHRONIZE touch no data.
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
      {GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, true},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, kShareAll, true},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE, kShareAll, false},
      {DELETE, FILE_SHARE_DELETE, DELETE, FILE_SHARE_DELETE, true},
  };
  for (const auto& c : cases) {
    HANDLE first = Open("r/a.txt", c.access1, c.share1);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open("r/a.txt", c.access2, c.share2);
    if (c.allowed) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
      CloseHandle(second);
    } else {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE) << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(CloseHandle(first), TRUE);
    // Once the first handle is closed its share is gone.
    HANDLE again = Open("r/a.txt", c.access2, c.share2);
    // The same request that may have been refused above now succeeds, which shows that the first
    // handle was the only obstacle.
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
  }
}

TEST_F(Win32File, ARefusedTruncationLeavesTheDataAlone) {
  win.volumes().Put("r/a.txt", "keep me");
  HANDLE holder = Open("r/a.txt", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS empties an existing file, so the share check has to come before the truncation;
  // otherwise the call would fail and the data would be lost all the same.
  EXPECT_EQ(Open("r/a.txt", GENERIC_WRITE, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(win.volumes().Get("r/a.txt"), "keep me");
  CloseHandle(holder);
}

TEST_F(Win32File, AHolderInAnotherProcessBlocksUntilItIsKilled) {
  win.volumes().Put("r/a.txt", "data");
  // The child reports through this pipe once its open is done, so the parent cannot try its own
  // opens too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child holds its handle and sleeps until it is killed; it must not return from here, or it
  // would run the rest of the tests a second time.
  if (child == 0) {
    HANDLE h = Open("r/a.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
    char ok = h != INVALID_HANDLE_VALUE ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  // Blocks until the child has written its byte; a 1 means that it holds the file.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(Open("r/a.txt", GENERIC_WRITE, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Reading fits the child's FILE_SHARE_READ, and sharing everything accepts the child's own read
  // and write access, so this open passes beside the holder.
  HANDLE reader = Open("r/a.txt", GENERIC_READ, kShareAll);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child never called CloseHandle. Its claim has to vanish with the process, which has been
  // waited for by now.
  HANDLE writer = Open("r/a.txt", GENERIC_WRITE, kShareAll);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(Win32File, DispositionsAndFolders) {
  win.volumes().Put("r/a.txt", "abc");
  EXPECT_EQ(Open("r/a.txt", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Open("r/missing.txt", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing folder on the way gives a different code from a missing file in a folder that
  // exists.
  EXPECT_EQ(Open("r/nofolder/x.txt", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  HANDLE h = Open("r/a.txt", GENERIC_WRITE, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A successful OPEN_ALWAYS reports through the last error that the file was already there.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  h = Open("r/a.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(win.volumes().Get("r/a.txt"), "");
  h = Open("r/new.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The open of a new file has to reset the last error, or a stale code could pass for news about
  // this file.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);

  EXPECT_EQ(Open("r", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  h = Open("r", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  ASSERT_EQ(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag), TRUE);
  EXPECT_EQ(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(tag.ReparseTag, 0u);
  EXPECT_EQ(CloseHandle(h), TRUE);
  // The first close has already dropped the handle, so a second one must be refused as unknown.
  EXPECT_EQ(CloseHandle(h), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32File, BasicInfoOfAPlainFile) {
  win.volumes().Put("r/a.txt", "abc");
  // The first entry is the access time, the second the write time, in seconds and nanoseconds.
  struct timespec times[2] = {{1600000000, 0}, {1700000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, win.N("r/a.txt").c_str(), times, 0), 0);
  ::chmod(win.N("r/a.txt").c_str(), 0444);
  HANDLE h = Open("r/a.txt", FILE_READ_ATTRIBUTES, kShareAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_BASIC_INFO info{};
  ASSERT_EQ(GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info), TRUE);
  // File times count units of 100 ns: a second is 10,000,000 of them and the 500 ns are 5. The
  // constant shifts the start from the Unix epoch to that of Windows.
  EXPECT_EQ(info.LastWriteTime.QuadPart, 1700000000LL * 10'000'000 + 5 + kFileTimeOfUnixEpoch);
  EXPECT_EQ(info.LastAccessTime.QuadPart, 1600000000LL * 10'000'000 + kFileTimeOfUnixEpoch);
  EXPECT_EQ(info.FileAttributes, FILE_ATTRIBUTE_READONLY);
  // Eight bytes cannot hold the structure, so the size is refused.
  EXPECT_EQ(GetFileInformationByHandleEx(h, FileBasicInfo, &info, 8), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
}

TEST_F(Win32File, AnAppendOnlyHandleWritesAtTheEndAndAReadOnlyFileRefusesWriters) {
  win.volumes().Put("r/log.txt", "old\n");
  // Without FILE_WRITE_DATA the handle may only append: its first write must land after the 4
  // bytes already there, though nothing here moves the position.
  HANDLE h = Open("r/log.txt", FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_EQ(WriteFile(h, "new\n", 4, &written, nullptr), TRUE);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(FlushFileBuffers(h), TRUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 8u);
  char buffer[8];
  // The right to append brings no right to read.
  EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &written, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);

  HANDLE reader = Open("r/log.txt", GENERIC_READ, kShareAll);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  DWORD read = 0;
  ASSERT_EQ(ReadFile(reader, buffer, sizeof buffer, &read, nullptr), TRUE);
  EXPECT_EQ(std::string(buffer, read), "old\nnew\n");
  EXPECT_EQ(WriteFile(reader, "x", 1, &written, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);

  ::chmod(win.N("r/log.txt").c_str(), 0444);
  // With the write permission gone from the file's mode, even appending is refused, while the
  // plain read below still works.
  EXPECT_EQ(Open("r/log.txt", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE still = Open("r/log.txt", GENERIC_READ, kShareAll);
  EXPECT_NE(still, INVALID_HANDLE_VALUE);
  CloseHandle(still);
}

}  // namespace
}  // namespace zx::platform::win32
