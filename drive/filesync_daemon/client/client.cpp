#include "drive/filesync_daemon/client/client.hpp"

#include <iostream>

#include "common/block_buffers.hpp"

namespace zx::client {

int Main(int argc, char** argv, cmd::BuildValues build) {
  KeepBlockBuffersInHeap();
  auto st = cmd::Execute(argc, argv, std::move(build));
  if (st) return 0;
  std::cout << st.error().message() << std::endl;
  // A tool that failed says so to whatever started it.
  return 1;
}

}  // namespace zx::client
