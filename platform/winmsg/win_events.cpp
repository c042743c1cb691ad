#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/winmsg/thread_queue.hpp"
#include "platform/winmsg/winmsg.hpp"

namespace zx::platform::winmsg {
namespace {

struct Hook {
  DWORD eventMin;
  DWORD eventMax;
  WINEVENTPROC proc;
  DWORD process;
  DWORD thread;
  UINT flags;
  DWORD owner;  // the hooking thread, on which the procedure runs
};

struct Hooks {
  std::mutex mu;
  std::uintptr_t next = 0x10;
  std::map<HWINEVENTHOOK, Hook> set;
  std::set<DWORD> failing;
};

Hooks& TheHooks() {
  static auto* hooks = new Hooks;
  return *hooks;
}

bool Takes(const Hook& h, DWORD event, DWORD sourceProcess, DWORD sourceThread) {
  if (event < h.eventMin || event > h.eventMax) return false;
  if (h.process != 0 && h.process != sourceProcess) return false;
  if (h.thread != 0 && h.thread != sourceThread) return false;
  if ((h.flags & WINEVENT_SKIPOWNPROCESS) != 0 && sourceProcess == detail::CurrentProcessId()) return false;
  if ((h.flags & WINEVENT_SKIPOWNTHREAD) != 0 && sourceThread == h.owner) return false;
  return true;
}

}  // namespace

HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, win32::HMODULE module, WINEVENTPROC proc,
                              DWORD idProcess, DWORD idThread, UINT flags) {
  if (proc == nullptr || module != nullptr || (flags & WINEVENT_INCONTEXT) != 0 || eventMin > eventMax) return nullptr;
  // The hooking thread needs a queue for the events to wait in.
  MSG none{};
  PeekMessageW(&none, nullptr, WM_QUIT + 1, WM_QUIT + 1, PM_NOREMOVE);
  HWINEVENTHOOK handle = nullptr;
  {
    auto& h = TheHooks();
    std::lock_guard guard(h.mu);
    bool failing = std::any_of(h.failing.begin(), h.failing.end(), [&](DWORD e) { return e >= eventMin && e <= eventMax; });
    if (failing) return nullptr;
    handle = reinterpret_cast<HWINEVENTHOOK>(h.next++);
    h.set.emplace(handle, Hook{eventMin, eventMax, proc, idProcess, idThread, flags, GetCurrentThreadId()});
  }
  detail::WatchDesktopFile();
  return handle;
}

BOOL UnhookWinEvent(HWINEVENTHOOK hook) {
  auto& h = TheHooks();
  std::lock_guard guard(h.mu);
  return h.set.erase(hook) == 1 ? win32::TRUE : win32::FALSE;
}

void NotifyWinEvent(DWORD event, HWND hwnd, std::int32_t idObject, std::int32_t idChild) {
  detail::RaiseWinEvent(event, hwnd, idObject, idChild, detail::CurrentProcessId(), GetCurrentThreadId());
}

namespace detail {

void RaiseWinEvent(DWORD event, HWND hwnd, std::int32_t idObject, std::int32_t idChild, DWORD sourceProcess,
                   DWORD sourceThread) {
  std::vector<std::pair<HWINEVENTHOOK, Hook>> taking;
  {
    auto& h = TheHooks();
    std::lock_guard guard(h.mu);
    for (const auto& [handle, hook] : h.set) {
      if (Takes(hook, event, sourceProcess, sourceThread)) taking.emplace_back(handle, hook);
    }
  }
  DWORD time = TickCount();
  for (const auto& [handle, hook] : taking) {
    PostCall(hook.owner, [handle, proc = hook.proc, event, hwnd, idObject, idChild, sourceThread, time] {
      // A hook removed while its event waited no longer hears it.
      {
        auto& h = TheHooks();
        std::lock_guard guard(h.mu);
        if (h.set.find(handle) == h.set.end()) return;
      }
      proc(handle, event, hwnd, idObject, idChild, sourceThread, time);
    });
  }
}

int HookCount() {
  auto& h = TheHooks();
  std::lock_guard guard(h.mu);
  return static_cast<int>(h.set.size());
}

}  // namespace detail

namespace testing {

void FailWinEventHook(DWORD event, bool fail) {
  auto& h = TheHooks();
  std::lock_guard guard(h.mu);
  if (fail) {
    h.failing.insert(event);
  } else {
    h.failing.erase(event);
  }
}

int ActiveWinEventHooks() { return detail::HookCount(); }

}  // namespace testing
}  // namespace zx::platform::winmsg
