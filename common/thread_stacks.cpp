#include "common/thread_stacks.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/stacktrace/frame.hpp>
#include <fmt/format.h>

namespace zx {
namespace {

constexpr int kMaxFrames = 64;

struct Capture {
  void* frames[kMaxFrames];
  int count = 0;
  sem_t done;
};

std::atomic<Capture*> g_capture{nullptr};
std::mutex g_mu;

int stackSignal() { return SIGRTMIN + 4; }

void onStackSignal(int) {
  int saved = errno;
  if (Capture* c = g_capture.load()) {
    c->count = ::backtrace(c->frames, kMaxFrames);
    ::sem_post(&c->done);
  }
  errno = saved;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
    struct sigaction sa {};
    sa.sa_handler = onStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stackSignal(), &sa, nullptr);
  });
}

std::string threadName(long tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<long> threadIDs() {
  std::vector<long> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (auto* e = ::readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

void appendFrames(std::string& out, void* const* frames, int count) {
  for (int i = 0; i < count; ++i) {
    boost::stacktrace::frame f(frames[i]);
    std::string name = f.name();
    fmt::format_to(std::back_inserter(out), "  #{} {} {}\n", i, frames[i], name.empty() ? "??" : name);
  }
}

// The frames of another thread; false when it did not answer in time.
bool captureOther(long tid, std::string& out) {
  // A capture that times out is left to a late signal handler and never freed.
  auto* c = new Capture();
  ::sem_init(&c->done, 0, 0);
  g_capture.store(c);
  if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) != 0) {
    g_capture.store(nullptr);
    ::sem_destroy(&c->done);
    delete c;
    return false;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 200'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  int rc;
  while ((rc = ::sem_timedwait(&c->done, &deadline)) == -1 && errno == EINTR) {
  }
  g_capture.store(nullptr);
  if (rc != 0) return false;
  appendFrames(out, c->frames, c->count);
  ::sem_destroy(&c->done);
  delete c;
  return true;
}

}  // namespace

std::string AllThreadStacks() {
  install();
  std::lock_guard lock(g_mu);
  const long self = ::syscall(SYS_gettid);
  std::string out;
  for (long tid : threadIDs()) {
    fmt::format_to(std::back_inserter(out), "thread {} [{}]:\n", tid, threadName(tid));
    if (tid == self) {
      void* frames[kMaxFrames];
      appendFrames(out, frames, ::backtrace(frames, kMaxFrames));
    } else if (!captureOther(tid, out)) {
      out += "  (no answer)\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace zx
