#include "platform/winmsg/winmsg.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/error.hpp"
#include "platform/winmsg/thread_queue.hpp"

namespace zx::platform::winmsg {
namespace {

// A queued message, or work that the thread's wait runs in its place: a hook's event, or the
// failure a test asked for.
struct Entry {
  MSG msg{};
  std::function<void()> call;
  DWORD failure = 0;
};

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> messages;
};

struct Window {
  DWORD thread;
  WNDPROC proc;
};

struct MessageTable {
  std::mutex mu;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::map<HWND, Window> windows;
  std::uintptr_t nextWindow = 0x1000;
};

MessageTable& Messages() {
  static auto* table = new MessageTable;
  return *table;
}

// Removes the thread's queue when the thread ends, as its messages go with it.
struct QueueOwner {
  DWORD thread = 0;
  std::shared_ptr<Queue> queue;
  ~QueueOwner() {
    if (!queue) return;
    auto& d = Messages();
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
    auto& d = Messages();
    std::lock_guard lock(d.mu);
    d.queues[this_queue.thread] = this_queue.queue;
  }
  return *this_queue.queue;
}

BOOL Post(DWORD thread, Entry entry) {
  std::shared_ptr<Queue> queue;
  {
    auto& d = Messages();
    std::lock_guard lock(d.mu);
    auto it = d.queues.find(thread);
    if (it != d.queues.end()) queue = it->second;
  }
  if (!queue) {
    win32::SetLastError(ERROR_INVALID_THREAD_ID);
    return win32::FALSE;
  }
  entry.msg.time = detail::TickCount();
  {
    std::lock_guard lock(queue->mu);
    queue->messages.push_back(std::move(entry));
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
// Hook events and failures match every filter and are always taken out.
std::optional<Entry> Take(Queue& q, HWND hwnd, UINT lo, UINT hi, bool remove) {
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    bool special = it->call || it->failure != 0;
    if (!special && it->msg.message != WM_QUIT && !Matches(it->msg, hwnd, lo, hi)) continue;
    Entry out = (remove || special) ? std::move(*it) : *it;
    if (remove || special) q.messages.erase(it);
    return out;
  }
  return std::nullopt;
}

// Runs the hook events that come first; answers the first message or failure.
std::optional<Entry> TakeMessage(Queue& q, std::unique_lock<std::mutex>& lock, HWND hwnd, UINT lo, UINT hi,
                                 bool remove, bool wait) {
  for (;;) {
    std::optional<Entry> e;
    if (wait) {
      q.cv.wait(lock, [&] { return (e = Take(q, hwnd, lo, hi, remove)).has_value(); });
    } else {
      e = Take(q, hwnd, lo, hi, remove);
      if (!e) return std::nullopt;
    }
    if (!e->call) return e;
    lock.unlock();
    e->call();
    lock.lock();
  }
}

}  // namespace

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return Post(threadId, Entry{MSG{nullptr, message, wParam, lParam, 0, {}}, {}, 0});
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD thread = 0;
  {
    auto& d = Messages();
    std::lock_guard lock(d.mu);
    auto it = d.windows.find(hwnd);
    if (it == d.windows.end()) {
      win32::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return win32::FALSE;
    }
    thread = it->second.thread;
  }
  return Post(thread, Entry{MSG{hwnd, message, wParam, lParam, 0, {}}, {}, 0});
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  Queue& q = OwnQueue();
  std::unique_lock lock(q.mu);
  Entry taken = *TakeMessage(q, lock, hwnd, filterMin, filterMax, true, true);
  if (taken.failure != 0) {
    win32::SetLastError(taken.failure);
    return -1;
  }
  if (msg != nullptr) *msg = taken.msg;
  return taken.msg.message == WM_QUIT ? win32::FALSE : win32::TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
  Queue& q = OwnQueue();
  std::unique_lock lock(q.mu);
  auto taken = TakeMessage(q, lock, hwnd, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0, false);
  // A failure is GetMessageW's: it stays for it.
  if (taken && taken->failure != 0) {
    q.messages.push_front(std::move(*taken));
    return win32::FALSE;
  }
  if (!taken) return win32::FALSE;
  if (msg != nullptr) *msg = taken->msg;
  return win32::TRUE;
}

BOOL TranslateMessage(const MSG*) { return win32::FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  WNDPROC proc = nullptr;
  {
    auto& d = Messages();
    std::lock_guard lock(d.mu);
    auto it = d.windows.find(msg->hwnd);
    if (it != d.windows.end()) proc = it->second.proc;
  }
  return proc == nullptr ? 0 : proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  OwnQueue();
  Post(GetCurrentThreadId(), Entry{MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0, 0, {}}, {}, 0});
}

HWND CreateMessageWindow(WNDPROC proc) {
  OwnQueue();
  auto& d = Messages();
  std::lock_guard lock(d.mu);
  auto hwnd = reinterpret_cast<HWND>(d.nextWindow++);
  d.windows[hwnd] = Window{GetCurrentThreadId(), proc};
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  auto& d = Messages();
  std::lock_guard lock(d.mu);
  if (d.windows.erase(hwnd) == 0) {
    win32::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return win32::FALSE;
  }
  return win32::TRUE;
}

namespace detail {

DWORD TickCount() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool PostCall(DWORD thread, std::function<void()> call) {
  return Post(thread, Entry{MSG{}, std::move(call), 0}) != win32::FALSE;
}

std::optional<DWORD> MessageWindowThread(HWND hwnd) {
  auto& d = Messages();
  std::lock_guard lock(d.mu);
  auto it = d.windows.find(hwnd);
  if (it == d.windows.end()) return std::nullopt;
  return it->second.thread;
}

}  // namespace detail

namespace testing {

void FailNextGetMessage(DWORD threadId, DWORD error) { Post(threadId, Entry{MSG{}, {}, error}); }

}  // namespace testing
}  // namespace zx::platform::winmsg
