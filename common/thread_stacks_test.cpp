#include "common/thread_stacks.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zx {

std::mutex stacksTestMu;
std::condition_variable stacksTestCv;
bool stacksTestParked = false;
bool stacksTestRelease = false;

// Of external linkage, so that the dump can name it (the test binary exports its symbols).
[[gnu::noinline]] void parkedInARecognisableFrame() {
  std::unique_lock lock(stacksTestMu);
  stacksTestParked = true;
  stacksTestCv.notify_all();
  stacksTestCv.wait(lock, [] { return stacksTestRelease; });
}

namespace {

TEST(ThreadStacks, EveryThreadIsListedWithItsFrames) {
  std::thread parked(parkedInARecognisableFrame);
  {
    std::unique_lock lock(stacksTestMu);
    stacksTestCv.wait(lock, [] { return stacksTestParked; });
  }
  std::string dump = AllThreadStacks();
  {
    std::lock_guard lock(stacksTestMu);
    stacksTestRelease = true;
  }
  stacksTestCv.notify_all();
  parked.join();

  std::size_t threads = 0;
  for (auto at = dump.find("thread "); at != std::string::npos; at = dump.find("\nthread ", at + 1)) ++threads;
  EXPECT_GE(threads, 2u) << dump;
  EXPECT_NE(dump.find("parkedInARecognisableFrame"), std::string::npos) << dump;
  EXPECT_NE(dump.find("AllThreadStacks"), std::string::npos) << dump;  // the thread that asked
  // The parked thread went on as if nothing had happened.
  EXPECT_EQ(AllThreadStacks().find("parkedInARecognisableFrame"), std::string::npos);
}

}  // namespace
}  // namespace zx
