#include "drive/filesync_daemon/logging/panic_guard.hpp"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace zx::logging {

void LogCaughtPanic(const Entry& entry, std::exception_ptr failure) {
  std::string msg = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
  }
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  entry.WithField("stackTrace", trace.str()).WithField("panicMsg", msg).Error("Panic");
}

void SingleStackTrace(const Entry& entry, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    LogCaughtPanic(entry, std::current_exception());
  }
}

}  // namespace zx::logging
