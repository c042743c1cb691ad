#include "drive/filesync_daemon/watcher/event.hpp"

#include <atomic>

namespace zx::watcher {

std::string_view OpName(Op op) {
  switch (op) {
    case Op::Create: return "Create";
    case Op::Remove: return "Remove";
    case Op::Update: return "Update";
    case Op::Rename: return "Rename";
    case Op::Move: return "Move";
    case Op::FileClosed: return "File Closed";
    case Op::SessionExpired: return "SessionExpired";
    case Op::Noop: return "Noop";
  }
  return "";
}

namespace {

int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

int CompareIDs(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

int Event::Compare(const Event& other) const {
  if (IsRenameOrMove(Action) && IsRenameOrMove(other.Action)) {
    if (int c = CompareIDs(ID, other.ID)) return c;
    return Sign(Path.compare(other.Path));
  }
  int c;
  if (!other.OldPath.empty()) {
    c = Path.compare(other.OldPath);
  } else if (!OldPath.empty()) {
    c = OldPath.compare(other.Path);
  } else {
    c = Path.compare(other.Path);
  }
  if (c != 0) return Sign(c);
  return CompareIDs(ID, other.ID);
}

std::uint64_t NewEventID(const Clock& clock) {
  static std::atomic<std::uint64_t> last{0};
  auto now = static_cast<std::uint64_t>(clock.now().time_since_epoch().count());
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

Event NewDriveEvent(Op action, std::string path, std::string oldPath, const Clock& clock) {
  return Event{std::move(path), std::move(oldPath), action, NewEventID(clock)};
}

Result<std::array<Event, 2>> RenameOrMoveAsDeleteCreateEvents(const Event& event) {
  if (!IsRenameOrMove(event.Action)) return fail(ErrNotRenameOrMove);
  if (event.Path.empty() || event.OldPath.empty()) return fail(ErrRenameOrMoveWithoutPaths);
  Event create = NewDriveEvent(Op::Create, event.Path);
  Event remove = NewDriveEvent(Op::Remove, event.OldPath);
  return std::array<Event, 2>{std::move(create), std::move(remove)};
}

}  // namespace zx::watcher
