#pragma once

// The steps a block download is made of, shared by the temporary-file download and the stream
// to the provider.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient::detail {

// A file of this many blocks or more asks for direct download addresses first.
inline constexpr std::size_t kDirectDownloadMinBlocks = 3;

// Takes one block's plaintext, in the worker's buffer: a sink that keeps the block moves it out
// (the worker then starts a fresh buffer) instead of copying it; left in place, the buffer is
// reused for the worker's next block.
using BlockSink = std::function<Status(std::string& plaintext, const blockParams& bp)>;

// A worker's own buffers, kept from block to block: a direct address's body and the plaintext.
struct WorkerBuffers {
  std::string ciphertext;
  std::string plaintext;
};

// The state of one download, shared by its workers.
struct downloader {
  downloader(Context c, CancelFunc cf, CSClientI& cl, BlockSettings cfg, int access, std::string tr);
  Context ctx;
  CancelFunc cancel;
  CSClientI& client;
  BlockSettings config;
  int accessType = 0;
  std::string trace;
  // Only ever set: once a direct address answered 403, the rest come through the relay.
  std::atomic<bool> skipDirectS3{false};

  // A record with the download's "userID" and "trace".
  logging::Entry log() const;

  // Fills the direct addresses, one DOWNLOAD_BLOCKS_DIRECT per storing collection.
  Status fetchBlockUrls(std::vector<blockParams>& params);
  Status downloadAndValidateBlock(const blockParams& bp, WorkerBuffers& buffers, const BlockSink& sink);
  // The block's ciphertext from its direct address, into body.
  Status downloadBlockS3(const blockParams& bp, std::string& body);
  Result<std::string> downloadBlockRelay(const blockParams& bp);
  // The largest ciphertext the block can have: its stated plaintext size (the configured block
  // size when unstated) and the cipher's overhead. Longer bodies are refused while they arrive.
  std::size_t maxCiphertext(const blockParams& bp) const;
  std::string tooLargeMessage(const blockParams& bp, std::string_view source) const;
  Status validateAndDecryptBlock(const blockParams& bp, std::string_view content, std::string& buffer,
                                 const BlockSink& sink);
};

Result<std::vector<blockParams>> getBlocksParams(std::string_view collID,
                                                 const std::vector<::collection::FSMessage_Block>& blocks,
                                                 const collection::PermissionRoleKey& readerKeys,
                                                 std::string_view userID, std::string_view trace,
                                                 std::int64_t defaultBlockSize);

// Runs every block on a fixed pool of workers (the calling thread among them, see
// ForEachOnWorkers) and returns when
// all of them ended: the first failure (which also cancels the download), the download
// context's end, or success.
Status concurrentDownloadBlocks(downloader& d, const std::vector<blockParams>& params, const BlockSink& sink,
                                collection::ProgressBar* bar);

}  // namespace zx::csclient::detail
