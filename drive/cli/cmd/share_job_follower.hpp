#pragma once

// The daemon's reports on the share jobs of one user, read from its "/subscribe_all" WebSocket
// on a thread of their own, so that the share command learns how its job ended and not only
// that it left the pending list.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"

namespace zx::net {
class WsConnection;
}

namespace zx::cmd {

struct shareJobOutcome {
  enum class Kind { pending, completed, failed, hardFailed };
  Kind kind = Kind::pending;  // the last report: failed means a retry may still follow
  std::string errorMessage;
  bool subscriptionLost = false;  // no further reports will come

  bool final() const { return kind == Kind::completed || kind == Kind::hardFailed; }
};

class shareJobFollower {
 public:
  // Opens the subscription with the local web application's origin; fails when it cannot.
  static Result<std::unique_ptr<shareJobFollower>> Open(const std::string& daemonAddress, const std::string& origin,
                                                        const std::string& userID);
  ~shareJobFollower();
  shareJobFollower(const shareJobFollower&) = delete;
  shareJobFollower& operator=(const shareJobFollower&) = delete;

  // What is known of the job, once it is final, the subscription is lost, or `limit` passed.
  shareJobOutcome Await(const std::string& requestID, std::chrono::milliseconds limit);

 private:
  shareJobFollower(std::unique_ptr<net::WsConnection> conn, std::string userID);
  void read();
  shareJobOutcome outcomeOf(const std::string& requestID) const;

  std::unique_ptr<net::WsConnection> conn_;
  const std::string userID_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, shareJobOutcome> byRequest_;
  bool lost_ = false;
  std::thread reader_;
};

}  // namespace zx::cmd
