/*
 * Sends a file's blocks to a receiver over a WebSocket while they are still being downloaded.
 * BlockDownloadAndStreaming finds the file and its keys and hands the block list to
 * Client::StreamBlocksToSkyfold, where download workers fill a bounded queue and the calling
 * thread alone empties it into BlockStreamer::SendBlock. Blocks that do not match the receiver's
 * unit pass through StreamUnits on the way. The event flagged last has to be the final one, since
 * SendBlock then waits for the answer, closes the connection and ends its context. One mutex
 * guards the queue, the spare buffers and the failure; the connection has its own.
 */
#include "drive/filesync_daemon/csclient/block_streamer.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/quote.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/block_download_internal.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/streamblock/stream_units.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {
constexpr std::string_view kCloseSent = "websocket: close sent";

logging::Entry streamerLog(const std::string& streamerID) { return logging::Entry().WithField("streamerID", streamerID); }

// The receiver places event i at i × 2 MiB, so blocks of any other size (the last aside) go out
// re-cut into 2 MiB units.
bool needsRecut(const std::vector<blockParams>& params, std::int64_t defaultBlockSize) {
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < params.size(); ++i) {
    // A stated size of 0 means the list gives none, so the default block size stands in.
    const auto size = params[i].blockSize ? params[i].blockSize : static_cast<std::uint64_t>(defaultBlockSize);
    if (size != streamblock::kBlockSize) return true;
  }
  return false;
}

// A finished block on its way from a worker to the sending thread: its place in the block list,
// its byte position in the file and its plaintext, which is moved along rather than copied.
struct StreamedBlock {
  std::int64_t index;
  std::int64_t position;
  std::string plain;
};
}  // namespace

BlockStreamer::BlockStreamer(Context connCtx, CancelFunc cancelCauseFunc, std::string requestID,
                             std::shared_ptr<net::WsConnection> conn)
    : connCtx_(std::move(connCtx)),
      cancelCauseFunc_(std::move(cancelCauseFunc)),
      streamerID_(std::move(requestID)),
      conn_(std::move(conn)) {}

// Holds writeMutex_ to the end, for the last event through the wait for the answer too. Events
// before the last return as soon as they are written; nothing is read back for them.
Status BlockStreamer::SendBlock(streamblock::BlockEvent& event) {
  std::lock_guard lock(writeMutex_);
  if (!conn_) {
    streamerLog(streamerID_).Warn("[BlockStreamer] Conn is already closed");
    return fail(std::string(kCloseSent));
  }
  streamblock::EncodeBlockEvent(event, frame_);
  if (auto st = conn_->write_message(net::kWsBinary, frame_); !st)
    return std::unexpected(st.error().wrap("Error sending block data over websocket"));
  if (!event.last) return {};
  if (auto st = waitForCloseConfirmation(); !st)
    return std::unexpected(st.error().wrap("Error waiting for client acknowledgment"));
  if (auto st = closeLocked(); !st) {
    streamerLog(streamerID_).WithField("err", st.error()).Error("failed to close BlockStreamer");
  } else {
    streamerLog(streamerID_).Info("BlockStreamer websocket closed");
  }
  // Runs even if closing failed: the receiver has confirmed by then, so the stream counts as a
  // success and the close error is only logged.
  cancelCauseFunc_();
  return {};
}

Status BlockStreamer::waitForCloseConfirmation() {
  if (auto st = conn_->set_read_deadline(std::chrono::steady_clock::now() + ackTimeout); !st)
    return std::unexpected(st.error().wrap("Failed to set read deadline for acknowledgment"));
  auto m = conn_->read_message();
  // Cleared before the read's result is looked at, so a failed read does not leave the deadline
  // behind either.
  if (auto st = conn_->set_read_deadline(std::chrono::steady_clock::time_point::max()); !st)
    streamerLog(streamerID_).Error("Failed to clear read deadline");
  if (!m) return std::unexpected(m.error().wrap("Error reading acknowledgment message from client"));
  // The bytes must match exactly, so "done " with a trailing space is refused. The frame's type is
  // not looked at: text and binary answers both count.
  if (m->data != streamblock::kDoneAnswer)
    return fail(fmt::format("Unexpected acknowledgment message: got {}, expected {}", quote(m->data),
                            quote(streamblock::kDoneAnswer)));
  return {};
}

// The caller must hold writeMutex_. SendBlock closes while it has the lock, and locking a
// std::mutex twice on one thread is undefined. A repeated close only warns and succeeds; if the
// close itself fails, conn_ stays set and a later call tries again.
Status BlockStreamer::closeLocked() {
  if (!conn_) {
    streamerLog(streamerID_).Warn("[BlockStreamer] Conn is already closed");
    return {};
  }
  if (auto st = conn_->close(); !st) return std::unexpected(st.error().wrap("Error closing websocket connection"));
  conn_.reset();
  return {};
}

Status BlockStreamer::Close() {
  std::lock_guard lock(writeMutex_);
  return closeLocked();
}

void BlockStreamer::WritePing() {
  // Checked ahead of the lock so that pings after the stream's end return quietly. One that was
  // already queued behind the final SendBlock finds conn_ empty and only warns.
  if (connCtx_.done()) return;
  std::lock_guard lock(writeMutex_);
  if (!conn_) {
    streamerLog(streamerID_).Warn("[BlockStreamer] Conn is closed");
    return;
  }
  if (auto st = conn_->write_message(net::kWsPing, ""); !st) {
    streamerLog(streamerID_).WithField("err", st.error()).Warn("failed to send ping message to web socket");
    cancelCauseFunc_(st.error());
  }
}

void BlockStreamer::WriteErrMsg(std::string_view msg, const Error& err) {
  std::lock_guard lock(writeMutex_);
  if (!conn_) {
    streamerLog(streamerID_).Warn("[BlockStreamer] Conn is closed");
    return;
  }
  // This sends the close frame only; conn_ stays set, so Close() still has to follow.
  if (auto st = conn_->write_close(net::kWsCloseInternalError, fmt::format("{}: {}", msg, err.message())); !st) {
    streamerLog(streamerID_).WithField("err", st.error()).Error("failed to send error message to web socket");
    cancelCauseFunc_(st.error());
  }
}

Status Client::StreamBlocksToSkyfold(const Context& ctx, std::string_view collID, std::string_view fileID,
                                     std::string_view fileVersion,
                                     const std::vector<::collection::FSMessage_Block>& blocks,
                                     const collection::PermissionRoleKey& readerKeys, std::string trace,
                                     int accessType, BlockStreamer& streamer) {
  const BlockSettings& settings = BlockTransferSettings();
  CSClientI& client = *this;
  const std::string userID = client.GetUserID();
  const logging::Entry log = logging::UserField(userID)
                                 .WithField("trace", trace)
                                 .WithField("fileID", collection::ToID(fileID).UUID())
                                 .WithField("accessType", ::collection::FSRequest_DownloadBlocks_BlockAccessType_Name(
                                                              static_cast<::collection::FSRequest_DownloadBlocks_BlockAccessType>(
                                                                  accessType)))
                                 .WithField("collID", collection::ToID(collID).UUID())
                                 .WithField("fileVersion", hex::encode(fileVersion))
                                 .WithField("numberBlocks", static_cast<std::uint64_t>(blocks.size()))
                                 .WithField("streamerID", streamer.GetStreamerID());
  log.Info("Starting streaming blocks");
  // A child of the caller's context: a failure in here can stop the workers without ending ctx,
  // while the end of ctx stops them as well.
  auto cancel = with_cancel(ctx);
  detail::downloader d(cancel.ctx, cancel.cancel, client, settings, accessType, trace);
  auto params = detail::getBlocksParams(collID, blocks, readerKeys, userID, trace, settings.defaultBlockSize);
  if (!params) return std::unexpected(params.error().wrap("failed to get block params"));
  // Shorter lists are not worth a request for addresses, and their blocks come through the relay.
  if (params->size() >= detail::kDirectDownloadMinBlocks) {
    if (auto st = d.fetchBlockUrls(*params); !st) return std::unexpected(st.error().wrap("failed to fetch block urls"));
  }

  auto start = std::chrono::steady_clock::now();
  auto took = [&] {
    log.Info(fmt::format(
        "downloadAndStreamBlocks took {}ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  };
  // Without this the loop below would run zero times and send no last event, so the receiver would
  // never learn that the file is complete and the connection would stay open.
  if (params->empty()) {
    auto empty = streamblock::EmptyFileEvent();
    if (auto st = streamer.SendBlock(empty); !st)
      return std::unexpected(st.error().wrap("failed to send terminal block for empty file"));
    took();
    return {};
  }

  const auto count = static_cast<std::int64_t>(params->size());
  std::mutex mu;
  std::condition_variable_any cv;
  // Finished blocks wait here for the socket. A worker whose block finds no room waits with it,
  // so a stream holds a few blocks whatever the file's length; each sent block's buffer comes
  // back in `spares` for a worker's next block, so the stream allocates no block buffer per block.
  constexpr std::size_t kReadyBlocks = 4;
  std::deque<StreamedBlock> results;
  std::vector<std::string> spares;
  std::optional<Error> failure;
  bool dispatched = false;
  auto sink = [&](std::string& plain, const blockParams& bp) -> Status {
    if (bp.offset < 0 || bp.offset >= count) return fail("blockOffset out of range in writeStreamFunc");
    // With a stated size of 999, a block that decrypts to 1000 bytes fails the stream; a size of 0
    // states nothing and is not checked.
    if (bp.blockSize && plain.size() != bp.blockSize)
      return fail(fmt::format("block {} holds {} bytes, the list says {}", bp.id, plain.size(), bp.blockSize));
    {
      std::unique_lock lock(mu);
      // Returns false only if the download is stopped while the queue is full; a block that finds
      // room is queued even then.
      if (!cv.wait(lock, d.ctx.stop_token(), [&] { return results.size() < kReadyBlocks; }))
        return std::unexpected(d.ctx.err()->wrap("downloadBlocksAndWriteToWSStream canceled"));
      results.push_back({bp.offset, bp.position, std::move(plain)});
      plain.clear();
      if (!spares.empty()) {
        plain = std::move(spares.back());
        spares.pop_back();
      }
    }
    // Workers waiting for room and the sending thread share this condition variable, so waking
    // just one could pick the wrong kind of waiter.
    cv.notify_all();
    return {};
  };
  // The download blocks until its workers are done, so it needs a thread of its own while this one
  // sends. The failure and the flag are set under one lock: whoever sees dispatched also sees the
  // final failure.
  std::thread dispatch([&] {
    auto st = detail::concurrentDownloadBlocks(d, *params, sink, nullptr);
    std::lock_guard lock(mu);
    if (!st) failure = st.error();
    dispatched = true;
    cv.notify_all();
  });

  std::optional<streamblock::StreamUnits> units;
  if (needsRecut(*params, settings.defaultBlockSize)) units.emplace();
  Status outcome;
  for (std::int64_t sent = 0; sent < count;) {
    std::unique_lock lock(mu);
    // A cancellation does not notify cv itself; it is noticed at the next notification, at the
    // latest the one dispatch gives when it ends.
    cv.wait(lock, [&] { return !results.empty() || failure || d.ctx.done(); });
    // Queued blocks come first: after a failure, those already finished are still sent before the
    // loop gets here.
    if (results.empty()) {
      // Which it was is known once the workers have stopped.
      cv.wait(lock, [&] { return dispatched; });
      // The caller's cancellation wins over the errors it causes in workers. err() can be
      // dereferenced: either ctx has ended, and its child with it, or there is no failure and the
      // wait above ended because d.ctx was done.
      if (ctx.done() || !failure) {
        outcome = std::unexpected(d.ctx.err()->wrap("downloadBlocksAndWriteToWSStream canceled"));
      } else {
        cancel.cancel(*failure);
        outcome = std::unexpected(failure->wrap("error downloading blocks"));
      }
      break;
    }
    StreamedBlock block = std::move(results.front());
    results.pop_front();
    // Released before the socket write, so that workers can queue blocks while a slow receiver
    // holds up this thread.
    lock.unlock();
    cv.notify_all();
    ++sent;
    auto send = [&](streamblock::BlockEvent event) -> bool {
      auto st = streamer.SendBlock(event);
      if (!st) {
        cancel.cancel(st.error());
        outcome = fail(fmt::format("failed to send block {}: {}", event.index, st.error().message()));
        return false;
      }
      std::lock_guard spare(mu);
      if (spares.size() < kReadyBlocks) spares.push_back(std::move(event.data));
      return true;
    };
    if (!units) {
      // Last means last to finish, not last in the file: if blocks finish as 2, 0, 1, block 1
      // carries the flag.
      if (!send({.index = block.index, .data = std::move(block.plain), .last = sent == count})) break;
      continue;
    }
    // Here the flag goes by index, because the file's end lies in its highest block whenever that
    // one arrives.
    units->Add(block.position, std::move(block.plain), block.index == count - 1);
    bool ok = true;
    // One block may complete no unit or several. With 64 KiB blocks, a 2 MiB unit takes 32 of
    // them.
    while (ok) {
      auto unit = units->Next();
      if (!unit) break;
      ok = send(std::move(*unit));
    }
    if (!ok) break;
  }
  // Nothing outlives the call: a failure has ended the download context, so the workers stop.
  cancel.cancel();
  // The thread and the sink refer to this function's locals, and destroying a std::thread that was
  // not joined terminates the process, so every way out of the loop passes here.
  dispatch.join();
  if (outcome) took();
  return outcome;
}

// Stops at the first step that fails and reports it once. It neither writes the error to the
// receiver nor closes the streamer on failure; that is left to the caller.
void BlockDownloadAndStreaming(const Context& ctx, Channel<Error>& errChan, const ID& collID, const ID& fileID,
                               const collection::Version& fileVersion, CSClientI& ws,
                               const collection::GetCollFunc& getCollectionFunc, const std::string& trace,
                               BlockStreamer& blockStreamer) {
  auto report = [&](Error err) { (void)errChan.send(std::move(err), ctx); };
  auto coll = getCollectionFunc(collID);
  if (!coll) return report(coll.error().wrap(fmt::format("fetchCollection failed for collID {}", collID.UUID())));
  // The lookup can succeed and still hold no collection, which must be caught before it is
  // dereferenced below.
  if (!*coll) return report(Error(fmt::format("fetchCollection failed for collID {}: no collection", collID.UUID())));
  auto found = fetchFileAndReaderKeys(**coll, ws, fileID, fileVersion, trace, &ws);
  if (!found)
    return report(found.error().wrap(fmt::format("fetchFileAndReaderKeys failed for file {}", fileID.UUID())));
  const std::vector<::collection::FSMessage_Block> blocks(found->file->data().begin(), found->file->data().end());
  auto st = ws.StreamBlocksToSkyfold(ctx, collID.view(), fileID.view(), fileVersion.view(), blocks,
                                     found->readerKeys, trace, ::collection::FSRequest_DownloadBlocks::SKYFOLD,
                                     blockStreamer);
  if (!st) report(st.error().wrap(fmt::format("streamBlocksToSkyfold failed for file {}", fileID.UUID())));
}

}  // namespace zx::csclient
