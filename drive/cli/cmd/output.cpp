/*
 * Formats ids, durations and printer options, and writes progress lines whose elapsed time ends at
 * the right edge of the terminal. A progress step prints its label at once and returns a closure;
 * calling it computes the elapsed time, pads to the width and ends the line. The text may go to a
 * caller's stream while the width is read from a separate FILE, so the two are passed side by
 * side. Bad filters and failed progress writes end the process.
 */
#include "drive/cli/cmd/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::cmd {
namespace {

void writeSpaces(std::ostream& out, std::FILE* terminal, std::size_t used) {
  const auto width = static_cast<std::size_t>(terminalWidth(terminal));
  // The comparison guards the unsigned subtraction. With 80 columns, 75 used leave 5 spaces; 84
  // used give 0, which the next line raises to 2 so that label and time never touch.
  std::size_t n = width > used ? width - used : 0;
  out << std::string(std::max<std::size_t>(n, 2), ' ');
}

// An explicit terminal wins. Otherwise stdout is measured only when progress really goes there; a
// caller's own stream yields null, which terminalWidth turns into 80.
std::FILE* progressTerminal(const shareOptions& o) {
  if (o.terminal != nullptr) return o.terminal;
  return o.output == nullptr ? stdout : nullptr;
}

void checked(std::ostream& out) {
  if (!out) logging::Entry().Fatal("write to the progress output failed");
}

}  // namespace

std::string idStr(std::string_view format, const collection::ID& id) {
  if (id.IsZero()) return {};
  if (format == "uuid") return id.UUID();
  return base64::encode(id.view());
}

printerOption newPrinterOption(std::string format, std::string filterType, bool withFileLockInfo, bool outputCSV,
                               bool withLinkURL) {
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(filterType.begin(), filterType.end(), filterType.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Substring tests, so "file,dir" passes, and so does "directory", as it contains DIR. An empty
  // filter fails.
  if (filterType.find("FILE") == std::string::npos && filterType.find("DIR") == std::string::npos &&
      filterType.find("LINK") == std::string::npos) {
    logging::Entry().Fatal(fmt::format("Invalid filter type: {}", filterType));
  }
  // Filled by position, so the order must follow the struct's fields. The filter is stored
  // upper-cased, the format as given.
  return printerOption{withFileLockInfo, std::move(format), std::move(filterType), outputCSV, withLinkURL};
}

int terminalWidth(std::FILE* w) {
  if (w == nullptr) return 80;
  int fd = ::fileno(w);
  winsize size{};
  // The checks run left to right, so the ioctl is reached only for a valid terminal descriptor. A
  // terminal that reports zero columns also counts as 80.
  if (fd < 0 || ::isatty(fd) == 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  if (d < std::chrono::seconds(1)) {
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  return fmt::format("{:.2f}s", std::chrono::duration<double>(d).count());
}

void writeAlignedElapsed(std::ostream& out, std::FILE* terminal, std::size_t labelWidth,
                         std::chrono::nanoseconds elapsed) {
  auto text = formatDuration(elapsed);
  writeSpaces(out, terminal, labelWidth + text.size());
  out << text;
}

void writeAlignedLabelElapsed(std::ostream& out, std::FILE* terminal, std::string_view label,
                              std::chrono::nanoseconds elapsed) {
  auto text = formatDuration(elapsed);
  out << label;
  // Counts characters, not bytes: the "└─ total" label with its indent is 16 bytes but 12 columns
  // wide.
  writeSpaces(out, terminal, characters(label) + characters(text));
  out << text;
}

std::ostream& shareOptions::progressOutput() const { return output != nullptr ? *output : std::cout; }

std::function<void()> shareOptions::step(std::string_view label) const {
  auto& out = progressOutput();
  auto* terminal = progressTerminal(*this);
  out << "  " << label;
  checked(out);
  const auto start = std::chrono::steady_clock::now();
  // Measured now because the label is only a view and may be gone when the closure runs; the 2 is
  // the indent. The closure holds the stream by reference, so the stream must outlive it, while
  // the options object need not.
  const std::size_t width = 2 + characters(label);
  return [&out, terminal, start, width] {
    writeAlignedElapsed(out, terminal, width, std::chrono::steady_clock::now() - start);
    out << '\n';
    checked(out);
  };
}

std::function<void()> shareOptions::stepBlock(std::string_view label) const {
  auto& out = progressOutput();
  auto* terminal = progressTerminal(*this);
  out << "  " << label << '\n';
  checked(out);
  const auto start = std::chrono::steady_clock::now();
  return [&out, terminal, start] {
    writeAlignedLabelElapsed(out, terminal, "    \u2514\u2500 total", std::chrono::steady_clock::now() - start);
    out << '\n';
    checked(out);
  };
}

void fatalPlain(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::cerr << stamp << " " << text << std::endl;
  // Exits normally, so static destructors run, but locals of the callers are not destroyed.
  std::exit(1);
}

stdoutWriter::stdoutWriter(std::size_t minWidth, std::size_t tabWidth, std::size_t padding, char padChar)
    : tabWriter(std::cout, minWidth, tabWidth, padding, padChar) {}

}  // namespace zx::cmd
