#pragma once

// For tests: a sink that keeps every record, so that a test can look for the records a
// behaviour must leave (level, target, message, fields in order). Installing it replaces the
// process-wide sink until the capture ends.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "navwatch/src/logging/log.hpp"

namespace zx::navwatch::logging {

class CapturingSink final : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override;

  std::vector<Record> records() const;
  // Records with this message, in the order they were made.
  std::vector<Record> with_message(std::string_view message) const;
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  // Waits until a record with the message has arrived; the first one, or none on time-out.
  std::optional<Record> wait_for(std::string_view message,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a fresh CapturingSink for its lifetime and puts the previous sink back afterwards.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  CapturingSink& operator*() const { return *sink_; }
  CapturingSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

// The integer of a field, if the record has it as one (either signedness).
std::optional<std::int64_t> int_field(const Record& record, std::string_view name);
// The text of a field, if the record has it as text.
std::optional<std::string> text_field(const Record& record, std::string_view name);
// The field names in order.
std::vector<std::string> field_names(const Record& record);

}  // namespace zx::navwatch::logging
