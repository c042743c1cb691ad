#include "drive/filesync_daemon/filesync/notify_collection_change.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/filesync/test_support.hpp"

namespace zx::filesync {
namespace {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;
using namespace std::chrono_literals;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;
using Event = pb::FSMessage_Notification;

const std::string kAlice = "alice@example.test";
const std::string kUserRoot = R"(C:\Users\alice\Zembrix-alice)";

// A version-2 manager of alice over loopback: its connection is subscribed to all of alice's
// notifications, and a second connection of hers (the changer) makes the changes. A test loop
// hands each notification, in arrival order, to eventLogEntry and notifySkyfold.
class CloudEvents : public csclient::testing::StandInWithEntries {
 protected:
  void SetUp() override {
    StandInWithEntries::SetUp();
    if (HasFatalFailure()) return;
    logs = csclient::testing::LogCapture::Install();
    ws = connect(kAlice);
    changer = connect(kAlice);
    ASSERT_TRUE(ws && changer);
    auto d = changer->FetchDefaultCollection();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    def = *d;
    root = def->RootDirInfo->ID;
    writeKeys = *csclient::WriteSignature(*def->Keys);

    auto cfg = std::make_shared<testing::TestSyncConfig>();
    cfg->userID = kAlice;
    cfg->userRoot = kUserRoot;
    cfg->defaultCollection = def;
    modules.setModuleConfig(std::string(util::kModuleAsyncJob), util::ProdModulesConfig().AsyncJobConfig);
    asyncjob::AsyncJobManagerArgs args;
    args.ctx = userCtx.ctx;
    args.ws = connect(kAlice);
    args.userSyncRoot = dir / "sync";
    args.userID = kAlice;
    args.dbDir = dir / "data";
    args.userInitials = "A";
    args.newWSFunc = [] { return Result<std::shared_ptr<csclient::CSClientI>>(fail("no fresh clients here")); };
    args.moduleConfigMap = &modules;
    args.notificationPipe = &pipe;
    args.handleExeMutex = &handleExe;
    args.editDir = dir / "edit";
    auto jobs = asyncjob::AsyncJobManager::New(std::move(args));
    ASSERT_TRUE(jobs.has_value()) << jobs.error().message();

    m.version = 2;
    m.ctx = userCtx.ctx;
    m.config = cfg;
    m.ws = ws;
    m.asyncJobGM = std::move(*jobs);
    monitor = std::make_shared<testing::FetchingMonitor>(ws, def->ID);
    m.collectionsMonitor = monitor;
    ASSERT_TRUE(ws->SubscribeAll());
  }
  void TearDown() override {
    userCtx.cancel();
    m.asyncJobGM.reset();
    if (logs) logs->Uninstall();
    StandInWithEntries::TearDown();
  }

  // Hands every notification to the manager until one of the event has been handled; the
  // items it put on the pipe, each followed by its wake-up.
  std::vector<asyncjob::PipeItem> handleUntil(Event::Event event) {
    for (;;) {
      auto n = ws->NotifyCh().receive_for(10s);
      if (!n) {
        ADD_FAILURE() << "no " << Event::Event_Name(event) << " notification";
        return {};
      }
      m.notifySkyfold(eventLogEntry(m, *n), *n);
      if (n->event() == event) break;
    }
    return drain();
  }
  std::vector<asyncjob::PipeItem> drain() {
    std::vector<asyncjob::PipeItem> out;
    while (auto items = pipe.Queue.Poll(16, 0ms))
      for (auto& item : *items) {
        EXPECT_TRUE(pipe.Notify.try_receive().has_value()) << "a put without its wake-up";
        out.push_back(item);
      }
    return out;
  }
  // The one cloud event put on the pipe.
  apb::CloudEvent cloudEvent(Event::Event event) {
    auto items = handleUntil(event);
    EXPECT_EQ(items.size(), 1u);
    const auto* e = items.empty() ? nullptr : dynamic_cast<const apb::CloudEvent*>(items[0].get());
    EXPECT_NE(e, nullptr);
    return e ? *e : apb::CloudEvent{};
  }
  static std::vector<std::string> names(const google::protobuf::RepeatedPtrField<std::string>& r) {
    return {r.begin(), r.end()};
  }
  std::vector<std::string> path(std::initializer_list<std::string> below) {
    std::vector<std::string> out{def->RootDirInfo->Name};
    out.insert(out.end(), below);
    return out;
  }

  // A directory of the default collection; its key comes back in key.
  ID mkdir(const ID& parent, const std::string& parentKey, const std::string& name, std::string& key) {
    ID id = NewTestID();
    key = *collection::NewFileKey(kAlice);
    auto reader = def->Keys->ReaderKey(-1);
    EXPECT_TRUE(changer->CreateDir(def->ID.view(), &*reader, writeKeys, parent.view(), "", parentKey, name, id.view(),
                                   NewTestVer().view(), key));
    return id;
  }

  zx::testing::TestDir dir{"filesync-events"};
  Cancellable userCtx = with_cancel(Context::background());
  asyncjob::NotificationPipe pipe;
  std::mutex handleExe;
  util::ModuleConfigMap modules;
  std::shared_ptr<csclient::testing::LogCapture> logs;
  std::shared_ptr<csclient::Client> ws, changer;
  std::shared_ptr<collection::CollectionV1> def;
  std::shared_ptr<testing::FetchingMonitor> monitor;
  ID root;
  csclient::SigningKeys writeKeys;
  SyncerManager m;
};

TEST_F(CloudEvents, ChangesInTheDefaultCollectionBecomeOneCloudEventEach) {
  std::string aKey;
  ID a = mkdir(root, def->RootDirInfo->Key, "A", aKey);
  auto created = cloudEvent(Event::CREATE);
  EXPECT_EQ(created.eventtype(), apb::CREATE);
  EXPECT_EQ(names(created.newpathnodes()), path({"A"}));
  EXPECT_TRUE(created.oldpathnodes().empty());
  EXPECT_EQ(created.fstype(), "DIR");
  EXPECT_EQ(created.colluuid(), def->ID.str());
  EXPECT_EQ(created.parentuuid(), root.str());
  EXPECT_EQ(created.entryuuid(), a.str());
  EXPECT_EQ(created.maintaineruuid(), root.str());  // protocol 1: the collection's root
  EXPECT_EQ(created.userid(), kAlice);
  EXPECT_EQ(created.status(), apb::CloudEvent::COMPLETED);
  EXPECT_TRUE(created.has_error() && created.error().empty());
  EXPECT_TRUE(created.has_oldversion() && created.oldversion().empty());
  EXPECT_EQ(created.linkedcolluuid(), std::string(16, '\0'));
  ASSERT_TRUE(created.has_aclnodeinfo());
  EXPECT_TRUE(created.aclnodeinfo().reader() && created.aclnodeinfo().writer());
  EXPECT_FALSE(created.aclnodeinfo().viewer());

  ID f = NewTestID();
  collection::Version v1 = NewTestVer();
  ASSERT_TRUE(changer->CreateFile(def->ID.view(), writeKeys, a.view(), aKey, "", "f.txt", f.view(), v1.view(), {},
                                  "2026-12-16T04:00:00"));
  auto file = cloudEvent(Event::CREATE);
  EXPECT_EQ(names(file.newpathnodes()), path({"A", "f.txt"}));
  EXPECT_EQ(file.fstype(), "FILE");
  EXPECT_EQ(file.lastlocalfsupdate(), "2026-12-16T04:00:00");
  EXPECT_EQ(file.version(), v1.str());

  collection::Version v2 = NewTestVer();
  ASSERT_TRUE(changer->RenameID(*def, a, f, v1, pb::FILE, "g.txt", v2));
  auto renamed = cloudEvent(Event::UPDATE);
  EXPECT_EQ(renamed.eventtype(), apb::UPDATE_RENAME);
  EXPECT_EQ(names(renamed.newpathnodes()), path({"A", "g.txt"}));
  EXPECT_EQ(names(renamed.oldpathnodes()), path({"A", "f.txt"}));
  EXPECT_EQ(renamed.oldversion(), v1.str());
  EXPECT_TRUE(renamed.has_aclnodeinfo());

  collection::Version v3 = NewTestVer();
  ASSERT_TRUE(changer->UpdateFile(def->ID.view(), writeKeys, f.view(), v2.view(), v3.view(), {}, "2026-12-16T05:00:00"));
  auto updated = cloudEvent(Event::UPDATE);
  EXPECT_EQ(updated.eventtype(), apb::UPDATE_FILE);
  EXPECT_FALSE(updated.has_aclnodeinfo());

  ASSERT_EQ(changer->LockFile(def->ID.view(), f.view(), writeKeys, 1h).status, pb::OK);
  auto locked = cloudEvent(Event::LOCK_FILE);
  EXPECT_EQ(locked.eventtype(), apb::LOCK_FILE);
  EXPECT_EQ(locked.lockbyuserid(), kAlice);
  EXPECT_FALSE(locked.has_aclnodeinfo());
  ASSERT_EQ(changer->UnlockFile(def->ID.view(), f.view(), writeKeys).status, pb::OK);
  auto unlocked = cloudEvent(Event::UNLOCK_FILE);
  EXPECT_EQ(unlocked.eventtype(), apb::UNLOCK_FILE);
  EXPECT_TRUE(unlocked.has_lockbyuserid() && unlocked.lockbyuserid().empty());

  collection::Version v4 = NewTestVer();
  ASSERT_TRUE(changer->MoveID(*def, a, f, "g.txt", v3, pb::FILE, root, v4));
  auto moved = cloudEvent(Event::UPDATE);
  EXPECT_EQ(moved.eventtype(), apb::UPDATE_MOVE);
  EXPECT_EQ(names(moved.newpathnodes()), path({"g.txt"}));
  EXPECT_EQ(names(moved.oldpathnodes()), path({"A", "g.txt"}));
  EXPECT_EQ(moved.parentuuid(), root.str());

  ASSERT_TRUE(changer->Delete(writeKeys, def->ID.view(), f.view(), v4.view()));
  auto deleted = cloudEvent(Event::DELETE);
  EXPECT_EQ(deleted.eventtype(), apb::DELETE);
  EXPECT_FALSE(deleted.has_aclnodeinfo());
  EXPECT_FALSE(logs->Mentions("f.txt") || logs->Mentions("g.txt"));
}

TEST_F(CloudEvents, ANameThatIsNoSafePathElementYieldsNoEventAndStaysOutOfTheLog) {
  ID f = NewTestID();
  ASSERT_TRUE(changer->CreateFile(def->ID.view(), writeKeys, root.view(), def->RootDirInfo->Key, "", "..\\x", f.view(),
                                  NewTestVer().view(), {}, ""));
  EXPECT_TRUE(handleUntil(Event::CREATE).empty());
  auto failed = logs->Messages("");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().level, logging::Level::Error);
  EXPECT_TRUE(logs->Mentions("unsafe path node"));
  EXPECT_FALSE(logs->Mentions("..\\x"));
}

}  // namespace
}  // namespace zx::filesync
