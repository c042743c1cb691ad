#pragma once

// A job's progress counter: draws nothing, and may be read by a listing while the job's body
// advances it.

#include <cstdint>
#include <mutex>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"

namespace zx::asyncjob {

class SilentProgress final : public collection::ProgressBar {
 public:
  explicit SilentProgress(std::int64_t total = 1) : ProgressBar(total) {}

  Status Add(std::int64_t n) override {
    std::lock_guard lock(mu_);
    return ProgressBar::Add(n);
  }
  void ChangeMax(std::int64_t total) override {
    std::lock_guard lock(mu_);
    ProgressBar::ChangeMax(total);
  }
  void Reset() override {
    std::lock_guard lock(mu_);
    ProgressBar::Reset();
  }
  // Count divided by maximum; NaN or infinite when the maximum is 0.
  double Fraction() const {
    std::lock_guard lock(mu_);
    return static_cast<double>(Current()) / static_cast<double>(Total());
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace zx::asyncjob
