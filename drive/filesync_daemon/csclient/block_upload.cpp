#include "drive/filesync_daemon/csclient/block_upload.hpp"

#include "common/digest.hpp"
#include "common/overwrite.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/csclient/entry_mutations.hpp"
#include "drive/filesync_daemon/csclient/file_key_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/workers.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

using ::collection::FSMessage;
using ::collection::FSRequest;

namespace {

constexpr int kUploadAttempts = 5;
constexpr std::size_t kDigestAsideFrom = 256 * 1024;

struct uploadBlockResult {
  std::optional<Error> err;
  std::string blockID;
  fsutil::BlockRange blockOffset{0, 0, 0};
};

Result<::collection::FSRequest_Upload> encryptBlock(std::string_view plaintext, std::string_view fileKey,
                                                    const ::collection::FSWrappedKey& wrappedKey,
                                                    std::string_view userID, bool digestAside) {
  // Asked to, a large block's plaintext digest is taken on a thread of its own beside the
  // encryption and the ciphertext's digest, for a caller that waits for all three; a thread a
  // block costs more CPU than it saves time where later steps set the pace. Without a thread to
  // spare, it is taken here.
  const auto policy = digestAside && plaintext.size() >= kDigestAsideFrom ? std::launch::async | std::launch::deferred
                                                                          : std::launch::deferred;
  auto plainDigest = std::async(policy, [plaintext] { return digest::sha256(plaintext); });
  auto data = collection::EncryptBlock(fileKey, plaintext, userID);
  if (!data) return std::unexpected(data.error());
  std::string blockID = collection::Sha256hash(*data);
  auto hash = collection::EncryptBlock(fileKey, plainDigest.get(), userID);
  if (!hash) return std::unexpected(hash.error());
  ::collection::FSRequest_Upload up;
  up.set_block_id(std::move(blockID));
  *up.mutable_wrapped_key() = wrappedKey;
  up.set_data(std::move(*data));
  up.set_block_size(plaintext.size());
  up.set_hash(std::move(*hash));
  return up;
}

// buf is the worker's own, kept from block to block: it is read over, never zero-filled first.
Result<::collection::FSRequest_Upload> readBlockUpload(const fsutil::Readable& f, const fsutil::BlockRange& r,
                                                       std::string_view fileKey,
                                                       const ::collection::FSWrappedKey& wrappedKey,
                                                       std::string_view userID, std::string& buf,
                                                       bool digestAside) {
  ResizeForOverwrite(buf, static_cast<std::size_t>(r.Size()));
  auto got = f.ReadAt(std::span<char>(buf.data(), buf.size()), r.Begin());
  if (!got) return std::unexpected(got.error());
  return encryptBlock(std::string_view(buf).substr(0, got->n), fileKey, wrappedKey, userID, digestAside);
}

// A block on its way through its worker's stages: read and encrypted, then signed.
struct preparedBlock {
  fsutil::BlockRange range{0, 0, 0};
  std::string blockID;
  FSRequest req;
  Client::SignedCall signedCall;
};

std::string rangeText(const fsutil::BlockRange& r) { return fmt::format("{{{} {} {}}}", r.Begin(), r.End(), r.Index()); }

}  // namespace

namespace {

FSRequest uploadRequest(const CSClientI& client, std::string_view collID, ::collection::FSRequest_Upload body) {
  FSRequest req;
  req.set_api_version(client.GetDeviceID().empty() ? 3 : 21);
  req.set_method(::collection::UPLOAD_BLOCK);
  req.set_collection_id(std::string(collID));
  *req.mutable_upload() = std::move(body);
  return req;
}

Status uploadStatus(const FSRequest& req, const FSMessage& answer) {
  if (collection::AnswerStatus(answer) == ::collection::UNAUTHORIZED) return fail(ErrUnauthorizedCollAccess);
  if (collection::AnswerStatus(answer) != ::collection::OK)
    return fail(FormatWSRespErrorWithID(req.method(), collection::AnswerStatus(answer), answer.request_id(), answer.error_message()));
  return {};
}

// The line an upload of a file's blocks starts with.
void logUploadStart(const logging::Entry& log, std::uint64_t blocks, std::int64_t blockSize, std::int64_t workers,
                    std::string_view trace) {
  log.WithField("numBlocksToUpload", blocks)
      .WithField("blockSize", blockSize)
      .WithField("numWorkersAvailable", workers)
      .WithField("trace", std::string(trace))
      .Info("");
}

// A block read, encrypted and made the request that stores it; a failed read is logged.
Result<preparedBlock> prepareBlock(const CSClientI& client, std::string_view collID, const fsutil::Readable& f,
                                   const fsutil::BlockRange& r, const WrappedFileKey& key, std::string_view userID,
                                   std::string& buf, bool digestAside, const logging::Entry& log) {
  auto up = readBlockUpload(f, r, key.key, key.wrapped, userID, buf, digestAside);
  if (!up) {
    log.WithField("err", up.error()).WithField("blockOffset", r.Begin()).Error("failed to read a block from offset");
    return std::unexpected(up.error());
  }
  // The body moves into the request once; every attempt sends that same request.
  std::string blockID = up->block_id();
  return preparedBlock{.range = r, .blockID = std::move(blockID), .req = uploadRequest(client, collID, std::move(*up))};
}

// One more block stored, on the caller's bar if there is one.
void countBlock(collection::ProgressBar* bar, const logging::Entry& log) {
  if (!bar) return;
  if (auto b = bar->Add(1); !b) log.WithField("err", b.error()).Error("Failed to add to progress bar");
}

// Sends one prepared block and retries it; a retry signs the request anew under a fresh id.
uploadBlockResult sendBlock(Client& client, const Context& ctx, preparedBlock& p, const SigningKeys& signKeys,
                            const std::vector<CallOption>& opts, const logging::Entry& log,
                            const BlockSettings& settings) {
  uploadBlockResult res;
  res.blockOffset = p.range;
  const fsutil::BlockRange& r = p.range;
  std::optional<Error> last;
  for (int i = 0; i < kUploadAttempts; ++i) {
    if (ctx.done()) {
      res.err = *ctx.err();
      return res;
    }
    auto st = uploadStatus(p.req, i == 0 ? client.SendSigned(p.req, std::move(p.signedCall), signKeys, opts)
                                         : client.CallLent(p.req, signKeys, opts));
    if (st) {
      res.blockID = std::move(p.blockID);
      return res;
    }
    if (st.error().is(ErrUnauthorizedCollAccess)) {
      log.WithField("err", st.error()).WithField("blockOffset", r.Begin()).Error("unauthorized to upload a block");
      res.err = st.error();
      return res;
    }
    log.WithField("err", st.error())
        .WithField("blockOffset", r.Begin())
        .WithField("retry", i)
        .Error("failed to upload a block");
    last = st.error();
    ctx.wait_for(settings.uploadRetryStep * (i + 1));
  }
  log.WithField("err", *last)
      .WithField("blockOffset", r.Begin())
      .WithField("maxRetries", kUploadAttempts)
      .Error("failed to upload a block after max retries");
  res.err = last;
  return res;
}

}  // namespace

Result<std::vector<std::string>> Client::UploadFileBlocks(const Cancellable& cancel, std::string_view collID,
                                                          const PrivateKeyI& readKey, const SigningKeys& signKeys,
                                                          const fsutil::Readable& f, std::int64_t size,
                                                          std::int64_t blockSize, std::string_view trace,
                                                          collection::ProgressBar* bar,
                                                          const std::vector<CallOption>& opts) {
  const BlockSettings& settings = BlockTransferSettings();
  const std::string userID = GetUserID();
  auto pub = readKey.Public();
  if (!pub) return fail("read key has no public half");
  auto key = NewWrappedFileKey(userID, *pub);
  if (!key) return std::unexpected(key.error());
  auto ranges = fsutil::ComputeBlockRanges(size, blockSize);
  if (!ranges) return std::unexpected(ranges.error());

  std::int64_t workers = std::min<std::int64_t>(static_cast<std::int64_t>(ranges->size()),
                                                settings.maxBlockUploadParallelism);
  std::int64_t poolSize = workers <= 0 ? 100 : workers;
  const logging::Entry log = logging::UserField(userID);
  logUploadStart(log, static_cast<std::uint64_t>(ranges->size()), blockSize, workers, trace);

  const Context& ctx = cancel.ctx;
  std::mutex mu;
  std::condition_variable cv;
  // Results wait here for the collector; once the collector has left, nobody waits on it and
  // late jobs just drop theirs.
  std::deque<uploadBlockResult> results;

  auto publish = [&](uploadBlockResult res) {
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(res));
    }
    cv.notify_all();
  };


  // Each worker's blocks pass three stages, each on a thread of its own: the worker reads and
  // encrypts, its signer has the request signed (with the keys at the crypto service, a round
  // trip with the whole request and the longest step), its sender sends it and waits for the
  // answer. A hand-over takes a block only once the next stage is free, so a worker has at most
  // one block in each stage and one on the wire. Where the system gives a worker no thread for a
  // stage, the stage before does that work itself. A file of one block has nothing to overlap:
  // it is read, signed, sent and answered on the caller's thread, so that small files, most of a
  // tree, start no thread at all.
  const bool onCaller = ranges->size() <= 1;
  const std::size_t lineCount = onCaller ? 0 : std::min(static_cast<std::size_t>(poolSize), ranges->size());
  std::vector<std::unique_ptr<Channel<preparedBlock>>> toSend, toSign;  // one a worker
  std::vector<std::thread> senders, signers;
  auto startStage = [](std::vector<std::unique_ptr<Channel<preparedBlock>>>& inboxes, std::vector<std::thread>& threads,
                       std::function<void(preparedBlock&)> stage) {
    auto inbox = std::make_unique<Channel<preparedBlock>>(0);
    try {
      threads.emplace_back([stage = std::move(stage), c = inbox.get()] {
        while (auto p = c->receive()) stage(*p);
      });
    } catch (const std::system_error&) {
      return false;
    }
    inboxes.push_back(std::move(inbox));
    return true;
  };
  for (std::size_t k = 0; k < lineCount; ++k)
    if (!startStage(toSend, senders,
                    [&](preparedBlock& p) { publish(sendBlock(*this, ctx, p, signKeys, opts, log, settings)); }))
      break;
  // A hand-over cut short by a cancellation drops the block, like the blocks never scheduled.
  auto sign = [&](std::size_t worker, preparedBlock& p) {
    p.signedCall = SignCall(p.req, signKeys, opts);
    if (worker < toSend.size())
      (void)toSend[worker]->send(std::move(p), ctx);
    else
      publish(sendBlock(*this, ctx, p, signKeys, opts, log, settings));
  };
  for (std::size_t k = 0; k < toSend.size(); ++k)
    if (!startStage(toSign, signers, [&, k](preparedBlock& p) { sign(k, p); })) break;

  std::vector<std::string> plaintexts(static_cast<std::size_t>(poolSize));  // one a worker
  auto prepare = [&](std::size_t worker, const fsutil::BlockRange& r) {
    if (log.Enabled(logging::Level::Trace))
      log.WithField("currBlockOffset", rangeText(r))
          .WithField("remainingBlocks", static_cast<std::int64_t>(ranges->size()) - r.Index() - 1)
          .Trace("Begin uploading a block");
    if (ctx.done()) {
      publish({.err = *ctx.err(), .blockOffset = r});
      return;
    }
    // A worker with stages behind it has time for the plaintext's digest on its own thread;
    // one that does everything itself takes it aside.
    const bool digestAside = worker >= toSign.size();
    auto p = prepareBlock(*this, collID, f, r, *key, userID, plaintexts[worker], digestAside, log);
    if (!p) {
      publish({.err = p.error(), .blockOffset = r});
      return;
    }
    if (worker < toSign.size())
      (void)toSign[worker]->send(std::move(*p), ctx);
    else
      sign(worker, *p);
  };

  // A fixed pool takes the blocks in order, so a file of any size costs poolSize threads and as
  // many senders.
  auto schedule = [&] {
    ForEachOnWorkers(ranges->size(), static_cast<std::size_t>(poolSize), [&](std::size_t worker, std::size_t i) {
      if (ctx.done()) {
        log.Debug("Canceled scheduling the remaining block uploads");
        return false;
      }
      prepare(worker, (*ranges)[i]);
      return true;
    });
    // Each stage ends once the one before it has: a signer hands its last block on first.
    for (auto& ch : toSign) ch->close();
    for (auto& t : signers) t.join();
    for (auto& ch : toSend) ch->close();
    for (auto& t : senders) t.join();
    // Blocks left unscheduled after a cancellation bring no result: the wait below must still
    // wake to see the cancellation.
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  std::thread scheduler;
  if (onCaller)
    schedule();
  else
    scheduler = std::thread(schedule);

  std::vector<std::string> ids(ranges->size());
  std::set<std::int64_t> finished;
  Result<std::vector<std::string>> outcome = ids;
  while (true) {
    if (finished.size() == ranges->size()) {
      cancel.cancel();
      outcome = std::move(ids);
      break;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty() || ctx.done(); });
    if (results.empty()) {
      log.Debug("Canceled block uploads");
      outcome = fail(ErrCtxCancelled);
      break;
    }
    auto res = std::move(results.front());
    results.pop_front();
    lock.unlock();
    if (res.err) {
      cancel.cancel(*res.err);
      outcome = std::unexpected(*res.err);
      break;
    }
    ids[static_cast<std::size_t>(res.blockOffset.Index())] = res.blockID;
    finished.insert(res.blockOffset.Index());
    countBlock(bar, log);
  }
  // Nothing outlives the call: the context is ended, so pending jobs stop at their next check.
  if (scheduler.joinable()) scheduler.join();
  return outcome;
}


namespace {

// The one block of a small file read and encrypted under a key of its own, made the request
// that stores it.
Result<preparedBlock> prepareOnlyBlock(Client& client, std::string_view collID, const PrivateKeyI& readKey,
                                       const fsutil::Readable& f, std::int64_t size, std::int64_t blockSize,
                                       std::string_view trace, const logging::Entry& log) {
  const std::string userID = client.GetUserID();
  auto key = client.KeysAhead()->Take(userID, readKey);
  if (!key) return std::unexpected(key.error());
  logUploadStart(log, 1, blockSize, 1, trace);
  std::string plaintext;
  return prepareBlock(client, collID, f, fsutil::BlockRange{0, size, 0}, *key, userID, plaintext, false, log);
}

// The block of a small file sent, then its create once the block is stored; createCall gives the
// create's signature once the block has had its answer, whatever the answer.
Result<::collection::FSMessage_File> sendBlockThenCreate(Client& client, const Cancellable& cancel,
                                                         preparedBlock& block, const std::vector<std::string>& ids,
                                                         FSRequest& create,
                                                         const std::function<Client::SignedCall()>& createCall,
                                                         const SigningKeys& signKeys, collection::ProgressBar* bar,
                                                         std::vector<std::string>& stored,
                                                         const std::function<Status()>& beforeCreate,
                                                         const logging::Entry& log) {
  auto sent = sendBlock(client, cancel.ctx, block, signKeys, {}, log, client.BlockTransferSettings());
  Client::SignedCall call = createCall();
  if (sent.err) {
    cancel.cancel(*sent.err);
    return std::unexpected(*sent.err);
  }
  cancel.cancel();
  countBlock(bar, log);
  stored = ids;
  if (beforeCreate)
    if (auto ready = beforeCreate(); !ready) return std::unexpected(ready.error());
  auto answer = client.SendSignedAndCheckStatus(create, std::move(call), signKeys);
  if (!answer) return std::unexpected(answer.error());
  return answer->file();
}

// Asks for the create's signature through runAside, where the next file's key for `next` (when
// given) is made after it, holding up nobody; gives what waits for that signature, which signs
// here when nothing ran aside. It is to be waited for on every path: the task reads the caller's
// request until its answer is set, and touches nothing of the caller's after it.
std::function<Client::SignedCall()> signCreateAside(Client& client, FSRequest& create, const SigningKeys& signKeys,
                                                    const RunAside& runAside,
                                                    std::shared_ptr<const collection::PublicKeyI> next) {
  auto createSigned = std::make_shared<std::promise<Client::SignedCall>>();
  auto signCreate = [&client, createSigned, &create, &signKeys] {
    createSigned->set_value(client.SignCall(create, signKeys));
  };
  const bool aside = runAside && runAside([signCreate, keysAhead = client.KeysAhead(), userID = client.GetUserID(),
                                           next = std::move(next)] {
                       signCreate();
                       if (next) keysAhead->MakeNext(userID, *next);
                     });
  return [aside, signCreate, signing = std::make_shared<std::future<Client::SignedCall>>(createSigned->get_future())] {
    if (!aside) signCreate();
    return signing->get();
  };
}

}  // namespace

Result<::collection::FSMessage_File> Client::CreateFileWithItsBlock(
    const Cancellable& cancel, std::string_view collID, const PrivateKeyI& readKey, const SigningKeys& signKeys,
    const fsutil::Readable& f, std::int64_t size, std::int64_t blockSize, std::string_view trace,
    collection::ProgressBar* bar, const NewFile& file, std::vector<std::string>& stored, const RunAside& runAside,
    const std::function<Status()>& beforeCreate) {
  if (size > blockSize) return fail(fmt::format("a file of {} bytes is more than one block of {}", size, blockSize));
  const std::string userID = GetUserID();
  if (size <= 0) {
    // Nothing to store: the create alone, with no block.
    cancel.cancel();
    stored.clear();
    if (beforeCreate)
      if (auto ready = beforeCreate(); !ready) return std::unexpected(ready.error());
    return CreateFile(collID, signKeys, file.parentID, file.parentKey, file.parentVer, file.filename, file.fileID,
                      file.version, {}, file.lastLocalFsUpdate);
  }
  const logging::Entry log = logging::UserField(userID);
  auto prepared = prepareOnlyBlock(*this, collID, readKey, f, size, blockSize, trace, log);
  if (!prepared) {
    cancel.cancel(prepared.error());
    return std::unexpected(prepared.error());
  }
  preparedBlock& block = *prepared;
  const std::vector<std::string> ids{block.blockID};
  auto create = CreateFileRequest(*this, collID, file, ids);
  if (!create) {
    cancel.cancel(create.error());
    return std::unexpected(create.error());
  }

  // The create's signature is asked for while the block's is and while the block is on the wire;
  // the create itself goes out only once the block is stored.
  auto createCall = signCreateAside(*this, *create, signKeys, runAside, readKey.Public());
  block.signedCall = SignCall(block.req, signKeys);
  return sendBlockThenCreate(*this, cancel, block, ids, *create, createCall, signKeys, bar, stored, beforeCreate,
                             log);
}

struct SignedFileWithItsBlock {
  std::optional<preparedBlock> block;  // none for an empty file
  std::vector<std::string> ids;
  FSRequest create;
  Client::SignedCall createCall;
};

Result<std::shared_ptr<SignedFileWithItsBlock>> Client::SignFileWithItsBlock(
    std::string_view collID, const PrivateKeyI& readKey, const SigningKeys& signKeys, const fsutil::Readable& f,
    std::int64_t size, std::int64_t blockSize, std::string_view trace, const NewFile& file,
    const RunAside& runAside) {
  if (size > blockSize) return fail(fmt::format("a file of {} bytes is more than one block of {}", size, blockSize));
  const std::string userID = GetUserID();
  auto made = std::make_shared<SignedFileWithItsBlock>();
  std::optional<preparedBlock> block;
  if (size > 0) {
    auto prepared = prepareOnlyBlock(*this, collID, readKey, f, size, blockSize, trace, logging::UserField(userID));
    if (!prepared) return std::unexpected(prepared.error());
    made->ids = {prepared->blockID};
    block = std::move(*prepared);
  }
  auto create = CreateFileRequest(*this, collID, file, made->ids);
  if (!create) return std::unexpected(create.error());
  made->create = std::move(*create);
  // Both requests are known before either is signed: the create is signed beside the block.
  auto createCall = signCreateAside(*this, made->create, signKeys, runAside,
                                    size > 0 ? readKey.Public() : nullptr);
  if (block) {
    block->signedCall = SignCall(block->req, signKeys);
    made->block = std::move(block);
  }
  made->createCall = createCall();
  return made;
}

Result<::collection::FSMessage_File> Client::SendFileWithItsBlock(const Cancellable& cancel,
                                                                  SignedFileWithItsBlock& file,
                                                                  const SigningKeys& signKeys,
                                                                  collection::ProgressBar* bar,
                                                                  std::vector<std::string>& stored) {
  if (!file.block) {
    cancel.cancel();
    stored.clear();
    auto answer = SendSignedAndCheckStatus(file.create, std::move(file.createCall), signKeys);
    if (!answer) return std::unexpected(answer.error());
    return answer->file();
  }
  return sendBlockThenCreate(*this, cancel, *file.block, file.ids, file.create,
                             [&] { return std::move(file.createCall); }, signKeys, bar, stored, {},
                             logging::UserField(GetUserID()));
}
}  // namespace zx::csclient

namespace zx::csclient {

Result<::collection::FSMessage_File> CreateFileWithUploadBlocks(
    const Cancellable& cancel, CSClientI& ws, std::string_view collID, std::string_view fileID,
    const PrivateKeyI& readKey, const SigningKeys& signKeys, std::string_view parentID, std::string_view parentVer,
    std::string_view fileVersion, std::string_view parentKey, std::string_view filename, const fsutil::Readable& fsrc,
    std::string_view trace, std::string_view lastModificationDate, collection::ProgressBar* bar,
    const std::vector<CallOption>& opts) {
  auto size = fsrc.FileSize();
  if (!size) return std::unexpected(size.error());
  auto ids = ws.UploadFileBlocks(cancel, collID, readKey, signKeys, fsrc, *size, ws.GetDefaultBlockSize(), trace, bar,
                                 opts);
  if (!ids) return std::unexpected(ids.error());
  return ws.CreateFile(collID, signKeys, parentID, parentKey, parentVer, filename, fileID, fileVersion, *ids,
                       lastModificationDate, opts);
}

Result<std::unique_ptr<collection::ProgressBar>> ComputeBlockRangesAndPrepareBar(const fsutil::Readable& fsrc,
                                                                                std::int64_t blockSize) {
  auto size = fsrc.FileSize();
  if (!size) return std::unexpected(size.error());
  auto ranges = fsutil::ComputeBlockRanges(*size, blockSize);
  if (!ranges) return std::unexpected(ranges.error());
  return collection::NewProgressBar(static_cast<std::int64_t>(ranges->size()));
}

}  // namespace zx::csclient
