#pragma once

// The stacks of every thread of the process, for diagnostics: each thread is interrupted for a
// moment by a signal and records its own frames.

#include <string>

namespace zx {

// One block per thread: "thread <id> [<name>]:", then one line per frame, innermost first. A
// thread that does not answer within a moment (it blocks the signal) is listed without frames.
std::string AllThreadStacks();

}  // namespace zx
