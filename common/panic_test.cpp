/*
 * Checks the panic handler on both of its routes: run_task, where the process carries on, and an
 * exception that leaves a thread, where it dies. The first test records what the handler receives
 * and on which thread, then compares the record with the expected order.
 */
#include "common/panic.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

namespace zx {
namespace {

struct Seen {
  std::vector<PanicInfo> panics;
  std::vector<std::string> threads;
};

TEST(Panic, ATaskThatPanicsEndsAloneAfterTheHandlerSawIt) {
  Seen seen;
  auto previous = replace_panic_handler([&](const PanicInfo& info) {
    seen.panics.push_back(info);
    seen.threads.push_back(current_thread_name());
  });
  // The location is taken where panic() is called, so the run_task line must stay directly below
  // this one.
  const int line = __LINE__ + 1;
  auto failed = run_task([] { panic("index out of range"); });
  EXPECT_EQ(failed, "index out of range");
  EXPECT_EQ(run_task([] { throw std::runtime_error("unwrapped error"); }), "unwrapped error");
  EXPECT_EQ(run_task([] { throw 42; }), "non-string panic payload");
  EXPECT_EQ(run_task([] {}), std::nullopt);
  std::thread named([&] {
    pthread_setname_np(pthread_self(), "navwatch");
    (void)run_task([] { panic("on a named thread"); });
  });
  // Each thread is joined before the next step, so seen needs no lock.
  named.join();
  std::thread([&] { (void)run_task([] { panic("on an unnamed thread"); }); }).join();
  // The handler refers to the local seen, so it has to be replaced before the test returns.
  replace_panic_handler(previous);

  // Three failures on the main thread and two on other threads; the empty task reports nothing.
  ASSERT_EQ(seen.panics.size(), 5u);
  ASSERT_TRUE(seen.panics[0].location.has_value());
  EXPECT_EQ(seen.panics[0].location->line(), static_cast<unsigned>(line));
  EXPECT_NE(std::string(seen.panics[0].location->file_name()).find("panic_test.cpp"), std::string::npos);
  EXPECT_FALSE(seen.panics[1].location.has_value());
  EXPECT_EQ(seen.panics[2].message, std::nullopt);
  EXPECT_EQ(seen.threads, (std::vector<std::string>{"main", "main", "main", "navwatch", "<unnamed>"}));
}

TEST(PanicDeathTest, AnExceptionLeavingAThreadRunsTheHandlerAndThenEndsTheProcess) {
  // The statement runs in a child process, so its handler does not carry over to other tests.
  EXPECT_DEATH(
      {
        replace_panic_handler([](const PanicInfo& info) {
          std::fprintf(stderr, "handler saw: %s\n", info.message.value_or("?").c_str());
          default_panic_report(info);
        });
        std::thread([] { throw std::runtime_error("left its thread"); }).join();
      },
      "handler saw: left its thread\nthread '<unnamed>' panicked at <unknown>:\nleft its thread");
}

}  // namespace
}  // namespace zx
