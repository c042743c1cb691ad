#pragma once

// For the provider's world tests: the user's notification task, as the bring-up starts it.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/subscribe.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::testing {

// The daemon's RECONNECT of its first connection to the server reaches a new subscriber, whose
// rescan of the sync root then runs on the notification task: a test acts once it is over.
inline bool firstReconnectHandled(const cldapi::testing::RecordedLog& log) {
  return zx::testing::WaitFor([&] { return log.hook->Logged("[Rescan] RunWithMutex done"); },
                              std::chrono::seconds(30));
}

// Runs until the user's context ends; returns once it is connected to the daemon and has handled
// the daemon's first reconnect (a test failure when that takes more than 30 seconds each).
inline std::jthread listenForNotifications(const std::shared_ptr<usercontext::UserContext>& user,
                                           cldapi::testing::RecordedLog& log, const std::string& userID) {
  std::jthread listener([u = user, entry = log.Entry().WithField("userID", userID)] {
    (void)notification::SubscribeAndListen(*u, entry);
  });
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] { return log.hook->Logged("[Notification] Successfully connected to drive daemon"); },
      std::chrono::seconds(30)));
  EXPECT_TRUE(firstReconnectHandled(log));
  return listener;
}

}  // namespace zx::skyfold::testing
