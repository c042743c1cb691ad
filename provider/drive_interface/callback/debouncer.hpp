#pragma once

// Collects bursts of open-completion or delete notifications: keeps the latest request of each
// path and hands the set on as one batch once no request has come for a quiet interval.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::callback {

class callbackDebouncer {
 public:
  // The timer is armed with the interval now, on the context's clock.
  callbackDebouncer(zx::Context ctx, std::chrono::milliseconds interval,
                    zx::Channel<cldapi::RequestContext>& toDebouncer,
                    zx::Channel<std::vector<cldapi::RequestContext>>& outGoingEvent, std::string logPrefix,
                    zx::log::Entry logEntry);

  // The loop; returns when the context ends (dropping what it holds) or the input closes.
  void debounceEvent();

  // Requests taken from the input so far, each with the timer re-armed after it.
  std::size_t received() const { return received_.load(); }

 private:
  void flushEvents();

  zx::Context ctx;
  zx::Clock::time_point ticker;
  zx::Channel<cldapi::RequestContext>& toDebouncer;
  zx::Channel<std::vector<cldapi::RequestContext>>& outGoingEvent;
  std::chrono::milliseconds interval;
  std::map<std::string, cldapi::RequestContext> eventCache;
  std::string logPrefix;
  zx::log::Entry logEntry;
  std::atomic<std::size_t> received_{0};
};

}  // namespace zx::skyfold::callback
