/*
 * Raises panics, describes caught exceptions and passes them to one process-wide handler. run_task
 * catches what leaves a task and reports it, while on_terminate does the same for an exception
 * that nobody caught and then ends the process. Both go through current_panic and report_panic,
 * and the handler they reach lives in the mutex-guarded slot.
 */
#include "common/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

namespace zx {
namespace {

struct HandlerSlot {
  std::mutex mu;
  PanicHandler handler = default_panic_report;
  std::terminate_handler previous_terminate = nullptr;
  bool terminate_hooked = false;
};

HandlerSlot& slot() {
  static auto* s = new HandlerSlot;  // never destroyed: a thread may panic while the process exits
  return *s;
}

// An exception left a thread: the panic handler sees it before the process ends as before.
[[noreturn]] void on_terminate() {
  // current_panic rethrows, which without an active exception would call terminate again, so that
  // case gets a fixed message.
  report_panic(std::current_exception() ? current_panic() : PanicInfo{"terminate called", std::nullopt});
  std::terminate_handler previous;
  {
    std::lock_guard lock(slot().mu);
    previous = slot().previous_terminate;
  }
  // If there is no earlier terminate handler, or it returns, abort still ends the process.
  if (previous != nullptr) previous();
  std::abort();
}

std::string process_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

PanicHandler replace_panic_handler(PanicHandler handler) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  // Hooked once only: a second set_terminate would answer on_terminate itself as the previous
  // handler, and on_terminate would then call itself without end.
  if (!s.terminate_hooked) {
    s.previous_terminate = std::set_terminate(on_terminate);
    s.terminate_hooked = true;
  }
  std::swap(s.handler, handler);
  return handler;
}

void default_panic_report(const PanicInfo& info) {
  std::string where = info.location ? fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(),
                                                  info.location->column())
                                    : std::string("<unknown>");
  std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(), where,
                                 info.message.value_or("non-string panic payload"));
  // The report goes out in a single write, so reports from threads that panic together do not mix
  // line by line.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicInfo current_panic() {
  try {
    throw;
  } catch (const Panic& p) {
    return PanicInfo{p.what(), p.where()};
  } catch (const std::exception& e) {
    return PanicInfo{e.what(), std::nullopt};
  } catch (...) {
    return PanicInfo{std::nullopt, std::nullopt};
  }
}

void report_panic(const PanicInfo& info) {
  PanicHandler handler;
  {
    std::lock_guard lock(slot().mu);
    // The handler is copied and then run outside the lock, so it may itself call
    // replace_panic_handler without deadlock.
    handler = slot().handler;
  }
  if (handler) handler(info);
}

std::optional<std::string> run_task(const std::function<void()>& task) {
  try {
    task();
    return std::nullopt;
  } catch (...) {
    PanicInfo info = current_panic();
    report_panic(info);
    return info.message.value_or("non-string panic payload");
  }
}

std::string current_thread_name() {
  // On Linux the first thread's id equals the process id.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  // A thread that was never named carries the process's name.
  static const std::string inherited = process_name();
  if (name == inherited) return "<unnamed>";
  return name;
}

std::uint64_t current_thread_number() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

}  // namespace zx
