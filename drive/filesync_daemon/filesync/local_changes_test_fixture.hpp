#pragma once

// For the tests of local-change handling: alice's collection on the stand-in applied into a
// local folder, with a local-change handler over it whose manager commands the test answers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/test_wait.hpp"
#include "common/winpath.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/download/apply_fixture.hpp"
#include "drive/filesync_daemon/filesync/local_changes_handler.hpp"
#include "drive/filesync_daemon/upload/uploader.hpp"

namespace zx::filesync::testing {

using namespace download::testing;
using zx::testing::WaitFor;

class LocalChanges : public Applying {
 protected:
  void SetUp() override {
    Applying::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("XDG_DATA_HOME", (dirs.dir / "xdg").c_str(), 1);
    auto t = appdata::NewSyncTreeStore(dirs.dataDir, alice->GetUserID(), *coll);
    ASSERT_TRUE(t) << t.error().message();
    syncTree = std::move(*t);
    auto modules = util::ProdModulesConfig();
    modules.UploadConfig.MinRetryDuration = std::chrono::milliseconds(5);
    modules.UploadConfig.MaxRetryDuration = std::chrono::milliseconds(50);
    modules.UploadConfig.MaxRetryCounts = 2;
    modules.FeatureFlagConfig.EnableCollectionRename = renameFlag;
    util::FillModuleConfigMap(moduleConfig, modules);
    answering = std::thread([this] { answerCommands(); });
  }
  void TearDown() override {
    if (handler) handler->Stop();
    handler.reset();
    commands.close();
    permits.close();
    if (answering.joinable()) answering.join();
    if (syncTree) (void)syncTree->Close();
    ::unsetenv("XDG_DATA_HOME");
    Applying::TearDown();
  }

  // The handler over the collection, node store and folder as given (alice's own by default).
  void start(std::shared_ptr<const collection::CollectionI> c = nullptr, appdata::SyncStoreI* s = nullptr,
             const std::string& collRoot = {}) {
    LocalChangesHandlerDeps deps;
    deps.tracker = tracker.get();
    deps.store = s ? s : store.get();
    deps.userRoot = dirs.syncRoot;
    deps.eventChan = &commands;
    deps.moduleConfig = &moduleConfig;
    deps.syncTreeStore = syncTree.get();
    deps.updateSyncMap = map.Update();
    deps.isStatusNode = map.IsStatus();
    auto h = newLocalChangesHandler(with_cancel(Context::background()), collRoot.empty() ? dirs.syncRoot : collRoot,
                                    tempDir, c ? c : coll, *alice, std::move(deps));
    ASSERT_TRUE(h) << h.error().message();
    handler = std::move(*h);
  }

  // Until the manager's loop exists, the test is the manager: every command is recorded and
  // answered with `answer`; while `gated`, an answer waits for the test's `letOneAnswer`, so
  // that the sender stays blocked where the test can see it.
  void answerCommands() {
    while (true) {
      auto cmd = commands.receive();
      if (!cmd) return;
      {
        std::lock_guard lock(mu);
        received.push_back(cmd->name);
        if (auto* load = std::any_cast<initiateNewSyncerLoadEventData>(&cmd->data)) loads.push_back(*load);
        if (auto* failed = std::any_cast<syncerFailuresEventData>(&cmd->data)) reported.push_back(failed->changes);
      }
      if (gated && !permits.receive()) return;
      Status reply;
      {
        std::lock_guard lock(mu);  // the test may change its answer at any time
        reply = answer;
      }
      AnswerSyncerManagerEvent(*cmd, std::move(reply));
    }
  }

  ProcessedBatch batch(std::vector<watcher::Event> events) {
    watcher::EventsMap m;
    for (auto& e : events) m[e.Path] = e;
    return handler->processBatch(m, "t");
  }
  watcher::Event ev(watcher::Op op, const std::string& rel, const std::string& oldRel = {}) {
    return watcher::NewDriveEvent(op, local(rel), oldRel.empty() ? std::string() : local(oldRel));
  }
  bool settled() {
    return WaitFor([&] { return !handler->IsBusy(); }, std::chrono::seconds(30));
  }
  // Relative paths of a failed or held-back map with their actions.
  std::map<std::string, watcher::Op> actions(const watcher::EventsMap& m) {
    std::map<std::string, watcher::Op> out;
    for (const auto& [path, e] : m) out[*winpath::rel(dirs.syncRoot, e.Path)] = e.Action;
    return out;
  }
  // Everything below a server folder: relative name to content ("/" for a folder).
  std::map<std::string, std::string> serverTree(const ID& dir, const std::string& dirKey, const std::string& prefix = "") {
    std::map<std::string, std::string> out;
    auto listing = alice->FetchDir(collID, dir, keys->ReaderKey(-1), false, false);
    EXPECT_TRUE(listing) << listing.error().message();
    if (!listing) return out;
    for (const auto& e : listing->entries()) {
      auto name = collection::DecryptFilename(dirKey, e.name(), alice->GetUserID());
      const std::string rel = prefix + *name;
      const ID id = collection::ToID(e.id());
      if (e.type() == ::collection::DIR) {
        out[rel] = "/";
        auto d = alice->FetchDirWithoutEntriesV1(collID, id, keys->ReaderKey(-1));
        EXPECT_TRUE(d);
        auto key = collection::UnwrapFSKWithKeyVersion(d->wrapped_dir_key(), keys->ReaderKeys, alice->GetUserID());
        for (auto& [k, v] : serverTree(id, *key, rel + "/")) out[k] = v;
      } else if (e.type() == ::collection::LINK) {
        out[rel] = "link";
      } else {
        auto f = alice->FetchFileV1(collID, id, *keys, false);
        EXPECT_TRUE(f);
        download::BlockDownloader blocks{keys->ReaderKeys, collID, alice.get()};
        auto reader = blocks.Download(Context::background(), *f, "t");
        auto content = csclient::testing::ReadToEnd(*reader);
        (void)pfs::RemoveTree(pfs::Dir(reader->Name()));
        out[rel] = content ? *content : "unreadable";
      }
    }
    return out;
  }
  std::map<std::string, std::string> serverFiles() { return serverTree(root, rootKey); }
  // Where the recycle bin keeps what it was given.
  std::filesystem::path trashed(const std::string& name) const {
    return std::filesystem::path(dirs.dir / "xdg") / "Trash" / "files" / name;
  }
  ID nodeAt(const std::string& rel) {
    auto n = store->GetNodeFromPath(local(rel));
    return n && *n ? (*n)->ID : ID{};
  }

  bool renameFlag = false;
  util::ModuleConfigMap moduleConfig;
  std::unique_ptr<appdata::SyncTreeStore> syncTree;
  SyncMap map;
  syncerManagerEventChan commands{0};
  Status answer;
  std::mutex mu;
  std::vector<std::string> received;
  std::vector<initiateNewSyncerLoadEventData> loads;
  std::vector<watcher::EventsMap> reported;  // "report failed to sync changes"
  std::atomic<bool> gated{false};
  Channel<bool> permits{1024};
  void letOneAnswer() { ASSERT_TRUE(permits.try_send(true)); }
  std::thread answering;
  std::unique_ptr<localChangesHandlerI> handler;
};

}  // namespace zx::filesync::testing
