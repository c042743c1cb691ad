#pragma once

// The one-line status of a bulk upload on a terminal: files done of queued, MiB sent, the rate
// since the start and, once the walk has ended and the total is known, a percentage. Redrawn
// in place with "\r" at most ten times a second.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace zx::cmd {

struct uploadProgress {
  std::uint64_t filesDone = 0;
  std::uint64_t filesQueued = 0;
  std::uint64_t bytesSent = 0;
  bool walkEnded = false;
};

class progressLine {
 public:
  static constexpr Clock::duration kMinRedraw = std::chrono::milliseconds(100);

  // The clock starts the rate's time at construction; `write` gets the terminal's text.
  progressLine(Clock& clock, std::function<void(std::string_view)> write);

  // Draws the status unless the last drawing is less than kMinRedraw old.
  void Draw(const uploadProgress& p);
  // Blanks the line and leaves the cursor at its start, so that other output takes its place;
  // the next Draw shows it again.
  void Erase();

  // The status text alone, `elapsed` after the start.
  static std::string Render(const uploadProgress& p, Clock::duration elapsed);

 private:
  Clock& clock_;
  std::function<void(std::string_view)> write_;
  Clock::time_point start_;
  std::optional<Clock::time_point> lastDraw_;
  std::size_t shown_ = 0;  // width of what is on the line now
};

}  // namespace zx::cmd
