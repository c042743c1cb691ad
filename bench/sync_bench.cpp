// Applying a large snapshot and uploading many files, against the stand-in server over
// loopback, each beside the plain client work it is built on, so the overhead shows as a ratio:
// - apply: a collection of F files of 64 KiB in D folders applied into an empty folder, beside
//   downloading and decrypting the same blocks through the client;
// - upload: N new 64 KiB files queued at once on the uploader, beside creating the same files
//   one after another with CreateFileWithUploadBlocks.
//
//   sync_bench [files] [folders] [upload files]   (10000, 1000 and 2000 when not given)

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/upload/uploader.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "standins/collection_server/server.hpp"

namespace {

namespace collection = zx::collection;
namespace collserver = zx::collserver;
namespace csclient = zx::csclient;
namespace pfs = zx::platform::fs;
using zx::Context;
using Clock = std::chrono::steady_clock;
using collection::ID;

constexpr std::size_t kFileSize = 64 * 1024;
const std::string kUser = "ann@example.test";

using zx::bench::Fail;
using zx::bench::MiB;
using zx::bench::Seconds;

std::string content(std::uint64_t seed) { return zx::bench::RandomBytes(kFileSize, seed); }

struct World {
  std::unique_ptr<collserver::CollectionServer> server;
  std::unique_ptr<collserver::CollectionStore> colls;
  std::unique_ptr<collserver::BlockStore> blocks;
  std::unique_ptr<collserver::EntryStore> entries;
  csclient::testing::TestConfig config;
  std::shared_ptr<csclient::Client> client;
  std::shared_ptr<collection::CollectionV1> coll;
  csclient::SigningKeys writeKeys;
  std::filesystem::path dir;

  ~World() {
    if (client) client->Stop();
    if (blocks) blocks->Stop();
    if (server) server->Stop();
    pfs::UnmapVolume("C:");
    std::filesystem::remove_all(dir);
  }
};

int setUp(World& w) {
  w.dir = std::filesystem::temp_directory_path() / fmt::format("zx_sync_bench_{}", ::getpid());
  std::filesystem::create_directories(w.dir / "C");
  pfs::MapVolume("C:", (w.dir / "C").string());
  ::setenv("LOCALAPPDATA", (w.dir / "appdata").c_str(), 1);
  auto server = collserver::CollectionServer::Start(collserver::KeyDirectory{});
  if (!server) return Fail("stand-in did not start");
  w.server = std::move(*server);
  w.colls = std::make_unique<collserver::CollectionStore>(*w.server);
  auto blocks = collserver::BlockStore::Start();
  if (!blocks) return Fail("block store did not start");
  w.blocks = std::move(*blocks);
  w.blocks->Register(*w.server);
  w.entries = std::make_unique<collserver::EntryStore>(w.blocks.get(), w.colls.get());
  w.entries->Register(*w.server);
  w.config.ws = w.server->URL();
  auto userKey = std::make_shared<collection::PrivateKey>(*collection::NewKey(1));
  auto deviceKey = std::make_shared<csclient::testing::TestKey>('d', 1);
  const std::string device = "6f1c2a3b-0000-4000-8000-000000000001";
  auto pub = userKey->Public()->FSRequestKey();
  w.server->Keys().AddUserKey(kUser, 1, {pub.verify_key_protocol(), pub.verify_key()});
  w.server->Keys().AddDeviceKey(kUser, device, 1, {1, deviceKey->VerifyBytes()});
  auto client = csclient::NewWS(w.config, kUser, userKey, std::make_shared<csclient::DeviceKey>(deviceKey, device));
  if (!client) return Fail("connect: " + client.error().message());
  w.client = *client;
  auto made = collection::NewInitCollection(*userKey, "Bench", 1, kUser);
  if (!made) return Fail("init: " + made.error().message());
  ::collection::FSRequest req;
  req.set_method(::collection::INIT);
  req.set_api_version(w.client->GetAPIVersion());
  req.set_collection_id((*made)->GetID().str());
  *req.mutable_init() = (*made)->GetInitRequest();
  req.mutable_init()->set_protocol_version(1);
  if (auto ok = w.client->CallAndCheckStatus(req, {}); !ok) return Fail("init: " + ok.error().message());
  w.coll = (*made)->AsCollection();
  w.writeKeys = *csclient::WriteSignature(*w.coll->Keys);
  return 0;
}

// A fresh sync root with its tag file and node store.
std::unique_ptr<zx::appdata::SyncStoreI> localRoot(World& w, const std::string& root, const std::string& data) {
  (void)pfs::MkdirAll(root);
  auto tag = zx::fsutil::EncodeLinkInfo(zx::fsutil::LinkInfo{w.coll->ID, *collection::NewID()});
  (void)pfs::WriteFile(pfs::Join(root, zx::fsutil::kTagFileName), *tag);
  auto store = zx::appdata::NewSyncStore(data, kUser, "device-0123456789-a", *w.coll, root);
  return store ? std::move(*store) : nullptr;
}

int apply(World& w, std::size_t files, std::size_t folders) {
  const auto& keys = *w.coll->Keys;
  auto reader = keys.ReaderKey(-1);
  const ID root = w.coll->RootDirInfo->ID;
  std::vector<std::pair<ID, std::string>> dirs;
  for (std::size_t d = 0; d < folders; ++d) {
    ID id = *collection::NewID();
    std::string key = *collection::NewFileKey(kUser);
    if (auto ok = w.client->CreateDir(w.coll->ID.view(), &*reader, w.writeKeys, root.view(), "", w.coll->RootDirInfo->Key,
                                      fmt::format("folder {}", d), id.view(), collection::NewVer()->view(), key);
        !ok)
      return Fail("create folder: " + ok.error().message());
    dirs.emplace_back(id, key);
  }
  for (std::size_t f = 0; f < files; ++f) {
    const auto& [parent, key] = dirs[f % dirs.size()];
    auto cancel = zx::with_cancel(Context::background());
    auto bytes = content(f);
    auto src = zx::fsutil::FileSource::FromBytes(bytes);
    auto made = csclient::CreateFileWithUploadBlocks(cancel, *w.client, w.coll->ID.view(), collection::NewID()->view(),
                                                     *reader, w.writeKeys, parent.view(), "", collection::NewVer()->view(),
                                                     key, fmt::format("file {}.bin", f), src, "bench", "", nullptr);
    if (!made) return Fail("create file: " + made.error().message());
  }

  // The pages, fetched once; both runs start from them.
  std::vector<collection::IndexedSnapshot> pages;
  collection::SnapshotSeqCursor cursor;
  while (true) {
    auto page = w.client->SnapshotPageDefaultLimit(w.coll->ID, std::nullopt, cursor, keys, false, false, false);
    if (!page) return Fail("snapshot: " + page.error().message());
    pages.push_back(collection::Index(page->get(), kUser));
    cursor = {pages.back().CursorSeq, pages.back().CursorSubseq};
    if (!*page || !(*page)->has_more()) break;
  }

  std::size_t bytes = 0, entries = 0;
  auto t0 = Clock::now();
  zx::download::BlockDownloader raw{keys.ReaderKeys, w.coll->ID, w.client.get()};
  std::string buf(1 << 20, '\0');
  for (const auto& page : pages) {
    entries += page.Dirs.size() + page.Files.size();
    for (const auto& [id, index] : page.Files) {
      auto r = raw.Download(Context::background(), *index.Versions.back(), "bench");
      while (true) {
        auto n = r->Read(buf.data(), buf.size());
        if (!n) return Fail("download: " + n.error().message());
        if (*n == 0) break;
        bytes += *n;
      }
      if (!r->Name().empty()) std::filesystem::remove_all(std::filesystem::path(r->Name()).parent_path());
    }
  }
  auto rawTime = Clock::now() - t0;

  auto store = localRoot(w, "C:\\Users\\Ann\\Apply", "C:\\data");
  if (!store) return Fail("node store did not open");
  (void)pfs::MkdirAll("C:\\tmp");
  zx::download::FSSnapshotSettings settings;
  settings.collRoot = "C:\\Users\\Ann\\Apply";
  settings.store = store.get();
  settings.trace = "bench";
  auto snap = zx::download::NewFSSnapshot(Context::background(), kUser, settings.collRoot, "C:\\tmp", keys.ReaderKeys,
                                          settings);
  t0 = Clock::now();
  for (const auto& page : pages) {
    zx::download::SyncSnapshotOptions opts;
    opts.trace = "bench";
    if (auto ok = zx::download::SyncSnapshot(*w.client, *w.coll, page, *snap, *store, opts); !ok)
      return Fail("apply: " + ok.error().message());
  }
  auto applyTime = Clock::now() - t0;
  (void)store->Close();

  fmt::print("apply: {} files of 64 KiB in {} folders, {} pages\n", files, folders, pages.size());
  fmt::print("  raw download + decryption {:9.0f} entries/s {:8.1f} MiB/s\n", entries / Seconds(rawTime),
             MiB(bytes) / Seconds(rawTime));
  fmt::print("  applied into a folder     {:9.0f} entries/s {:8.1f} MiB/s   {:4.2f} x the raw time (goal: at most 2)\n",
             entries / Seconds(applyTime), MiB(bytes) / Seconds(applyTime), Seconds(applyTime) / Seconds(rawTime));
  return 0;
}

int upload(World& w, std::size_t files) {
  const auto& keys = *w.coll->Keys;
  auto reader = keys.ReaderKey(-1);
  const ID root = w.coll->RootDirInfo->ID;
  // One after another, straight through the client.
  ID dir = *collection::NewID();
  std::string dirKey = *collection::NewFileKey(kUser);
  if (auto ok = w.client->CreateDir(w.coll->ID.view(), &*reader, w.writeKeys, root.view(), "", w.coll->RootDirInfo->Key,
                                    "sequential", dir.view(), collection::NewVer()->view(), dirKey);
      !ok)
    return Fail("create folder: " + ok.error().message());
  auto t0 = Clock::now();
  for (std::size_t f = 0; f < files; ++f) {
    auto cancel = zx::with_cancel(Context::background());
    auto bytes = content(1'000'000 + f);
    auto src = zx::fsutil::FileSource::FromBytes(bytes);
    auto made = csclient::CreateFileWithUploadBlocks(cancel, *w.client, w.coll->ID.view(), collection::NewID()->view(),
                                                     *reader, w.writeKeys, dir.view(), "", collection::NewVer()->view(),
                                                     dirKey, fmt::format("file {}.bin", f), src, "bench", "", nullptr);
    if (!made) return Fail("create file: " + made.error().message());
  }
  auto sequential = Clock::now() - t0;

  const std::string rootPath = "C:\\Users\\Ann\\Upload";
  auto store = localRoot(w, rootPath, "C:\\data-upload");
  if (!store) return Fail("node store did not open");
  for (std::size_t f = 0; f < files; ++f)
    (void)pfs::WriteFile(pfs::Join(rootPath, fmt::format("file {}.bin", f)), content(2'000'000 + f));
  zx::util::ModuleConfigMap modules;
  zx::util::FillModuleConfigMap(modules, zx::util::ProdModulesConfig());
  auto uploader = zx::upload::NewUploader(Context::background(), *store, *w.client, w.coll, nullptr, nullptr, {},
                                          modules, nullptr, nullptr, {}, {});
  if (!uploader) return Fail("uploader: " + uploader.error().message());
  t0 = Clock::now();
  for (std::size_t f = 0; f < files; ++f)
    if (auto ok = (*uploader)->QueueFile(pfs::Join(rootPath, fmt::format("file {}.bin", f)),
                                         std::chrono::system_clock::now(), "bench");
        !ok)
      return Fail("queue: " + ok.error().message());
  if (!zx::testing::WaitFor([&] { return !(*uploader)->IsBusy(); }, std::chrono::hours(1)))
    return Fail("uploads did not end");
  auto queued = Clock::now() - t0;
  (*uploader)->Stop();
  (void)store->Close();

  fmt::print("upload: {} new files of 64 KiB\n", files);
  fmt::print("  one after another {:8.1f} files/s\n", files / Seconds(sequential));
  fmt::print("  queued at once    {:8.1f} files/s   {:4.2f} x (goal: at least 1.5)\n", files / Seconds(queued),
             Seconds(sequential) / Seconds(queued));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t folders = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const std::size_t uploads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
  World w;
  if (int rc = setUp(w)) return rc;
  if (int rc = apply(w, files, folders)) return rc;
  return upload(w, uploads);
}
