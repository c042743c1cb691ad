#pragma once

// Panics: the fault a program raises when one of its own invariants fails. A panic ends the
// thread it happens in, or only the task when it happens inside one (run_task). Every panic, and
// every exception that leaves a thread or a task, first runs the process-wide panic handler on
// the failing thread; the handler a program installs may pass the panic on to the one it replaced.
// The first handler is the default report on standard error.

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace zx {

struct PanicInfo {
  std::optional<std::string> message;  // none when what was thrown carries no text
  std::optional<std::source_location> location;  // where panic() was called, when known
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// What panic() throws.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// Installs `handler` in place of the current one, which it answers. From the first call on, an
// exception that leaves a thread runs the handler before the process ends as it would have.
PanicHandler replace_panic_handler(PanicHandler handler);

// "thread '<name>' panicked at <file>:<line>:<column>:" and the message, on standard error.
void default_panic_report(const PanicInfo& info);

// The panic of the exception being handled (call inside a catch block).
PanicInfo current_panic();

// Runs the handler for a panic caught by the caller.
void report_panic(const PanicInfo& info);

// Runs `task`; a panic or exception that leaves it runs the panic handler and is answered as its
// message ("non-string panic payload" when it has none). Nothing else of the process ends.
std::optional<std::string> run_task(const std::function<void()>& task);

// The calling thread's name, "main" for the process's first thread, "<unnamed>" for a thread
// that was given none.
std::string current_thread_name();
// A number that tells the calling thread apart from every other thread of the process.
std::uint64_t current_thread_number();

}  // namespace zx
