#pragma once

// Zero-filled process-heap memory for records handed to the platform: a block keeps its address
// until it is freed, and belongs to the caller, which frees it exactly once.

#include <cstddef>
#include <cstdint>

#include "common/error.hpp"

namespace zx::skyfold::kernel32 {

// A zero-filled block of `size` bytes, or the heap's error (callers add what they allocated).
zx::Result<void*> Malloc(std::size_t size);

// Frees a block of Malloc; a null pointer is success and calls nothing. Callers log a failure
// and carry on.
zx::Status Free(void* p);

}  // namespace zx::skyfold::kernel32
