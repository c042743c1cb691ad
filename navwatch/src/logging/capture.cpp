/*
 * Keeps log records in memory for tests and looks them up by message or field. Logging threads
 * append under the sink's mutex, and readers get copies, so a test can inspect results while other
 * threads still log. Capture swaps such a sink in as the process-wide one and restores the
 * previous sink when it ends.
 */
#include "navwatch/src/logging/capture.hpp"

#include "common/test_wait.hpp"

namespace zx::navwatch::logging {

void CapturingSink::write(const Record& record) {
  std::lock_guard guard(mu_);
  records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard guard(mu_);
  return records_;
}

std::vector<Record> CapturingSink::with_message(std::string_view message) const {
  std::vector<Record> found;
  std::lock_guard guard(mu_);
  for (const Record& r : records_) {
    if (r.message == message) found.push_back(r);
  }
  return found;
}

std::optional<Record> CapturingSink::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
  std::optional<Record> found;
  zx::testing::WaitFor(
      [&] {
        // The lock is taken anew for each check and not held between them, so writers can add the
        // awaited record.
        auto all = with_message(message);
        if (!all.empty()) found = all.front();
        return found.has_value();
      },
      timeout);
  return found;
}

void CapturingSink::clear() {
  std::lock_guard guard(mu_);
  records_.clear();
}

// The order of the members matters: sink_ must be built before previous_, whose initializer
// installs it.
Capture::Capture() : sink_(std::make_shared<CapturingSink>()), previous_(set_sink(sink_)) {}
Capture::~Capture() { set_sink(previous_); }

std::optional<std::int64_t> int_field(const Record& record, std::string_view name) {
  for (const auto& [key, value] : record.fields) {
    if (key != name) continue;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    // A field with the right name but another type is skipped, and the search goes on to later
    // fields of that name.
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::string> text_field(const Record& record, std::string_view name) {
  for (const auto& [key, value] : record.fields) {
    if (key != name) continue;
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
  }
  return std::nullopt;
}

std::vector<std::string> field_names(const Record& record) {
  std::vector<std::string> names;
  for (const auto& [key, value] : record.fields) names.push_back(key);
  return names;
}

}  // namespace zx::navwatch::logging
