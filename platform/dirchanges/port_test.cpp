/*
 * Uses the completion-port calls the way a Windows program would, against a folder in a temporary
 * Windows-like tree. The fixture opens a folder handle, makes a port and associates the two;
 * StartRead then lends out buf_ and ov_, Next takes one completion from the port, and Parse turns
 * the buffer back into records. All fixture reads share one buffer, so a completion has to be
 * parsed before the next read starts. Changes come from real file operations or, where exact
 * batches matter, from the injection helpers.
 */
#include "platform/dirchanges/port.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::dirchanges {
namespace {

namespace w = platform::win32;
namespace sfs = std::filesystem;

// What one wait gave. `ov` tells a completed read (&ov_) from a posted packet or a timeout, where
// it is null.
struct Completion {
  BOOL ok = w::FALSE;
  DWORD error = 0;
  DWORD bytes = 0;
  OVERLAPPED* ov = nullptr;
};

// Walks the chain by each record's offset to the next, a 0 marking the last one. A completion of 0
// bytes gives an empty list without touching the buffer.
std::vector<Record> Parse(const char* buf, DWORD bytes) {
  std::vector<Record> out;
  DWORD offset = 0;
  while (bytes > 0) {
    DWORD header[3];
    std::memcpy(header, buf + offset, sizeof header);
    // The length is in bytes and a character takes two: 16 bytes make a name of 8.
    std::u16string name(header[2] / 2, u'\0');
    std::memcpy(name.data(), buf + offset + kNotifyHeaderSize, header[2]);
    out.push_back({static_cast<Action>(header[1]), *w::FromWide(name)});
    if (header[0] == 0) break;
    offset += header[0];
  }
  return out;
}

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfs::create_directories(win_.N("root/sub"));
    dir_ = w::CreateFileW(w::testing::TempWindows::W("root").c_str(), w::FILE_LIST_DIRECTORY, 7, nullptr,
                          w::OPEN_EXISTING, w::FILE_FLAG_BACKUP_SEMANTICS | w::FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(dir_, w::INVALID_HANDLE_VALUE);
    port_ = CreateIoCompletionPort(w::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port_, nullptr);
    // Association returns the port itself, so any other value is a failure.
    ASSERT_EQ(CreateIoCompletionPort(dir_, port_, 0, 0), port_);
  }
  void TearDown() override {
    // Closing the port joins the folder's reader thread, so nothing can write into buf_ once the
    // fixture is gone, even if a test left a read pending.
    CloseCompletionPort(port_);
    w::CloseHandle(dir_);
  }

  BOOL StartRead() {
    return ReadDirectoryChangesW(dir_, buf_, sizeof buf_, w::TRUE, 0x37, nullptr, &ov_, nullptr);
  }
  Completion Next(DWORD ms = 10000) {
    Completion c;
    ULONG_PTR key = 1;
    c.ok = GetQueuedCompletionStatus(port_, &c.bytes, &key, &c.ov, ms);
    // Fetched straight after the wait, before another call can replace it.
    c.error = w::GetLastError();
    return c;
  }
  // Reads until a record with the name arrives, or a completion fails or times out.
  std::vector<Record> ReadUntil(const std::string& name) {
    // Expects a read to be pending already. On success it leaves none pending, so a test has to
    // call StartRead before using it again.
    std::vector<Record> all;
    for (;;) {
      auto c = Next();
      if (!c.ok || c.ov != &ov_) {
        ADD_FAILURE() << "completion failed: " << c.error;
        return all;
      }
      auto rs = Parse(buf_, c.bytes);
      all.insert(all.end(), rs.begin(), rs.end());
      for (const auto& r : rs) {
        if (r.name == name) return all;
      }
      // Only now may the buffer be lent out again: its records have been copied into `all`.
      if (!StartRead()) {
        ADD_FAILURE() << "read: " << w::GetLastError();
        return all;
      }
    }
  }

  w::testing::TempWindows win_;
  HANDLE dir_ = nullptr;
  HANDLE port_ = nullptr;
  OVERLAPPED ov_{};
  // Notify records are made of DWORD fields, so the buffer is aligned for them.
  alignas(DWORD) char buf_[64 * 1024];
};

TEST_F(PortTest, ChangesArriveAsNotifyRecordsWithBackslashNames) {
  ASSERT_TRUE(StartRead());
  EXPECT_EQ(w::GetLastError(), w::ERROR_IO_PENDING);
  win_.volumes().Put("root/sub/a.txt", "x");
  auto rs = ReadUntil(R"(sub\a.txt)");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.front().action, Action::Added);

  ASSERT_TRUE(StartRead());
  sfs::rename(win_.N("root/sub/a.txt"), win_.N("root/sub/b.txt"));
  rs = ReadUntil(R"(sub\b.txt)");
  ASSERT_GE(rs.size(), 2u);
  // Searched for rather than taken from the front, since records left over from writing the file
  // may come before the pair.
  auto old_at = std::find_if(rs.begin(), rs.end(), [](const Record& r) { return r.action == Action::RenamedOldName; });
  ASSERT_NE(old_at, rs.end());
  EXPECT_EQ(old_at->name, R"(sub\a.txt)");
  EXPECT_EQ((old_at + 1)->action, Action::RenamedNewName);
}

TEST_F(PortTest, ChangesBetweenReadsWaitForTheNextRead) {
  ASSERT_TRUE(StartRead());
  // The helper completes the pending read before it returns, so the batch holds exactly this
  // record unless the folder itself changes.
  ASSERT_EQ(testing::InjectRecords(R"(c:\ROOT)", {{Action::Added, "one"}}), 1) << "found by any spelling";
  auto c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(Parse(buf_, c.bytes).size(), 1u);
  testing::InjectRecords(win_.N("root"), {{Action::Modified, "two"}, {Action::Removed, "three"}});
  EXPECT_EQ(Next(50).error, w::WAIT_TIMEOUT) << "no read pending: nothing completes";
  // Both records are already waiting, so this call completes at once, with the two in one buffer
  // and in their order.
  ASSERT_TRUE(StartRead());
  c = Next();
  ASSERT_TRUE(c.ok);
  auto rs = Parse(buf_, c.bytes);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].action, Action::Modified);
  EXPECT_EQ(rs[1].name, "three");
}

TEST_F(PortTest, RecordsBeyondTheBufferWaitForTheNextRead) {
  char small[64];
  OVERLAPPED ov{};
  // Each name takes 16 bytes after the 12-byte header. Two records fill 56 of the 64 bytes, and a
  // third would need 84.
  ASSERT_TRUE(ReadDirectoryChangesW(dir_, small, sizeof small, w::TRUE, 0x37, nullptr, &ov, nullptr));
  testing::InjectRecords(win_.N("root"), {{Action::Added, "aaaaaaaa"}, {Action::Added, "bbbbbbbb"},
                                         {Action::Added, "cccccccc"}});
  auto c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(Parse(small, c.bytes).size(), 2u) << "two records of 28 bytes fit in 64";
  // No new change is made: the third record comes from what the first read left behind.
  ASSERT_TRUE(ReadDirectoryChangesW(dir_, small, sizeof small, w::TRUE, 0x37, nullptr, &ov, nullptr));
  c = Next();
  ASSERT_TRUE(c.ok);
  auto rs = Parse(small, c.bytes);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].name, "cccccccc");
}

TEST_F(PortTest, LostChangesCompleteWithZeroBytes) {
  ASSERT_TRUE(StartRead());
  testing::InjectRecords(win_.N("root"), {});  // opens nothing new; the overflow comes from the watch
  // Passes through the real watch and its reader thread, so it depends on StartRead having opened
  // that watch.
  ASSERT_EQ(testing::InjectOverflow(win_.N("root")), 1);
  auto c = Next();
  // A loss is a successful completion; only the byte count of 0 gives it away.
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.ov, &ov_);
  EXPECT_EQ(c.bytes, 0u);
}

TEST_F(PortTest, CancelPostAndGoneFolder) {
  ASSERT_TRUE(StartRead());
  // The refused call must leave the first read pending, as the cancellation below relies on it.
  EXPECT_FALSE(StartRead()) << "one read at a time";
  EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CancelIo(dir_));
  auto c = Next();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.ov, &ov_);
  EXPECT_EQ(c.error, w::ERROR_OPERATION_ABORTED);

  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  c = Next();
  // TRUE is what sets this apart from a timeout, which also leaves the OVERLAPPED null.
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.ov, nullptr) << "a posted wake-up has no overlapped";

  ASSERT_TRUE(StartRead());
  sfs::rename(win_.N("root"), win_.N("moved"));  // the folder leaves its path
  // Records about the rename may complete reads before the folder is reported gone, and each of
  // those needs a new read to carry the failure.
  for (;;) {
    c = Next();
    if (!c.ok) break;
    ASSERT_TRUE(StartRead()) << w::GetLastError();
  }
  EXPECT_EQ(c.error, w::ERROR_ACCESS_DENIED);
  // From now on the refusal comes from the call itself; no completion is queued for it.
  EXPECT_FALSE(StartRead());
  EXPECT_EQ(w::GetLastError(), w::ERROR_ACCESS_DENIED);
}

TEST_F(PortTest, ClosingThePortEndsItsWaiters) {
  // A second port, so that the fixture's own is still there for TearDown to close.
  HANDLE other = CreateIoCompletionPort(w::INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_TRUE(CloseCompletionPort(other));
  auto c = Completion{};
  ULONG_PTR key = 0;
  // The closed port has left the registry, so a new wait fails on the handle at once.
  EXPECT_FALSE(GetQueuedCompletionStatus(other, &c.bytes, &key, &c.ov, 0));
  EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_HANDLE);
}

TEST(FolderIdentity, TwoSpellingsOfOneFolderShareAnIdentity) {
  w::testing::TempWindows win;
  sfs::create_directories(win.N("Root"));
  auto open = [](const std::string& rel) {
    return w::CreateFileW(w::testing::TempWindows::W(rel).c_str(), w::FILE_LIST_DIRECTORY, 7, nullptr,
                          w::OPEN_EXISTING, w::FILE_FLAG_BACKUP_SEMANTICS | w::FILE_FLAG_OVERLAPPED, nullptr);
  };
  HANDLE a = open("Root");
  // Differs from the first in case and by a trailing backslash.
  HANDLE b = open("rOOT\\");
  ASSERT_NE(a, w::INVALID_HANDLE_VALUE);
  ASSERT_NE(b, w::INVALID_HANDLE_VALUE);
  w::BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  ASSERT_TRUE(w::GetFileInformationByHandle(a, &ia));
  ASSERT_TRUE(w::GetFileInformationByHandle(b, &ib));
  // On Windows the volume serial number and the two halves of the file index together identify a
  // file, which lets a program see that two handles mean the same folder.
  EXPECT_EQ(ia.dwVolumeSerialNumber, ib.dwVolumeSerialNumber);
  EXPECT_EQ(ia.nFileIndexHigh, ib.nFileIndexHigh);
  EXPECT_EQ(ia.nFileIndexLow, ib.nFileIndexLow);
  EXPECT_TRUE(w::GetFileAttributesW(w::testing::TempWindows::W("root").c_str()) & w::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(w::GetFileAttributesW(w::testing::TempWindows::W("none").c_str()), w::INVALID_FILE_ATTRIBUTES);
  w::CloseHandle(a);
  w::CloseHandle(b);
}

}  // namespace
}  // namespace zx::platform::dirchanges
