#pragma once

// The provider's hooks on the process-wide logger: one per log file, which routes each record
// by its "userID", and one that stamps every record with the process's id and instance.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/log/rotating_file.hpp"

namespace zx::skyfold::logging {

// A record without "userID" goes to every file; one with an empty "userID" to the global file
// (whose UserID is empty); one with a user's id only to that user's file (ids compared
// ignoring case); a "userID" that is not text is a failure.
class Hook final : public zx::log::HookI {
 public:
  Hook(std::shared_ptr<zx::log::RotatingFileSink> writer, std::vector<zx::log::Level> levels, std::string userID)
      : Writer(std::move(writer)), LogLevels(std::move(levels)), UserID(std::move(userID)) {}

  std::vector<zx::log::Level> Levels() const override { return LogLevels; }
  zx::Status Fire(zx::log::Record& record) override;

  std::shared_ptr<zx::log::RotatingFileSink> Writer;
  std::vector<zx::log::Level> LogLevels;
  std::string UserID;
};

class processFieldsHook final : public zx::log::HookI {
 public:
  processFieldsHook(std::int64_t pid, std::string instance) : pid_(pid), instance_(std::move(instance)) {}

  std::vector<zx::log::Level> Levels() const override { return zx::log::AllLevels(); }
  // Sets "pid" and "procInstance"; never fails.
  zx::Status Fire(zx::log::Record& record) override;

 private:
  std::int64_t pid_;
  std::string instance_;
};

// The process's one process-fields hook: its instance text chosen once (RandomString, or
// "unknown" when the random source fails).
std::shared_ptr<processFieldsHook> ProcessFieldsHook();

// Adds ProcessFieldsHook() to the process-wide logger, once per process.
void registerProcessFieldsHook();

}  // namespace zx::skyfold::logging
