/*
 * Runs the directory find functions over folders built on disk and compares the names, attributes,
 * tags, sizes and final error they give. Most tests go through one helper that walks a listing
 * from the first record to the closing of the handle. The large-fetch test keeps the raw records
 * instead, since it compares them byte for byte. Injected faults, the switch to whole paths and
 * the synthetic listing reach paths that plain folders would not.
 */
#include "platform/win32/find.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/attributes_at.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::win32 {
namespace {

// The parts of a find record that the tests compare, with the name in UTF-8 and the two size
// halves joined.
struct Listed {
  std::string name;
  DWORD attributes;
  DWORD tag;
  std::uint64_t size;
};

class Win32Find : public ::testing::Test {
 protected:
  // The whole listing of a pattern, and the error that ended it.
  std::pair<std::vector<Listed>, DWORD> List(const std::u16string& pattern, DWORD flags = 0) {
    std::vector<Listed> out;
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, flags);
    // When even the first call fails there is no handle to close; the caller gets an empty list
    // and the reason.
    if (h == INVALID_HANDLE_VALUE) return {out, GetLastError()};
    // The first call has already filled a record, so it is stored before the next one is asked
    // for.
    do {
      out.push_back({*FromWide(data.cFileName), data.dwFileAttributes, data.dwReserved0,
                     (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
    } while (FindNextFileW(h, &data) != 0);
    // Read before FindClose, which may set an error of its own.
    DWORD end = GetLastError();
    EXPECT_EQ(FindClose(h), TRUE);
    return {out, end};
  }
  static std::vector<std::string> Names(const std::vector<Listed>& listed) {
    std::vector<std::string> names;
    for (const auto& l : listed) names.push_back(l.name);
    return names;
  }
  testing::TempWindows win;
};

TEST_F(Win32Find, ListsDotEntriesThenNamesInIndexOrderAndEndsWithNoMoreFiles) {
  win.volumes().Put("r/b.txt", "12345");
  win.volumes().Put("r/A.txt", "");
  std::filesystem::create_directories(win.N("r/c"));
  // The folder is named R here but r on disk, and the path has the long-path prefix; neither may
  // change the result. With 5 names the listing is below the 8 from which a large fetch uses
  // helper threads, so the entries are described one by one.
  auto [listed, end] = List(u"\\\\?\\" + testing::TempWindows::W("R") + u"\\*", FIND_FIRST_EX_LARGE_FETCH);
  EXPECT_EQ(end, ERROR_NO_MORE_FILES);
  EXPECT_EQ(Names(listed), (std::vector<std::string>{".", "..", "A.txt", "b.txt", "c"}));
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[3].size, 5u);
  EXPECT_NE(listed[4].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(listed[3].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // A volume's root has no dot entries; a pattern narrows the names, case-blind.
  EXPECT_EQ(Names(List(u"C:\\*").first), std::vector<std::string>{"r"});
  // The dot entries have to match the pattern like other names, so they are missing here along
  // with the folder c.
  EXPECT_EQ(Names(List(testing::TempWindows::W("r\\*.TXT")).first), (std::vector<std::string>{"A.txt", "b.txt"}));
}

TEST_F(Win32Find, FailuresCarryTheWindowsCode) {
  win.volumes().Put("r/f.txt", "x");
  std::filesystem::create_directories(win.N("r/empty"));
  EXPECT_EQ(List(testing::TempWindows::W("r\\missing\\*")).second, ERROR_PATH_NOT_FOUND);
  // The folder part names a plain file, which is told apart from a folder that does not exist.
  EXPECT_EQ(List(testing::TempWindows::W("r\\f.txt\\*")).second, ERROR_DIRECTORY);
  EXPECT_EQ(List(testing::TempWindows::W("r\\*.none")).second, ERROR_FILE_NOT_FOUND);
  // The fault is set under the path without prefix or trailing separator, the form in which the
  // find looks it up. It is used up by the first listing, so the second one, without the prefix,
  // succeeds.
  fs::InjectFault("readdir", "C:\\r\\empty", ERROR_ACCESS_DENIED);
  EXPECT_EQ(List(u"\\\\?\\" + testing::TempWindows::W("r\\empty") + u"\\*").second, ERROR_ACCESS_DENIED);
  // An empty folder still lists its two dot entries, so a search for everything in it is not an
  // error.
  EXPECT_EQ(Names(List(testing::TempWindows::W("r\\empty\\*")).first), (std::vector<std::string>{".", ".."}));

  WIN32_FIND_DATAW data{};
  int bogus = 0;
  // An address that no find returned is only compared with the known handles and never followed,
  // so a pointer to a local variable can stand in for a bad handle.
  EXPECT_EQ(FindNextFileW(&bogus, &data), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindClose(&bogus), FALSE);
}

TEST_F(Win32Find, ALinkShowsAsAReparsePointWithTheSymbolicLinkTag) {
  std::filesystem::create_directories(win.N("r/sub"));
  // The target .. is a folder, seen from r/sub, and that gives the link its directory bit.
  std::filesystem::create_directory_symlink("..", win.N("r/sub/up"));
  auto [listed, end] = List(testing::TempWindows::W("r\\sub\\*"));
  ASSERT_EQ(Names(listed), (std::vector<std::string>{".", "..", "up"}));
  // The link itself is described and not what it points to: exactly these two bits, with no others
  // from the target.
  EXPECT_EQ(listed[2].attributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(listed[2].tag, IO_REPARSE_TAG_SYMLINK);
  // The tag belongs to the link alone; the folder's own dot entry has none.
  EXPECT_EQ(listed[0].tag, 0u);
}

// Hidden items and placeholders show their marks, whether the attributes are read relative to
// the listed folder or by whole path; an identity too large for the attribute is read from the
// store.
TEST_F(Win32Find, HiddenItemsAndPlaceholdersShowTheirMarksThroughEitherAttributeRead) {
  std::filesystem::create_directories(win.N("m"));
  ASSERT_TRUE(fs::WriteFile(win.N("m/hidden.txt"), "h"));
  ASSERT_TRUE(fs::SetHidden(win.N("m/hidden.txt"), true));
  ASSERT_TRUE(fs::WriteFile(win.N("m/cloud.bin"), std::string(8192, 'c')));
  ASSERT_TRUE(fs::WriteFile(win.N("m/plain.txt"), "p"));
  {
    int fd = ::open(win.N("m/cloud.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CloudItem item;
    item.identity = std::string(70000, 'i');  // beyond what one attribute holds
    // Nothing of the content is on disk, which is what the offline mark below stands for.
    item.data = OnDisk::kNone;
    ASSERT_TRUE(WriteCloudItem(fd, item));
    ::close(fd);
  }
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole paths" : "relative to the folder");
    fs::testing::UseWholePaths(whole);
    auto [listed, end] = List(testing::TempWindows::W("m\\*"));
    // Switched back before the first assertion, because one that fails leaves the test at once and
    // would keep the setting on for the tests after it.
    fs::testing::UseWholePaths(false);
    ASSERT_EQ(Names(listed), (std::vector<std::string>{".", "..", "cloud.bin", "hidden.txt", "plain.txt"}));
    EXPECT_EQ(end, ERROR_NO_MORE_FILES);
    EXPECT_EQ(listed[2].tag, IO_REPARSE_TAG_CLOUD);
    EXPECT_EQ(listed[2].attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE),
              FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE);
    // A placeholder keeps showing its full size although its data is not there.
    EXPECT_EQ(listed[2].size, 8192u);
    EXPECT_NE(listed[3].attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(listed[3].tag, 0u);
    EXPECT_EQ(listed[4].attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
  }
}

// A large fetch has the entries described ahead on helper threads: the records are those of a
// plain find, in the same order, for every kind of entry; a find closed early leaves the rest.
TEST_F(Win32Find, ALargeFetchShowsTheRecordsOfAPlainFind) {
  std::filesystem::create_directories(win.N("big"));
  // The divisors mix the kinds of entry: multiples of 13 are folders, multiples of 7 hidden files,
  // multiples of 11 placeholders. Entry 77 is both hidden and a placeholder.
  for (int i = 0; i < 300; ++i) {
    const std::string name = win.N("big/e" + std::to_string(i));
    if (i % 13 == 0) {
      std::filesystem::create_directories(name);
      continue;
    }
    // Each file is as long as its number, so a record filled from the wrong entry shows in its
    // size.
    ASSERT_TRUE(fs::WriteFile(name, std::string(static_cast<std::size_t>(i), 'x')));
    if (i % 7 == 0) {
      ASSERT_TRUE(fs::SetHidden(name, true));
    }
    if (i % 11 == 0) {
      int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      CloudItem item;
      item.identity = "id" + std::to_string(i);
      item.data = OnDisk::kNone;
      ASSERT_TRUE(WriteCloudItem(fd, item));
      ::close(fd);
    }
  }
  std::filesystem::create_directory_symlink("e13", win.N("big/link"));
  auto records = [&](DWORD flags) {
    std::vector<WIN32_FIND_DATAW> out(1);
    const std::u16string pattern = testing::TempWindows::W("big\\*");
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &out.back(), FindExSearchNameMatch, nullptr, flags);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE) return out;
    // Each call writes into a fresh record at the end of the list. The last call finds nothing
    // more, so its unused record is taken off again.
    for (out.emplace_back(); FindNextFileW(h, &out.back()) != 0;) out.emplace_back();
    out.pop_back();
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(h);
    return out;
  };
  // The first look at the link reads it, which moves its access time once.
  (void)records(0);
  const auto plain = records(0);
  ASSERT_EQ(plain.size(), 303u);  // dot entries, 300 and the link
  // Repeated because the helper threads may finish in another order each time; with 303 names the
  // listing is well above the limit for using them.
  for (int round = 0; round < 20; ++round) {
    const auto large = records(FIND_FIRST_EX_LARGE_FETCH);
    ASSERT_EQ(large.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      // Comparing raw bytes works because the find clears the whole record before filling it and
      // the structure has no padding: 44 bytes, 520 for the name and 28 for the short name make
      // 592.
      ASSERT_EQ(std::memcmp(&large[i], &plain[i], sizeof(WIN32_FIND_DATAW)), 0)
          << round << ": " << *FromWide(plain[i].cFileName);
    }
  }

  // Closes after 2 of 303 records, while helpers may still be at work; the close has to stop them
  // without waiting for the whole listing to be read by the caller.
  for (int round = 0; round < 20; ++round) {
    WIN32_FIND_DATAW data{};
    const std::u16string pattern = testing::TempWindows::W("big\\*");
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(FindNextFileW(h, &data), TRUE);
    EXPECT_EQ(FindClose(h), TRUE);
  }
}

TEST_F(Win32Find, ASyntheticListingServesTheNextFindOnly) {
  testing::ServeSyntheticListing(5);
  // The folder does not exist: the synthetic count is taken before the pattern is looked at. Five
  // entries are the two dot entries and three files.
  auto [listed, end] = List(testing::TempWindows::W("nowhere\\*"));
  EXPECT_EQ(end, ERROR_NO_MORE_FILES);
  EXPECT_EQ(Names(listed), (std::vector<std::string>{".", "..", "e2", "e3", "e4"}));
  // The first find reset the count to 0, so this one goes to the disk and fails there.
  EXPECT_EQ(List(testing::TempWindows::W("nowhere\\*")).second, ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace zx::platform::win32
