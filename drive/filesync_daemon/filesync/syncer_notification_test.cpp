// The syncer's push notifications from the stand-in: what is applied, stored, acknowledged,
// what asks for a full pass and what stops the syncer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/filesync/syncer_test_fixture.hpp"

namespace zx::filesync {
namespace {

using namespace testing;
using Event = pb::FSMessage_Notification;

class Notifications : public Syncing {
 protected:
  std::uint64_t ackedOn(const std::string& topic) { return StandInFixture::store->Acked(alice->GetUserID(), topic); }
  void push(const Event& n) { ASSERT_EQ(StandInFixture::store->NotifySubscribers(collID.str(), n), 1u); }
  // A file written here and taken up by the syncer's own watcher, settled with its record stored.
  void uploadOwnFile() {
    startSyncer();
    startWatcher();
    ASSERT_TRUE(pfs::WriteFile(local("own.txt"), "made here"));
    ASSERT_TRUE(serverHas("own.txt", "made here"));
    ASSERT_TRUE(WaitFor([&] { return acked() == serverSeq() && stored() == serverSeq(); }));
    watcher->Stop();
    auto& store = syncer->NodeStore();
    auto node = store.GetNodeFromPath(local("own.txt"));
    ASSERT_TRUE(node && *node);
    auto file = store.GetFile((*node)->ID);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(store.Tracked(file->Version, false).value_or(false));
    own = {(*node)->ID, (*node)->ParentID, file->Version};
  }
  // The server's CREATE of that upload, as it comes back to this device.
  Event ownCreate(const std::string& topic, std::uint64_t seq) const {
    Event n;
    n.set_id(NewTestID().str());
    n.set_topic(topic);
    n.set_collection_id(collID.str());
    n.set_event(Event::CREATE);
    n.set_seq(seq);
    n.mutable_node()->set_id(own.id.str());
    n.mutable_node()->set_parent_id(own.parent.str());
    n.mutable_node()->set_version(own.version.str());
    n.mutable_node()->set_type(pb::FILE);
    return n;
  }
  struct {
    ID id, parent;
    collection::Version version;
  } own;
};

TEST_F(Notifications, EachKindIsAppliedAckedOrResubscribedAsItsEventAndSequenceSay) {
  startSyncer();
  upload(top(), "n.txt", "applied");
  ASSERT_TRUE(localHas("n.txt", "applied"));
  EXPECT_TRUE(WaitFor([&] { return ackedOn("data:" + collID.UUID()) == serverSeq() && stored() == serverSeq(); }));

  enum class Then { Acked, Pass, Stopped };
  struct Row {
    std::string name;
    Event::Event event;
    std::uint64_t ahead;  // the notification's sequence: the stored one plus this
    bool otherCollection;
    std::string userID;  // of an UNSHARE
    Then then;
    std::uint64_t storedMoves;
    int refusedFetches;  // of the permission refresh
  };
  const std::string me = alice->GetUserID();
  const std::vector<Row> rows = {
      {"gap", Event::CREATE, 5, false, "", Then::Pass, 0, 0},
      {"overflow-of-another", Event::OVERFLOW, 1, true, "", Then::Pass, 0, 0},
      {"permissions", Event::PERMISSIONS, 1, false, "", Then::Acked, 0, 0},
      {"permissions-unauthorized", Event::PERMISSIONS, 1, false, "", Then::Acked, 0, 1},
      {"user-key", Event::USER_KEY, 1, false, "", Then::Acked, 0, 0},
      {"unshare-of-another", Event::UNSHARE, 1, false, "bob@example.test", Then::Acked, 1, 0},
      {"unshare-of-me", Event::UNSHARE, 1, false, me, Then::Stopped, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = stored();
    const std::size_t subs = subscribed();
    Event n;
    n.set_id(NewTestID().str());
    n.set_topic("t-" + row.name);
    n.set_collection_id(row.otherCollection ? NewTestID().str() : collID.str());
    n.set_event(row.event);
    n.set_seq(before + row.ahead);
    if (!row.userID.empty()) n.set_user_id(row.userID);
    if (row.refusedFetches) server->ForceStatus(pb::PERMISSIONS, pb::UNAUTHORIZED, row.refusedFetches);
    push(n);
    switch (row.then) {
      case Then::Acked:
        EXPECT_TRUE(WaitFor([&] { return ackedOn(n.topic()) == n.seq(); }));
        EXPECT_EQ(stored(), before + row.storedMoves);
        break;
      case Then::Pass:
        // The full pass that follows brings the cursor up to the server's.
        EXPECT_TRUE(WaitFor([&] { return subscribed() > subs && stored() == serverSeq(); }));
        EXPECT_EQ(ackedOn(n.topic()), 0u);
        break;
      case Then::Stopped:
        EXPECT_TRUE(WaitFor([&] { return !syncer->NodeStore().LastSeq(); }));
        EXPECT_EQ(ackedOn(n.topic()), 0u);
        break;
    }
  }
}

TEST_F(Notifications, LosingTheWriterKeyMovesTheQueuedPathsOfThisRootToTheRecycleBin) {
  startSyncer();
  // The first pass's rescan may still be walking: what it finds must not reach the server.
  server->ForceStatus(pb::CREATE, pb::SERVER_ERROR);
  ASSERT_TRUE(pfs::WriteFile(local("queued.txt"), "waiting to go up"));
  const std::string elsewhere = dirs.dir / "elsewhere.txt";
  ASSERT_TRUE(pfs::WriteFile(elsewhere, "another root's"));
  // The refresh is held while the changes queue up behind it.
  server->HoldRequests(pb::PERMISSIONS);
  const auto held = server->Received(pb::PERMISSIONS);
  Event n;
  n.set_collection_id(collID.str());
  n.set_event(Event::PERMISSIONS);
  n.set_seq(serverSeq() + 1);
  n.set_topic("t-perm");
  push(n);
  ASSERT_TRUE(WaitFor([&] { return server->Received(pb::PERMISSIONS) > held; }));
  syncer->injectLocalChanges(watcher::FSEvents{{{local("queued.txt"), ev(watcher::Op::Create, "queued.txt")},
                                                {elsewhere, watcher::NewDriveEvent(watcher::Op::Create, elsewhere, "")}}},
                             "queued");
  StandInFixture::store->DropUserRole(collID.str(), alice->GetUserID(), pb::WRITER);
  server->Release(pb::PERMISSIONS);
  EXPECT_TRUE(WaitFor([&] { return ackedOn("t-perm") == n.seq(); }));
  EXPECT_TRUE(std::filesystem::exists(trashed("queued.txt")));
  EXPECT_FALSE(pfs::Stat(local("queued.txt")));
  EXPECT_FALSE(std::filesystem::exists(trashed("elsewhere.txt")));
  EXPECT_EQ(*pfs::ReadFile(elsewhere), "another root's");
  EXPECT_FALSE(serverFiles().contains("queued.txt"));
}

// The notification of this device's own upload, whose version the store already holds with
// the file on disk, is stored and acknowledged without fetching the entry again; once the file
// is gone from the disk the entry is fetched as for any other change.
TEST_F(Notifications, AnOwnUploadAlreadyInPlaceIsTakenWithoutAFetch) {
  uploadOwnFile();
  if (HasFatalFailure()) return;
  const std::size_t fetches = server->Received(pb::FETCH_FILE);
  Event inPlace = ownCreate("t-in-place", stored() + 1);
  push(inPlace);
  ASSERT_TRUE(WaitFor([&] { return ackedOn(inPlace.topic()) == inPlace.seq(); }));
  EXPECT_EQ(stored(), inPlace.seq());
  EXPECT_EQ(server->Received(pb::FETCH_FILE), fetches);

  ASSERT_TRUE(pfs::Remove(local("own.txt")));
  Event gone = ownCreate("t-gone", stored() + 1);
  push(gone);
  ASSERT_TRUE(WaitFor([&] { return ackedOn(gone.topic()) == gone.seq(); }));
  EXPECT_GT(server->Received(pb::FETCH_FILE), fetches);
}

// A burst of this device's own uploads comes back queued behind a notification the syncer is
// kept on: the whole run is taken without a fetch, its last number stored and each of its
// notifications acknowledged on its own topic; a later one no longer in place still fetches.
TEST_F(Notifications, ARunOfOwnUploadsAlreadyInPlaceIsStoredAndAcknowledgedTogether) {
  uploadOwnFile();
  if (HasFatalFailure()) return;
  holdTheSyncerOnAPermissionChange();
  if (HasFatalFailure()) return;
  const std::size_t fetches = server->Received(pb::FETCH_FILE);
  std::vector<Event> run;
  const std::uint64_t first = stored() + 1;
  for (std::uint64_t i = 0; i < 5; ++i) {
    run.push_back(ownCreate(fmt::format("t-own-{}", i), first + i));
    push(run.back());
  }
  ASSERT_TRUE(WaitFor([&] { return client->NotifyCh().size() == 0; }));
  server->Release(pb::PERMISSIONS);

  ASSERT_TRUE(WaitFor([&] { return stored() == run.back().seq(); }));
  for (const auto& n : run) EXPECT_TRUE(WaitFor([&] { return ackedOn(n.topic()) == n.seq(); })) << n.topic();
  EXPECT_EQ(server->Received(pb::FETCH_FILE), fetches);
  EXPECT_EQ(pfs::ReadFile(local("own.txt")).value_or(""), "made here");

  ASSERT_TRUE(pfs::Remove(local("own.txt")));
  Event gone = ownCreate("t-gone", run.back().seq() + 1);
  push(gone);
  ASSERT_TRUE(WaitFor([&] { return ackedOn(gone.topic()) == gone.seq(); }));
  EXPECT_GT(server->Received(pb::FETCH_FILE), fetches);
}

// An acknowledgement the server refuses is recorded once and not sent again; the notification
// stays applied and the syncer takes the next without a full pass.
TEST_F(Notifications, ARefusedAcknowledgementIsRecordedOnceAndTheSyncerGoesOn) {
  startSyncer();
  upload(top(), "first.txt", "1");
  ASSERT_TRUE(localHas("first.txt", "1"));
  ASSERT_TRUE(WaitFor([&] { return acked() == serverSeq() && stored() == serverSeq(); }));
  const std::size_t subs = subscribed();
  const std::size_t acks = server->Received(pb::ACK);
  auto capture = csclient::testing::LogCapture::Install();
  server->ForceStatus(pb::ACK, pb::SERVER_ERROR, 1);
  upload(top(), "refused.txt", "2");
  ASSERT_TRUE(localHas("refused.txt", "2"));
  ASSERT_TRUE(WaitFor([&] { return capture->Messages("failed to ack notification").size() == 1u; }));
  upload(top(), "next.txt", "3");
  ASSERT_TRUE(localHas("next.txt", "3"));
  EXPECT_TRUE(WaitFor([&] { return acked() == serverSeq() && stored() == serverSeq(); }));
  capture->Uninstall();
  EXPECT_EQ(capture->Messages("failed to ack notification").size(), 1u);
  EXPECT_EQ(server->Received(pb::ACK), acks + 2);
  EXPECT_EQ(subscribed(), subs);
}

}  // namespace
}  // namespace zx::filesync
