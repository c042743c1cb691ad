#include "updater/src/daemon/misc/line_format.hpp"

#include <chrono>
#include <source_location>
#include <string>

#include <fmt/format.h>

#include "common/log/caller.hpp"

namespace zx::updater::daemon::misc {
namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: break;
  }
  return "ERROR";
}

// "+0200" as "+02:00".
std::string utc_offset(std::chrono::system_clock::time_point t) {
  std::string offset = zx::log::LocalTime(t, "%z");
  if (offset.size() != 5) return offset;
  return fmt::format("{}:{}", std::string_view(offset).substr(0, 3), std::string_view(offset).substr(3));
}

// Where this very file was compiled from tells where the repository lies.
std::string_view repository_root() {
  static const std::string root = [] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view kSelf = "updater/src/daemon/misc/line_format.cpp";
    return self.ends_with(kSelf) ? std::string(self.substr(0, self.size() - kSelf.size())) : std::string();
  }();
  return root;
}

}  // namespace

std::string_view repository_path(std::string_view compiled_path) {
  std::string_view root = repository_root();
  if (!root.empty() && compiled_path.starts_with(root)) compiled_path.remove_prefix(root.size());
  return compiled_path;
}

void LineFormat::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(msg.time.time_since_epoch()).count() % 1'000'000;
  const bool located = msg.source.filename != nullptr && *msg.source.filename != '\0';
  fmt::format_to(std::back_inserter(dest), "[{}.{:06} {}] {} [{}:{}] {}\n", zx::log::LocalTime(msg.time),
                 micros < 0 ? micros + 1'000'000 : micros, utc_offset(msg.time), level_text(msg.level),
                 located ? repository_path(msg.source.filename) : std::string_view("<unnamed>"),
                 located ? msg.source.line : 0, std::string_view(msg.payload.data(), msg.payload.size()));
}

std::unique_ptr<spdlog::formatter> LineFormat::clone() const { return std::make_unique<LineFormat>(); }

}  // namespace zx::updater::daemon::misc
