#pragma once

// The status line of a bulk upload on standard error while the uploader runs, when standard
// error is a terminal: it follows the uploader's counters and every sent block, and steps aside
// for the uploader's own lines. Piped or redirected output gets nothing of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "drive/cli/cmd/progress_line.hpp"

namespace zx::cli::upload {
class Uploader;
}

namespace zx::cmd {

class uploadStatusLine {
 public:
  // Hooks into the uploader's progress and output; set up before its Execute.
  explicit uploadStatusLine(cli::upload::Uploader& uploader);
  // Stops drawing and erases the line.
  ~uploadStatusLine();
  uploadStatusLine(const uploadStatusLine&) = delete;
  uploadStatusLine& operator=(const uploadStatusLine&) = delete;

  // Only for a terminal on standard error; otherwise nothing.
  static std::unique_ptr<uploadStatusLine> ForStderr(cli::upload::Uploader& uploader);

 private:
  void tick();
  uploadProgress snapshot() const;

  cli::upload::Uploader& uploader_;
  std::atomic<std::uint64_t> bytesSent_{0};
  std::mutex mu_;  // the terminal's line, and whether it may still be drawn
  std::condition_variable stop_;
  bool ended_ = false;
  progressLine line_;
  std::thread ticker_;
};

}  // namespace zx::cmd
