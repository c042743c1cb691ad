// A manager without local sync (version 2) over loopback against the stand-in: subscribe-all,
// acknowledgements, the provider's events, overflows, reconnects, the cloud lock, link renames
// and its commands.

#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "standins/collection_server/test_http.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;
using collserver::testing::httpGet;
using collserver::testing::httpSend;
using filesync::SendSyncerManagerEvent;

// Runs one device with local sync off. Each test calls start() itself, so links, shares and the
// refusal flag can be put in place before the manager begins. Tests then watch it from outside:
// the server's request counts, the items on the device's pipe, the captured log records and the
// lock updates gathered here. Most checks wait, because the manager works on its own in the
// background.
class NoLocalSync : public SyncWorld {
 protected:
  util::ModulesConfig filesyncModules() override {
    auto m = SyncWorld::filesyncModules();
    m.FeatureFlagConfig.EnableCollectionRename = true;
    return m;
  }
  // If the base set-up fails, this returns before the log capture is installed and before dev is
  // set, so logs and dev stay null.
  void SetUp() override {
    SyncWorld::SetUp();
    if (HasFatalFailure()) return;
    logs = csclient::testing::LogCapture::Install();
    dev = &device("dev1");
    dev->config->localSync = false;
  }
  // The base tear-down runs while the capture is still installed, so records written during
  // shutdown are captured too. The null check covers a set-up that returned early.
  void TearDown() override {
    SyncWorld::TearDown();
    if (logs) logs->Uninstall();
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so callers check
  // HasFatalFailure() straight afterwards.
  void start() {
    auto args = managerArgs(*dev);
    args.updateCloudLockStatus = [this](const std::string& user, bool locked) -> Status {
      std::lock_guard lock(mu);
      lockUpdates.emplace_back(user, locked);
      // The update is recorded before it is refused, so updates() lists refused calls as well as
      // accepted ones.
      if (refuseLockUpdates) return fail("the user's services are gone");
      return {};
    };
    auto m = filesync::InitAndRunSyncerManagerV2(args);
    ASSERT_TRUE(m) << m.error().message();
    dev->manager = *m;
    // A new connection holds one connect signal: the loop begins with a second subscribe-all
    // and a reconnect.
    ASSERT_TRUE(WaitFor([&] { return subscribeAlls() == 2 && dev->reconnects() == 1; }, 10s));
  }
  // Counts requests as they arrive, whatever the answer: the last test in this file reaches three
  // while the server is refusing them.
  std::size_t subscribeAlls() const { return standIn->Server().Received(pb::SUBSCRIBE_ALL); }
  std::string userURL(const std::string& rest) const {
    return standIn->Backend().URL() + "/test/users/" + kAlice + rest;
  }
  // The pipe's items of one kind, in order.
  template <class T>
  std::vector<T> seen() {
    // The pipe's items are added from elsewhere under this lock, so matching ones are copied out
    // and the caller can examine them while more arrive.
    std::lock_guard lock(dev->seenMu);
    std::vector<T> out;
    for (const auto& item : dev->seen)
      if (const auto* t = dynamic_cast<const T*>(item.get())) out.push_back(*t);
    return out;
  }
  std::vector<std::pair<std::string, bool>> updates() {
    std::lock_guard lock(mu);
    return lockUpdates;
  }
  void putGlobalSync(const std::string& body) {
    auto [status, answer] = httpSend("PUT", userURL("/global_sync"), body);
    ASSERT_EQ(status, 200) << answer;
  }

  Device* dev = nullptr;
  std::shared_ptr<csclient::testing::LogCapture> logs;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> lockUpdates;
  // The callback reads this under mu but tests set it without the lock, so set it before start().
  bool refuseLockUpdates = false;
};

TEST_F(NoLocalSync, AChangeByAnotherClientBecomesOneCloudEventAndItsAckCarriesSeqAndTopic) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto def = dev->config->defaultCollection;
  const auto& root = *def->RootDirInfo;
  auto reader = def->Keys->ReaderKey(-1);
  // The folder is made through the web service client directly, not through the manager, so the
  // manager learns of it from the server's notification.
  ASSERT_TRUE(dev->ws->CreateDir(def->ID.view(), &*reader, *csclient::WriteSignature(*def->Keys), root.ID.view(), "",
                                 root.Key, "Plans", collection::NewID()->view(), collection::NewVer()->view(),
                                 *collection::NewFileKey(kAlice)));
  ASSERT_TRUE(WaitFor([&] { return seen<apb::CloudEvent>().size() == 1; }, 10s));
  const std::string topic = "data:" + def->ID.UUID();
  // Read after the event has arrived, so the number already covers the new folder and the
  // acknowledgement must match it exactly.
  const auto seq = standIn->Collections().Seq(def->ID.str());
  ASSERT_TRUE(WaitFor([&] {
    auto [status, body] = httpGet(userURL("/acks"));
    // Parsing without exceptions turns a malformed answer into a non-object, and a topic not yet
    // acknowledged reads as 0. Either way the wait simply polls again.
    auto acks = nlohmann::json::parse(body, nullptr, false);
    return status == 200 && acks.is_object() && acks["acks"].value(topic, std::uint64_t{0}) == seq;
  }, 10s));
  // Counted again once the acknowledgement is in, to catch a duplicate event that came after the
  // first.
  EXPECT_EQ(seen<apb::CloudEvent>().size(), 1u);
}

// start() leaves the counts at two subscribe-alls and one reconnect, so one overflow must bring
// them to three and two.
TEST_F(NoLocalSync, AnOverflowIsNotAckedAndGivesOneReconnectAndASecondSubscribeAll) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto acksBefore = standIn->Collections().AcksReceived().size();
  // Whole seconds, like the number in the trace. The later bounds include both ends because
  // everything may happen within the same second.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto [status, body] = httpSend("PUT", userURL("/notify"), R"({"event":"OVERFLOW"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(WaitFor([&] { return subscribeAlls() == 3; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return dev->reconnects() == 2; }, 10s));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  auto overflow = logs->Messages("[OVERFLOW_EVENT]");
  ASSERT_EQ(overflow.size(), 1u);
  const auto* trace = overflow[0].TextField("trace");
  ASSERT_NE(trace, nullptr);
  std::int64_t secs = 0;
  ASSERT_TRUE(RE2::FullMatch(*trace, R"(overflow-event-received-(\d+))", &secs)) << *trace;
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  // Compared only after the new subscribe-all and the reconnect were both seen, so an
  // acknowledgement sent on the way there would show up.
  EXPECT_EQ(standIn->Collections().AcksReceived().size(), acksBefore);
}

TEST_F(NoLocalSync, GlobalSyncChangesLockForTheKnownTypesOnlyAndOnlyForThisUser) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *dev->manager;
  ASSERT_TRUE(m.CanStartLocalSync());

  putGlobalSync(R"({"sync":false,"type":1})");
  ASSERT_TRUE(WaitFor([&] { return seen<apb::CloudLockEvent>().size() == 1; }, 10s));
  EXPECT_FALSE(m.CanStartLocalSync());
  // The flag is inverted on its way: sync false in the notification arrives at the callback as
  // locked true, and sync true as locked false.
  EXPECT_EQ(updates(), (std::vector<std::pair<std::string, bool>>{{kAlice, true}}));
  auto locked = seen<apb::CloudLockEvent>()[0];
  EXPECT_TRUE(locked.iscloudlocked());
  EXPECT_EQ(locked.userid(), kAlice);

  // A type this client does not know changes nothing, even with sync true.
  putGlobalSync(R"({"sync":true,"type":2})");
  // An ignored change puts nothing on the pipe, so its log record is the only sign that it was
  // handled before the test goes on.
  EXPECT_TRUE(WaitFor([&] { return logs->Messages("unexpected global sync change type").size() == 1; }, 10s));
  // Another user's change is ignored; this user's in other letter case counts.
  pb::FSMessage_Notification other;
  other.set_event(pb::FSMessage_Notification::GLOBAL_SYNC_CHANGE);
  other.mutable_global_sync_change()->set_sync(true);
  other.mutable_global_sync_change()->set_user_id("mallory@example.test");
  // The returned 1 is the number of subscribers reached, which proves the message was delivered
  // and then ignored, not lost.
  ASSERT_EQ(standIn->Collections().NotifyAllSubscribers(kAlice, other), 1u);
  other.mutable_global_sync_change()->set_user_id("ALICE@example.test");
  ASSERT_EQ(standIn->Collections().NotifyAllSubscribers(kAlice, other), 1u);
  ASSERT_TRUE(WaitFor([&] { return seen<apb::CloudLockEvent>().size() == 2; }, 10s));
  EXPECT_TRUE(logs->Mentions("ignoring a global sync change of another user"));
  EXPECT_TRUE(m.CanStartLocalSync());
  // Both hand-made messages say sync true, so taking the foreign one as well would leave a second
  // unlock here. The id is recorded as kAlice although the message spelled it in capitals.
  EXPECT_EQ(updates(), (std::vector<std::pair<std::string, bool>>{{kAlice, true}, {kAlice, false}}));
  auto unlocked = seen<apb::CloudLockEvent>()[1];
  EXPECT_FALSE(unlocked.iscloudlocked());
  EXPECT_EQ(unlocked.userid(), kAlice);
}

// The cloud-lock records that support reads: a failed update, the notification sent, and one
// that could not be sent.
TEST_F(NoLocalSync, CloudLockRecordsNameTheFailedUpdateTheSentAndTheUnsentNotification) {
  refuseLockUpdates = true;
  start();
  ASSERT_FALSE(HasFatalFailure());
  putGlobalSync(R"({"sync":false,"type":0})");
  ASSERT_TRUE(WaitFor([&] { return !logs->Messages("[CLOUD_LOCK] sent notification").empty(); }, 10s));
  // Taken once the notification is out, which shows that a refused update does not hold the
  // notification back. It is also taken before the second change, whose own refusal would add
  // another record.
  const auto failed = logs->Messages("[CLOUD_LOCK] failed to update cloud lock status");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  const auto* err = std::get_if<Error>(&failed[0].fields.at("err"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "the user's services are gone");
  EXPECT_EQ(logs->Messages("[CLOUD_LOCK] sent notification")[0].level, logging::Level::Info);
  EXPECT_TRUE(WaitFor([&] { return seen<apb::CloudLockEvent>().size() == 1; }, 10s));

  // A pipe that no longer takes items.
  dev->pipe->Queue.Dispose();
  putGlobalSync(R"({"sync":true,"type":0})");
  ASSERT_TRUE(WaitFor([&] { return !logs->Messages("[CLOUD_LOCK] failed to send cloud lock notification").empty(); },
                      10s));
  const auto unsent = logs->Messages("[CLOUD_LOCK] failed to send cloud lock notification");
  EXPECT_EQ(unsent[0].level, logging::Level::Error);
  EXPECT_TRUE(unsent[0].fields.contains("err"));
  // Still one: the second change logged its failure to send and no success.
  EXPECT_EQ(logs->Messages("[CLOUD_LOCK] sent notification").size(), 1u);
}

TEST_F(NoLocalSync, ADroppedConnectionSubscribesAgainAndReconnectsWithItsTrace) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // With the pipe gone the reconnect's failure record shows its trace.
  dev->pipe->Queue.Dispose();
  standIn->Server().DropConnections();
  EXPECT_TRUE(WaitFor([&] { return subscribeAlls() == 3; }, 15s));
  ASSERT_TRUE(WaitFor([&] { return !logs->Messages("unable to send reconnect event").empty(); }, 10s));
  // The pipe is disposed before the connections are dropped, so the first such record belongs to
  // this reconnect. Its trace ends in four hex digits that differ per run, hence the pattern.
  const auto record = logs->Messages("unable to send reconnect event")[0];
  const auto* trace = record.TextField("trace");
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(RE2::FullMatch(*trace, "subscribe-all-reconnect-[0-9a-f]{4}")) << *trace;
}

TEST_F(NoLocalSync, AnOwnersRenameOfALinkedCollectionRenamesTheLink) {
  auto team = shareTeam(*dev);
  ASSERT_TRUE(team);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The rename is made by bob on his collection, while the name checked below is that of the link
  // in alice's default collection.
  auto fetched = bobClient->FetchCollection(team->ID);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(bobClient->SetCollectionAttributes(**fetched, "Team 2027"));
  auto def = dev->config->defaultCollection;
  EXPECT_TRUE(WaitFor([&] {
    auto links = dev->ws->FetchActiveLinks(*def);
    // A failed fetch counts as not renamed yet, so the wait polls again instead of failing the
    // test.
    if (!links) return false;
    for (const auto& [id, link] : *links)
      if (link.Name == "Team 2027") return true;
    return false;
  }, 10s));
}

TEST_F(NoLocalSync, OnlyLinkRenamesAreTakenAndTheQueriesKnowNoSyncerNorPause) {
  auto team = shareTeam(*dev);
  ASSERT_TRUE(team);
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *dev->manager;
  const auto ctx = Context::background();
  // A well-formed load event is refused with an error and logged as unknown, since this manager
  // takes only link renames.
  auto load = SendSyncerManagerEvent(m.newEventChan, filesync::kLoadNewSyncerEvent,
                                     filesync::initiateNewSyncerLoadEventData{m.ctx, ID{}, team->ID, "x", "t"}, ctx);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "invalid syncer manager event");
  EXPECT_TRUE(logs->Mentions("detect an unknown event"));

  // Without local sync a pause only marks the collection, and a resume only unmarks it.
  ASSERT_TRUE(m.PauseSyncer(team->ID, pfs::Join(dev->root(), "Team"), "pause"));
  EXPECT_TRUE(m.IsCollInManualResetMode(team->ID));
  ASSERT_TRUE(m.ResumeSyncer(team->ID, pfs::Join(dev->root(), "Team"), "resume"));

  EXPECT_EQ(m.Version(), 2u);
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  EXPECT_EQ(m.NumActiveSyncers(), 0u);
  EXPECT_FALSE(m.IsCollInManualResetMode(team->ID));
  EXPECT_FALSE(m.IsSubscribedTo(team->ID));
  auto path = m.GetPathForNode(team->ID, team->ID);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "syncer is stopped");
  auto store = m.RetrieveNodeStore(team->ID);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "failed to retrieve syncer");
  auto unsynced = m.GetUnsyncedLocalChanges(team->ID, "t");
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().message(), "cannot retrieve syncer");
  // The link's folder is the default collection's; what lies in it is the team's.
  const std::string link = pfs::Join(dev->root(), "Team");
  ASSERT_TRUE(m.GetSyncRootPaths().Load(link).has_value());
  EXPECT_EQ(m.GetSyncerCollID(link), dev->config->defaultCollection->ID);
  EXPECT_EQ(m.GetSyncerCollID(pfs::Join(link, "a.txt")), team->ID);
  // "Teams" begins with the same letters as the link "Team" but is a different folder, so roots
  // must be matched by whole path parts and not by plain text prefix.
  EXPECT_EQ(m.GetSyncerCollID(pfs::Join(dev->root(), "Teams\\a.txt")), dev->config->defaultCollection->ID);
}

TEST_F(NoLocalSync, StoreLoadersFindACollectionsRootThroughItsActiveLink) {
  auto team = shareTeam(*dev);
  ASSERT_TRUE(team);
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *dev->manager;
  EXPECT_EQ(m.getCollRoot(dev->config->defaultCollection->ID, "t"), dev->root());
  EXPECT_EQ(m.getCollRoot(team->ID, "t"), pfs::Join(dev->root(), "Team"));
  // The node store opens in a folder tagged for its collection.
  ASSERT_TRUE(filesync::newFSLink(dev->root(), dev->config->tempDir, kAlice, pfs::Join(dev->root(), "Team"), team->ID,
                                  false, "t"));
  auto stores = m.loadStores(*team, "t");
  ASSERT_TRUE(stores) << stores.error().message();
  ASSERT_TRUE(stores->nodeStore && stores->syncTreeStore);
  // Both stores were opened for the test by loadStores, so the test closes them itself.
  EXPECT_TRUE(stores->nodeStore->Close());
  EXPECT_TRUE(stores->syncTreeStore->Close());
  // Alice has no link to this collection of bob's, so there is no local folder in which its store
  // could be opened.
  auto bobsOwn = bobClient->CreateCollection(**collection::NewInitCollection(*bob.key, "Private", 1, kBob));
  ASSERT_TRUE(bobsOwn) << bobsOwn.error().message();
  auto unlinked = m.loadSyncTreeStore(**bobsOwn, "t");
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().message(), "there is no active link to this collection");
}

TEST_F(NoLocalSync, TheContextsEndStopsTheManagerEvenWhileSubscribeAllIsRefused) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *dev->manager;
  // Set before the connections are dropped. In the other order the manager could subscribe again
  // successfully before the refusal took hold.
  standIn->Server().ForceStatus(pb::SUBSCRIBE_ALL, pb::SERVER_ERROR);
  standIn->Server().DropConnections();
  ASSERT_TRUE(WaitFor([&] { return subscribeAlls() >= 3; }, 15s));
  // Repeated refusals alone leave the manager running; only the end of the device's context stops
  // it.
  EXPECT_FALSE(m.IsStopped());
  dev->life.cancel();
  EXPECT_TRUE(WaitFor([&] { return m.IsStopped(); }, 5s));
  // Nobody takes commands any more.
  auto late = with_timeout(Context::background(), 300ms);
  // With no receiver left on the channel the send can only end through the 300 ms limit, so the
  // expected failure comes without hanging the test.
  EXPECT_FALSE(SendSyncerManagerEvent(m.newEventChan, filesync::kRenameALinkEvent, filesync::renameLinkEventData{},
                                      late.ctx));
}

}  // namespace
}  // namespace zx::synce2e
