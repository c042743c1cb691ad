#pragma once

// The system's ACL tool, as far as the programs use it: "<path> /grant <trustee>:<rights>" with
// /T (the whole tree) and /C (go on past failures). A trustee is an account name or "*" and a
// SID; rights are inheritance marks such as "(OI)(CI)" and one of F, M, RX, R, W.

#include <string>
#include <vector>

namespace zx::platform::security {

// Runs the tool on its arguments (without the program name); the exit code, with what it
// prints in `output`.
int RunIcacls(const std::vector<std::string>& args, std::string* output);

}  // namespace zx::platform::security
