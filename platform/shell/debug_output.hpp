#pragma once

// The system's debug-output channel. Each line is recorded (shell_record.hpp) as
// "OutputDebugStringW" or "OutputDebugStringA" with the text as its item, so that a test reads
// what a server process wrote.

#include <string>
#include <vector>

#include "platform/win32/types.hpp"

namespace zx::platform::shell {

void OutputDebugStringW(win32::LPCWSTR text);
void OutputDebugStringA(win32::LPCSTR text);

namespace testing {
// The texts of the debug lines recorded so far, of every process, in order (UTF-8).
std::vector<std::string> DebugLines();
}  // namespace testing

}  // namespace zx::platform::shell
