// Uploads and downloads through the stand-in over a real loopback connection: one client
// uploads, another downloads, with the block store's faults in between.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <random>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/hex.hpp"
#include "common/test_dir.hpp"
#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/block_download_internal.hpp"
#include "drive/filesync_daemon/csclient/block_streamer.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"
#include "proto/stream_block.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "standins/collection_server/server.hpp"

// The disk's answer to a flush, made to fail once for one file: the kernel reports a failed
// write-back to one flush only, and a later one of the same file succeeds although the bytes
// were lost.
namespace {
std::mutex g_failingFlushMu;
std::string g_failingFlushPath;  // guarded by g_failingFlushMu; empty: every flush is real

bool takeFailingFlush(int fd) {
  std::lock_guard lock(g_failingFlushMu);
  if (g_failingFlushPath.empty()) return false;
  std::error_code ec;
  const auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || path != g_failingFlushPath) return false;
  g_failingFlushPath.clear();
  return true;
}
}  // namespace

extern "C" int fdatasync(int fd) {
  if (takeFailingFlush(fd)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace zx::csclient {
namespace block_transfer_test {

using ::collection::FSMessage_Block;
using collserver::BlockStore;
using collserver::CollectionServer;

const std::string kColl(16, 'c');
const std::string kOther(16, 'o');
const std::string kFile(16, 'f');
constexpr std::int64_t kBS = 64 * 1024;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}


// Object storage gone bad: every GET is answered 200 with far more bytes than any block holds,
// with or without a stated length, and the server counts what it got written.
class FloodingAddress {
 public:
  explicit FloodingAddress(bool statesLength) : statesLength_(statesLength) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodingAddress() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/block", port_); }
  std::size_t written() const { return written_; }
  std::size_t gets() const { return gets_; }

  static constexpr std::size_t kFlood = 256u << 20;

 private:
  void serve() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
      ++gets_;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
      head += statesLength_ ? fmt::format("Content-Length: {}\r\n\r\n", kFlood) : "\r\n";
      if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) continue;
      const std::string chunk(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < kFlood; sent += chunk.size()) {
        auto n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        written_ += static_cast<std::size_t>(n);
      }
    }
  }
  bool statesLength_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> written_{0}, gets_{0};
  std::thread thread_;
};

class Transfer : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    store = *BlockStore::Start();
    store->Register(*server);
    entries = std::make_unique<collserver::EntryStore>(store.get());
    entries->Register(*server);
    config.modules.csclient.DefaultBlockSize = kBS;
    uploader = connectFast("ann@example.test");
    downloader = connectFast("ben@example.test");
    readKey = std::make_unique<collection::PrivateKey>(*collection::NewKey(3));
    readerKeys.emplace(3, *readKey);
  }
  void TearDown() override {
    uploader.reset();
    downloader.reset();
    store->Stop();  // lets held relay reads go before the server joins its workers
    StandInFixture::TearDown();
    entries.reset();
  }
  // The stand-in's block store serves plain http; retries need not wait long here.
  std::shared_ptr<Client> connectFast(const std::string& user) {
    return connect(user, {WithPlainHTTPBlockAddresses(), WithUploadRetryStep(std::chrono::milliseconds(1))});
  }

  // The block list of an upload, as a file record would carry it.
  std::vector<FSMessage_Block> upload(const std::string& content, std::int64_t blockSize,
                                      const std::string& coll = kColl) {
    auto cancel = with_cancel(Context::background());
    fsutil::FileSource src = fsutil::FileSource::FromBytes(content);
    auto ids = uploader->UploadFileBlocks(cancel, coll, *readKey, {}, src, static_cast<std::int64_t>(content.size()),
                                          blockSize, "t", nullptr);
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    EXPECT_TRUE(cancel.ctx.done());
    std::vector<FSMessage_Block> blocks;
    for (const auto& id : ids.value_or(std::vector<std::string>{})) {
      auto stored = store->Get(coll, id);
      EXPECT_TRUE(stored.has_value());
      FSMessage_Block b;
      b.set_id(id);
      b.mutable_wrapped_key()->set_key_version(stored->keyVersion);
      b.mutable_wrapped_key()->set_wrapped_key(stored->wrappedKey);
      b.set_block_size(stored->blockSize);
      blocks.push_back(b);
    }
    return blocks;
  }

  Result<std::string> download(const std::vector<FSMessage_Block>& blocks, std::string* tmpPath = nullptr) {
    auto r = downloader->DownloadBlocks(Context::background(), kColl, kFile, blocks, readerKeys, "t", nullptr,
                                        ::collection::FSRequest_DownloadBlocks::SYNC);
    auto got = testing::ReadToEnd(*r);
    if (tmpPath) *tmpPath = r->Name();
    return got;
  }

  std::unique_ptr<BlockStore> store;
  std::unique_ptr<collserver::EntryStore> entries;
  std::shared_ptr<Client> uploader, downloader;
  std::unique_ptr<collection::PrivateKey> readKey;
  collection::PermissionRoleKey readerKeys;
};

// Beside each block goes the SHA-256 of its plaintext, sealed with the file key; the full
// blocks are large enough to have it taken on a thread of its own, the short last one is not.
TEST_F(Transfer, EachBlockCarriesItsPlaintextsSealedSHA256) {
  constexpr std::int64_t kLarge = 512 * 1024;
  const std::string content = randomBytes(2 * kLarge + 100, 9);
  auto blocks = upload(content, kLarge);
  ASSERT_EQ(blocks.size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto stored = store->Get(kColl, blocks[i].id());
    ASSERT_TRUE(stored);
    auto fileKey = collection::UnwrapFSKWithKeyVersion(blocks[i].wrapped_key(), readerKeys, "ben@example.test");
    ASSERT_TRUE(fileKey) << fileKey.error().message();
    auto hash = collection::DecryptBlock(*fileKey, stored->hash, "ben@example.test");
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(*hash, digest::sha256(std::string_view(content).substr(i * kLarge, kLarge))) << "block " << i;
  }
}

// The block paths log through the drive client's logger, so their records reach the user's log
// files and crash reports, with what they are about in fields of their own.
TEST_F(Transfer, UploadAndDownloadRecordsCarryTheirFields) {
  auto logs = testing::LogCapture::Install();
  const std::string content = randomBytes(3 * kBS, 4);
  auto blocks = upload(content, kBS);
  ASSERT_EQ(download(blocks).value_or(""), content);
  logs->Uninstall();

  auto text = [](const logging::Record& r, const char* key) {
    const std::string* v = r.TextField(key);
    return v ? *v : std::string("<none>");
  };
  auto number = [](const logging::Record& r, const char* key) -> std::int64_t {
    auto it = r.fields.find(key);
    if (it == r.fields.end()) return -1;
    if (auto* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<std::int64_t>(*u);
    if (auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
    return -1;
  };
  bool uploadSeen = false, downloadSeen = false;
  for (const auto& r : logs->Messages("")) {
    if (r.fields.contains("numBlocksToUpload")) {
      uploadSeen = true;
      EXPECT_EQ(text(r, "userID"), "ann@example.test");
      EXPECT_EQ(number(r, "numBlocksToUpload"), 3);
      EXPECT_EQ(number(r, "blockSize"), kBS);
      EXPECT_EQ(number(r, "numWorkersAvailable"), 2);
      EXPECT_EQ(text(r, "trace"), "t");
    }
    if (r.fields.contains("numberBlocks")) {
      downloadSeen = true;
      EXPECT_EQ(text(r, "userID"), "ben@example.test");
      EXPECT_EQ(text(r, "fileID"), collection::ToID(kFile).UUID());
      EXPECT_EQ(text(r, "collID"), collection::ToID(kColl).UUID());
      EXPECT_EQ(text(r, "accessType"), "SYNC");
      EXPECT_EQ(number(r, "numberBlocks"), 3);
    }
  }
  EXPECT_TRUE(uploadSeen);
  EXPECT_TRUE(downloadSeen);
}

TEST_F(Transfer, UploadedFilesDownloadByteIdenticalThroughRelayOrDirectAddresses) {
  struct Case {
    std::size_t size;
    std::size_t blocks;
    bool direct;
  } cases[] = {{0, 0, false},        {1, 1, false},           {kBS, 1, false},
               {2 * kBS, 2, false},  {2 * kBS + 1, 3, true},  {7 * kBS - 5, 7, true}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto before = store->DirectRequests().size();
    auto content = randomBytes(c.size, seed++);
    auto blocks = upload(content, kBS);
    ASSERT_EQ(blocks.size(), c.blocks);
    if (c.blocks == 3) {
      EXPECT_EQ(blocks.back().block_size(), 1u);
    }
    std::string tmp;
    auto got = download(blocks, &tmp);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
    EXPECT_EQ(store->DirectRequests().size() - before, c.direct ? 1u : 0u);
    EXPECT_TRUE(std::filesystem::path(tmp).parent_path().filename().string().starts_with(".zembrix-nosync.tmp."));
  }
  EXPECT_GT(store->DirectGets(), 0u);
}

// The file record the server answers names the blocks, and another client reads them back.
TEST_F(Transfer, CreatedFileNamesItsBlocksInOrder) {
  const std::string root(16, 'r'), rootKey = *collection::NewFileKey("ann@example.test");
  for (std::size_t size : {std::size_t{0}, std::size_t(2 * kBS), std::size_t(2 * kBS + 1)}) {
    SCOPED_TRACE(size);
    auto content = randomBytes(size, 30);
    auto src = fsutil::FileSource::FromBytes(content);
    auto bar = ComputeBlockRangesAndPrepareBar(src, kBS);
    ASSERT_TRUE(bar.has_value());
    EXPECT_EQ((*bar)->Total(), static_cast<std::int64_t>((size + kBS - 1) / kBS));
    auto cancel = with_cancel(Context::background());
    const std::string fileID(16, static_cast<char>('A' + size % 26));
    auto file = CreateFileWithUploadBlocks(cancel, *uploader, kColl, fileID, *readKey, {}, root,
                                           std::string(32, '0'), std::string(32, '1'), rootKey,
                                           fmt::format("f{}.bin", size), src, "t", "2026-01-01T00:00:00Z", bar->get());
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ((*bar)->Current(), (*bar)->Total());
    EXPECT_EQ(file->id(), fileID);
    std::vector<FSMessage_Block> blocks(file->data().begin(), file->data().end());
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>((*bar)->Total()));
    auto got = download(blocks);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
  }
}

TEST_F(Transfer, NewFileKeyPerUpload) {
  auto content = randomBytes(100, 9);
  EXPECT_NE(upload(content, kBS)[0].id(), upload(content, kBS)[0].id());
}

// A small file's key may be made ahead, while the file before waits for the server: each file
// still has a key of its own, wrapped for the read key of its own folder.
TEST_F(Transfer, SmallFilesEachHaveTheirOwnKeyForTheirOwnReadKey) {
  const std::string root(16, 'r'), rootKey = *collection::NewFileKey("ann@example.test");
  std::vector<std::thread> helpers;
  const RunAside aside = [&](std::function<void()> task) {
    helpers.emplace_back(std::move(task));
    return true;
  };
  auto otherKey = collection::NewKey(3);
  ASSERT_TRUE(otherKey);
  collection::PermissionRoleKey otherReaders;
  otherReaders.emplace(3, *otherKey);
  const auto content = randomBytes(kBS / 2, 12);
  std::set<std::string> wrappedKeys;
  int n = 0;
  // The third file's folder has another read key than the key made ahead during the second.
  for (const collection::PrivateKey* key : {readKey.get(), readKey.get(), &*otherKey, &*otherKey}) {
    SCOPED_TRACE(n);
    auto src = fsutil::FileSource::FromBytes(content);
    const std::string fileID(16, static_cast<char>('a' + n)), name = fmt::format("small{}.bin", n++);
    std::vector<std::string> stored;
    auto file = uploader->CreateFileWithItsBlock(
        with_cancel(Context::background()), kColl, *key, {}, src, static_cast<std::int64_t>(content.size()), kBS,
        "t", nullptr, {root, rootKey, std::string(32, '0'), name, fileID, std::string(32, '1'), "2026-01-01T00:00:00Z"},
        stored, aside);
    for (auto& h : helpers) h.join();
    helpers.clear();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->data_size(), 1);
    EXPECT_TRUE(wrappedKeys.insert(file->data(0).wrapped_key().wrapped_key()).second);
    auto got = downloader->DownloadBlocks(Context::background(), kColl, kFile, {file->data(0)},
                                          key == readKey.get() ? readerKeys : otherReaders, "t", nullptr,
                                          ::collection::FSRequest_DownloadBlocks::SYNC);
    ASSERT_TRUE(got);
    auto text = testing::ReadToEnd(*got);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, content);
  }
}

// Blocks written with another block size than the reader's own are placed by their sizes.
TEST_F(Transfer, MixedBlockSizesLandAtTheirCumulativePositions) {
  auto head = randomBytes(3 * 1000, 3), tail = randomBytes(2 * kBS + 77, 4);
  auto blocks = upload(head, 1000);
  for (auto& b : upload(tail, kBS)) blocks.push_back(b);
  auto got = download(blocks);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, head + tail);

  // A block whose plaintext differs from its stated size is refused.
  blocks[1].set_block_size(999);
  got = download(blocks);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("999"), std::string::npos) << got.error().message();
}

TEST_F(Transfer, ForbiddenAddressSwitchesTheRestOfTheDownloadToTheRelay) {
  auto content = randomBytes(5 * kBS, 5);
  auto blocks = upload(content, kBS);
  store->ForbidDirect(1);
  config.modules.csclient.MaxParallelism = 1;  // one block at a time, so only the first sees the 403
  downloader = connectFast("ben@example.test");
  auto got = download(blocks);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
  EXPECT_EQ(store->Forbidden(), 1u);
  EXPECT_EQ(store->DirectGets(), 1u);
  EXPECT_EQ(server->Received(::collection::DOWNLOAD_BLOCKS), 5u);
}

TEST_F(Transfer, NoDirectAccessUsesTheRelay) {
  auto content = randomBytes(3 * kBS, 6);
  auto blocks = upload(content, kBS);
  store->DenyDirectAccess(true);
  auto got = download(blocks);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
  EXPECT_EQ(store->DirectGets(), 0u);
}

TEST_F(Transfer, CorruptedBlocks) {
  auto content = randomBytes(4 * kBS, 7);
  auto blocks = upload(content, kBS);

  // Damaged at its address only: fetched again through the relay.
  store->CorruptBlock(blocks[2].id(), false, true);
  auto got = download(blocks);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);

  // Damaged everywhere: refused, and the temporary folder is gone.
  store->CorruptBlock(blocks[2].id(), true, true);
  std::string tmp;
  got = download(blocks, &tmp);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errBlockHashMismatch)) << got.error().message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp).parent_path()));
}

// A pointer block stored in another collection gets its address from a request naming that
// collection.
TEST_F(Transfer, PointerBlocksAskForAddressesPerCollection) {
  auto a = randomBytes(2 * kBS, 10), b = randomBytes(kBS, 11);
  auto blocks = upload(a, kBS);
  auto other = upload(b, kBS, kOther);
  auto pointer = collection::WrapFSK(hex::encode(kOther) + "/" + other[0].id(), *readKey->Public());
  ASSERT_TRUE(pointer.has_value());
  other[0].set_id(hex::encode(pointer->wrapped_key()));
  other[0].set_block_type(::collection::POINTER);
  blocks.push_back(other[0]);

  auto got = download(blocks);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, a + b);
  auto reqs = store->DirectRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.blockIDs.size(), r.collectionID == kOther ? 1u : 2u);
  EXPECT_EQ(store->DirectGets(), 3u);

  auto bad = collection::WrapFSK("no-slash-here", *readKey->Public());
  blocks.back().set_id(hex::encode(bad->wrapped_key()));
  got = download(blocks);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "fetchFileData: pointerString no-slash-here not correctly formatted");
}

// A server-given address that sends hundreds of MiB for a 64 KiB block is cut off where the
// block's ciphertext must end, and the block comes through the relay instead.
TEST_F(Transfer, AnAddressThatSendsTooMuchIsCutOffAndTheRelayServesTheBlock) {
  auto content = randomBytes(3 * kBS, 14);
  auto blocks = upload(content, kBS);
  for (bool statesLength : {false, true}) {
    SCOPED_TRACE(statesLength);
    FloodingAddress flood(statesLength);
    server->Handle(::collection::DOWNLOAD_BLOCKS_DIRECT, [&](const collserver::RequestContext& ctx) {
      ::collection::FSMessage m;
      for (const auto& id : ctx.request.download().block_ids()) {
        auto* b = m.mutable_data_blocks()->add_blocks();
        b->set_id(id);
        b->set_url(flood.url());
      }
      return m;
    });
    auto got = download(blocks);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
    EXPECT_EQ(flood.gets(), 3u);  // one GET a block: no proxy is tried after a body too large
    // What the socket buffers took in before the client hung up, far from the whole flood.
    EXPECT_LT(flood.written(), 3 * (FloodingAddress::kFlood / 8));
  }
}

TEST_F(Transfer, ARelayAnswerLargerThanItsBlockFailsTheDownload) {
  auto blocks = upload(randomBytes(100, 15), kBS);
  server->Handle(::collection::DOWNLOAD_BLOCKS, [](const collserver::RequestContext& ctx) {
    ::collection::FSMessage m;
    auto* b = m.mutable_data_blocks()->add_blocks();
    b->set_id(ctx.request.download().block_ids(0));
    b->set_inline_data(std::string(100 + collection::kBlockCipherOverhead + 1, 'x'));
    return m;
  });
  auto got = download(blocks);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            fmt::format("failed to download block through relay: block {}: the server sends more than the {} bytes its "
                        "ciphertext can hold",
                        blocks[0].id(), 100 + collection::kBlockCipherOverhead));
}

// A long block list runs on the pool's 10 workers: no thread per block (the pool itself is
// tried with 40,000 indexes in common/), and no more than 10 requests in flight at once.
TEST_F(Transfer, ALongBlockListRunsOnTheWorkerPool) {
  constexpr std::size_t kBlocks = 1000;
  auto one = upload("z", kBS);
  ASSERT_EQ(one.size(), 1u);
  std::vector<FSMessage_Block> blocks(kBlocks, one[0]);
  config.modules.csclient.MaxParallelism = 10;
  downloader = connectFast("ben@example.test");
  std::atomic<int> inFlight{0}, mostInFlight{0};
  server->Handle(::collection::DOWNLOAD_BLOCKS, [&](const collserver::RequestContext& ctx) {
    int now = ++inFlight;
    for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
    }
    ::collection::FSMessage m;
    auto* b = m.mutable_data_blocks()->add_blocks();
    b->set_id(ctx.request.download().block_ids(0));
    b->set_inline_data(store->Get(kColl, one[0].id())->data);
    --inFlight;
    return m;
  });

  auto params = detail::getBlocksParams(kColl, blocks, readerKeys, "ben@example.test", "t", kBS);
  ASSERT_TRUE(params.has_value()) << params.error().message();
  auto cancel = with_cancel(Context::background());
  detail::downloader d(cancel.ctx, cancel.cancel, *downloader, downloader->BlockTransferSettings(),
                       ::collection::FSRequest_DownloadBlocks::SYNC, "t");
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::string content(kBlocks, '\0');
  auto sink = [&](std::string_view plain, const blockParams& bp) -> Status {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    content.replace(static_cast<std::size_t>(bp.position), plain.size(), plain);
    return {};
  };
  auto st = detail::concurrentDownloadBlocks(d, *params, sink, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(content, std::string(kBlocks, 'z'));
  EXPECT_LE(threads.size(), 10u);
  EXPECT_LE(mostInFlight.load(), 10);
}

// The plaintext is the user's alone while the reader holds it, and it goes with the reader
// after a success as after a failure.
TEST_F(Transfer, ThePlaintextFileIsPrivateAndGoesWithItsReader) {
  auto content = randomBytes(2 * kBS + 3, 16);
  auto blocks = upload(content, kBS);
  std::string dir;
  {
    auto r = downloader->DownloadBlocks(Context::background(), kColl, kFile, blocks, readerKeys, "t", nullptr,
                                        ::collection::FSRequest_DownloadBlocks::SYNC);
    auto got = testing::ReadToEnd(*r);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
    dir = std::filesystem::path(r->Name()).parent_path();
    EXPECT_EQ(std::filesystem::status(r->Name()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));

  blocks[1].set_id(std::string(64, '0'));  // a block no store holds: the download fails
  std::string failedTmp;
  ASSERT_FALSE(download(blocks, &failedTmp).has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(failedTmp).parent_path()));
}

// A flush that failed stays failed: the bytes it could not write are not on the disk, whatever a
// second flush of the same file answers.
TEST_F(Transfer, AFlushThatFailedFailsAgain) {
  const std::string content = randomBytes(kBS + 5, 21);
  auto blocks = upload(content, kBS);
  auto r = downloader->DownloadBlocks(Context::background(), kColl, kFile, blocks, readerKeys, "t", nullptr,
                                      ::collection::FSRequest_DownloadBlocks::SYNC);
  {
    std::lock_guard lock(g_failingFlushMu);
    g_failingFlushPath = r->Name();
  }
  auto first = r->Flush();
  ASSERT_FALSE(first.has_value()) << "the injected failure was not met";
  auto again = r->Flush();
  ASSERT_FALSE(again.has_value()) << "a second flush hid the first one's failure";
  EXPECT_EQ(again.error().message(), first.error().message());
}

TEST_F(Transfer, ClosingOrCancellingReleasesTheDownload) {
  auto blocks = upload(randomBytes(4 * kBS, 12), kBS);
  server->Delay(::collection::DOWNLOAD_BLOCKS, std::chrono::milliseconds(200));
  store->DenyDirectAccess(true);
  std::string dir;
  {
    auto r = downloader->DownloadBlocks(Context::background(), kColl, kFile, blocks, readerKeys, "t", nullptr,
                                        ::collection::FSRequest_DownloadBlocks::SYNC);
    dir = std::filesystem::path(r->Name()).parent_path();
    EXPECT_TRUE(std::filesystem::exists(dir));
  }  // dropped unread: its tasks are done and its folder gone when this returns
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto c = with_cancel(Context::background());
  auto r = downloader->DownloadBlocks(c.ctx, kColl, kFile, blocks, readerKeys, "t", nullptr,
                                      ::collection::FSRequest_DownloadBlocks::SYNC);
  c.cancel(fail("user gave up").error());
  auto got = testing::ReadToEnd(*r);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("context canceled"), std::string::npos) << got.error().message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r->Name()).parent_path()));
}

TEST_F(Transfer, UploadRetriesAndRefusals) {
  auto content = randomBytes(kBS, 13);
  server->ForceStatus(::collection::UPLOAD_BLOCK, ::collection::SERVER_ERROR, 4);
  auto blocks = upload(content, kBS);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(server->Received(::collection::UPLOAD_BLOCK), 5u);

  auto attempt = [&] {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    return uploader->UploadFileBlocks(cancel, kColl, *readKey, {}, src, static_cast<std::int64_t>(content.size()), kBS,
                                      "t", nullptr);
  };
  server->ForceStatus(::collection::UPLOAD_BLOCK, ::collection::SERVER_ERROR, 5);
  auto failed = attempt();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(server->Received(::collection::UPLOAD_BLOCK), 10u);

  // The client itself refreshes its keys and signs once more; refused again, the upload stops
  // without further attempts.
  server->ForceStatus(::collection::UPLOAD_BLOCK, ::collection::UNAUTHORIZED, 2);
  failed = attempt();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(ErrUnauthorizedCollAccess));
  EXPECT_EQ(server->Received(::collection::UPLOAD_BLOCK), 12u);

  // An upload whose context has ended sends nothing and says so with the context's own kind.
  auto cancelled = with_cancel(Context::background());
  cancelled.cancel();
  auto src = fsutil::FileSource::FromBytes(content);
  failed = uploader->UploadFileBlocks(cancelled, kColl, *readKey, {}, src, static_cast<std::int64_t>(content.size()),
                                      kBS, "t", nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(kErrCanceled)) << failed.error().message();
  EXPECT_EQ(server->Received(::collection::UPLOAD_BLOCK), 12u);
}

// A worker signs its next block while the one before waits for its answer, yet no more requests
// go unanswered at once than the upload limit allows, every block lands once, and a block sent
// again after a refusal goes under a fresh request id.
TEST_F(Transfer, PreparedUploadsStayWithinTheInFlightLimit) {
  constexpr std::size_t kBlocks = 12;
  config.modules.csclient.MaxBlockUploadParallelism = 2;
  uploader = connectFast("ann@example.test");
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, mostInFlight = 0;
  std::map<std::string, std::multiset<std::string>> requestIDs;  // by block id
  bool refused = false;
  server->Handle(::collection::UPLOAD_BLOCK, [&](const collserver::RequestContext& ctx) {
    std::unique_lock lock(mu);
    mostInFlight = std::max(mostInFlight, ++inFlight);
    cv.notify_all();
    // Both workers' requests meet here when they are on the wire together.
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return inFlight >= 2; });
    requestIDs[ctx.request.upload().block_id()].insert(ctx.envelope.request_id());
    --inFlight;
    ::collection::FSMessage m;
    m.set_status(refused ? ::collection::OK : ::collection::SERVER_ERROR);
    refused = true;
    return m;
  });

  auto content = randomBytes(kBlocks * kBS, 17);
  auto cancel = with_cancel(Context::background());
  auto src = fsutil::FileSource::FromBytes(content);
  auto ids = uploader->UploadFileBlocks(cancel, kColl, *readKey, {}, src, static_cast<std::int64_t>(content.size()),
                                        kBS, "t", nullptr);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  ASSERT_EQ(ids->size(), kBlocks);
  std::lock_guard lock(mu);
  EXPECT_EQ(mostInFlight, 2);
  EXPECT_EQ(requestIDs.size(), kBlocks);
  std::size_t sends = 0;
  for (const auto& id : *ids) {
    ASSERT_TRUE(requestIDs.contains(id));
    const auto& sent = requestIDs.at(id);
    sends += sent.size();
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
  }
  EXPECT_EQ(sends, kBlocks + 1);
}

// A refusal partway through a long upload ends it with that refusal while both workers have
// blocks being encrypted, signed and sent, and the caller's cancellation ends one with its own
// error: neither leaves a stage waiting, and the upload stops taking blocks.
TEST_F(Transfer, ALongUploadEndsAtItsFirstRefusalOrCancellation) {
  constexpr std::size_t kBlocks = 48;
  constexpr int kEndAt = 6;
  config.modules.csclient.MaxBlockUploadParallelism = 2;
  uploader = connectFast("ann@example.test");
  const auto content = randomBytes(kBlocks * kBS, 19);
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "cancelled");
    auto cancel = with_cancel(Context::background());
    std::atomic<int> seen{0};
    server->Handle(::collection::UPLOAD_BLOCK, [&](const collserver::RequestContext&) {
      const int n = ++seen;
      if (n >= kEndAt && refuse) return collserver::StatusAnswer(::collection::UNAUTHORIZED);
      if (n == kEndAt) cancel.cancel();
      ::collection::FSMessage m;
      m.set_status(::collection::OK);
      return m;
    });
    auto src = fsutil::FileSource::FromBytes(content);
    auto ids = uploader->UploadFileBlocks(cancel, kColl, *readKey, {}, src, static_cast<std::int64_t>(content.size()),
                                          kBS, "t", nullptr);
    ASSERT_FALSE(ids.has_value());
    if (refuse) EXPECT_TRUE(ids.error().is(ErrUnauthorizedCollAccess)) << ids.error().message();
    else EXPECT_TRUE(ids.error().is(kErrCanceled)) << ids.error().message();
    EXPECT_TRUE(cancel.ctx.done());
    EXPECT_LT(seen.load(), static_cast<int>(kBlocks));
  }
}

class Streaming : public Transfer {
 protected:
  // Serves "/stream_blocks" the way the local API server does and returns the provider's end.
  std::unique_ptr<net::WsConnection> serve(Client& client, std::vector<FSMessage_Block> blocks,
                                           std::chrono::milliseconds ackTimeout = std::chrono::seconds(3)) {
    listener = *net::ws_listen("127.0.0.1", 0);
    listener->handle("/stream_blocks", [this, &client, blocks, ackTimeout](std::shared_ptr<net::WsConnection> conn,
                                                                           const net::WsRequestInfo&) {
      auto cc = with_cancel(Context::background());
      BlockStreamer streamer(cc.ctx, cc.cancel, "req-1", conn);
      streamer.ackTimeout = ackTimeout;
      auto st = client.StreamBlocksToSkyfold(cc.ctx, kColl, kFile, "v1", blocks, readerKeys, "t",
                                             ::collection::FSRequest_DownloadBlocks::SKYFOLD, streamer);
      if (!st) {
        streamer.WriteErrMsg("error occurred while streaming blocks", st.error());
        EXPECT_TRUE(streamer.Close());
        EXPECT_TRUE(streamer.Close());  // a second close only warns
      } else {
        EXPECT_TRUE(cc.ctx.done());
      }
      outcome.set_value(st);
    });
    return *net::ws_dial(fmt::format("ws://127.0.0.1:{}/stream_blocks", listener->port()), {});
  }
  void TearDown() override {
    if (listener) listener->stop();
    Transfer::TearDown();
  }
  static std::optional<::filesync_daemon::StreamBlockEvent> next(net::WsConnection& c) {
    auto m = c.read_message();
    if (!m) return std::nullopt;
    ::filesync_daemon::StreamBlockEvent e;
    EXPECT_TRUE(e.ParseFromString(m->data));
    return e;
  }
  std::unique_ptr<net::WsServer> listener;
  std::promise<Status> outcome;
};

TEST_F(Streaming, FramesLeaveInCompletionOrderAndTheLastWaitsForDone) {
  // Blocks of the stream's own unit go out as they are, each as soon as it is there.
  constexpr auto kUnit = static_cast<std::int64_t>(streamblock::kBlockSize);
  std::vector<std::string> parts{randomBytes(kUnit, 20), randomBytes(kUnit, 21), randomBytes(100, 22)};
  auto blocks = upload(parts[0] + parts[1] + parts[2], kUnit);
  ASSERT_EQ(blocks.size(), 3u);
  store->DenyDirectAccess(true);
  store->HoldRelay(blocks[0].id());
  store->HoldRelay(blocks[1].id());
  auto provider = serve(*downloader, blocks);

  std::vector<std::int64_t> offsets;
  for (int i = 0; i < 3; ++i) {
    auto e = next(*provider);
    ASSERT_TRUE(e.has_value());
    offsets.push_back(e->block_offset());
    EXPECT_EQ(e->block_data(), parts[static_cast<std::size_t>(e->block_offset())]);
    EXPECT_EQ(e->is_last_block(), i == 2);
    if (i == 0) store->LetRelay(blocks[0].id());
    if (i == 1) store->LetRelay(blocks[1].id());
  }
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{2, 0, 1}));
  auto result = outcome.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still waiting
  ASSERT_TRUE(provider->write_message(net::kWsText, "done"));
  auto st = result.get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(Streaming, BlocksOfAnotherSizeGoOutAsWholeUnitsInOrder) {
  // The receiver places frame i at i × 2 MiB: 64 KiB blocks that finish in any order still
  // arrive as units 0 and 1, the second one shorter and flagged last.
  constexpr std::size_t kUnit = streamblock::kBlockSize;
  const std::string content = randomBytes(kUnit + 3 * kBS + 5, 24);
  auto blocks = upload(content, kBS);
  ASSERT_EQ(blocks.size(), kUnit / kBS + 4);
  auto provider = serve(*downloader, blocks);
  auto first = next(*provider), second = next(*provider);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->block_offset(), 0);
  EXPECT_FALSE(first->is_last_block());
  EXPECT_EQ(first->block_data(), content.substr(0, kUnit));
  EXPECT_EQ(second->block_offset(), 1);
  EXPECT_TRUE(second->is_last_block());
  EXPECT_EQ(second->block_data(), content.substr(kUnit));
  ASSERT_TRUE(provider->write_message(net::kWsText, "done"));
  auto st = outcome.get_future().get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(Streaming, EmptyFileSendsOnlyTheTerminalEvent) {
  auto provider = serve(*downloader, {});
  auto e = next(*provider);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is_last_block());
  EXPECT_TRUE(e->block_data().empty());
  EXPECT_EQ(e->block_offset(), 0);
  ASSERT_TRUE(provider->write_message(net::kWsBinary, "done"));
  EXPECT_TRUE(outcome.get_future().get().has_value());
}

// A failed stream ends with the failure notice: a close frame whose reason names the failure.
TEST_F(Streaming, AcknowledgmentOtherThanDoneOrNoneFailsTheStream) {
  auto blocks = upload(randomBytes(10, 23), kBS);
  auto notice = [](net::WsConnection& provider) {
    auto m = provider.read_message();
    EXPECT_FALSE(m.has_value());
    return m ? std::string() : m.error().message();
  };
  {
    auto provider = serve(*downloader, blocks);
    ASSERT_TRUE(next(*provider).has_value());
    ASSERT_TRUE(provider->write_message(net::kWsText, "done "));
    // The reason is cut where a close frame ends.
    EXPECT_EQ(notice(*provider),
              "websocket: close 1011 error occurred while streaming blocks: failed to send block 0: Error waiting for "
              "client acknowledgment: Unexpected acknowle");
    auto st = outcome.get_future().get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "failed to send block 0: Error waiting for client acknowledgment: Unexpected acknowledgment message: got "
              "\"done \", expected \"done\"");
    listener->stop();
  }
  outcome = {};
  auto provider = serve(*downloader, blocks, std::chrono::milliseconds(100));
  ASSERT_TRUE(next(*provider).has_value());  // and nothing sent back
  EXPECT_TRUE(notice(*provider).starts_with(
      "websocket: close 1011 error occurred while streaming blocks: failed to send block 0: Error waiting for client "
      "acknowledgment"));
  auto st = outcome.get_future().get();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("Error waiting for client acknowledgment"), std::string::npos);
}

}  // namespace block_transfer_test
}  // namespace zx::csclient

namespace zx::csclient {
namespace {

// What a crashed run left is removed (a download's folder, a plaintext taken out of one); what
// this run made, other hidden folders and a file that only shares the folders' prefix stay.
TEST(StaleDownloadFolders, OnlyEarlierRunsFoldersAreRemoved) {
  zx::testing::TestDir dir;
  namespace fs = std::filesystem;
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto make = [&](const std::string& name, bool old) {
    fs::create_directories(fs::path(dir / name) / "inner");
    { std::ofstream(fs::path(dir / name) / "inner" / "tempfilewithdata") << "partial"; }
    if (old) fs::last_write_time(dir / name, hourAgo);
  };
  make(".zembrix-nosync.tmp.Crash1", true);
  make(".zembrix-nosync.tmp.Live01", false);
  make(".zembrix-nosync.dbdir", true);
  { std::ofstream(dir / ".zembrix-nosync.tmp.file") << "x"; }
  fs::last_write_time(dir / ".zembrix-nosync.tmp.file", hourAgo);
  { std::ofstream(dir / ".zembrix-nosync.fetched.old") << "a plaintext that waited to go into place"; }
  fs::last_write_time(dir / ".zembrix-nosync.fetched.old", hourAgo);
  { std::ofstream(dir / ".zembrix-nosync.fetched.new") << "waiting now"; }

  SweepStaleDownloadFolders(dir.path());

  EXPECT_FALSE(fs::exists(dir / ".zembrix-nosync.tmp.Crash1"));
  EXPECT_TRUE(fs::exists(dir / ".zembrix-nosync.tmp.Live01"));
  EXPECT_TRUE(fs::exists(dir / ".zembrix-nosync.dbdir"));
  EXPECT_TRUE(fs::exists(dir / ".zembrix-nosync.tmp.file"));
  EXPECT_FALSE(fs::exists(dir / ".zembrix-nosync.fetched.old"));
  EXPECT_TRUE(fs::exists(dir / ".zembrix-nosync.fetched.new"));
  SweepStaleDownloadFolders(dir / "missing");  // a folder that has gone is only logged
}

}  // namespace
}  // namespace zx::csclient
