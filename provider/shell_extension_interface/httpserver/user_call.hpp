#pragma once

#include "common/context.hpp"

namespace zx::skyfold::httpserver {

// A child of a request's context that also ends with its user's: a drive-client call made for a
// route stops when the caller hangs up and when the user signs out, and is cancelled on every
// way out of the route.
class userCallScope {
 public:
  userCallScope(const zx::Context& request, const zx::Context& user)
      : call_(zx::with_cancel(request)), stopWithUser_(user.on_done([cancel = call_.cancel] { cancel(); })) {}
  ~userCallScope() {
    stopWithUser_.stop();
    call_.cancel();
  }
  userCallScope(const userCallScope&) = delete;
  userCallScope& operator=(const userCallScope&) = delete;
  const zx::Context& ctx() const { return call_.ctx; }

 private:
  zx::Cancellable call_;
  zx::DoneCallback stopWithUser_;
};

}  // namespace zx::skyfold::httpserver
