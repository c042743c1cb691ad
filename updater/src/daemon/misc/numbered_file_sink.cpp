#include "updater/src/daemon/misc/numbered_file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "updater/src/context/os_text.hpp"

namespace zx::updater::daemon::misc {
namespace {

namespace stdfs = std::filesystem;

using context::os_text;

}  // namespace

NumberedFileSink::NumberedFileSink(NumberedFileOptions options) : options_(std::move(options)) {}

NumberedFileSink::~NumberedFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

stdfs::path NumberedFileSink::current_path() const {
  return options_.dir / fmt::format("{}_rCURRENT.{}", options_.base, options_.suffix);
}

stdfs::path NumberedFileSink::rotated_path(std::uint64_t number) const {
  return options_.dir / fmt::format("{}_r{:05}.{}", options_.base, number, options_.suffix);
}

Status NumberedFileSink::start() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  stdfs::create_directories(options_.dir, ec);
  if (ec) return fail(fmt::format("failed to create log folder {}: {}", options_.dir.string(), os_text(ec)));
  if (!stdfs::is_directory(options_.dir, ec)) {
    return fail(fmt::format("log folder {} is not a folder", options_.dir.string()));
  }
  if (auto moved = move_current_aside(); !moved) return moved;
  if (auto opened = open_new_current(); !opened) return opened;
  clean_up();
  return {};
}

Status NumberedFileSink::open_new_current() {
  if (file_ != nullptr) std::fclose(file_);
  written_ = 0;
  file_ = std::fopen(current_path().c_str(), "wbe");
  if (file_ == nullptr) {
    return fail(fmt::format("failed to create log file {}: {}", current_path().string(), std::strerror(errno)));
  }
  return {};
}

namespace {

// The number of a rotated file's name, or none for any other name.
std::optional<std::uint64_t> rotated_number(const std::string& name, const NumberedFileOptions& options) {
  const std::string prefix = options.base + "_r";
  const std::string ending = "." + options.suffix;
  if (name.size() <= prefix.size() + ending.size() || !name.starts_with(prefix) || !name.ends_with(ending)) {
    return std::nullopt;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - ending.size());
  if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

std::vector<std::pair<std::uint64_t, stdfs::path>> rotated_files(const NumberedFileOptions& options) {
  std::vector<std::pair<std::uint64_t, stdfs::path>> found;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(options.dir, ec)) {
    if (auto number = rotated_number(entry.path().filename().string(), options)) {
      found.emplace_back(*number, entry.path());
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return found;
}

}  // namespace

Status NumberedFileSink::move_current_aside() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  auto rotated = rotated_files(options_);
  const std::uint64_t next = rotated.empty() ? 0 : rotated.front().first + 1;
  std::error_code ec;
  stdfs::rename(current_path(), rotated_path(next), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("failed to rename log file {}: {}", current_path().string(), os_text(ec)));
  }
  return {};
}

void NumberedFileSink::clean_up() {
  auto rotated = rotated_files(options_);
  for (std::size_t i = options_.keep; i < rotated.size(); ++i) {
    std::error_code ec;
    stdfs::remove(rotated[i].second, ec);  // the service goes on; the next clean-up tries again
  }
}

void NumberedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (written_ > options_.limit) {
    // A failed rotation keeps writing to what is open, or drops the line when nothing is.
    (void)move_current_aside();
    (void)open_new_current();
    clean_up();
  }
  if (file_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) written_ += line.size();
  std::fflush(file_);
}

void NumberedFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace zx::updater::daemon::misc
