// Uploads and downloads one file through the stand-in server over loopback and prints the
// rates beside the in-process cost of the same crypto (AES-256-GCM and SHA-256) over the same
// bytes, so the transfer's overhead shows as a ratio.
//
//   block_transfer_bench [MiB] (256 when not given)

#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/server.hpp"

namespace {

namespace collection = zx::collection;
namespace collserver = zx::collserver;
namespace csclient = zx::csclient;
namespace fsutil = zx::fsutil;
using zx::Context;
using zx::Result;
using Clock = std::chrono::steady_clock;


double mibPerSecond(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

int run(std::size_t mib) {
  const std::string coll(16, 'c'), file(16, 'f');
  const std::int64_t blockSize = 2 * 1024 * 1024;
  std::string content(mib * 1024 * 1024, '\0');
  std::mt19937_64 gen(42);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    auto v = gen();
    std::memcpy(content.data() + i, &v, 8);
  }

  auto server = collserver::CollectionServer::Start(collserver::KeyDirectory{});
  auto store = collserver::BlockStore::Start();
  if (!server || !store) return fmt::print(stderr, "stand-in did not start\n"), 1;
  (*store)->Register(**server);
  csclient::testing::TestConfig config;  // production's module values: 2 MiB blocks, 2 uploads, 10 downloads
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
  if (!a || !b) return fmt::print(stderr, "connect failed\n"), 1;
  csclient::Client& uploader = **a;
  csclient::Client& downloader = **b;
  auto readKey = collection::NewKey(1);
  if (!readKey) return 1;
  collection::PermissionRoleKey readerKeys;
  readerKeys.emplace(1, *readKey);

  // In-process reference: what each direction must do to the bytes at the least.
  auto fileKey = collection::NewFileKey("ann@example.test");
  std::vector<std::string> cipher;
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < content.size(); off += blockSize) {
    std::string_view plain(content.data() + off, std::min<std::size_t>(blockSize, content.size() - off));
    auto c = collection::EncryptBlock(*fileKey, plain, "ann@example.test");
    (void)collection::Sha256hash(plain);
    (void)collection::Sha256hash(*c);
    cipher.push_back(std::move(*c));
  }
  auto encTime = Clock::now() - t0;
  t0 = Clock::now();
  for (const auto& c : cipher) {
    (void)collection::Sha256hash(c);
    (void)collection::DecryptBlock(*fileKey, c, "ben@example.test");
  }
  auto decTime = Clock::now() - t0;
  cipher.clear();

  auto src = fsutil::FileSource::FromBytes(content);
  auto cancel = zx::with_cancel(Context::background());
  t0 = Clock::now();
  auto ids = uploader.UploadFileBlocks(cancel, coll, *readKey, {}, src, static_cast<std::int64_t>(content.size()),
                                       blockSize, "bench", nullptr);
  auto upTime = Clock::now() - t0;
  if (!ids) return fmt::print(stderr, "upload: {}\n", ids.error().message()), 1;

  std::vector<::collection::FSMessage_Block> blocks;
  for (const auto& id : *ids) {
    auto s = (*store)->Get(coll, id);
    ::collection::FSMessage_Block blk;
    blk.set_id(id);
    blk.mutable_wrapped_key()->set_key_version(s->keyVersion);
    blk.mutable_wrapped_key()->set_wrapped_key(s->wrappedKey);
    blk.set_block_size(s->blockSize);
    blocks.push_back(std::move(blk));
  }
  t0 = Clock::now();
  auto reader = downloader.DownloadBlocks(Context::background(), coll, file, blocks, readerKeys, "bench", nullptr,
                                          ::collection::FSRequest_DownloadBlocks::SYNC);
  std::string got;
  got.reserve(content.size());
  std::string buf(1 << 20, '\0');
  while (true) {
    auto n = reader->Read(buf.data(), buf.size());
    if (!n) return fmt::print(stderr, "download: {}\n", n.error().message()), 1;
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  auto downTime = Clock::now() - t0;
  std::filesystem::remove_all(std::filesystem::path(reader->Name()).parent_path());
  if (got != content) return fmt::print(stderr, "download differs from upload\n"), 1;

  double up = mibPerSecond(content.size(), upTime), enc = mibPerSecond(content.size(), encTime);
  double down = mibPerSecond(content.size(), downTime), dec = mibPerSecond(content.size(), decTime);
  fmt::print("file {} MiB, blocks of 2 MiB, {} blocks\n", mib, blocks.size());
  fmt::print("upload   {:8.1f} MiB/s   in-process AES-256-GCM + SHA-256 {:8.1f} MiB/s   ratio {:5.1f} %\n", up, enc,
             100 * up / enc);
  fmt::print("download {:8.1f} MiB/s   in-process AES-256-GCM + SHA-256 {:8.1f} MiB/s   ratio {:5.1f} %\n", down,
             dec, 100 * down / dec);
  fmt::print("direct block GETs {}\n", (*store)->DirectGets());
  reader.reset();
  (*a)->Stop();
  (*b)->Stop();
  (*store)->Stop();
  (*server)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256); }
