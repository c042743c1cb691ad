#pragma once

// For tests: a program run to its end as a person runs it from a shell, with its two streams
// apart, and the rule every program's command line is held to. A case that fails gives its
// status and one line on standard error that names the cause, once (not again on standard
// output), with no stack trace and no fatal log record; a failure while running shows no usage
// text on either stream, while a refused command line may follow its line with the usage. Help,
// version and a run that succeeds end with 0, write what they show to standard output and no
// error line.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.hpp"

namespace zx::testing {

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// argv[0] is the program's path; standard error is collected whole once the program has ended.
inline CommandRun RunCommand(std::vector<std::string> argv, ChildOptions options = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(150)) {
  CommandRun run;
  const int errFd = ::memfd_create("stderr", MFD_CLOEXEC);
  if (errFd < 0) {
    ADD_FAILURE() << "memfd_create failed";
    return run;
  }
  options.mergeStderr = false;
  options.stderrFd = errFd;
  auto child = ChildProcess::Start(std::move(argv), std::move(options));
  if (!child) {
    ADD_FAILURE() << child.error().message();
    ::close(errFd);
    return run;
  }
  while (auto line = (*child)->NextLine(timeout)) run.out += *line + "\n";
  run.status = (*child)->Wait();
  char buffer[4096];
  for (ssize_t n; (n = ::pread(errFd, buffer, sizeof buffer, static_cast<off_t>(run.err.size()))) > 0;)
    run.err.append(buffer, static_cast<std::size_t>(n));
  ::close(errFd);
  return run;
}

// One row of a program's table.
struct CommandCase {
  std::vector<std::string> args;
  int status = 0;
  // Status 0: a text that standard output shows. Otherwise: what the error line names.
  std::string cause;
  // The case is a refused command line, whose line may be followed by the usage.
  bool refused = false;
};

inline bool LooksLikeUsage(const std::string& line) {
  return line.starts_with("Usage") || line.starts_with("usage") || line.find(" [OPTIONS]") != std::string::npos;
}

inline void ExpectCommandOutcome(const CommandCase& c, const CommandRun& run) {
  std::string args;
  for (const auto& a : c.args) args += " " + a;
  SCOPED_TRACE("args:" + args + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err);
  EXPECT_EQ(run.status, c.status);
  // Stack frames as the trace printers write them, and fatal records in the logger's forms.
  static const std::regex traceLine(R"(^\s*\d+# |^\s*#\d+ |Stack backtrace|level=fatal|"level":"fatal"|FATA)");
  for (const auto& line : LinesOf(run.out + run.err)) EXPECT_FALSE(std::regex_search(line, traceLine)) << line;
  if (c.status == 0) {
    EXPECT_NE(run.out.find(c.cause), std::string::npos);
    for (const auto& line : LinesOf(run.err)) EXPECT_FALSE(line.starts_with("Error")) << line;
    return;
  }
  int naming = 0;
  for (const auto& line : LinesOf(run.err)) naming += line.find(c.cause) != std::string::npos;
  EXPECT_EQ(naming, 1) << "one error line names " << c.cause;
  EXPECT_EQ(run.out.find(c.cause), std::string::npos) << "the error is not repeated on standard output";
  for (const auto& line : LinesOf(run.out)) EXPECT_FALSE(LooksLikeUsage(line)) << line;
  if (c.refused) return;
  for (const auto& line : LinesOf(run.err)) EXPECT_FALSE(LooksLikeUsage(line)) << line;
}

}  // namespace zx::testing
