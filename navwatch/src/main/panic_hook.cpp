#include "navwatch/src/main/panic_hook.hpp"

#include <memory>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "navwatch/src/main/log_files.hpp"
#include "platform/fs/paths.hpp"

namespace zx::navwatch::main {
namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kIntervalsTo1970 = 116444736000000000;

struct HookState {
  std::mutex mu;  // keeps the blocks of simultaneous panics whole
  platform::fs::File file;
  PanicHandler previous;
};

}  // namespace

std::string panic_record(const PanicInfo& info, const PanicContext& context) {
  const auto since_1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(context.time.time_since_epoch()).count() / 100;
  std::string location = "<unknown>";
  if (info.location) {
    location = fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(), info.location->column());
  }
  std::string out;
  out += fmt::format("timestamp: SystemTime {{ intervals: {} }}\n", since_1970 + kIntervalsTo1970);
  out += fmt::format("thread: {}\n", context.thread_name.empty() ? "<unnamed>" : context.thread_name);
  out += fmt::format("thread_id: ThreadId({})\n", context.thread_number);
  out += fmt::format("message: {}\n", info.message.value_or("non-string panic payload"));
  out += fmt::format("location: {}\n", location);
  out += "backtrace:\n";
  out += context.backtrace;
  out += "\n";
  out += std::string(40, '-') + "\n";
  return out;
}

Result<std::string> install_panic_hook(const std::string& logs_dir) {
  if (auto made = create_logs_dir(logs_dir); !made) return fail(made.error());
  const std::string path = platform::fs::Join(logs_dir, kPanicLogFileName);
  auto file = open_log_file(path);
  if (!file) return fail(file.error().wrap_as("failed to open stderr log file"));
  auto state = std::make_shared<HookState>();
  state->file = std::move(*file);
  state->previous = replace_panic_handler([state](const PanicInfo& info) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    const std::string record = panic_record(
        info, PanicContext{std::chrono::system_clock::now(), current_thread_name(), current_thread_number(), trace.str()});
    {
      std::lock_guard lock(state->mu);
      (void)state->file.WriteAll(record);  // a failed write leaves nothing to tell it to
    }
    if (state->previous) state->previous(info);
  });
  return path;
}

}  // namespace zx::navwatch::main
