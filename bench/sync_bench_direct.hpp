#pragma once

#include <span>
#include <string_view>

namespace zx::bench {

// sync_bench's "large" and "pages" runs; args[0] names the run.
int RunDirect(std::span<const std::string_view> args);

}  // namespace zx::bench
