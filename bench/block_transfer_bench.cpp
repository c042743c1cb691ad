// Uploads and downloads one file through the collection-server stand-in over loopback, with the
// production module values (2 MiB blocks, 2 uploads and 10 downloads at once), and prints the
// rates beside this machine's one-core limit for the work the protocol asks of each block,
// measured in the same run with OpenSSL over the same buffers:
//   upload:   AES-256-GCM, SHA-256 of the plaintext and of the ciphertext, and the two SHA-512
//             passes of the Ed25519 signature over the request;
//   download: SHA-256 of the ciphertext and AES-256-GCM.
// A second upload has the keys held by the local crypto-service stand-in, as users have them;
// both stand-ins then run as programs of their own, so this process's CPU time is the client's,
// and the crypto service's CPU time and peak memory are read from its /proc entries. A third
// sends 200 files of 1 MiB that way, to a crypto service of its own, for its peak memory.
// It also prints how fast this machine writes memory for the first time: a download's new file
// and a process's first buffers are such memory, and on a virtual machine that can cost more
// than the crypto.

#include <sys/mman.h>
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/block_buffers.hpp"
#include "common/child_process.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/crypto_service/process.hpp"
#include "standins/crypto_service/world.hpp"

namespace {

namespace bench = zx::bench;
namespace collection = zx::collection;
namespace collserver = zx::collserver;
namespace csclient = zx::csclient;
namespace fsutil = zx::fsutil;
using zx::Context;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBlockSize = 2 * 1024 * 1024;
const std::string kCollection(16, 'c'), kFile(16, 'f');

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Usage {
  double cpuSeconds = 0;
  long pageFaults = 0;
};

Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime) + s(u.ru_stime), u.ru_minflt};
}

double mibPerSecond(std::size_t bytes, Clock::duration d) { return bench::MiB(bytes) / bench::Seconds(d); }

// ---- the one-core limits ----

struct Digest {
  const EVP_MD* md;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void over(std::string_view data) {
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &n);
  }
};

struct Gcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {7}, iv[12] = {9}, tag[16] = {};
  ~Gcm() { EVP_CIPHER_CTX_free(ctx); }
  void seal(std::string_view in, std::string& out) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  bool open(std::string_view in, std::string& out) {
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    return EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n) == 1;
  }
};

struct Limits {
  double upload = 0, download = 0;  // MiB/s on one core
};

// Each block's work once over the whole file, on this thread, into buffers made beforehand.
Limits measureLimits(const std::string& content) {
  Digest sha256{EVP_sha256()}, sha512{EVP_sha512()};
  Gcm gcm;
  std::string sealed(kBlockSize, '\0'), opened(kBlockSize, '\0');
  Clock::duration up{}, down{};
  for (std::size_t off = 0; off < content.size(); off += kBlockSize) {
    std::string_view plain(content.data() + off, std::min(kBlockSize, content.size() - off));
    sealed.resize(plain.size());
    opened.resize(plain.size());
    auto t0 = Clock::now();
    gcm.seal(plain, sealed);
    sha256.over(plain);
    sha256.over(sealed);
    sha512.over(sealed);
    sha512.over(sealed);
    auto t1 = Clock::now();
    sha256.over(sealed);
    if (!gcm.open(sealed, opened)) std::abort();
    auto t2 = Clock::now();
    up += t1 - t0;
    down += t2 - t1;
  }
  return {mibPerSecond(content.size(), up), mibPerSecond(content.size(), down)};
}

// Memory written for the first time, from `threads` threads at once: on a virtual machine the
// host backs each page as it is first touched.
double firstWrittenMemory(const std::string& content, std::size_t threads) {
  const std::size_t share = content.size() / threads;
  std::vector<void*> maps(threads, MAP_FAILED);
  std::vector<std::thread> writers;
  const auto t0 = Clock::now();
  for (std::size_t t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      maps[t] = ::mmap(nullptr, share, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (maps[t] != MAP_FAILED) std::memcpy(maps[t], content.data() + t * share, share);
    });
  for (auto& w : writers) w.join();
  const auto took = Clock::now() - t0;
  for (void* m : maps)
    if (m == MAP_FAILED) std::abort();
    else ::munmap(m, share);
  return mibPerSecond(share * threads, took);
}

// ---- transfers ----

struct Transfer {
  double mibPerSecond = 0;
  double cpuMsPerBlock = 0;  // this process's CPU time
  double pageFaultsPerBlock = 0;
};

Transfer timed(std::size_t bytes, std::size_t blocks, const std::function<bool()>& run) {
  const Usage u0 = usage();
  const auto t0 = Clock::now();
  if (!run()) return {};
  const auto took = Clock::now() - t0;
  const Usage u1 = usage();
  const auto n = static_cast<double>(blocks);
  return {mibPerSecond(bytes, took), (u1.cpuSeconds - u0.cpuSeconds) * 1000.0 / n,
          static_cast<double>(u1.pageFaults - u0.pageFaults) / n};
}

struct InProcessFigures {
  Transfer upload, firstDownload, download;
};

// Both clients sign with keys in this process; the stand-in runs in this process too.
zx::Result<InProcessFigures> transferInProcess(const std::string& content) {
  auto server = collserver::CollectionServer::Start(collserver::KeyDirectory{});
  auto store = collserver::BlockStore::Start();
  if (!server || !store) return zx::fail("stand-in did not start");
  (*store)->Register(**server);
  csclient::testing::TestConfig config;  // production's module values
  config.ws = (*server)->URL();
  // The stand-in's block store speaks plain http on loopback.
  std::vector<csclient::WSOption> options{csclient::WithPlainHTTPBlockAddresses()};
  auto connect = [&](const std::string& user, char seed) {
    auto userKey = std::make_shared<csclient::testing::TestKey>(seed, 1);
    auto deviceKey = std::make_shared<csclient::testing::TestKey>(static_cast<char>(seed + 1), 1);
    const std::string device = fmt::format("6f1c2a3b-0000-4000-8000-0000000000{:02d}", seed);
    (*server)->Keys().AddUserKey(user, 1, {1, userKey->VerifyBytes()});
    (*server)->Keys().AddDeviceKey(user, device, 1, {1, deviceKey->VerifyBytes()});
    return csclient::NewWS(config, user, userKey, std::make_shared<csclient::DeviceKey>(deviceKey, device), options);
  };
  auto a = connect("ann@example.test", 'a');
  auto b = connect("ben@example.test", 'c');
  if (!a || !b) return zx::fail("connect failed");
  auto readKey = collection::NewKey(1);
  if (!readKey) return zx::fail(readKey.error());
  collection::PermissionRoleKey readerKeys;
  readerKeys.emplace(1, *readKey);
  // Uploads are signed as the collection's writer too, with a key the stand-in knows.
  auto writerKey = std::make_shared<collection::PrivateKey>(*collection::NewKey(1));
  auto writerPublic = writerKey->Public()->FSRequestKey();
  (*server)->Keys().AddRoleKey(kCollection, ::collection::WRITER, 1,
                               {writerPublic.verify_key_protocol(), writerPublic.verify_key()});
  const csclient::SigningKeys writer{std::make_shared<csclient::SigningKey>(csclient::FSRole::WRITER, writerKey)};
  const std::size_t blocks = (content.size() + kBlockSize - 1) / kBlockSize;

  InProcessFigures out;
  std::vector<std::string> ids;
  std::string failure;
  auto src = fsutil::FileSource::FromBytes(content);
  out.upload = timed(content.size(), blocks, [&] {
    auto cancel = zx::with_cancel(Context::background());
    auto got = (*a)->UploadFileBlocks(cancel, kCollection, *readKey, writer, src,
                                      static_cast<std::int64_t>(content.size()), kBlockSize, "bench", nullptr);
    if (!got) failure = "upload: " + got.error().message();
    else ids = std::move(*got);
    return got.has_value();
  });
  if (!failure.empty()) return zx::fail(failure);

  std::vector<::collection::FSMessage_Block> list;
  for (const auto& id : ids) {
    auto s = (*store)->Get(kCollection, id);
    if (!s) return zx::fail("uploaded block is not in the store");
    ::collection::FSMessage_Block blk;
    blk.set_id(id);
    blk.mutable_wrapped_key()->set_key_version(s->keyVersion);
    blk.mutable_wrapped_key()->set_wrapped_key(s->wrappedKey);
    blk.set_block_size(s->blockSize);
    list.push_back(std::move(blk));
  }
  // Read as a caller reads the file, and compared where it lies: gathering a copy of the whole
  // file would time this program's own page faults with the download.
  auto download = [&](Transfer& into) {
    std::string dir;
    bool same = true;
    into = timed(content.size(), blocks, [&] {
      auto reader = (*b)->DownloadBlocks(Context::background(), kCollection, kFile, list, readerKeys, "bench", nullptr,
                                         ::collection::FSRequest_DownloadBlocks::SYNC);
      std::string buf(1 << 20, '\0');
      std::size_t at = 0;
      while (true) {
        auto n = reader->Read(buf.data(), buf.size());
        if (!n) {
          failure = "download: " + n.error().message();
          return false;
        }
        if (*n == 0) break;
        same = same && content.compare(at, *n, buf.data(), *n) == 0;
        at += *n;
      }
      same = same && at == content.size();
      dir = std::filesystem::path(reader->Name()).parent_path();
      return true;
    });
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (failure.empty() && !same) failure = "download differs from upload";
    return failure.empty();
  };
  // The first download is also the first in this process to touch its memory: its worker
  // buffers, the stand-in's socket buffers and the temporary file's pages, which on a virtual
  // machine cost a fault in the host as well. The second finds them in use.
  if (!download(out.firstDownload) || !download(out.download)) return zx::fail(failure);
  (*a)->Stop();
  (*b)->Stop();
  (*store)->Stop();
  (*server)->Stop();
  return out;
}

std::uint16_t portOf(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// What a stand-in program used, read from its /proc entries while it runs.
struct ProcessUsage {
  double cpuSeconds = 0;  // user and system time
  double peakMiB = 0;     // VmHWM, the most memory it has held
};

ProcessUsage processUsage(int pid) {
  ProcessUsage out;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the program's name, which stands in parentheses: utime and stime are the
  // 12th and 13th of them.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    out.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  out.peakMiB = zx::bench::PeakResidentMiB(std::to_string(pid));
  return out;
}

struct RemoteFigures {
  Transfer upload;
  double serviceCpuMsPerBlock = 0;
  double servicePeakMiB = 0;
};

// The user and device keys at the crypto service; both stand-ins are programs of their own. The
// user makes a collection and uploads into it as its writer, as the drive client does.
class CryptoServiceUpload {
 public:
  static zx::Result<std::unique_ptr<CryptoServiceUpload>> Start(const std::string& cryptoServiceBinary) {
    std::unique_ptr<CryptoServiceUpload> u(new CryptoServiceUpload());
    if (auto st = u->start(cryptoServiceBinary); !st) return zx::fail(st.error());
    return u;
  }
  ~CryptoServiceUpload() {
    if (client_) client_->Stop();
    if (server_) server_->Stop();
    if (crypto_) crypto_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Each file in turn, as the uploader sends a folder's files; the figures are the files' sum.
  zx::Result<RemoteFigures> Upload(const std::vector<std::string_view>& files) {
    std::size_t bytes = 0, blocks = 0;
    for (auto f : files) {
      bytes += f.size();
      blocks += (f.size() + kBlockSize - 1) / kBlockSize;
    }
    std::string failure;
    const ProcessUsage before = processUsage(crypto_->pid());
    Transfer t = timed(bytes, blocks, [&] {
      for (auto f : files) {
        auto src = fsutil::FileSource::FromBytes(f);
        auto cancel = zx::with_cancel(Context::background());
        auto got = client_->UploadFileBlocks(cancel, collID_, *readKey_, writer_, src,
                                             static_cast<std::int64_t>(f.size()), kBlockSize, "bench", nullptr);
        if (!got) {
          failure = "upload: " + got.error().message();
          return false;
        }
      }
      return true;
    });
    if (!failure.empty()) return zx::fail(failure);
    const ProcessUsage after = processUsage(crypto_->pid());
    return RemoteFigures{t, (after.cpuSeconds - before.cpuSeconds) * 1000.0 / static_cast<double>(blocks),
                         after.peakMiB};
  }

 private:
  CryptoServiceUpload() = default;

  zx::Status start(const std::string& cryptoServiceBinary) {
    static int count = 0;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("block_transfer_bench.{}.{}", ::getpid(), count++);
    std::filesystem::create_directories(dir_);
    const std::string user = "ann@example.test";
    auto world = zx::cryptoservice::MakeDemoWorld(user);
    if (!world) return zx::fail(world.error());
    const std::string worldFile = dir_ / "world.json";
    if (auto st = zx::cryptoservice::SaveWorld(*world, worldFile); !st) return zx::fail(st.error());
    auto crypto = zx::cryptoservice::ServiceProcess::Start(cryptoServiceBinary, worldFile, {});
    if (!crypto) return zx::fail(crypto.error().wrap("crypto service"));
    crypto_ = std::move(*crypto);
    auto server = zx::ChildProcess::Start({ZX_COLLECTION_SERVER_BIN, "--world", worldFile, "--port", "0"});
    if (!server) return zx::fail(server.error().wrap("collection server"));
    server_ = std::move(*server);
    auto ws = server_->WaitForLine("listening on 127.0.0.1:", 20s);
    if (!ws) return zx::fail(ws.error().wrap("collection server"));

    auto source = zx::userkeys::NewUserKeysCryptoSource(crypto_->base_url());
    auto userKey = source->GetUserKey(user, user);
    auto deviceKey = source->GetUserDeviceKey(user);
    if (!userKey || !deviceKey) return zx::fail("the crypto service has no keys for the user");
    csclient::testing::TestConfig config;
    config.ws = fmt::format("ws://127.0.0.1:{}", portOf(*ws));
    config.crypto = crypto_->base_url();
    auto client = csclient::NewWS(config, user, userKey, *deviceKey);
    if (!client) return zx::fail(client.error().wrap("connect"));
    client_ = *client;
    auto init = collection::NewInitCollection(*userKey, "bench", 1, user);
    if (!init) return zx::fail(init.error().wrap("new collection"));
    auto coll = client_->CreateCollection(**init);
    if (!coll) return zx::fail(coll.error().wrap("create collection"));
    auto keys = (*coll)->GetKeys();
    if (!keys) return zx::fail("the collection has no keys");
    auto writer = csclient::WriteSignature(*keys);
    auto readKey = keys->ReaderKey(-1);  // the newest
    if (!writer || !readKey) return zx::fail("the collection gives no writer or reader key");
    writer_ = *writer;
    readKey_ = std::move(*readKey);
    collID_ = (*coll)->GetID().str();
    return {};
  }

  std::filesystem::path dir_;
  std::unique_ptr<zx::cryptoservice::ServiceProcess> crypto_;
  std::unique_ptr<zx::ChildProcess> server_;
  std::shared_ptr<csclient::Client> client_;
  csclient::SigningKeys writer_;
  std::optional<collection::PrivateKey> readKey_;
  std::string collID_;
};

// One file of the whole content, then many small files: a folder of 1 MiB files each at a
// service of its own, so that its peak memory is that upload's.
struct RemoteRuns {
  RemoteFigures whole, small;
  std::size_t smallFiles = 0;
};

zx::Result<RemoteRuns> uploadThroughCryptoService(const std::string& content, const std::string& cryptoServiceBinary) {
  RemoteRuns out;
  {
    auto u = CryptoServiceUpload::Start(cryptoServiceBinary);
    if (!u) return zx::fail(u.error());
    auto whole = (*u)->Upload({content});
    if (!whole) return zx::fail(whole.error());
    out.whole = *whole;
  }
  constexpr std::size_t kSmallFile = 1024 * 1024;
  out.smallFiles = std::min<std::size_t>(200, content.size() / kSmallFile);
  std::vector<std::string_view> files;
  for (std::size_t i = 0; i < out.smallFiles; ++i) files.emplace_back(content.data() + i * kSmallFile, kSmallFile);
  auto u = CryptoServiceUpload::Start(cryptoServiceBinary);
  if (!u) return zx::fail(u.error());
  auto small = (*u)->Upload(files);
  if (!small) return zx::fail(small.error());
  out.small = *small;
  return out;
}

int run(std::size_t mib, const std::string& cryptoServiceBinary) {
  zx::KeepBlockBuffersInHeap();  // as the drive client does
  zx::logging::StandardLogger().SetOutput(nullptr, false);  // the figures, not the records
  const std::string content = bench::RandomBytes(mib * 1024 * 1024, 42);
  const double loadBefore = loadAverage();
  const Limits limits = measureLimits(content);
  const double newMemoryOne = firstWrittenMemory(content, 1), newMemoryTen = firstWrittenMemory(content, 10);
  auto inProcess = transferInProcess(content);
  if (!inProcess) return bench::Fail(inProcess.error().message());
  auto remote = uploadThroughCryptoService(content, cryptoServiceBinary);
  if (!remote) return bench::Fail(remote.error().message());
  const double loadAfter = loadAverage();

  const std::size_t blocks = (content.size() + kBlockSize - 1) / kBlockSize;
  fmt::print("file {} MiB in {} blocks of 2 MiB; load average {:.1f} before, {:.1f} after ({} cores)\n", mib, blocks,
             loadBefore, loadAfter, std::thread::hardware_concurrency());
  fmt::print("one core's limit, OpenSSL in this process over the same buffers:\n");
  fmt::print("  upload   {:8.1f} MiB/s  (AES-256-GCM, 2 SHA-256, 2 SHA-512)\n", limits.upload);
  fmt::print("  download {:8.1f} MiB/s  (SHA-256, AES-256-GCM)\n", limits.download);
  fmt::print("memory written for the first time (a new file's pages, a process's first buffers):\n");
  fmt::print("  {:.1f} MiB/s on one thread, {:.1f} MiB/s on 10\n", newMemoryOne, newMemoryTen);
  auto line = [&](const char* what, const Transfer& t, double limit, int goal, const char* cpuOf) {
    fmt::print("{:<36} {:7.1f} MiB/s  {:5.1f} % of one core's limit (goal {} %);  a block: {:5.1f} ms CPU, {:5.0f} page "
               "faults ({})\n",
               what, t.mibPerSecond, 100 * t.mibPerSecond / limit, goal, t.cpuMsPerBlock, t.pageFaultsPerBlock, cpuOf);
  };
  line("upload, 2 at once", inProcess->upload, limits.upload, 100, "client and stand-in");
  line("download, 10 at once, first", inProcess->firstDownload, limits.download, 70, "client and stand-in");
  line("download, 10 at once, again", inProcess->download, limits.download, 70, "client and stand-in");
  line("upload, keys at the crypto service", remote->whole.upload, limits.upload, 100, "client");
  fmt::print("{:<36} a block: {:5.1f} ms CPU (the crypto-service stand-in, from /proc/<pid>/stat); peak memory "
             "{:.1f} MiB (VmHWM)\n",
             "", remote->whole.serviceCpuMsPerBlock, remote->whole.servicePeakMiB);
  fmt::print("{:<36} {:7.1f} MiB/s; a block: {:5.1f} ms CPU (client), {:5.1f} ms CPU (crypto service); the crypto "
             "service's peak memory {:.1f} MiB (VmHWM, goal under 64 MB)\n",
             fmt::format("upload, {} files of 1 MiB, keys there", remote->smallFiles), remote->small.upload.mibPerSecond,
             remote->small.upload.cpuMsPerBlock, remote->small.serviceCpuMsPerBlock, remote->small.servicePeakMiB);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  std::string cryptoService = ZX_CRYPTO_SERVICE_BIN;
  zx::bench::Args commandLine("Block upload and download through the collection-server stand-in, beside one core's limit");
  commandLine.Number("MiB", mib, "size of the file in MiB", 8, 4096)
      .Text("--crypto-service", cryptoService, "the crypto-service stand-in to run, another build's to compare");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  return run(mib, cryptoService);
}
