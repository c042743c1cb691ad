#pragma once

// Running a piece of work as the user logged on at the physical console. The impersonation is
// left in force on the calling thread, so callers run this on a thread started for that one
// piece of work: the rest of the process keeps the account that runs it.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zx::updater::daemon::windows {

// Makes the calling thread carry the console user's identity; the error text when it cannot.
std::optional<std::string> impersonate_console_user();

template <class Work>
std::expected<std::invoke_result_t<Work&>, std::string> run_as_console_user(Work&& work) {
  if (auto error = impersonate_console_user()) return std::unexpected(std::move(*error));
  return work();
}

}  // namespace zx::updater::daemon::windows
