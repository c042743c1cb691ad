/*
 * Hooks into the process-wide logger at construction, sets its level to Debug, and undoes both at
 * destruction. Fire appends to a buffer under a mutex and the readers copy it under the same
 * mutex, so records may arrive while a test inspects. Captures must end in reverse order of their
 * start, since each puts back the level it found.
 */
#pragma once

// Collects the records of the process logger while a test runs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::collection::testing {

class ModelLogCapture {
 public:
  // previous_ is read before the body sets Debug; read later, the destructor would restore Debug.
  ModelLogCapture() : hook_(std::make_shared<Hook>()), previous_(logging::StandardLogger().GetLevel()) {
    logging::StandardLogger().SetLevel(logging::Level::Debug);
    logging::StandardLogger().AddHook(hook_);
  }
  ~ModelLogCapture() {
    logging::StandardLogger().RemoveHook(hook_.get());
    logging::StandardLogger().SetLevel(previous_);
  }
  // A copy would share the hook, and its destructor would unhook the first object too.
  ModelLogCapture(const ModelLogCapture&) = delete;
  ModelLogCapture& operator=(const ModelLogCapture&) = delete;

  std::vector<logging::Record> records() const {
    std::lock_guard lock(hook_->mu);
    return hook_->records;
  }
  std::size_t count(logging::Level level) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.level == level ? 1 : 0;
    return n;
  }
  // Every record's text fields and message joined, to check that a secret never appears.
  std::string allText() const {
    std::string out;
    for (const auto& r : records()) {
      out += r.message + "\n";
      for (const auto& [k, v] : r.fields)
        if (const auto* s = std::get_if<std::string>(&v)) out += k + "=" + *s + "\n";
    }
    return out;
  }

 private:
  struct Hook : logging::HookI {
    std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
    Status Fire(const logging::Record& record) override {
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

// The marker keeps a missing key distinct from an empty value.
inline std::string textField(const logging::Record& r, std::string_view key) {
  const std::string* s = r.TextField(key);
  return s ? *s : "<absent>";
}

}  // namespace zx::collection::testing
