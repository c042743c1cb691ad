/*
 * Runs an Uploader against a test server and compares both ends: what the server holds, read back
 * through Alice's client, and what the local node store recorded. The fixture adds a restorer and
 * a sync tree to the base fixture's store, client and keys, then starts an uploader with two
 * workers and short retry delays. Queued files are handled on worker threads, so a test queues
 * them, waits for settled() and only then compares, while CreateDir, Delete, Rename and Move give
 * their result on return. Where timing matters, afterBlocksForTest or the server's Withhold and
 * AroundHandlers hold or change an upload at a chosen moment.
 */
#include "drive/filesync_daemon/upload/uploader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/test_wait.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/download/apply_fixture.hpp"

namespace zx::upload {
namespace {

using namespace download::testing;
using zx::testing::WaitFor;
namespace pb = ::collection;
using collection::SyncType;

// One map goes through three states: empty, holding another kind of record under "upload", and
// filled with the production settings. The last part passes only if FillModuleConfigMap replaces
// the wrong record left by the second.
TEST(GetUploadConfig, NamesWhatIsMissingOrOfAnotherKind) {
  util::ModuleConfigMap map;
  EXPECT_EQ(GetUploadConfig(map).error().message(), "failed to fetch module config: upload");
  map.setModuleConfig("upload", util::FeatureFlagConfig{});
  EXPECT_EQ(GetUploadConfig(map).error().message(), "expected a struct of type upload");
  util::FillModuleConfigMap(map, util::ProdModulesConfig());
  auto prod = GetUploadConfig(map);
  ASSERT_TRUE(prod);
  // These pin the production values, so a change of the defaults has to be made here too.
  EXPECT_EQ(prod->MinRetryDuration, std::chrono::seconds(1));
  EXPECT_EQ(prod->MaxRetryDuration, std::chrono::seconds(600));
  EXPECT_EQ(prod->MaxFileUpdateParallelism, 4);
  EXPECT_EQ(prod->MaxRetryCounts, 10);
  EXPECT_EQ(prod->MaxWorkersCli, 4);
}

// Alice's uploader over her local folder; what reaches the server is read back through her
// client.
class Uploading : public Applying {
 protected:
  // A fatal failure in the base SetUp leaves only that function, so it is checked by hand before
  // store, alice and coll are used.
  void SetUp() override {
    Applying::SetUp();
    if (HasFatalFailure()) return;
    restorer = download::NewRestorePathHandler(*store, dirs.syncRoot, tempDir, *alice, coll, tracker.get());
    auto t = appdata::NewSyncTreeStore(dirs.dataDir, alice->GetUserID(), *coll);
    ASSERT_TRUE(t) << t.error().message();
    syncTree = std::move(*t);
    start(2);
  }
  // The uploader holds plain pointers to the store, the client, the restorer and the sync tree, so
  // it is stopped and destroyed before the tree is closed and the base fixture ends. The null
  // checks serve a SetUp that ended early.
  void TearDown() override {
    if (uploader) uploader->Stop();
    uploader.reset();
    if (syncTree) (void)syncTree->Close();
    Applying::TearDown();
  }
  // Replaces the running uploader, if there is one, with one of the given number of workers. The
  // old one is stopped first, so that two never work on the same store. Retries wait 5 to 50 ms
  // here, against 1 to 600 s in production, which keeps tests with refused uploads short.
  void start(std::int64_t workers) {
    if (uploader) uploader->Stop();
    util::ModuleConfigMap config;
    auto modules = util::ProdModulesConfig();
    modules.UploadConfig.MinRetryDuration = std::chrono::milliseconds(5);
    modules.UploadConfig.MaxRetryDuration = std::chrono::milliseconds(50);
    modules.UploadConfig.MaxFileUpdateParallelism = workers;
    modules.UploadConfig.MaxRetryCounts = 3;
    util::FillModuleConfigMap(config, modules);
    // The empty function takes the place of the callback that stops a syncer, and the null pointer
    // that of the collections monitor. Updates of the sync map go to the fixture's map, where a
    // test can look them up.
    auto u = NewUploader(Context::background(), *store, *alice, coll, tracker.get(), restorer.get(), {}, config,
                         syncTree.get(), nullptr, map.Update(), map.IsStatus());
    ASSERT_TRUE(u) << u.error().message();
    uploader = std::move(*u);
  }
  // A failed ASSERT ends only this helper; the calling test goes on and has to fail at its own
  // checks.
  void queue(const std::string& rel) {
    ASSERT_TRUE(uploader->QueueFile(local(rel), std::chrono::system_clock::now(), "t"));
  }
  // True once no file is queued or running, false after 30 seconds. Tests assert it before they
  // read the server or the store.
  bool settled() { return WaitFor([&] { return !uploader->IsBusy(); }, std::chrono::seconds(30)); }

  // What the server holds below a folder: name to (id, content or "/" for a folder).
  std::map<std::string, std::pair<ID, std::string>> onServer(const ID& dir, const std::string& dirKey) {
    std::map<std::string, std::pair<ID, std::string>> out;
    auto listing = alice->FetchDir(collID, dir, keys->ReaderKey(-1), false, false);
    EXPECT_TRUE(listing) << listing.error().message();
    // EXPECT does not leave the function, so a failed listing returns here before it is
    // dereferenced.
    if (!listing) return out;
    for (const auto& e : listing->entries()) {
      auto name = collection::DecryptFilename(dirKey, e.name(), alice->GetUserID());
      ID id;
      std::copy_n(e.id().data(), 16, reinterpret_cast<char*>(id.data()));
      // Whatever is not a file is reported as "/" and not entered; a subfolder needs a call of its
      // own with its id and its key.
      if (e.type() != pb::FILE) {
        out[*name] = {id, "/"};
        continue;
      }
      auto f = alice->FetchFileV1(collID, id, *keys, false);
      EXPECT_TRUE(f);
      download::BlockDownloader blocks{keys->ReaderKeys, collID, alice.get()};
      auto reader = blocks.Download(Context::background(), *f, "t");
      // The content is read to the end before the directory that holds the reader's file is
      // removed.
      auto content = csclient::testing::ReadToEnd(*reader);
      EXPECT_TRUE(content) << content.error().message();
      (void)pfs::RemoveTree(pfs::Dir(reader->Name()));
      // A failed read is kept as empty text, just like an empty file; the failed EXPECT above
      // tells the two apart.
      out[*name] = {id, content ? *content : ""};
    }
    return out;
  }
  // Gives the key that onServer needs for the names inside a folder. The folder must already be in
  // the store, as neither lookup is checked.
  std::string storedKey(const std::string& rel) {
    auto node = store->GetNodeFromPath(local(rel));
    return store->GetDir((*node)->ID)->Dirkey;
  }

  std::unique_ptr<download::RestoreHandler> restorer;
  std::unique_ptr<appdata::SyncTreeStore> syncTree;
  std::unique_ptr<Uploader> uploader;
  SyncMap map;
};

TEST_F(Uploading, FoldersAndQueuedFilesReachTheServerAndUnchangedOnesAreNotSentAgain) {
  // Three sizes are covered: 3 * 1024 * 1024 + 5 = 3145733 bytes here, 5 bytes in a.txt and none
  // in empty.txt.
  const std::string big = Bytes(3 * 1024 * 1024 + 5, 7);
  ASSERT_TRUE(pfs::MkdirAll(local("Docs")));
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "alpha"));
  ASSERT_TRUE(pfs::WriteFile(local("Docs\\big.bin"), big));
  ASSERT_TRUE(pfs::WriteFile(local("Docs\\empty.txt"), ""));
  // CreateDir sends at once, so Docs is on the server and in the store before a worker takes a
  // file inside it.
  ASSERT_TRUE(uploader->CreateDir(local("Docs"), SyncType::ON, "t"));
  queue("a.txt");
  queue("Docs\\big.bin");
  queue("Docs\\empty.txt");
  ASSERT_TRUE(settled());

  auto top = onServer(root, rootKey);
  EXPECT_EQ(top["a.txt"].second, "alpha");
  EXPECT_EQ(top["Docs"].second, "/");
  auto docs = onServer(top["Docs"].first, storedKey("Docs"));
  EXPECT_EQ(docs["big.bin"].second, big);
  EXPECT_EQ(docs["empty.txt"].second, "");
  auto stored = store->GetFile((*store->GetNodeFromPath(local("a.txt")))->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Hash, collection::Sha256hash("alpha"));
  EXPECT_TRUE(*store->Tracked(stored->Version, false));  // the echo is known as this device's own
  EXPECT_EQ(tracker->GetNode(local("a.txt"))->SyncStatus, syncstatetracker::Synced);

  // The counts are taken after the first round has settled, so any further create or update would
  // come from queuing the same content again.
  const auto creates = server->Received(pb::CREATE), updates = server->Received(pb::UPDATE);
  queue("a.txt");
  queue("Docs\\big.bin");
  ASSERT_TRUE(settled());
  EXPECT_EQ(server->Received(pb::CREATE), creates);
  EXPECT_EQ(server->Received(pb::UPDATE), updates);

  // A vanished file is no error; a symbolic link and a path outside the root are never sent.
  EXPECT_TRUE(uploader->QueueFile(local("gone.txt"), std::chrono::system_clock::now(), "t"));
  // The link is refused by QueueFile itself; the listing afterwards shows that nothing of it got
  // through to the server.
  std::filesystem::create_symlink("/etc/hostname", *pfs::ToNative(local("link.txt")));
  EXPECT_FALSE(uploader->QueueFile(local("link.txt"), std::chrono::system_clock::now(), "t"));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(onServer(root, rootKey).contains("link.txt"));
  EXPECT_FALSE(uploader->QueueFile("C:\\elsewhere.txt", std::chrono::system_clock::now(), "t"));
}

TEST_F(Uploading, UpdatesGoFromTheStoredVersionAndAStaleOneLeavesAConflictCopy) {
  // The file comes down through applyAll first, so the store knows its version and the local edit
  // goes up as an update instead of a create.
  Made a = upload(top(), "a.txt", "one");
  ASSERT_TRUE(applyAll());
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "two"));
  queue("a.txt");
  ASSERT_TRUE(settled());
  EXPECT_EQ(onServer(root, rootKey)["a.txt"].second, "two");

  // Someone else's version arrives first; the local edit is kept beside it.
  auto storedVersion = store->GetFile(a.id)->Version;
  // The version is moved on to that of "two", the one the server now holds, so that the other
  // side's update builds on it.
  a.version = storedVersion;
  // This change is not applied before "mine" is queued. The store therefore still holds the
  // version of "two", which makes the local edit stale.
  update(a, "theirs");
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "mine"));
  queue("a.txt");
  ASSERT_TRUE(settled());
  auto top = onServer(root, rootKey);
  EXPECT_EQ(top["a.txt"].second, "theirs");
  // The copy is found by a part of its name and by its content. A count of exactly one shows that
  // the edit survived and that no second copy was made.
  int copies = 0;
  for (const auto& [name, entry] : top)
    if (name.find("conflict") != std::string::npos && entry.second == "mine") ++copies;
  EXPECT_EQ(copies, 1);
  // Applying the server's changes must bring "theirs" into a.txt and still leave a single copy on
  // disk.
  ASSERT_TRUE(applyAll());
  auto tree = localTree();
  EXPECT_EQ(tree["a.txt"], "theirs");
  copies = 0;
  for (const auto& [rel, content] : tree)
    if (rel.find("conflict") != std::string::npos && content == "mine") ++copies;
  EXPECT_EQ(copies, 1);
}

TEST_F(Uploading, AFileEditedDuringItsUploadIsSentAgain) {
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "first"));
  std::atomic<int> calls{0};
  // The hook runs on a worker thread, hence the atomic counter. Only its first call rewrites the
  // file, after the blocks of "first" are sent; the new text has 14 bytes instead of 5, so the
  // sizes differ as well. Two calls in all mean one upload overtaken by the edit and one that sent
  // the new text.
  uploader->afterBlocksForTest = [&](std::string_view path) {
    if (calls++ == 0) (void)pfs::WriteFile(path, "second, longer");
  };
  queue("a.txt");
  ASSERT_TRUE(settled());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(onServer(root, rootKey)["a.txt"].second, "second, longer");
  EXPECT_EQ(store->GetFile((*store->GetNodeFromPath(local("a.txt")))->ID)->Hash,
            collection::Sha256hash("second, longer"));
}

// A one-block file's version is recorded and its create signed while its block is on the way:
// the create still reaches the server only with its block stored and its version committed, and
// a refused create takes its version's record back.
TEST_F(Uploading, ANewFilesCreateWaitsForItsBlockAndItsRecordedVersion) {
  std::mutex mu;
  std::vector<std::pair<collection::Version, bool>> creates;  // version, recorded when it arrived
  server->AroundHandlers([&](const collserver::RequestContext& ctx, const collserver::MethodHandler& handler) {
    if (ctx.request.method() != pb::CREATE) return handler(ctx);
    auto v = collection::ToVersion(ctx.request.create().version());
    // Looked up before the handler runs, so true means the version was recorded before the server
    // acted on the create. A failed lookup counts as not recorded.
    const bool tracked = store->Tracked(v, false).value_or(false);
    std::lock_guard lock(mu);
    creates.emplace_back(v, tracked);
    // The entry is already added, so the size is 1 for the first create, which is refused, and 2
    // for the next, which goes through.
    return creates.size() == 1 ? collserver::StatusAnswer(pb::SERVER_ERROR, "refused once") : handler(ctx);
  });
  const auto createCount = [&] {
    std::lock_guard lock(mu);
    return creates.size();
  };
  const auto blocksBefore = server->Received(pb::UPLOAD_BLOCK);
  // Withheld before the file is queued, so that the answer for its block cannot slip past.
  server->Withhold(pb::UPLOAD_BLOCK);
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "alpha"));
  queue("a.txt");
  ASSERT_TRUE(WaitFor([&] { return server->Received(pb::UPLOAD_BLOCK) > blocksBefore; }, std::chrono::seconds(30)));
  EXPECT_EQ(createCount(), 0u);  // the block is stored but not yet answered
  server->Release(pb::UPLOAD_BLOCK);
  ASSERT_TRUE(settled());
  EXPECT_EQ(onServer(root, rootKey)["a.txt"].second, "alpha");

  // The refused create and its retry carry different versions. Both were recorded before they
  // arrived, but only the second stays tracked and becomes the stored one.
  ASSERT_EQ(createCount(), 2u);
  EXPECT_TRUE(creates[0].second);
  EXPECT_TRUE(creates[1].second);
  EXPECT_FALSE(*store->Tracked(creates[0].first, false));  // the refused version
  EXPECT_TRUE(*store->Tracked(creates[1].first, false));
  EXPECT_EQ(store->GetFile((*store->GetNodeFromPath(local("a.txt")))->ID)->Version, creates[1].first);
}

// A file's record is written while its worker goes on with the next file: a stop still leaves
// every file the server took recorded, so that none is sent again as new after a restart.
TEST_F(Uploading, EveryFileTheServerTookIsRecordedOnceTheUploaderStops) {
  // With a single worker the files go one after another, so writing one file's record can overlap
  // with the upload of the next.
  start(1);
  const auto createsBefore = server->Received(pb::CREATE);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pfs::WriteFile(local(fmt::format("f{}.txt", i)), fmt::format("content {}", i)));
    queue(fmt::format("f{}.txt", i));
  }
  ASSERT_TRUE(WaitFor([&] { return server->Received(pb::CREATE) >= createsBefore + 3; }, std::chrono::seconds(30)));
  uploader->Stop();
  // How many files got through depends on timing, so the check starts from what the server holds
  // and looks each file up in the store.
  std::size_t held = 0;
  for (const auto& [name, entry] : onServer(root, rootKey)) {
    if (!name.starts_with("f") || entry.second == "/") continue;
    ++held;
    auto node = store->GetNodeFromPath(local(name));
    ASSERT_TRUE(node && *node) << name << " is on the server but not in the store";
    EXPECT_EQ((*node)->ID, entry.first) << name;
    EXPECT_EQ(store->GetFile(entry.first)->Hash, collection::Sha256hash(entry.second)) << name;
  }
  // Three creates had arrived before the stop. Without this bound the loop would also pass on an
  // empty listing.
  EXPECT_GE(held, 3u);
}

TEST_F(Uploading, DeletingAFileLockedByAnotherDeviceRestoresIt) {
  Made a = upload(top(), "a.txt", "locked content");
  Made b = upload(top(), "b.txt", "free");
  ASSERT_TRUE(applyAll());
  // Alice on another device holds the lock.
  auto device = std::make_shared<csclient::testing::TestKey>('z', 1);
  const std::string deviceID = "6f1c2a3b-0000-4000-8000-00000000fe02";
  // Registers the verifying half of the second device's key under Alice's user, so that her other
  // client can act as a device of its own.
  server->Keys().AddDeviceKey(alice->GetUserID(), deviceID, 1, {1, device->VerifyBytes()});
  auto other = csclient::NewWS(config, alice->GetUserID(), users.at(alice->GetUserID()).key,
                               std::make_shared<csclient::DeviceKey>(device, deviceID));
  ASSERT_TRUE(other);
  clients.push_back(*other);
  auto locked = (*other)->LockFile(collID.view(), a.id.view(), writeKeys, std::chrono::hours(1));
  ASSERT_TRUE(locked.err) << locked.err.error().message();

  // The file is already gone from disk when Delete is called, so the refused delete has to bring
  // its content back.
  ASSERT_TRUE(pfs::Remove(local("a.txt")));
  auto st = uploader->Delete(local("a.txt"), "t");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot delete a locked file"), std::string::npos);
  EXPECT_EQ(*pfs::ReadFile(local("a.txt")), "locked content");
  EXPECT_TRUE(onServer(root, rootKey).contains("a.txt"));

  // The unlocked neighbour is the counter-check: its delete goes through on the server and in the
  // store.
  ASSERT_TRUE(pfs::Remove(local("b.txt")));
  ASSERT_TRUE(uploader->Delete(local("b.txt"), "t"));
  EXPECT_FALSE(onServer(root, rootKey).contains("b.txt"));
  EXPECT_FALSE(store->GetNode(b.id).value_or(std::nullopt));
  EXPECT_TRUE(uploader->Delete(local("never-stored.txt"), "t"));

  // Gone on the server already: still removed here.
  Made c = upload(top(), "c.txt", "C");
  ASSERT_TRUE(applyAll());
  // The removal is not applied here, so the store still holds c.txt when Delete is called for it.
  remove(c);
  ASSERT_TRUE(pfs::Remove(local("c.txt")));
  ASSERT_TRUE(uploader->Delete(local("c.txt"), "t"));
  EXPECT_FALSE(store->GetNode(c.id).value_or(std::nullopt));
}

TEST_F(Uploading, AFolderMadeInAnOffPlaceGetsARuleBesideTheOthers) {
  Made kept = mkdir(top(), "Kept");
  ASSERT_TRUE(applyAll());
  pb::SyncRule off;
  off.set_node_id(kept.id.str());
  off.set_sync(false);
  ASSERT_TRUE(alice->UpdateSyncRules(collID, std::vector<pb::SyncRule>{off}, false));
  ASSERT_TRUE(pfs::MkdirAll(local("Kept\\New")));
  // OFF is the state of the place the folder is made in, not the state it ends up with.
  ASSERT_TRUE(uploader->CreateDir(local("Kept\\New"), SyncType::OFF, "t"));
  const ID made = (*store->GetNodeFromPath(local("Kept\\New")))->ID;
  auto rules = alice->GetSyncRules(collID, *keys, 0);
  ASSERT_TRUE(rules);
  // The new rule has to follow the existing one: the rule that keeps Kept off must survive, with
  // New turned on below it.
  ASSERT_EQ(rules->rules_size(), 2);
  EXPECT_EQ(rules->rules(0).node_id(), kept.id.str());
  EXPECT_FALSE(rules->rules(0).sync());
  EXPECT_EQ(rules->rules(1).node_id(), made.str());
  EXPECT_TRUE(rules->rules(1).sync());
  auto sn = syncTree->GetStatusNode(made);
  // The change must show in the local sync tree and the sync map too, not only in the server's
  // rules.
  ASSERT_TRUE(sn && *sn);
  EXPECT_EQ((*sn)->GetSyncType(), SyncType::ON);
  EXPECT_TRUE(map.status.contains(made));
}

TEST_F(Uploading, RenamesAndMovesFollowOnTheServer) {
  Made docs = mkdir(top(), "Docs");
  upload(top(), "a.txt", "A");
  ASSERT_TRUE(applyAll());
  auto rootNode = **store->GetNode(root);
  auto docsNode = **store->GetNode(docs.id);
  auto aNode = **store->GetNodeFromPath(local("a.txt"));
  ASSERT_TRUE(pfs::Rename(local("a.txt"), local("b.txt")));
  ASSERT_TRUE(uploader->Rename(rootNode, aNode, local("b.txt"), local("a.txt"), "t"));
  EXPECT_EQ(onServer(root, rootKey)["b.txt"].second, "A");
  // Read again because the rename changed the stored node, and Move is to start from its present
  // state.
  aNode = **store->GetNodeFromPath(local("b.txt"));
  ASSERT_TRUE(pfs::Rename(local("b.txt"), local("Docs\\b.txt")));
  ASSERT_TRUE(uploader->Move(rootNode, aNode, docsNode, local("Docs\\b.txt"), local("b.txt"), "t"));
  EXPECT_EQ(onServer(docs.id, docs.key)["b.txt"].second, "A");
  EXPECT_FALSE(onServer(root, rootKey).contains("b.txt"));
  EXPECT_TRUE(store->GetNodeFromPath(local("Docs\\b.txt")).value_or(std::nullopt));
}

TEST_F(Uploading, BusyWhileFilesWaitAndStopDropsTheQueue) {
  start(1);
  std::atomic<bool> release{false}, inside{false};
  // Holds the only worker inside its first upload until release is set. The limit of 30 seconds
  // keeps a failing test from hanging.
  uploader->afterBlocksForTest = [&](std::string_view) {
    inside = true;
    WaitFor([&] { return release.load(); }, std::chrono::seconds(30));
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pfs::WriteFile(local(fmt::format("f{}.txt", i)), fmt::format("{}", i)));
    queue(fmt::format("f{}.txt", i));
  }
  EXPECT_TRUE(uploader->IsBusy());
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  // Stop waits for the running upload, which itself waits for release, so it needs a thread of its
  // own; called here it would hold up the line that sets release.
  std::thread stopper([&] { uploader->Stop(); });
  // A stopped uploader takes nothing more: by then its queue is gone.
  EXPECT_TRUE(WaitFor([&] { return !uploader->QueueFile(local("f0.txt"), std::chrono::system_clock::now(), "t"); }));
  EXPECT_TRUE(uploader->IsBusy());  // the running upload is still finishing
  release = true;
  stopper.join();
  EXPECT_FALSE(uploader->IsBusy());
  EXPECT_LE(onServer(root, rootKey).size(), 1u);  // at most the one that was running
}

}  // namespace
}  // namespace zx::upload
