#include "drive/filesync_daemon/csclient/block_download.hpp"

#include "drive/filesync_daemon/collection/frame.hpp"

#include "drive/filesync_daemon/csclient/block_download_internal.hpp"
#include "drive/filesync_daemon/csclient/block_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/workers.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

using ::collection::FSMessage;
using ::collection::FSRequest;

std::string to_string(const blockParams& bp) {
  return fmt::format("{{id={}, offset={}, s3Url={}, ptrBlock={}}}", bp.id, bp.offset, bp.s3Url, bp.ptrBlock);
}

Result<blockParams> getBlockParam(std::int64_t i, std::string_view collID, const ::collection::FSMessage_Block& block,
                                  const collection::PermissionRoleKey& readerKeys, std::string_view userID,
                                  std::string_view trace) {
  auto key = collection::UnwrapFSKWithKeyVersion(block.wrapped_key(), readerKeys, userID);
  if (!key) return std::unexpected(key.error());
  blockParams bp;
  bp.key = std::move(*key);
  switch (block.block_type()) {
    case ::collection::BASIC:
      bp.collection = std::string(collID);
      bp.id = block.id();
      break;
    case ::collection::POINTER: {
      auto raw = hex::decode(block.id());
      if (!raw) return std::unexpected(raw.error());
      ::collection::FSWrappedKey wrapped;
      wrapped.set_key_version(block.wrapped_key().key_version());
      wrapped.set_wrapped_key(*raw);
      auto pointer = collection::UnwrapFSKWithKeyVersion(wrapped, readerKeys, userID);
      if (!pointer) return std::unexpected(pointer.error());
      logging::UserField(userID).WithField("pointerString", *pointer).WithField("trace", trace).Debug("pointerStringInfo");
      auto slash = pointer->find('/');
      if (slash == std::string::npos || pointer->find('/', slash + 1) != std::string::npos)
        return fail(fmt::format("fetchFileData: pointerString {} not correctly formatted", *pointer));
      auto coll = hex::decode(std::string_view(*pointer).substr(0, slash));
      if (!coll) return std::unexpected(coll.error());
      bp.collection = coll->substr(0, 16);
      bp.collection.resize(16, '\0');
      bp.id = pointer->substr(slash + 1);
      break;
    }
    default: {
      auto name = ::collection::FSBlockType_Name(block.block_type());
      return fail(fmt::format("fetchFileData: block type {} not supported",
                              name.empty() ? std::to_string(block.block_type()) : name));
    }
  }
  bp.offset = i;
  bp.ptrBlock = block.block_type() != ::collection::BASIC;
  bp.blockSize = block.block_size();
  return bp;
}

struct DataBlockReader::State {
  std::string userID;
  std::string dir, path;
  int fd = -1;
  std::optional<Cancellable> cancel;
  std::thread task;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::optional<Error>> outcome;  // set once: none = success
  bool taken = false;                            // the first Read took the outcome
  bool flushed = false;                          // the bytes are on the disk itself
  // A failed flush, kept: the kernel reports lost write-back once, and a later flush of the same
  // file succeeds without the bytes.
  std::optional<Error> flushFailure;
  std::once_flag teardownOnce;

  void settle(std::optional<Error> err) {
    std::lock_guard lock(mu);
    if (!outcome) outcome = std::move(err);
    cv.notify_all();
  }
  void closeFile() {
    std::lock_guard lock(mu);
    if (fd >= 0 && ::close(fd) != 0) logging::UserField(userID).Error("Failed to close file");
    fd = -1;
  }
  void teardown(const Error& err) {
    std::call_once(teardownOnce, [&] {
      logging::UserField(userID).WithField("err", err).Error("");
      // Cleaned up before the reader hears of it, so a failed read leaves nothing behind.
      closeFile();
      removeDir();
      settle(err);
    });
  }
  void removeDir() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) logging::UserField(userID).WithField("dir", dir).WithField("err", ec.message()).Error("Failed to remove directory");
  }
};

namespace {

struct httpResult {
  long status = 0;
  std::string err;
  bool tooLarge = false;
};

// Direct block addresses are read through one client for the process: each GET is dialled
// within 30 seconds and takes at most 60 in all.
httpclient::HTTPClient& blockClient() {
  // Lives for the whole process.
  static auto* client =
      new httpclient::HTTPClient(httpclient::DialAndOverallLimits(std::chrono::seconds(30), std::chrono::seconds(60)));
  return *client;
}

// "" as the proxy goes straight to the address, never through the environment's proxy. A body
// beyond maxBody is refused, a stated length beyond it before any of the body is read. The body
// lands in the worker's buffer, whose memory serves one block after another.
httpResult get(const std::string& url, const std::string& proxy, bool allowPlainHTTP, std::size_t maxBody,
               std::string& body) {
  httpResult r;
  auto answer = blockClient().Do({.method = "GET",
                                  .url = url,
                                  .proxy = proxy,
                                  .httpsOnly = !allowPlainHTTP,
                                  .maxBody = maxBody,
                                  .into = &body});
  if (!answer) {
    r.tooLarge = answer.error().is(httpclient::ErrBodyTooLarge);
    r.err = answer.error().message();
    return r;
  }
  r.status = answer->status;
  return r;
}

}  // namespace

namespace detail {

downloader::downloader(Context c, CancelFunc cf, CSClientI& cl, BlockSettings cfg, int access, std::string tr)
    : ctx(std::move(c)), cancel(std::move(cf)), client(cl), config(std::move(cfg)), accessType(access),
      trace(std::move(tr)) {}

logging::Entry downloader::log() const { return logging::UserField(client.GetUserID()).WithField("trace", trace); }

Status downloader::downloadBlockS3(const blockParams& bp, std::string& body) {
  std::vector<std::string> proxies;
  if (!config.cryptoServerAddress.empty()) {
    auto found = cryptorequest::FetchProxies(config.cryptoServerAddress, bp.s3Url, client.GetUserID());
    if (!found) {
      log().Warn(found.error().message());
    } else {
      for (const auto& p : *found)
        if (!p.HTTPS.empty()) proxies.push_back(p.HTTPS);
    }
  }
  proxies.emplace_back();  // last: no proxy
  for (const auto& proxy : proxies) {
    if (ctx.done()) return std::unexpected(ctx.err()->wrap("downloadBlockS3 canceled"));
    auto r = get(bp.s3Url, proxy, config.allowPlainHTTP, maxCiphertext(bp), body);
    // Every proxy reaches the same address: a body that is too large is not asked for again.
    if (r.tooLarge) return fail(tooLargeMessage(bp, "its direct address"));
    if (r.err.empty() && r.status == 200) return {};
    if (r.err.empty() && r.status == 403) {
      skipDirectS3 = true;
      log().WithField("bp", to_string(bp)).Warn("expired s3 link");
      return fail(fmt::format("expired s3 link for block {}", bp.id));
    }
    log().WithField("errs", r.err).WithField("resp", r.status).WithField("bp", to_string(bp)).Warn("");
  }
  return fail(fmt::format("failed to download block {} from S3: all proxies failed or no proxies available", bp.id));
}

Result<std::string> downloader::downloadBlockRelay(const blockParams& bp) {
  if (ctx.done()) return std::unexpected(ctx.err()->wrap("downloadBlockRelay canceled"));
  FSRequest req;
  req.set_api_version(client.GetAPIVersion());
  req.set_method(::collection::DOWNLOAD_BLOCKS);
  req.set_collection_id(bp.collection);
  req.mutable_download()->add_block_ids(bp.id);
  req.mutable_download()->set_access_type(
      static_cast<::collection::FSRequest_DownloadBlocks_BlockAccessType>(accessType));
  auto answer = client.CallAndCheckStatus(req, {});
  if (!answer) return std::unexpected(answer.error());
  if (answer->data_blocks().blocks_size() != 1) return fail("expect a single block returned from server");
  auto& b = *answer->mutable_data_blocks()->mutable_blocks(0);
  if (b.inline_data().size() > maxCiphertext(bp)) return fail(tooLargeMessage(bp, "the server"));
  // The answer is ours: the block is taken out of it, not copied.
  return b.has_inline_data() ? std::move(*b.mutable_inline_data()) : std::string();
}

std::size_t downloader::maxCiphertext(const blockParams& bp) const {
  const std::uint64_t plain = bp.blockSize ? bp.blockSize : static_cast<std::uint64_t>(config.defaultBlockSize);
  return static_cast<std::size_t>(plain) + collection::kBlockCipherOverhead;
}

std::string downloader::tooLargeMessage(const blockParams& bp, std::string_view source) const {
  return fmt::format("block {}: {} sends more than the {} bytes its ciphertext can hold", bp.id, source,
                     maxCiphertext(bp));
}

// The plaintext, checked against the block's stated size.
Status downloader::validateAndDecryptBlock(const blockParams& bp, std::string_view content, std::string& buffer,
                                           const BlockSink& sink) {
  if (ctx.done()) return std::unexpected(ctx.err()->wrap("validateAndDecryptBlock canceled"));
  const std::string actual = collection::Sha256hash(content);
  if (!std::equal(actual.begin(), actual.end(), bp.id.begin(), bp.id.end(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    log().WithField("actual", actual).WithField("expected", bp.id).Warn("block hash mismatch");
    return fail(errBlockHashMismatch);
  }
  // The ciphertext is never shorter than its plaintext, so this room always suffices.
  if (buffer.capacity() < content.size()) buffer.reserve(std::max<std::size_t>(content.size(), config.defaultBlockSize));
  if (auto st = collection::DecryptBlockWithBuffer(bp.key, content, buffer, client.GetUserID()); !st)
    return std::unexpected(st.error().wrap(fmt::format("failed to decrypt block {}", bp.id)));
  if (auto st = sink(buffer, bp); !st) return std::unexpected(st.error().wrap(fmt::format("failed to write block {}", bp.id)));
  return {};
}

Status downloader::downloadAndValidateBlock(const blockParams& bp, WorkerBuffers& buffers, const BlockSink& sink) {
  if (ctx.done()) return std::unexpected(ctx.err()->wrap("downloadAndValidateBlock canceled"));
  std::string& buffer = buffers.plaintext;
  if (!skipDirectS3 && !bp.s3Url.empty()) {
    if (auto got = downloadBlockS3(bp, buffers.ciphertext); !got) {
      log().WithField("err", got.error()).Warn("S3 download failed, falling back to relay");
    } else {
      auto st = validateAndDecryptBlock(bp, buffers.ciphertext, buffer, sink);
      if (st) return {};
      if (!st.error().is(errBlockHashMismatch)) return st;
      log().WithField("err", st.error()).Warn("received a hash mismatch, falling back to relay");
    }
  }
  auto content = downloadBlockRelay(bp);
  if (!content) return std::unexpected(content.error().wrap("failed to download block through relay"));
  return validateAndDecryptBlock(bp, *content, buffer, sink);
}

// Direct addresses are asked per storing collection: a pointer block lives in another
// collection than the file, and an address request names one collection.
Status downloader::fetchBlockUrls(std::vector<blockParams>& params) {
  std::map<std::string, std::vector<std::size_t>> byCollection;
  for (std::size_t i = 0; i < params.size(); ++i) byCollection[params[i].collection].push_back(i);
  for (const auto& [coll, indexes] : byCollection) {
    FSRequest req;
    req.set_api_version(client.GetAPIVersion());
    req.set_method(::collection::DOWNLOAD_BLOCKS_DIRECT);
    req.set_collection_id(coll);
    for (auto i : indexes) req.mutable_download()->add_block_ids(params[i].id);
    req.mutable_download()->set_access_type(
        static_cast<::collection::FSRequest_DownloadBlocks_BlockAccessType>(accessType));
    FSMessage answer = client.Call(req, {});
    if (collection::AnswerStatus(answer) == ::collection::NO_DIRECT_ACCESS) {
      log().WithField("status", StatusName(collection::AnswerStatus(answer))).Info("");
      continue;
    }
    if (collection::AnswerStatus(answer) != ::collection::OK)
      return fail(fmt::format("cannot obtain block metadata: {}", answer.ShortDebugString()));
    const auto& got = answer.data_blocks().blocks();
    for (std::size_t k = 0; k < indexes.size() && k < static_cast<std::size_t>(got.size()); ++k)
      if (got[static_cast<int>(k)].has_url()) params[indexes[k]].s3Url = got[static_cast<int>(k)].url();
  }
  return {};
}

Result<std::vector<blockParams>> getBlocksParams(std::string_view collID,
                                                 const std::vector<::collection::FSMessage_Block>& blocks,
                                                 const collection::PermissionRoleKey& readerKeys,
                                                 std::string_view userID, std::string_view trace,
                                                 std::int64_t defaultBlockSize) {
  std::vector<blockParams> params;
  std::int64_t position = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto bp = getBlockParam(static_cast<std::int64_t>(i), collID, blocks[i], readerKeys, userID, trace);
    if (!bp) return std::unexpected(bp.error());
    // Blocks of one file may differ in size (another client, another setting): each block's
    // plaintext goes after the sizes of those before it.
    bp->position = position;
    position += bp->blockSize ? static_cast<std::int64_t>(bp->blockSize) : defaultBlockSize;
    params.push_back(std::move(*bp));
  }
  return params;
}

Status concurrentDownloadBlocks(downloader& d, const std::vector<blockParams>& params, const BlockSink& sink,
                                collection::ProgressBar* bar) {
  std::int64_t poolSize = std::min<std::int64_t>(static_cast<std::int64_t>(params.size()), d.config.maxParallelism);
  if (poolSize <= 0) poolSize = 100;
  std::mutex mu;  // guards failure and the progress counter, which is not safe for concurrent use
  std::optional<Error> failure;
  std::vector<WorkerBuffers> buffers(static_cast<std::size_t>(poolSize));
  // The workers take the blocks in list order; each block reaches the sink as soon as it is done.
  ForEachOnWorkers(params.size(), buffers.size(), [&](std::size_t worker, std::size_t i) {
    if (d.ctx.done()) return false;
    auto st = d.downloadAndValidateBlock(params[i], buffers[worker], sink);
    if (!st) {
      {
        std::lock_guard lock(mu);
        if (!failure) failure = st.error();
      }
      // The first failure ends the download: blocks not started are left, running ones stop at
      // their next check.
      d.cancel(st.error());
      return false;
    }
    if (bar) {
      std::lock_guard lock(mu);
      if (auto b = bar->Add(1); !b) d.log().WithField("err", b.error()).Error("Failed to add to progress bar");
    }
    return true;
  });
  if (failure) return std::unexpected(*failure);
  if (d.ctx.done()) return std::unexpected(*d.ctx.err());
  return {};
}

}  // namespace detail

namespace {

// Taken as the program loads, before any download can have begun.
const std::int64_t kLoadedAtNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

// The file's size when its last block is as large as it can be.
std::int64_t expectedSize(const std::vector<blockParams>& params, std::int64_t defaultBlockSize) {
  if (params.empty()) return 0;
  const auto& last = params.back();
  return last.position + (last.blockSize ? static_cast<std::int64_t>(last.blockSize) : defaultBlockSize);
}

std::unique_ptr<DataBlockReader> failedReader(std::string userID, Error err) {
  auto s = std::make_shared<DataBlockReader::State>();
  s->userID = std::move(userID);
  s->outcome = std::optional<Error>(std::move(err));
  return std::make_unique<DataBlockReader>(s);
}

}  // namespace

DataBlockReader::DataBlockReader(std::shared_ptr<State> state) : s_(std::move(state)) {}

DataBlockReader::~DataBlockReader() {
  if (s_->cancel) s_->cancel->cancel(fail("download closed").error());
  if (s_->task.joinable()) s_->task.join();
  // The plaintext never outlives its reader: a caller that keeps the file moves it out first.
  s_->closeFile();
  s_->removeDir();
}

Result<std::size_t> DataBlockReader::Read(char* p, std::size_t n) {
  {
    std::unique_lock lock(s_->mu);
    if (!s_->taken) {
      s_->cv.wait(lock, [&] { return s_->outcome.has_value(); });
      s_->taken = true;
      if (*s_->outcome) return std::unexpected(**s_->outcome);
    }
    if (s_->fd < 0) return fail("read of a closed file");
  }
  auto got = ::read(s_->fd, p, n);
  if (got < 0) return fail(fmt::format("read {}: {}", s_->path, std::strerror(errno)));
  return static_cast<std::size_t>(got);
}

std::string DataBlockReader::Name() const { return s_->path; }

Status DataBlockReader::Flush() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->outcome.has_value(); });
  if (*s_->outcome) return std::unexpected(**s_->outcome);
  if (s_->flushed) return {};
  if (s_->flushFailure) return fail(*s_->flushFailure);
  if (s_->fd < 0) return fail("flush of a closed file");
  if (::fdatasync(s_->fd) != 0) {
    s_->flushFailure = Error(fmt::format("flush {}: {}", s_->path, std::strerror(errno)));
    return fail(*s_->flushFailure);
  }
  s_->flushed = true;
  return {};
}

Status DataBlockReader::CloseReader() {
  std::lock_guard lock(s_->mu);
  if (s_->fd < 0) return fail("invalid argument");
  if (::close(s_->fd) != 0) return fail(fmt::format("close {}: {}", s_->path, std::strerror(errno)));
  s_->fd = -1;
  return {};
}

void DataBlockReader::Teardown(const Error& err) {
  s_->teardown(err);
}

std::unique_ptr<DataBlockReader> Client::DownloadBlocks(const Context& ctx, std::string_view fileCollID,
                                                        std::string_view fileID,
                                                        const std::vector<::collection::FSMessage_Block>& blocks,
                                                        const collection::PermissionRoleKey& readerKeys,
                                                        std::string trace, collection::ProgressBar* bar,
                                                        int accessType, std::string_view tempParent) {
  const BlockSettings& settings = BlockTransferSettings();
  CSClientI& client = *this;
  const std::string userID = client.GetUserID();
  const logging::Entry log = logging::UserField(userID)
                                 .WithField("trace", trace)
                                 .WithField("fileID", collection::ToID(fileID).UUID())
                                 .WithField("collID", collection::ToID(fileCollID).UUID())
                                 .WithField("accessType", ::collection::FSRequest_DownloadBlocks_BlockAccessType_Name(
                                                              static_cast<::collection::FSRequest_DownloadBlocks_BlockAccessType>(
                                                                  accessType)))
                                 .WithField("numberBlocks", static_cast<std::uint64_t>(blocks.size()));
  log.Info("");
  auto params = detail::getBlocksParams(fileCollID, blocks, readerKeys, userID, trace, settings.defaultBlockSize);
  if (!params) return failedReader(userID, params.error());

  auto s = std::make_shared<DataBlockReader::State>();
  s->userID = userID;
  std::string parent = std::filesystem::temp_directory_path().string();
  if (!tempParent.empty()) {
    auto native = platform::fs::Resolve(tempParent);
    if (!native) return failedReader(userID, native.error());
    parent = *native;
  }
  std::string tmpl = (std::filesystem::path(parent) / fmt::format("{}XXXXXX", fsutil::kTempFolderPrefix)).string();
  if (!::mkdtemp(tmpl.data())) return failedReader(userID, fail(fmt::format("mkdtemp: {}", std::strerror(errno))).error());
  s->dir = tmpl;
  const std::string nativePath = (std::filesystem::path(tmpl) / "tempfilewithdata").string();
  s->path = tempParent.empty() ? nativePath
                               : platform::fs::Join(platform::fs::Join(tempParent, platform::fs::Base(tmpl)),
                                                    "tempfilewithdata");
  s->fd = ::open(nativePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (s->fd < 0) {
    auto err = fail(fmt::format("open {}: {}", s->path, std::strerror(errno))).error();
    std::error_code ec;
    std::filesystem::remove_all(s->dir, ec);
    if (ec) log.WithField("tmpDir", s->dir).Error("Failed to remove temporary directory");
    return failedReader(userID, err);
  }
  s->cancel = with_cancel(ctx);
  auto d = std::make_shared<detail::downloader>(s->cancel->ctx, s->cancel->cancel, client, settings, accessType, trace);

  if (params->size() >= detail::kDirectDownloadMinBlocks) {
    if (auto st = d->fetchBlockUrls(*params); !st) {
      auto reader = std::make_unique<DataBlockReader>(s);
      reader->Teardown(st.error());
      return reader;
    }
  }

  DataBlockReader::State* raw = s.get();
  auto file = std::make_unique<BlockFile>(s->fd, expectedSize(*params, settings.defaultBlockSize));

  // A file of one block is fetched on the caller's thread: the first read waits for it all the
  // same, and a thread started for every small file costs more than its one request.
  const bool onCallersThread = params->size() <= 1;
  auto task = [d, raw, file = std::move(file), params = std::move(*params), bar, log] {
    auto start = std::chrono::steady_clock::now();
    // The last block ends the file; an unstated size leaves its length to the block itself.
    std::atomic<std::int64_t> end{0};
    auto sink = [&](std::string_view plain, const blockParams& bp) -> Status {
      if (bp.blockSize && plain.size() != bp.blockSize)
        return fail(fmt::format("block {} holds {} bytes, the list says {}", bp.id, plain.size(), bp.blockSize));
      if (auto st = file->Place(bp.position, plain); !st)
        return fail(fmt::format("failed to write block {} to temp file: {}", bp.id, st.error().message()));
      if (static_cast<std::size_t>(bp.offset) + 1 == params.size())
        end = bp.position + static_cast<std::int64_t>(plain.size());
      return {};
    };
    auto st = detail::concurrentDownloadBlocks(*d, params, sink, bar);
    if (st) st = file->Finish(end);
    if (!st) {
      d->cancel(st.error());
      raw->teardown(st.error());
      return;
    }
    raw->settle(std::nullopt);
    log.Info(fmt::format(
        "took {}ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  };
  if (onCallersThread)
    task();
  else
    s->task = std::thread(std::move(task));
  return std::make_unique<DataBlockReader>(s);
}

void SweepStaleDownloadFolders(std::string_view parent) {
  auto entries = platform::fs::ReadDir(parent);
  if (!entries) {
    logging::Entry().WithField("dir", std::string(parent)).WithField("error", entries.error()).Warn(
        "could not list the folder for stale download folders");
    return;
  }
  for (const auto& e : *entries) {
    const bool left = e.is_dir ? e.name.starts_with(fsutil::kTempFolderPrefix) : e.name.starts_with(fsutil::kFetchedFilePrefix);
    if (e.is_symlink || !left || e.mtime_ns >= kLoadedAtNs) continue;
    const std::string path = platform::fs::Join(parent, e.name);
    if (auto removed = platform::fs::RemoveTree(path); !removed)
      logging::Entry().WithField("dir", path).WithField("error", removed.error()).Warn(
          "could not remove a stale download folder");
  }
}

}  // namespace zx::csclient
