#pragma once

// One log line of the update service:
//   [2026-06-04 21:47:02.123456 +02:00] INFO [updater/src/context/store.cpp:42] text
// in local time, with the source path relative to the repository.

#include <memory>
#include <string_view>

#include <spdlog/formatter.h>

namespace zx::updater::daemon::misc {

class LineFormat final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// The path as the repository names it, when the build recorded it under the repository.
std::string_view repository_path(std::string_view compiled_path);

}  // namespace zx::updater::daemon::misc
