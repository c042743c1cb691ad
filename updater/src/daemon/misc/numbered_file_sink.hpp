#pragma once

// The update service's log files: the current file "<base>_rCURRENT.<suffix>" and the rotated
// ones "<base>_r00000.<suffix>", "<base>_r00001.<suffix>", ... A file is rotated to the next
// number once more than the limit has been written to it, and at start-up; the newest `keep`
// rotated files stay, older ones are deleted. The check, the rotation and the write of a line
// happen under the sink's one lock, so lines never interleave and never split.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "common/error.hpp"

namespace zx::updater::daemon::misc {

struct NumberedFileOptions {
  std::filesystem::path dir;
  std::string base = "updater";
  std::string suffix = "log";
  std::uint64_t limit = 1'000'000;
  std::size_t keep = 20;
};

class NumberedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit NumberedFileSink(NumberedFileOptions options);
  ~NumberedFileSink() override;

  // Creates the folder, moves an existing current file to the next number, starts a new one.
  Status start();
  std::filesystem::path current_path() const;
  std::filesystem::path rotated_path(std::uint64_t number) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  Status open_new_current();
  // Renames the current file to the next free number; absent is no failure.
  Status move_current_aside();
  void clean_up();

  NumberedFileOptions options_;
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
};

}  // namespace zx::updater::daemon::misc
