#pragma once

// The mail-profile tool's only diagnostics: every message goes to standard error and is
// appended as one line (one LF, no timestamp) to "zxprofiler.log" beside the executable. The
// file is opened for appending only and shared for reading, so runs add to it and never lose
// what earlier runs wrote, and people can read it while the tool runs.

#include <string>
#include <string_view>

#include "platform/win32/types.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

class RunLog {
 public:
  // Opens (or creates) the log at `path`; a log that does not open says so on standard error
  // and the run goes on without it.
  explicit RunLog(const std::string& path);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The text up to its first NUL, on standard error and as one line of the log. Never fails
  // towards the caller: failures are told on standard error.
  void write(std::string_view message);

  // "zxprofiler.log" in the folder of the running executable.
  static std::string PathBesideExecutable();

 private:
  platform::win32::HANDLE file_;
};

// The process's run log, opened on first use.
RunLog& Log();

// The current local time as "%a %m/%d/%Y %I:%M %p " (with its trailing blank); "0" when the
// local time cannot be computed.
std::string RunDateText();

}  // namespace zx::zxprofiler::windows_outlook_profiler
