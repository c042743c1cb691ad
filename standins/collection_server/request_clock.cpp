#include "standins/collection_server/request_clock.hpp"

namespace zx::collserver {
namespace {

thread_local std::optional<Clock::time_point> held;

}  // namespace

Clock::time_point RequestClock::now() const { return held ? *held : Clock::system().now(); }

RequestClock::Hold::Hold(time_point at) : was_(held) { held = at; }
RequestClock::Hold::~Hold() { held = was_; }

std::uint64_t RequestClock::schedule(time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  timers_.emplace(id, Clock::system().at(when, std::move(fn)));
  return id;
}

void RequestClock::unschedule(std::uint64_t id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

}  // namespace zx::collserver
