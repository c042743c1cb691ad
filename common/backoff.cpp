#include "common/backoff.hpp"

namespace zx {

Backoff::duration Backoff::next_delay() {
  // Compared before doubling so that a large delay cannot overflow.
  current_ = current_ > max_ / 2 ? max_ : current_ * 2;
  ++sleep_count_;
  return current_;
}

void Backoff::next_sleep() { clock_->sleep_for(next_delay()); }

Status Backoff::next_sleep(const Context& ctx) {
  if (!clock_->sleep_for(next_delay(), ctx.stop_token())) return fail(*ctx.err());
  return {};
}

}  // namespace zx
