#pragma once

// For the binding's tests: a logger whose records a test reads back.

#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/log/logger.hpp"

namespace zx::skyfold::cldapi::testing {

// The user's root below the home folder C:\Users\u1 that the tests set in USERPROFILE.
inline const std::string kRoot = "C:\\Users\\u1\\Zembrix-u1";

class RecordingHook : public zx::log::HookI {
 public:
  std::vector<zx::log::Level> Levels() const override { return zx::log::AllLevels(); }
  zx::Status Fire(zx::log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return {};
  }
  std::vector<zx::log::Record> Records(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<zx::log::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Whether a record's message starts with the text.
  bool Logged(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<zx::log::Record> records_;
};

// The text of a record's "error" field, which holds an error rather than a text.
inline std::string LoggedError(const zx::log::Record& r) {
  auto field = r.fields.find("error");
  if (field == r.fields.end()) return "(no error field)";
  if (const auto* error = std::get_if<zx::Error>(&field->second)) return error->message();
  if (const auto* text = std::get_if<std::string>(&field->second)) return *text;
  return "(not an error)";
}

// A logger of the test's own, so that records of other tests do not mix in.
struct RecordedLog {
  RecordedLog() {
    logger.SetLevel(zx::log::Level::Trace);
    logger.SetOutput(nullptr);
    logger.AddHook(hook);
  }
  zx::log::Entry Entry() { return zx::log::Entry(logger); }
  zx::log::Logger logger;
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
};

}  // namespace zx::skyfold::cldapi::testing
