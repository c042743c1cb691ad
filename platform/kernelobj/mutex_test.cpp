#include "platform/kernelobj/mutex.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"

namespace zx::platform::kernelobj {
namespace {

const std::u16string kName = u"Global\\ZembrixSkyfoldDaemon-S-1-5-21-1-2-3-1001-dev";

class NamedMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_WINDOWS_STATE_DIR", dir.path().c_str(), 1);
    ::setenv("ZX_USER_SID", "S-1-5-21-1-2-3-1001", 1);
  }
  void TearDown() override {
    ::unsetenv("ZX_WINDOWS_STATE_DIR");
    ::unsetenv("ZX_USER_SID");
  }
  // Create as CreateMutexW answers it: the handle and the last error.
  std::pair<win32::HANDLE, win32::DWORD> Create(const MutexSecurity* security = nullptr,
                                                const std::u16string& name = kName) {
    win32::HANDLE h = CreateMutexW(security, 0, name.c_str());
    return {h, win32::GetLastError()};
  }
  zx::testing::TestDir dir{"kernelobj"};
};

TEST_F(NamedMutex, ExistsWhileAnyHandleIsOpenAndKeepsItsCreator) {
  auto [first, created] = Create();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(created, 0u);
  auto [second, existing] = Create();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(existing, win32::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(MutexOwnerSid(second).value_or(""), "S-1-5-21-1-2-3-1001");

  EXPECT_TRUE(win32::CloseHandle(first));
  auto [third, stillThere] = Create();
  EXPECT_EQ(stillThere, win32::ERROR_ALREADY_EXISTS) << "one handle still holds it";
  EXPECT_TRUE(win32::CloseHandle(third));
  EXPECT_TRUE(win32::CloseHandle(second));
  auto [again, fresh] = Create();
  EXPECT_EQ(fresh, 0u) << "gone with its last handle";
  win32::CloseHandle(again);
}

TEST_F(NamedMutex, OtherNamesAndNamespacesAreOtherObjects) {
  auto [dev, _] = Create();
  // A name that would reach out of its namespace's folder is only a name.
  for (const std::u16string other : {u"Global\\ZembrixSkyfoldDaemon-S-1-5-21-1-2-3-1001-staging",
                                     u"Local\\ZembrixSkyfoldDaemon-S-1-5-21-1-2-3-1001-dev", u"Global\\.."}) {
    auto [h, code] = Create(nullptr, other);
    EXPECT_EQ(code, 0u);
    win32::CloseHandle(h);
  }
  for (const std::u16string bad : {u"", u"Session\\x", u"Global\\a\\b", u"Global\\"}) {
    auto [h, code] = Create(nullptr, bad);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(code, 0u);
  }
  win32::CloseHandle(dev);
}

TEST_F(NamedMutex, ADaclThatLeavesTheCallerOutDeniesIt) {
  MutexSecurity onlyOther{{"S-1-5-21-9-9-9-2002"}};
  auto [squatter, _] = Create(&onlyOther);
  ASSERT_NE(squatter, nullptr);
  auto [h, code] = Create();
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(code, win32::ERROR_ACCESS_DENIED);
  win32::CloseHandle(squatter);
}

// Another account's object with the default DACL is closed to this user; one that grants
// everyone opens, and its owner tells it apart.
TEST_F(NamedMutex, AnotherAccountsObjectShowsItsOwner) {
  ::setenv("ZX_USER_SID", "S-1-5-21-9-9-9-2002", 1);
  auto [closed, c1] = Create();
  MutexSecurity everyone{{"S-1-1-0", "S-1-5-21-1-2-3-1001"}};
  auto [open, c2] = Create(&everyone, kName + u"-open");
  ::setenv("ZX_USER_SID", "S-1-5-21-1-2-3-1001", 1);
  EXPECT_EQ(Create().second, win32::ERROR_ACCESS_DENIED);
  auto [mine, code] = Create(nullptr, kName + u"-open");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(code, win32::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(MutexOwnerSid(mine).value_or(""), "S-1-5-21-9-9-9-2002");
  for (auto h : {closed, open, mine}) win32::CloseHandle(h);
}

TEST_F(NamedMutex, AKilledHolderLeavesNothingBehind) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    CreateMutexW(nullptr, 0, kName.c_str());
    [[maybe_unused]] auto w = ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto [beside, exists] = Create();
  EXPECT_EQ(exists, win32::ERROR_ALREADY_EXISTS);
  win32::CloseHandle(beside);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto [h, code] = Create();
  EXPECT_EQ(code, 0u);
  win32::CloseHandle(h);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace zx::platform::kernelobj
