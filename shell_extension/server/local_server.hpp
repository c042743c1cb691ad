#pragma once

// The shell extension's COM local server: started by COM with "-Embedding", it registers its
// class objects from a single-threaded apartment and serves every call through its message
// loop until it is told to quit. Its result is the process's exit code, an HRESULT.

#include <string>
#include <vector>

#include "platform/com/com.hpp"

namespace zx::shell_extension {

// `arguments` are those after the program name; none counts as one, the program's own path.
platform::com::HRESULT RunLocalServer(const std::string& programPath, std::vector<std::string> arguments);

}  // namespace zx::shell_extension
