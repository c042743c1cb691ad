#pragma once

// The process's count of live command objects (the command, its enumerators and sub-commands).
// Nothing ends the server by it; tests read it to see that every object was freed.

#include <atomic>
#include <cstdint>

namespace zx::shell_extension {

std::atomic<std::int32_t>& LiveObjects();

}  // namespace zx::shell_extension
