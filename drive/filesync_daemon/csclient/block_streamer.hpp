#pragma once

// Streams a file's decrypted blocks to the cloud-files program over its loopback WebSocket,
// one event per block in the order the blocks finish, then waits for the program's "done".
// The streamer owns the connection's writing side; one mutex serialises every write and the
// final read, so pings never interleave with the wait for "done".

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/streamblock/stream_block.hpp"

namespace collection {
class FSMessage_Block;
}  // namespace collection

namespace zx::csclient {

class BlockStreamer {
 public:
  BlockStreamer(Context connCtx, CancelFunc cancelCauseFunc, std::string requestID,
                std::shared_ptr<net::WsConnection> conn);

  // Sends one event, which keeps its data for the caller to reuse; after the last one waits for
  // "done", closes and ends the connection's context.
  Status SendBlock(streamblock::BlockEvent& event);
  const std::string& GetStreamerID() const { return streamerID_; }
  Status Close();
  void WritePing();
  void WriteErrMsg(std::string_view msg, const Error& err);

  // How long the provider has to answer "done" (3 seconds; tests shorten it).
  std::chrono::milliseconds ackTimeout{3000};

 private:
  Status waitForCloseConfirmation();
  Status closeLocked();

  Context connCtx_;
  CancelFunc cancelCauseFunc_;
  std::string streamerID_;
  std::mutex writeMutex_;
  std::shared_ptr<net::WsConnection> conn_;  // none once closed
  std::string frame_;                        // under writeMutex_: one frame's room for every block
};

// The whole job of streaming one file version to the provider, run on a task of its own: the
// version's reader keys are found through ws (which also serves rewraps) and its blocks go to
// the streamer. A failure is put on errChan; success puts nothing there.
void BlockDownloadAndStreaming(const Context& ctx, Channel<Error>& errChan, const ID& collID, const ID& fileID,
                               const collection::Version& fileVersion, CSClientI& ws,
                               const collection::GetCollFunc& getCollectionFunc, const std::string& trace,
                               BlockStreamer& blockStreamer);

}  // namespace zx::csclient
