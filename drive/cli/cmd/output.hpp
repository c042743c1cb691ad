#pragma once

// What the listing, job, doctor and share commands print with: delimited rows, ids, elapsed
// times at the terminal's right edge, progress steps and aligned columns.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/csv.hpp"
#include "common/tabwriter.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cmd {

namespace detail {
inline void writeValue(std::ostream& w, bool v) { w << (v ? "true" : "false"); }
template <class T>
void writeValue(std::ostream& w, const T& v) {
  w << v;
}
template <class T>
void writeCell(std::ostream& w, bool isCSV, const T& v) {
  // Numbers and booleans never need quotes.
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if (isCSV) return void(w << csv::Field(v));
  }
  writeValue(w, v);
}
}  // namespace detail

// The values separated by commas (CSV) or tabs; only CSV cells that need it are quoted.
template <class... Values>
void printWithDelim(std::ostream& w, bool isCSV, const Values&... values) {
  [[maybe_unused]] const char* sep = "";
  ((w << sep, detail::writeCell(w, isCSV, values), sep = isCSV ? "," : "\t"), ...);
}
template <class... Values>
void printWithDelimln(std::ostream& w, bool isCSV, const Values&... values) {
  printWithDelim(w, isCSV, values...);
  w << '\n';
}

// One tab-separated row for the aligner.
template <class... Values>
std::string tabRow(const Values&... values) {
  std::ostringstream line;
  printWithDelimln(line, false, values...);
  return line.str();
}

// Empty for the zero id; UUID text for the format "uuid" exactly; standard base64 otherwise.
std::string idStr(std::string_view format, const collection::ID& id);
// The text form of a version's bytes.
inline std::string versionTextOfBytes(const std::string& bytes) { return collection::ToVersion(bytes).String(); }

// The seconds a command took, as its timing lines print them.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct printerOption {
  bool withFileLockInfo = false;
  std::string format;
  std::string filterType;  // upper-cased; names FILE, DIR and/or LINK
  bool outputCSV = false;
  bool withLinkURL = false;
};
// Ends the process when the filter names no kind of node.
printerOption newPrinterOption(std::string format, std::string filterType, bool withFileLockInfo, bool outputCSV,
                               bool withLinkURL);

// The console width of the file when it is a terminal; 80 otherwise.
int terminalWidth(std::FILE* w);
// "350ms" below a second (cut, not rounded), "1.52s" from a second on.
std::string formatDuration(std::chrono::nanoseconds d);
void writeAlignedElapsed(std::ostream& out, std::FILE* terminal, std::size_t labelWidth, std::chrono::nanoseconds elapsed);
void writeAlignedLabelElapsed(std::ostream& out, std::FILE* terminal, std::string_view label,
                              std::chrono::nanoseconds elapsed);

// The share command's options; progress and confirmation go to `output`, standard output
// unless set.
struct shareOptions {
  std::ostream* output = nullptr;
  std::FILE* terminal = nullptr;  // what the output's width is read from
  std::istream* input = nullptr;  // where the confirmation is read
  std::string userID;
  std::string url;
  std::vector<std::string> editShareUsers;
  std::vector<std::string> editUsers;
  std::vector<std::string> readOnlyUsers;
  std::vector<std::string> viewOnlyUsers;
  bool jsonOutput = false;
  bool noConfirm = false;

  std::ostream& progressOutput() const;

  // One indented line: the label now, its duration at the right edge when the step completes.
  std::function<void()> step(std::string_view label) const;
  // The label on a line of its own; the inner steps below it; "    └─ total" and the duration
  // when the block completes.
  std::function<void()> stepBlock(std::string_view label) const;
};

// The plain logger's fatal form: date, time and the text on standard error, status 1.
[[noreturn]] void fatalPlain(const std::string& text);

// Standard output with its tab-separated cells aligned into columns; closing flushes.
class stdoutWriter {
 public:
  stdoutWriter(std::size_t minWidth, std::size_t tabWidth, std::size_t padding, char padChar = ' ');
  void Write(std::string_view text) { tabWriter.Write(text); }
  void Close() { tabWriter.Flush(); }

 private:
  TabWriter tabWriter;
};

}  // namespace zx::cmd
