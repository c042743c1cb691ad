#include "platform/cfapi/hub.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace zx::platform::cfapi::hub {
namespace {

using namespace std::chrono_literals;

// A change that lands while the waiter looks at the file, between two waits, still wakes it:
// the waiter does not sleep until its deadline.
TEST(Hub, AChangeWhileTheWaiterLooksIsNotMissed) {
  Pending p;
  p.kind = Pending::Kind::kFetchData;
  p.request = NewRequestKey();
  Expect(p);
  int looks = 0;
  const auto start = std::chrono::steady_clock::now();
  Pending last = Await(p.request, start + 20s, [&] {
    if (++looks == 1) Notify();  // the change the first look just missed
    return looks >= 2;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(looks, 2);
  EXPECT_FALSE(last.timed_out);
}

}  // namespace
}  // namespace zx::platform::cfapi::hub
