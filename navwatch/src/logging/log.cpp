/*
 * Holds the process-wide sink behind a mutex and turns each logging call into a record for it. The
 * lock covers only reading or replacing the pointer, so sinks run outside it and may be called
 * from several threads at once.
 */
#include "navwatch/src/logging/log.hpp"

#include <mutex>

namespace zx::navwatch::logging {
namespace {

struct Pipeline {
  std::mutex mu;
  std::shared_ptr<Sink> sink;
};

Pipeline& pipeline() {
  static auto* p = new Pipeline;  // never destroyed: threads may log while the process exits
  return *p;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::string error_text(const zx::Error& error) {
  std::string text = error.message();
  // An error "open" caused by "denied" gives "open: denied".
  for (const zx::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text.append(": ").append(cause->message());
  }
  return text;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  auto& p = pipeline();
  std::lock_guard guard(p.mu);
  // The old sink leaves through the return value, so it is not destroyed under the lock.
  std::swap(p.sink, sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  auto& p = pipeline();
  std::lock_guard guard(p.mu);
  return p.sink;
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // This shared pointer keeps the sink alive until the write is done, even if another thread
  // replaces it meanwhile.
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(target), std::string(message), {}};
  record.fields.reserve(fields.size());
  for (const Field& f : fields) record.fields.emplace_back(std::string(f.name), f.value);
  sink->write(record);
}

}  // namespace zx::navwatch::logging
