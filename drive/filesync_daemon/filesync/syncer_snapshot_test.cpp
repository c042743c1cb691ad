// The syncer's full passes against the stand-in: paging, cursors, back-off on the clock, the
// root-name check, refused subscribes, and what a stop leaves behind.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/filesync/syncer_test_fixture.hpp"

namespace zx::filesync {
namespace {

using namespace testing;

class Passes : public Syncing {
 protected:
  std::size_t commandsNamed(std::string_view name) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(received.begin(), received.end(), name));
  }

  // Outlives the syncer, which the fixture stops only after the test's body.
  ManualClock manual;
};

TEST_F(Passes, ThreePagesAreAppliedWithTheCursorStoredAfterEachAndTheLastByTheServersSequence) {
  StandInFixture::store->SetSubscribePageSize(2);
  for (int i = 0; i < 6; ++i) upload(top(), fmt::format("f{}.txt", i), fmt::format("content {}", i));
  remove(upload(top(), "gone.txt", "x"));  // the newest change is one the first pass does not see
  asDefault = false;
  populateSyncTree = true;  // a linked collection on a new sync-tree store
  waitReady = false;
  server->HoldRequests(pb::SUBSCRIBE);
  startSyncer();
  std::vector<collection::SnapshotSeqCursor> before;
  for (std::size_t asked = 1; asked <= 3; ++asked) {
    ASSERT_TRUE(server->WaitFor([&] { return subscribed() == asked; }, std::chrono::seconds(30)));
    // The request for a page goes out only after the page before it was stored.
    before.push_back(storedCursor());
    server->Release(pb::SUBSCRIBE);
    if (asked < 3) server->HoldRequests(pb::SUBSCRIBE);
  }
  ASSERT_TRUE(WaitFor([&] { return syncer->ReadyForEvents(); }, std::chrono::seconds(30)));
  EXPECT_EQ(before[0].Seq, 0u);
  EXPECT_GT(before[1].Seq, before[0].Seq);
  EXPECT_GT(before[2].Seq, before[1].Seq);
  const auto asked = subscribes();
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].seq, before[i].Seq);
    EXPECT_EQ(asked[i].subseq, before[i].Subseq);
    EXPECT_FALSE(asked[i].includeDeleted);  // all of the first pass, from (0, 0)
  }
  // The last page ends before the newest change: the cursor takes the server's sequence.
  EXPECT_EQ(storedCursor().Seq, serverSeq());
  EXPECT_EQ(storedCursor().Subseq, 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(*pfs::ReadFile(local(fmt::format("f{}.txt", i))), fmt::format("content {}", i));
  EXPECT_FALSE(pfs::Stat(local("gone.txt")));
}

// A file has no rule of its own: its folder's decides, asked once for the files of the folder
// a page holds, not once a file, whichever way the rule goes.
TEST_F(Passes, APageOfAFoldersFilesAsksTheFoldersRuleOnceAndPlacesThemByIt) {
  constexpr int kFiles = 24;
  const std::map<std::string, SyncType> rules{{"kept", SyncType::ON}, {"left", SyncType::OFF}};
  std::unordered_map<ID, std::string> folders;
  for (const auto& [name, rule] : rules) {
    auto dir = mkdir(top(), name);
    folders[dir.id] = name;
    for (int i = 0; i < kFiles; ++i) upload(dir, fmt::format("f{}.txt", i), fmt::format("content {}", i));
  }
  std::mutex asking;
  std::map<std::string, int> asked;
  shouldSync = [&](const ID&, const ID& node) {
    std::lock_guard lock(asking);
    auto folder = folders.find(node);
    if (folder == folders.end()) return download::SyncAnswer{SyncType::ON, false, {}};
    ++asked[folder->second];
    return download::SyncAnswer{rules.at(folder->second), false, {}};
  };
  startSyncer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WaitFor([&] { return stored() == serverSeq(); }));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(localHas(fmt::format("kept/f{}.txt", i), fmt::format("content {}", i))) << i;
    EXPECT_FALSE(pfs::Stat(local(fmt::format("left/f{}.txt", i)))) << i;
  }
  std::lock_guard lock(asking);
  for (const auto& [name, rule] : rules) EXPECT_LT(asked[name], kFiles / 4) << name;
}

TEST_F(Passes, FailedPassesWaitTwiceTheFloorDoublingToTwiceTheCeilingOnTheClock) {
  clock = &manual;
  auto modules = util::ProdModulesConfig();
  modules.FilesyncConfig.MinSubscribeSleep = std::chrono::seconds(1);
  modules.FilesyncConfig.MaxSubscribeSleep = std::chrono::seconds(60);
  modules.FilesyncConfig.SyncerIdledTimedOut = std::chrono::hours(1);
  util::FillModuleConfigMap(syncConfig.modules, modules);
  upload(top(), "late.txt", "arrives");
  server->ForceStatus(pb::SUBSCRIBE, pb::SERVER_ERROR, 8);
  waitReady = false;
  startSyncer();
  // The sleep between attempts is the only timer on the clock; it goes the moment it is due.
  std::vector<int> waits;
  for (std::size_t attempts = 1; attempts <= 8; ++attempts) {
    ASSERT_TRUE(WaitFor([&] { return subscribed() == attempts && manual.pending_timers() == 1; },
                        std::chrono::seconds(30)));
    int waited = 0;
    do {
      manual.advance(std::chrono::seconds(1));
      ++waited;
    } while (manual.pending_timers() == 1 && waited < 200);
    waits.push_back(waited);
  }
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 64, 120, 120}));
  EXPECT_TRUE(WaitFor([&] { return syncer->ReadyForEvents(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(localHas("late.txt", "arrives"));
}

TEST_F(Passes, LaterPassesAskForDeletedEntriesAndAReconnectWithNothingNewAppliesNothing) {
  Made keep = upload(top(), "keep.txt", "K");
  Made drop = upload(top(), "drop.txt", "D");
  startSyncer();
  ASSERT_TRUE(localHas("drop.txt", "D"));
  const auto cursor = storedCursor();

  // Nothing changed: the reconnect's pass ends at its one empty page.
  auto n = subscribed();
  server->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return subscribed() > n; }));
  EXPECT_EQ(storedCursor().Seq, cursor.Seq);
  auto asked = subscribes();
  EXPECT_TRUE(asked.back().includeDeleted);
  EXPECT_EQ(asked.back().seq, cursor.Seq);

  // A delete made while away (before the new connection subscribed) arrives only because the
  // later pass asks for deleted entries.
  n = subscribed();
  server->HoldRequests(pb::SUBSCRIBE);
  server->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return subscribed() > n; }));
  remove(drop);
  server->Release(pb::SUBSCRIBE);
  EXPECT_TRUE(WaitFor([&] { return !pfs::Stat(local("drop.txt")); }));
  EXPECT_TRUE(WaitFor([&] { return storedCursor().Seq == serverSeq(); }));
  EXPECT_EQ(*pfs::ReadFile(local("keep.txt")), "K");
}

TEST_F(Passes, ARootNameEqualToTheFolderAsksForNoRenameAndAChangedOneForOne) {
  startSyncer();
  auto renameTo = [&](const std::string& name) {
    const auto n = subscribed();
    ASSERT_TRUE(alice->SetCollectionAttributes(*coll, name));
    ASSERT_TRUE(WaitFor([&] { return subscribed() > n && storedCursor().Seq == serverSeq(); }));
  };
  renameTo(pfs::Base(dirs.syncRoot));
  EXPECT_EQ(commandsNamed(kRenameALinkEvent), 0u);
  renameTo("Team Drive");
  EXPECT_TRUE(WaitFor([&] { return commandsNamed(kRenameALinkEvent) == 1; }));
  upload(top(), "after.txt", "A");
  ASSERT_TRUE(localHas("after.txt", "A"));
  EXPECT_EQ(commandsNamed(kRenameALinkEvent), 1u);
}

// A record that holds only the newest reader key meets entries sealed for the older one: the
// pass fetches the reader key history, applies the page again with it and still fails, so the
// next pass, from the stored cursor, takes the whole page with every key.
TEST_F(Passes, EntriesSealedForAnOlderReaderKeyBringTheKeyHistory) {
  upload(top(), "older.txt", "sealed for the first reader key");
  auto current = alice->GetCollectionKeys(collID);
  ASSERT_TRUE(current) << current.error().message();
  ASSERT_TRUE(alice->RekeyCollectionRoleKey(collID, *current, nullptr, {pb::READER, pb::WRITER},
                                            {recipient(alice->GetUserID(), {pb::OWNER, pb::READER, pb::WRITER})},
                                            nullptr, {}));
  auto fetched = alice->FetchCollection(collID);
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto partial = std::make_shared<collection::CollectionV1>(*collection::ToV1(**fetched));
  partial->Keys = std::make_shared<collection::PermissionKeys>(*partial->Keys);
  const auto newest = partial->Keys->ReaderKey(-1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->Version(), 1u);
  partial->Keys->ReaderKeys = {{1, *newest}};
  coll = partial;
  const auto asked = server->Received(pb::KEY_HISTORY);
  startSyncer();
  EXPECT_EQ(*pfs::ReadFile(local("older.txt")), "sealed for the first reader key");
  EXPECT_EQ(server->Received(pb::KEY_HISTORY) - asked, 1u);
  EXPECT_EQ(syncer->Coll()->GetKeys()->ReaderKeys.size(), 2u);
  EXPECT_EQ(storedCursor().Seq, serverSeq());
}

// A linked protocol-2 collection whose record's root node lacks the reader key that the page's
// entries are wrapped under: the pass fetches the collection again, keys and ACL tree, applies
// the same page with it and ends there without a cursor; the next pass takes the collection
// from that cursor.
TEST_F(Passes, ProtocolTwoEntriesUnderANodeKeyTheRecordLacksBringTheCollectionAgain) {
  auto init = collection::NewInitCollection(*alice->GetUserKey(), "Team", 2, alice->GetUserID());
  ASSERT_TRUE(init);
  auto made = alice->CreateCollectionV2(**init);
  ASSERT_TRUE(made) << made.error().message();
  const auto team = *made;
  const ID teamID = team->GetID();
  const auto& rootDir = team->EffectiveRootDir;
  const auto reader = *rootDir.Keys->ReaderKey(-1);
  const auto write = *csclient::ACLNodeWriteSignature(*team->Keys, *rootDir.Keys, rootDir.ID);
  auto file = [&](const ID& parent, const std::string& parentKey, const std::string& name, const std::string& content) {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    auto blocks = alice->UploadFileBlocks(cancel, teamID.view(), reader, write, src,
                                          static_cast<std::int64_t>(content.size()), 1024, "t", nullptr);
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_TRUE(alice->CreateFile(teamID.view(), write, parent.view(), parentKey, "", name, NewTestID().view(),
                                  NewTestVer().view(), *blocks, ""));
  };
  const ID plans = NewTestID();
  const std::string plansKey = *collection::NewFileKey(alice->GetUserID());
  ASSERT_TRUE(alice->CreateDir(teamID.view(), &reader, write, rootDir.ID.view(), "", rootDir.NameKey, "Plans",
                               plans.view(), NewTestVer().view(), plansKey));
  file(plans, plansKey, "plan.txt", "below the root");
  file(rootDir.ID, rootDir.NameKey, "top.txt", "at the top");

  auto lacking = std::make_shared<collection::CollectionV2>(*team);
  auto rootNode = std::make_shared<collection::ACLPermission>(*rootDir.Keys);
  rootNode->ReaderKeys.clear();
  lacking->ACLTree[rootDir.ID].Keys = rootNode;
  lacking->EffectiveRootDir.Keys = rootNode;
  lacking->EffectiveRootDir.NameKey.clear();
  syncLinked(lacking, "Team");
  ASSERT_FALSE(HasFatalFailure());
  asDefault = false;
  populateSyncTree = true;
  const auto trees = server->Received(pb::ACL_TREE);
  const auto histories = server->Received(pb::KEY_HISTORY);
  startSyncer();
  EXPECT_EQ(pfs::ReadFile(local("Team\\Plans\\plan.txt")).value_or(""), "below the root");
  EXPECT_EQ(pfs::ReadFile(local("Team\\top.txt")).value_or(""), "at the top");
  EXPECT_EQ(server->Received(pb::ACL_TREE) - trees, 1u);
  EXPECT_EQ(server->Received(pb::KEY_HISTORY), histories);
  auto asked = subscribes();
  ASSERT_EQ(asked.size(), 2u);  // the same page again
  for (const auto& a : asked) {
    EXPECT_EQ(a.seq, 0u);
    EXPECT_FALSE(a.includeDeleted);
  }
  const auto* held = collection::ToV2(*syncer->Coll());
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->ACLTree.contains(rootDir.ID));
  EXPECT_EQ(held->ACLTree.at(rootDir.ID).Keys->ReaderKeys.size(), rootDir.Keys->ReaderKeys.size());
  EXPECT_EQ(storedCursor().Seq, 0u);

  server->DropConnections();
  EXPECT_TRUE(WaitFor([&] { return storedCursor().Seq == serverSeq(); }));
  asked = subscribes();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].seq, 0u);
  EXPECT_EQ(server->Received(pb::ACL_TREE) - trees, 1u);
}

TEST_F(Passes, AnUnauthorizedSubscribeIsRetriedOnceAfterARefetchAndLostAccessStopsTheSyncer) {
  upload(top(), "a.txt", "A");
  server->ForceStatus(pb::SUBSCRIBE, pb::UNAUTHORIZED, 1);
  startSyncer();
  EXPECT_EQ(subscribed(), 2u);
  EXPECT_EQ(*pfs::ReadFile(local("a.txt")), "A");

  // Whatever the first pass's walk finds of what follows never gets a node.
  server->ForceStatus(pb::CREATE, pb::SERVER_ERROR);
  ASSERT_TRUE(pfs::WriteFile(local("unsent.txt"), "only here"));
  ASSERT_TRUE(pfs::MkdirAll(local("Linked")));
  ASSERT_TRUE(pfs::WriteFile(local("Linked\\inside.txt"), "the link's"));
  rootPaths.Store(local("Linked"), NewTestID());
  auto capture = csclient::testing::LogCapture::Install();
  // The access goes while the reconnect's pass subscribes, so that the refusal, not the
  // server's unshare notice, stops the syncer for good: what was only here is rescued to the
  // recycle bin, the linked collection's root is not this syncer's.
  const auto asked = subscribed();
  server->HoldRequests(pb::SUBSCRIBE);
  server->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return subscribed() > asked; }));
  StandInFixture::store->RevokeUser(collID.str(), alice->GetUserID());
  server->Release(pb::SUBSCRIBE);
  EXPECT_TRUE(WaitFor([&] { return !capture->Messages("stopped syncFromSnapshotWithRetry() loop 2").empty(); },
                      std::chrono::seconds(30)));
  capture->Uninstall();
  EXPECT_FALSE(syncer->NodeStore().LastSeq());
  EXPECT_TRUE(std::filesystem::exists(trashed("unsent.txt")));
  EXPECT_FALSE(pfs::Stat(local("unsent.txt")));
  const auto moved = capture->Messages("moving path to the recycle bin");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(*moved[0].TextField("trace"), "syncerStopTrace");
  EXPECT_FALSE(std::filesystem::exists(trashed("inside.txt")));
  EXPECT_FALSE(std::filesystem::exists(trashed("Linked")));
  EXPECT_EQ(*pfs::ReadFile(local("Linked\\inside.txt")), "the link's");
}

TEST_F(Passes, AStopThatKeepsLocalWorkMovesNothingAndASecondStopDoesNothing) {
  startSyncer();
  ASSERT_TRUE(pfs::WriteFile(local("local-only.txt"), "never sent"));
  syncer->Stop(true, "keep");
  syncer->Stop(false, "again");
  EXPECT_FALSE(std::filesystem::exists(trashed("local-only.txt")));
  EXPECT_EQ(*pfs::ReadFile(local("local-only.txt")), "never sent");
  // Closed stores answer with errors, not crashes.
  EXPECT_FALSE(syncer->NodeStore().LastSeq());
  EXPECT_FALSE(syncer->UpdateStatusNode(NewTestID(), Rule(NewTestID(), root, SyncType::OFF), false));
}

TEST_F(Passes, APageWhoseMendedNamesNeverArriveIsAppliedThreeTimesMoreThenThePassBacksOff) {
  clock = &manual;
  upload(top(), "a:b", "unsafe");
  // A server that takes the rename but never changes the name.
  server->Handle(pb::UPDATE, [](const collserver::RequestContext&) { return pb::FSMessage{}; });
  waitReady = false;
  startSyncer();
  ASSERT_TRUE(WaitFor([&] { return subscribed() == 4 && manual.pending_timers() > 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(subscribed(), 4u);
  manual.advance(std::chrono::milliseconds(20));  // the fixture's first wait
  EXPECT_TRUE(WaitFor([&] { return subscribed() == 8; }, std::chrono::seconds(30)));
}

// Ids whose text differs only in letter case are two nodes with two rules; a write the store
// refuses leaves the map as it was.
TEST_F(Passes, StatusKeysKeepIdsApartWhoseTextDiffersOnlyInLetterCase) {
  startSyncer();
  ID a = NewTestID();
  std::string text = a.URLEncode();
  // A letter of the first 21 characters, which carry whole bits of the id.
  const auto letter = std::find_if(text.begin(), text.begin() + 21, [](char c) { return std::isalpha(c); });
  ASSERT_NE(letter, text.begin() + 21);
  *letter = std::isupper(*letter) ? static_cast<char>(std::tolower(*letter)) : static_cast<char>(std::toupper(*letter));
  auto other = collection::Base64URLIDToID(text);
  ASSERT_TRUE(other);
  const ID b = *other;
  ASSERT_NE(a, b);
  ASSERT_TRUE(syncer->UpdateStatusNode(a, Rule(a, root, SyncType::OFF), false));
  ASSERT_TRUE(syncer->UpdateStatusNode(b, Rule(b, root, SyncType::ON), false));
  EXPECT_EQ(syncer->IsStatusNode(a)->GetSyncType(), SyncType::OFF);
  EXPECT_EQ(syncer->IsStatusNode(b)->GetSyncType(), SyncType::ON);
  EXPECT_NE(createSyncerMapKey(a), createSyncerMapKey(b));
  EXPECT_EQ(createSyncerMapKeyForNextStatusNode(a), "next_" + createSyncerMapKey(a));

  ASSERT_TRUE(syncer->SyncTreeStore().Close());
  EXPECT_FALSE(syncer->UpdateStatusNode(a, Rule(a, root, SyncType::ON), false));
  EXPECT_EQ(syncer->IsStatusNode(a)->GetSyncType(), SyncType::OFF);
}

}  // namespace
}  // namespace zx::filesync
