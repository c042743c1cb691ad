#include "drive/cli/cmd/progress_line.hpp"

#include <fmt/format.h>

namespace zx::cmd {

namespace {
constexpr double kMiB = 1024.0 * 1024.0;
}

progressLine::progressLine(Clock& clock, std::function<void(std::string_view)> write)
    : clock_(clock), write_(std::move(write)), start_(clock.now()) {}

std::string progressLine::Render(const uploadProgress& p, Clock::duration elapsed) {
  const double mib = static_cast<double>(p.bytesSent) / kMiB;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? mib / seconds : 0.0;
  std::string text = fmt::format("{}/{} files, {:.1f} MiB, {:.1f} MiB/s", p.filesDone, p.filesQueued, mib, rate);
  if (p.walkEnded) {
    const auto percent = p.filesQueued == 0 ? 100 : p.filesDone * 100 / p.filesQueued;
    text += fmt::format(", {}%", percent);
  }
  return text;
}

void progressLine::Draw(const uploadProgress& p) {
  const auto now = clock_.now();
  if (lastDraw_ && now - *lastDraw_ < kMinRedraw) return;
  lastDraw_ = now;
  std::string text = Render(p, now - start_);
  const std::size_t width = text.size();
  // A shorter status than the last one must not leave the old one's tail behind.
  if (width < shown_) text.append(shown_ - width, ' ');
  shown_ = width;
  write_("\r" + text);
}

void progressLine::Erase() {
  if (shown_ == 0) return;
  write_("\r" + std::string(shown_, ' ') + "\r");
  shown_ = 0;
  // Whatever replaced the line is followed by a fresh status at once.
  lastDraw_.reset();
}

}  // namespace zx::cmd
