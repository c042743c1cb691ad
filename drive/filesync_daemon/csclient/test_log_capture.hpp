#pragma once

// A capture of the process log for request tests, to check what is logged and what is not.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient::testing {

// Keeps every record of the process logger from Install until Uninstall.
class LogCapture final : public logging::HookI {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    logging::StandardLogger().AddHook(c);
    return c;
  }
  ~LogCapture() override = default;
  void Uninstall() { logging::StandardLogger().RemoveHook(this); }
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  Status Fire(logging::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return {};
  }
  std::vector<logging::Record> Messages(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<logging::Record> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }
  // Whether any record holds the text in its message or in a text field.
  bool Mentions(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message.find(text) != std::string::npos) return true;
      for (const auto& [k, v] : r.fields) {
        if (const auto* s = std::get_if<std::string>(&v); s && s->find(text) != std::string::npos) return true;
        if (const auto* e = std::get_if<Error>(&v); e && e->message().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

}  // namespace zx::csclient::testing
