/*
 * Lets a test read back what was logged during a call. LogCapture hangs a hook on the process-wide
 * logger, the hook stores a copy of each record under a mutex, and the test filters those copies
 * by message and reads them with fieldText.
 */
#pragma once

// Helpers shared by the key tests.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::collection::testing {

// Collects every record of the process logger while it lives (debug level included).
class LogCapture {
 public:
  // The old level is read in the initialiser list, before the body lowers it to Debug, so the
  // destructor can restore it.
  LogCapture() : hook_(std::make_shared<Hook>()), previous_(logging::StandardLogger().GetLevel()) {
    logging::StandardLogger().SetLevel(logging::Level::Debug);
    logging::StandardLogger().AddHook(hook_);
  }
  ~LogCapture() {
    logging::StandardLogger().RemoveHook(hook_.get());
    logging::StandardLogger().SetLevel(previous_);
  }
  // A copy would remove the same hook and restore the level a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so the caller can walk it while logging goes on.
  std::vector<logging::Record> records() const {
    std::lock_guard lock(hook_->mu);
    return hook_->records;
  }
  std::vector<logging::Record> withMessage(std::string_view message) const {
    std::vector<logging::Record> out;
    for (auto& r : records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  struct Hook : logging::HookI {
    std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
    Status Fire(logging::Record& record) override {
      std::lock_guard lock(mu);
      records.push_back(record);
      return {};
    }
    mutable std::mutex mu;
    std::vector<logging::Record> records;
  };
  std::shared_ptr<Hook> hook_;
  logging::Level previous_;
};

// A field's value as text, numbers in decimal, errors as their message.
inline std::string fieldText(const logging::Record& r, std::string_view key) {
  auto it = r.fields.find(key);
  // The marker tells a missing field from one that is present but empty.
  if (it == r.fields.end()) return "<absent>";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, zx::Error>) return v.message();
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return std::to_string(v);
      },
      it->second);
}

inline std::string bytes(std::size_t n, char fill) { return std::string(n, fill); }

}  // namespace zx::collection::testing
