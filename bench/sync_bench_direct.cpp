// The client-level runs of sync_bench, below the daemon: the client and its parts driven straight.
// - pages: N new files of 4 KiB put on the server through the uploader, then received by a
//   second device that applies the collection's snapshot pages into an empty folder; files per
//   second received, the ratio of the per-file times at the largest and the smallest N, the
//   resident memory per entry, and every file compared byte for byte. The stand-in runs in a
//   child process so that the memory figures are the receiving side's alone.
//     sync_bench pages [N ...]   (1000 and 10000 when not given)
// - large: each beside the plain client work it is built on, so the overhead shows as a ratio:
//   - apply: a collection of F files of 64 KiB in D folders applied into an empty folder, beside
//     downloading and decrypting the same blocks through the client;
//   - upload: N new 64 KiB files queued at once on the uploader, beside creating the same files
//     one after another with CreateFileWithUploadBlocks.
//     sync_bench large [files] [folders] [upload files]   (10000, 1000 and 2000 when not given)

#include "bench/sync_bench_direct.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/block_buffers.hpp"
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
constexpr std::size_t kSmallFileSize = 4096;
const std::string kUser = "ann@example.test";

using zx::bench::Fail;
using zx::bench::MiB;
using zx::bench::Seconds;

std::string content(std::uint64_t seed) { return zx::bench::RandomBytes(kFileSize, seed); }

// The server's side: the stand-in and its stores.
struct StandIn {
  std::unique_ptr<collserver::CollectionServer> server;
  std::unique_ptr<collserver::CollectionStore> colls;
  std::unique_ptr<collserver::BlockStore> blocks;
  std::unique_ptr<collserver::EntryStore> entries;

  ~StandIn() {
    if (blocks) blocks->Stop();
    if (server) server->Stop();
  }
};

// The user's key and the devices that sync with it.
struct Keys {
  struct Device {
    std::shared_ptr<csclient::testing::TestKey> key;
    std::string id;
  };
  std::shared_ptr<collection::PrivateKey> user;
  std::vector<Device> devices;
};

Keys newKeys(std::size_t devices) {
  Keys keys;
  keys.user = std::make_shared<collection::PrivateKey>(*collection::NewKey(1));
  for (std::size_t d = 0; d < devices; ++d)
    keys.devices.push_back({std::make_shared<csclient::testing::TestKey>(static_cast<char>('d' + d), 1),
                            fmt::format("6f1c2a3b-0000-4000-8000-{:012}", d + 1)});
  return keys;
}

int startStandIn(StandIn& s, const Keys& keys) {
  auto server = collserver::CollectionServer::Start(collserver::KeyDirectory{});
  if (!server) return Fail("stand-in did not start");
  s.server = std::move(*server);
  s.colls = std::make_unique<collserver::CollectionStore>(*s.server);
  auto blocks = collserver::BlockStore::Start();
  if (!blocks) return Fail("block store did not start");
  s.blocks = std::move(*blocks);
  s.blocks->Register(*s.server);
  s.entries = std::make_unique<collserver::EntryStore>(s.blocks.get(), s.colls.get());
  s.entries->Register(*s.server);
  auto pub = keys.user->Public()->FSRequestKey();
  s.server->Keys().AddUserKey(kUser, 1, {pub.verify_key_protocol(), pub.verify_key()});
  for (const auto& device : keys.devices)
    s.server->Keys().AddDeviceKey(kUser, device.id, 1, {1, device.key->VerifyBytes()});
  return 0;
}

struct World {
  StandIn standIn;           // in this process, or
  pid_t standInPid = -1;     // in a child that lives until
  int standInHold = -1;      // this pipe closes
  Keys keys;
  csclient::testing::TestConfig config;
  std::vector<std::shared_ptr<csclient::Client>> clients;  // one a device
  std::shared_ptr<csclient::Client> client;                // the first device's
  std::shared_ptr<collection::CollectionV1> coll;
  csclient::SigningKeys writeKeys;
  std::filesystem::path dir;

  ~World() {
    for (auto& c : clients) c->Stop();
    if (standInPid > 0) {
      ::close(standInHold);
      ::waitpid(standInPid, nullptr, 0);
    }
    pfs::UnmapVolume("C:");
    std::filesystem::remove_all(dir);
  }
};

// Runs the stand-in in a child process; the URL comes back over a pipe, and the child ends when
// the other pipe closes.
zx::Result<std::string> forkStandIn(World& w) {
  int url[2], hold[2];
  if (::pipe(url) != 0 || ::pipe(hold) != 0) return zx::fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) return zx::fail("fork");
  if (pid == 0) {
    ::close(url[0]);
    ::close(hold[1]);
    int rc = 1;
    {
      StandIn s;
      if (startStandIn(s, w.keys) == 0) {
        std::string line = s.server->URL() + "\n";
        if (::write(url[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) rc = 0;
        ::close(url[1]);
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }
      }
    }
    ::_exit(rc);
  }
  ::close(url[1]);
  ::close(hold[0]);
  w.standInPid = pid;
  w.standInHold = hold[1];
  std::string line;
  char c;
  while (::read(url[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(url[0]);
  if (line.empty()) return zx::fail("the stand-in's process did not start");
  return line;
}

// A new protocol-1 collection of the user's; the world's collection from then on.
int newCollection(World& w, const std::string& name) {
  auto made = collection::NewInitCollection(*w.keys.user, name, 1, kUser);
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

// The stand-in in this process (large) or in a child (small files), the devices' clients, and
// a first collection.
int setUp(World& w, bool standInApart, std::size_t devices) {
  w.dir = std::filesystem::temp_directory_path() / fmt::format("zx_sync_bench_{}", ::getpid());
  std::filesystem::create_directories(w.dir / "C");
  pfs::MapVolume("C:", (w.dir / "C").string());
  ::setenv("LOCALAPPDATA", (w.dir / "appdata").c_str(), 1);
  w.keys = newKeys(devices);
  if (standInApart) {
    auto url = forkStandIn(w);
    if (!url) return Fail(url.error().message());
    w.config.ws = *url;
  } else {
    if (int rc = startStandIn(w.standIn, w.keys)) return rc;
    w.config.ws = w.standIn.server->URL();
  }
  for (const auto& device : w.keys.devices) {
    auto client =
        csclient::NewWS(w.config, kUser, w.keys.user, std::make_shared<csclient::DeviceKey>(device.key, device.id));
    if (!client) return Fail("connect: " + client.error().message());
    w.clients.push_back(*client);
  }
  w.client = w.clients.front();
  return newCollection(w, "Bench");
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

// The process's resident memory, in bytes: all of it, and the part that is not a mapped file.
struct Resident {
  std::int64_t total = 0;
  std::int64_t anon = 0;
};

Resident resident() {
  std::ifstream in("/proc/self/status");
  Resident r;
  std::string key;
  std::int64_t kib = 0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> kib) r.total = kib * 1024;
    if (key == "RssAnon:" && in >> kib) r.anon = kib * 1024;
  }
  return r;
}

std::string smallContent(std::size_t n, std::size_t i) { return zx::bench::RandomBytes(kSmallFileSize, n * 1'000'000 + i); }
std::string smallName(std::size_t i) { return fmt::format("f{:06}.bin", i); }

// N small files put on the server from one device's folder, then received by the second device.
int receivePages(World& w, std::size_t n, double& seconds) {
  if (int rc = newCollection(w, fmt::format("Small {}", n))) return rc;
  const std::string upRoot = fmt::format("C:\\Users\\Ann\\Up {}", n);
  const std::string downRoot = fmt::format("C:\\Users\\Bob\\Down {}", n);
  auto upStore = localRoot(w, upRoot, fmt::format("C:\\data-up-{}", n));
  if (!upStore) return Fail("node store did not open");
  for (std::size_t i = 0; i < n; ++i)
    if (auto ok = pfs::WriteFile(pfs::Join(upRoot, smallName(i)), smallContent(n, i)); !ok)
      return Fail("write: " + ok.error().message());
  zx::util::ModuleConfigMap modules;
  zx::util::FillModuleConfigMap(modules, zx::util::ProdModulesConfig());
  auto uploader = zx::upload::NewUploader(Context::background(), *upStore, *w.client, w.coll, nullptr, nullptr, {},
                                          modules, nullptr, nullptr, {}, {});
  if (!uploader) return Fail("uploader: " + uploader.error().message());
  for (std::size_t i = 0; i < n; ++i)
    if (auto ok = (*uploader)->QueueFile(pfs::Join(upRoot, smallName(i)), std::chrono::system_clock::now(), "bench");
        !ok)
      return Fail("queue: " + ok.error().message());
  if (!zx::testing::WaitFor([&] { return !(*uploader)->IsBusy(); }, std::chrono::hours(1)))
    return Fail("uploads did not end");
  (*uploader)->Stop();
  (void)upStore->Close();
  ::malloc_trim(0);

  // The second device: its own client, a new folder, the collection's pages as they come.
  auto& device = *w.clients.at(1);
  const auto& keys = *w.coll->Keys;
  auto downStore = localRoot(w, downRoot, fmt::format("C:\\data-down-{}", n));
  if (!downStore) return Fail("node store did not open");
  (void)pfs::MkdirAll("C:\\tmp");
  zx::download::FSSnapshotSettings settings;
  settings.collRoot = downRoot;
  settings.store = downStore.get();
  settings.trace = "bench";
  auto snap = zx::download::NewFSSnapshot(Context::background(), kUser, downRoot, "C:\\tmp", keys.ReaderKeys, settings);
  const Resident before = resident();
  const auto t0 = Clock::now();
  collection::SnapshotSeqCursor cursor;
  while (true) {
    // As the daemon's syncer reads its pages: the answer indexed and dropped before it is applied.
    auto page = device.Subscribe(w.coll->ID, cursor, keys, false, false, false);
    if (!page) return Fail("snapshot: " + page.error().message());
    zx::download::SyncSnapshotOptions opts;
    opts.trace = "bench";
    if (auto ok = zx::download::SyncSnapshot(device, *w.coll, *page, *snap, *downStore, opts); !ok)
      return Fail("apply: " + ok.error().message());
    cursor = {page->CursorSeq, page->CursorSubseq};
    if (!page->HasMore) break;
  }
  seconds = Seconds(Clock::now() - t0);
  const Resident after = resident();
  // What the allocator keeps of freed memory counts above; here only what is still in use.
  ::malloc_trim(0);
  const Resident trimmed = resident();

  for (std::size_t i = 0; i < n; ++i) {
    auto got = pfs::ReadFile(pfs::Join(downRoot, smallName(i)));
    if (!got) return Fail(fmt::format("{} did not arrive: {}", smallName(i), got.error().message()));
    if (*got != smallContent(n, i)) return Fail(fmt::format("{} arrived changed", smallName(i)));
  }
  (void)downStore->Close();

  const auto perEntry = [n](std::int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(n); };
  fmt::print("N = {:6}  received {:7.0f} files/s   (goal: at least 500)   every file byte for byte\n", n, n / seconds);
  fmt::print("            resident per entry {:6.0f} B ({:6.0f} B not file-mapped), {:6.0f} B once freed memory is"
             " given back   (goal: at most 2048)\n",
             perEntry(after.total - before.total), perEntry(after.anon - before.anon),
             perEntry(trimmed.total - before.total));
  return 0;
}

int smallFiles(const std::vector<std::size_t>& sizes) {
  World w;
  if (int rc = setUp(w, true, 2)) return rc;
  fmt::print("N new files of {} B received by a second device from the collection's pages; load average {}\n",
             kSmallFileSize, zx::bench::LoadAverage());
  std::vector<double> seconds(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k)
    if (int rc = receivePages(w, sizes[k], seconds[k])) return rc;
  if (sizes.size() > 1) {
    const std::size_t last = sizes.size() - 1;
    fmt::print("per-file time at N = {} over N = {}: {:4.2f}\n", sizes[last], sizes[0],
               (seconds[last] / sizes[last]) / (seconds[0] / sizes[0]));
  }
  fmt::print("load average after: {}\n", zx::bench::LoadAverage());
  return 0;
}

}  // namespace

// argv[0] names the run, where the program's name would stand.
int zx::bench::RunDirect(int argc, char** argv) {
  if (std::string_view(argv[0]) == "large") {
    std::size_t files = 10000, folders = 1000, uploads = 2000;
    zx::bench::Args commandLine("Large files applied and uploaded, each beside the plain client work it is built on");
    commandLine.Number("files", files, "files of 64 KiB applied")
        .Number("folders", folders, "folders they are spread over")
        .Number("uploads", uploads, "files of 64 KiB queued on the uploader at once");
    if (auto exit = commandLine.Parse(argc, argv)) return *exit;
    // The daemon's allocator settings: what it keeps of freed memory counts in what it holds.
    zx::KeepBlockBuffersInHeap();
    World w;
    if (int rc = setUp(w, false, 1)) return rc;
    if (int rc = apply(w, files, folders)) return rc;
    return ::upload(w, uploads);
  }
  std::vector<std::size_t> sizes;
  zx::bench::Args commandLine("Small files queued on the uploader and received by a second device");
  commandLine.Numbers("sizes", sizes, "files of 4 KiB in each round (1000 and 10000 when not given)");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  zx::KeepBlockBuffersInHeap();
  if (sizes.empty()) sizes = {1000, 10000};
  return smallFiles(sizes);
}

