#include "provider/drive_interface/callback/debouncer.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"

namespace zx::skyfold::callback {
namespace {

using namespace std::chrono_literals;
using Batch = std::vector<cldapi::RequestContext>;

// A debouncer on the manual clock; time moves only once it has taken what was sent.
class Debouncer : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds interval) {
    debouncer = std::make_unique<callbackDebouncer>(life.ctx, interval, in, out, "[OPEN_DEBOUNCER] ", zx::log::Entry());
    loop = std::thread([this] { debouncer->debounceEvent(); });
  }
  void TearDown() override {
    life.cancel();
    if (loop.joinable()) loop.join();
  }

  void send(const std::string& path, std::string trace, std::size_t versionBytes = 32) {
    cldapi::RequestContext rc;
    rc.FullPath = path;
    rc.Trace = std::move(trace);
    rc.EntryInfo.Info.Version.assign(versionBytes, 7);
    ASSERT_TRUE(in.send(rc));
    ++sent;
    ASSERT_TRUE(zx::testing::WaitFor([&] { return debouncer->received() == sent; }));
  }

  zx::ManualClock clock;
  zx::Cancellable life = zx::with_cancel(zx::Context::background(clock));
  zx::Channel<cldapi::RequestContext> in{1024};
  zx::Channel<Batch> out{1024};
  std::unique_ptr<callbackDebouncer> debouncer;
  std::thread loop;
  std::size_t sent = 0;
};

TEST_F(Debouncer, TenOpensOfOneFileGiveOneBatchOfTheLastOneIntervalAfterIt) {
  start(5s);
  for (int i = 0; i < 10; ++i) {
    send("C:\\r\\a.txt", fmt::format("t{}", i));
    clock.advance(200ms);
  }
  // The last request came at 1.8 s, and 0.2 s have passed since.
  clock.advance(4700ms);
  EXPECT_FALSE(out.try_receive());
  clock.advance(100ms);
  Batch batch;
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    auto got = out.try_receive();
    if (got) batch = *got;
    return got.has_value();
  }));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Trace, "t9");
  // Idle, it sends no empty batches.
  for (int i = 0; i < 3; ++i) clock.advance(5s);
  EXPECT_FALSE(out.try_receive());
}

TEST_F(Debouncer, ABurstOfThreeFilesIsOneBatchAndAStrangeVersionStopsNothing) {
  start(500ms);
  send("C:\\r\\a.txt", "a", 31);
  clock.advance(400ms);
  send("C:\\r\\b.txt", "b", 0);
  clock.advance(400ms);
  send("C:\\r\\c.txt", "c");
  clock.advance(400ms);
  EXPECT_FALSE(out.try_receive());
  clock.advance(100ms);
  Batch batch;
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    auto got = out.try_receive();
    if (got) batch = *got;
    return got.has_value();
  }));
  std::vector<std::string> paths;
  for (const auto& rc : batch) paths.push_back(rc.FullPath);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\r\\a.txt", "C:\\r\\b.txt", "C:\\r\\c.txt"}));
}

TEST_F(Debouncer, EndingTheContextDropsWhatItHolds) {
  start(5s);
  send("C:\\r\\a.txt", "a");
  life.cancel(zx::Error("user signed out"));
  loop.join();
  clock.advance(10s);
  EXPECT_FALSE(out.try_receive());
}

}  // namespace
}  // namespace zx::skyfold::callback
