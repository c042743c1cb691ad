#include "platform/mapi/state.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zx::platform::mapi {
namespace {

struct State {
  std::map<testing::Call, testing::Fault> faults;
  bool mail_client_running = false;
  bool unreadable_profile_row = false;
  int initialize_depth = 0;
  int row_sets = 0;
  int objects = 0;
};

struct Guarded {
  std::mutex mu;
  State state;
};

Guarded& guarded() {
  static Guarded g;
  return g;
}

template <typename Work>
auto Locked(Work&& work) {
  Guarded& g = guarded();
  std::lock_guard lock(g.mu);
  return work(g.state);
}

}  // namespace

namespace detail {

std::optional<HRESULT> Injected(testing::Call call) {
  auto fault = Locked([&](State& s) -> std::optional<testing::Fault> {
    auto it = s.faults.find(call);
    return it == s.faults.end() ? std::nullopt : std::optional(it->second);
  });
  if (!fault) return std::nullopt;
  if (fault->throws) throw std::runtime_error("MAPI stand-in: injected exception");
  return fault->result;
}

std::optional<HRESULT> Interrupted(testing::Call call) {
  if (auto injected = Injected(call)) return injected;
  if (Locked([](State& s) { return s.initialize_depth == 0; })) return MAPI_E_NOT_INITIALIZED;
  return std::nullopt;
}

void Initialize() {
  Locked([](State& s) { ++s.initialize_depth; });
}
void Uninitialize() {
  Locked([](State& s) { s.initialize_depth -= s.initialize_depth > 0 ? 1 : 0; });
}
void ObjectCreated() {
  Locked([](State& s) { ++s.objects; });
}
void ObjectReleased() {
  Locked([](State& s) { --s.objects; });
}
void RowSetHandedOut() {
  Locked([](State& s) { ++s.row_sets; });
}
void RowSetFreed() {
  Locked([](State& s) { --s.row_sets; });
}
bool UnreadableProfileRow() {
  return Locked([](State& s) { return s.unreadable_profile_row; });
}
bool EndMailClient() {
  return Locked([](State& s) { return std::exchange(s.mail_client_running, false); });
}

}  // namespace detail

namespace testing {

void SetFault(Call call, std::optional<Fault> fault) {
  Locked([&](State& s) {
    if (fault) {
      s.faults[call] = *fault;
    } else {
      s.faults.erase(call);
    }
  });
}
void SetMailClientRunning(bool running) {
  Locked([&](State& s) { s.mail_client_running = running; });
}
bool MailClientRunning() {
  return Locked([](State& s) { return s.mail_client_running; });
}
void SetUnreadableProfileRow(bool present) {
  Locked([&](State& s) { s.unreadable_profile_row = present; });
}
int InitializeDepth() {
  return Locked([](State& s) { return s.initialize_depth; });
}
int RowSetsOutstanding() {
  return Locked([](State& s) { return s.row_sets; });
}
int ObjectsAlive() {
  return Locked([](State& s) { return s.objects; });
}
void Reset() {
  Locked([](State& s) { s = State{}; });
}

}  // namespace testing
}  // namespace zx::platform::mapi
