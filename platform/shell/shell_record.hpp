#pragma once

// What the shell was asked to do, for tests: one JSON line per call in the file that
// ZX_SHELL_RECORD names (by default "shell_record.jsonl" in the Windows state folder), so that
// calls of every process of a test, the explorer.exe stand-in's included, land in one place.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace zx::platform::shell {

struct ShellCall {
  std::string call;  // "SHChangeNotify", "ShellExecuteW", "SHFileOperationA" or "explorer.exe"
  long event = 0;    // SHChangeNotify; the operation of SHFileOperationA
  unsigned flags = 0;
  std::string verb;      // ShellExecuteW
  std::string item;      // the path, file or argument
  std::string parameters;
  int show = 0;
};

// Appends one call to the record.
Status RecordShellCall(const ShellCall& call);

namespace testing {
// Every call recorded so far, in order.
std::vector<ShellCall> RecordedShellCalls();
void ClearShellRecord();
}  // namespace testing

}  // namespace zx::platform::shell
