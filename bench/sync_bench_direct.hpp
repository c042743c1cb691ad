#pragma once

namespace zx::bench {

// sync_bench's "large" and "pages" runs, with argv[0] naming the run.
int RunDirect(int argc, char** argv);

}  // namespace zx::bench
