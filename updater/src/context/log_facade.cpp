#include "updater/src/context/log_facade.hpp"

#include <mutex>

namespace zx::updater::context {
namespace {

struct Sink {
  std::mutex mu;
  LogSink sink;
};

Sink& current() {
  static Sink s;
  return s;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  Sink& s = current();
  std::lock_guard lock(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

bool log_sink_installed() {
  Sink& s = current();
  std::lock_guard lock(s.mu);
  return static_cast<bool>(s.sink);
}

void log(LogLevel level, std::string_view target, std::string text, std::source_location location) {
  LogSink sink;
  {
    Sink& s = current();
    std::lock_guard lock(s.mu);
    sink = s.sink;
  }
  if (sink) sink(LogRecord{level, std::string(target), std::move(text), location});
}

}  // namespace zx::updater::context
