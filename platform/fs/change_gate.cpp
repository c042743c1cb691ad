#include "platform/fs/change_gate.hpp"

#include <memory>
#include <mutex>

namespace zx::platform::fs {
namespace {

struct Gate {
  std::mutex mu;
  std::shared_ptr<const ChangeGate> gate;  // guarded by mu
};

Gate& TheGate() {
  static Gate g;
  return g;
}

}  // namespace

void SetChangeGate(ChangeGate gate) {
  auto& g = TheGate();
  std::lock_guard lock(g.mu);
  g.gate = gate ? std::make_shared<const ChangeGate>(std::move(gate)) : nullptr;
}

Status PassChangeGate(GatedChange change, const std::string& from, const std::string& to) {
  std::shared_ptr<const ChangeGate> gate;
  {
    auto& g = TheGate();
    std::lock_guard lock(g.mu);
    gate = g.gate;
  }
  // Called outside the lock: a gate may wait long for its answer.
  return gate ? (*gate)(change, from, to) : Status{};
}

}  // namespace zx::platform::fs
