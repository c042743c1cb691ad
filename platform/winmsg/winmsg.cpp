#include "platform/winmsg/winmsg.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/error.hpp"

namespace zx::platform::winmsg {
namespace {

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> messages;
};

struct Window {
  DWORD thread;
  WNDPROC proc;
};

struct Desktop {
  std::mutex mu;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::map<HWND, Window> windows;
  std::uintptr_t nextWindow = 0x1000;
};

Desktop& TheDesktop() {
  static auto* desktop = new Desktop;
  return *desktop;
}

// Removes the thread's queue when the thread ends, as its messages go with it.
struct QueueOwner {
  DWORD thread = 0;
  std::shared_ptr<Queue> queue;
  ~QueueOwner() {
    if (!queue) return;
    auto& d = TheDesktop();
    std::lock_guard lock(d.mu);
    d.queues.erase(thread);
    for (auto it = d.windows.begin(); it != d.windows.end();) it = it->second.thread == thread ? d.windows.erase(it) : std::next(it);
  }
};

thread_local QueueOwner this_queue;

Queue& OwnQueue() {
  if (!this_queue.queue) {
    this_queue.thread = GetCurrentThreadId();
    this_queue.queue = std::make_shared<Queue>();
    auto& d = TheDesktop();
    std::lock_guard lock(d.mu);
    d.queues[this_queue.thread] = this_queue.queue;
  }
  return *this_queue.queue;
}

BOOL Post(DWORD thread, MSG msg) {
  std::shared_ptr<Queue> queue;
  {
    auto& d = TheDesktop();
    std::lock_guard lock(d.mu);
    auto it = d.queues.find(thread);
    if (it != d.queues.end()) queue = it->second;
  }
  if (!queue) {
    win32::SetLastError(ERROR_INVALID_THREAD_ID);
    return win32::FALSE;
  }
  msg.time = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  {
    std::lock_guard lock(queue->mu);
    queue->messages.push_back(msg);
  }
  queue->cv.notify_all();
  return win32::TRUE;
}

bool Matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
  if (hwnd != nullptr && m.hwnd != hwnd) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes the first matching message out of the queue (WM_QUIT always matches); the lock is held.
bool Take(Queue& q, MSG* msg, HWND hwnd, UINT lo, UINT hi, bool remove) {
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    if (it->message != WM_QUIT && !Matches(*it, hwnd, lo, hi)) continue;
    if (msg != nullptr) *msg = *it;
    if (remove) q.messages.erase(it);
    return true;
  }
  return false;
}

}  // namespace

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return Post(threadId, MSG{nullptr, message, wParam, lParam, 0, {}});
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD thread = 0;
  {
    auto& d = TheDesktop();
    std::lock_guard lock(d.mu);
    auto it = d.windows.find(hwnd);
    if (it == d.windows.end()) {
      win32::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return win32::FALSE;
    }
    thread = it->second.thread;
  }
  return Post(thread, MSG{hwnd, message, wParam, lParam, 0, {}});
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  Queue& q = OwnQueue();
  MSG taken{};
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&] { return Take(q, &taken, hwnd, filterMin, filterMax, true); });
  if (msg != nullptr) *msg = taken;
  return taken.message == WM_QUIT ? win32::FALSE : win32::TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
  Queue& q = OwnQueue();
  std::lock_guard lock(q.mu);
  return Take(q, msg, hwnd, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0) ? win32::TRUE : win32::FALSE;
}

BOOL TranslateMessage(const MSG*) { return win32::FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  WNDPROC proc = nullptr;
  {
    auto& d = TheDesktop();
    std::lock_guard lock(d.mu);
    auto it = d.windows.find(msg->hwnd);
    if (it != d.windows.end()) proc = it->second.proc;
  }
  return proc == nullptr ? 0 : proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  OwnQueue();
  Post(GetCurrentThreadId(), MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0, 0, {}});
}

HWND CreateMessageWindow(WNDPROC proc) {
  OwnQueue();
  auto& d = TheDesktop();
  std::lock_guard lock(d.mu);
  auto hwnd = reinterpret_cast<HWND>(d.nextWindow++);
  d.windows[hwnd] = Window{GetCurrentThreadId(), proc};
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  auto& d = TheDesktop();
  std::lock_guard lock(d.mu);
  if (d.windows.erase(hwnd) == 0) {
    win32::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return win32::FALSE;
  }
  return win32::TRUE;
}

}  // namespace zx::platform::winmsg
