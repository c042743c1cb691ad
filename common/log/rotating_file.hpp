#pragma once

// A size-rotating log file on spdlog: before a write would take the file past its limit the
// file is renamed to "<stem>-<UTC time>.<ext>" and a fresh one is started; in the background
// old files beyond the count or the age are removed and the rest are gzip-compressed
// ("<stem>-<UTC time>.<ext>.gz"), which is the form the log export looks for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace zx::log {

struct RotationOptions {
  std::uint64_t maxSize = 200ull * 1024 * 1024;
  int maxBackups = 5;
  std::chrono::hours maxAge = std::chrono::hours(28 * 24);
  bool compress = true;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::filesystem::path file, RotationOptions options = {});
  ~RotatingFileSink() override;

  const std::filesystem::path& path() const { return file_; }
  // Closes the live file; a later record opens it again.
  void Close();
  // Blocks until the background removal and compression of rotated files has caught up.
  void WaitForCleanup();
  // The name a file rotated at `t` gets, before compression.
  std::filesystem::path BackupName(std::chrono::system_clock::time_point t) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void OpenLocked();
  void RotateLocked();
  void CloseLocked();
  void MillLoop();
  void MillOnce();

  std::filesystem::path file_;
  RotationOptions options_;
  std::FILE* fp_ = nullptr;
  std::uint64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  std::uint64_t millRequested_ = 0;
  std::uint64_t millDone_ = 0;
  bool stopping_ = false;
  std::thread mill_;
};

}  // namespace zx::log
