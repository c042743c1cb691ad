#include "drive/filesync_daemon/client/client.hpp"

#include "common/block_buffers.hpp"

namespace zx::client {

int Main(int argc, char** argv, cmd::BuildValues build) {
  KeepBlockBuffersInHeap();
  return cmd::Execute(argc, argv, std::move(build));
}

}  // namespace zx::client
