/*
 * Checks the console query with a pseudo-terminal and a pipe put in turn in the place of standard
 * input, so the result does not depend on how the tests are started. Handles that stand for no
 * standard stream are checked as well.
 */
#include "platform/win32/console.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win32/error.hpp"

namespace zx::platform::win32 {
namespace {

// Puts `fd` in the place of standard input for the life of the object.
class StdinReplaced {
 public:
  // The old standard input is duplicated first, because dup2 closes it; the destructor puts it
  // back.
  explicit StdinReplaced(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinReplaced() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Console, TerminalHasAModeAndAPipeHasNone) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);

  {
    StdinReplaced on_terminal(slave);
    DWORD mode = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode), TRUE);
    // A new pseudo-terminal starts in canonical mode, which shows as line input.
    EXPECT_NE(mode & ENABLE_LINE_INPUT, 0u);
  }
  {
    StdinReplaced on_pipe(pipe_fds[0]);
    // A marker value, to show that a failed call does not write the mode.
    DWORD mode = 0x1234;
    EXPECT_EQ(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(mode, 0x1234u);
  }
  for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST(Console, OtherHandlesAreNotConsoles) {
  DWORD mode = 0;
  EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The last one is a multiple of 4, as a standard handle is, but decodes to descriptor 1023, so
  // the range check has to refuse it.
  for (HANDLE h : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x1000)}) {
    // Cleared each time, so that an error left by the previous handle cannot pass for this one's.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetConsoleMode(h, &mode), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // The three standard handles are distinct.
  EXPECT_NE(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE));
  EXPECT_NE(GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace
}  // namespace zx::platform::win32
