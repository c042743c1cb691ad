#include "updater/src/context/debug_mode.hpp"

#include <mutex>
#include <shared_mutex>

namespace zx::updater::context {
namespace {

struct DebugMode {
  std::shared_mutex mu;
  bool on = false;
};

DebugMode& debug_mode() {
  static DebugMode mode;
  return mode;
}

}  // namespace

void set_debug_mode(bool on) {
  DebugMode& mode = debug_mode();
  std::unique_lock lock(mode.mu);
  mode.on = on;
}

bool is_debug() {
  DebugMode& mode = debug_mode();
  std::shared_lock lock(mode.mu);
  return mode.on;
}

}  // namespace zx::updater::context
