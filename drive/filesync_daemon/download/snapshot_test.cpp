#include "drive/filesync_daemon/download/snapshot.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/download/apply_fixture.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "proto/collections.pb.h"

namespace zx::download {
namespace {

using namespace testing;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;
using collection::Version;
namespace pb = ::collection;
namespace pfs = platform::fs;


TEST_F(Applying, AnUploadedTreeArrivesByteIdenticalAndAgainChangesNothing) {
  const std::string small = Bytes(100, 1), big = Bytes(3 * 1024 * 1024 + 7, 2);
  Made docs = mkdir(top(), "Docs");
  Made deep = mkdir(docs, "Deep");
  upload(top(), "a.txt", small);
  upload(docs, "b.bin", big);
  upload(deep, "empty.txt", "");
  ID other = init(*alice, 1, "Other").AsCollection()->ID;
  ID link = NewTestID();
  ASSERT_TRUE(alice->CreateLink(collID, other, *keys, root, Version{}, rootKey, "Shared", link, NewTestVer()));

  ASSERT_TRUE(applyAll());
  // Holds up the premise: the tree must span at least two pages, or carrying the cursor and
  // parents over from one page to the next would go untested.
  EXPECT_GE(pagesApplied, 2);
  // The link folder's tag names the linked collection (other), while the root's tag names this
  // one.
  const std::map<std::string, std::string> want = {
      {kTag, "tag:" + collID.UUID()}, {"a.txt", small},        {"Docs", "/"},
      {"Docs/b.bin", big},             {"Docs/Deep", "/"},     {"Docs/Deep/empty.txt", ""},
      {"Shared", "/"},                 {"Shared/" + kTag, "tag:" + other.UUID()}};
  // Compared inside EXPECT_TRUE, so a mismatch does not print the 3 MiB of b.bin.
  EXPECT_TRUE(localTree() == want);

  // Both stores and the tracker know every entry.
  for (const auto& [rel, content] : want) {
    // Tag files are written beside the entries but are no nodes of the collection, so neither is
    // looked up.
    if (rel.find(kTag) != std::string::npos) continue;
    std::string winRel = rel;
    // Store and tracker are asked by Windows path: "Docs/b.bin" becomes "Docs\b.bin".
    std::replace(winRel.begin(), winRel.end(), '/', '\\');
    auto node = store->GetNodeFromPath(local(winRel));
    ASSERT_TRUE(node && *node) << rel;
    // Folders and the link have no file record. empty.txt does pass this test, as its content is
    // "" and not "/", so the hash of zero bytes is checked too.
    if (content != "/") {
      auto f = store->GetFile((*node)->ID);
      ASSERT_TRUE(f) << rel;
      EXPECT_EQ(f->Hash, collection::Sha256hash(content)) << rel;
      EXPECT_FALSE((*node)->FSNodeID.empty()) << rel;
    }
    auto tracked = tracker->GetNode(local(winRel));
    ASSERT_TRUE(tracked) << rel;
    EXPECT_EQ(tracked->SyncStatus, syncstatetracker::Synced) << rel;
  }
  // On disk a link looks like any folder ("/" in the map above); only the stored type tells them
  // apart.
  EXPECT_EQ((*store->GetNodeFromPath(local("Shared")))->FStype, pb::LINK);

  auto before = std::filesystem::last_write_time(*pfs::ToNative(local("Docs\\b.bin")));
  // A fresh cursor reads the pages from the start again, so every entry comes a second time.
  collection::SnapshotSeqCursor again;
  ASSERT_TRUE(applyPages(*coll, again));
  EXPECT_TRUE(localTree() == want);
  // Equal bytes would also result from a second download moved into place; the unchanged write
  // time shows that the file was left alone.
  EXPECT_EQ(std::filesystem::last_write_time(*pfs::ToNative(local("Docs\\b.bin"))), before);
}

// Small files of one page arrive whole while their downloads run ahead of the apply, and put
// in place leave no temporary folder behind, also those fetched for files that are then not placed.
TEST_F(Applying, SmallFilesFetchedAheadArriveWholeAndLeaveNothingBehind) {
  Made docs = mkdir(top(), "Docs");
  Made off = mkdir(top(), "Off");
  std::map<std::string, std::string> want = {{kTag, "tag:" + collID.UUID()}, {"Docs", "/"}};
  std::vector<Made> offFiles;
  for (unsigned i = 0; i < 30; ++i) {
    const std::string name = fmt::format("f{}.txt", i), content = Bytes(1000 + i, i);
    // Files 9, 19 and 29 go to Off. Of the other 27, the odd ones go to Docs and the even ones to
    // the top: f3.txt, 1003 bytes long, lands in Docs.
    if (i % 10 == 9) {
      offFiles.push_back(upload(off, name, content));
      continue;
    }
    upload(i % 2 ? docs : top(), name, content);
    want[(i % 2 ? "Docs/" : "") + name] = content;
  }
  auto s = settings();
  s.shouldPathSyncLocally = [&](std::string_view path) {
    SyncAnswer a;
    // Only the folder's own path is answered OFF. Files below it would get the default answer, the
    // one the placed files get, so it is their parent that keeps them off the disk.
    if (path == local("Off")) a.Type = SyncType::OFF;
    return a;
  };
  auto snap = NewFSSnapshot(Context::background(), alice->GetUserID(), dirs.syncRoot, tempDir, keys->ReaderKeys, s);
  auto page = alice->SnapshotPageDefaultLimit(collID, std::nullopt, {}, *keys, false, false, false);
  ASSERT_TRUE(page && *page) << (page ? "no page" : page.error().message());
  // SyncSnapshot is called once below, so a tree cut into two pages would leave files missing for
  // a reason unrelated to fetching ahead.
  ASSERT_FALSE((*page)->has_more()) << "one page for all";
  SyncSnapshotOptions opts;
  opts.trace = "t";
  ASSERT_TRUE(SyncSnapshot(*alice, *coll, collection::Index(page->get(), alice->GetUserID()), *snap, *store, opts));
  EXPECT_TRUE(localTree() == want);
  // An empty hash marks a file record whose content this device does not hold, even where its
  // blocks were fetched ahead.
  for (const auto& f : offFiles) EXPECT_EQ(store->GetFile(f.id)->Hash, "") << "stored without content";
}

// The first pass puts the old state in place; the second has to turn it into the new one by
// changing existing entries, not by filling an empty folder.
TEST_F(Applying, RenamesMovesAndDeletesOfTheOtherClientAreApplied) {
  Made docs = mkdir(top(), "Docs");
  Made deep = mkdir(docs, "Deep");
  Made a = upload(top(), "a.txt", "A");
  Made b = upload(docs, "b.txt", "B");
  Made c = upload(deep, "c.txt", "C");
  Made gone = upload(top(), "gone.txt", "G");
  ASSERT_TRUE(applyAll());

  rename(a, pb::FILE, "renamed.txt");
  move(b, pb::FILE, "b.txt", top());
  // Windows treats Docs and docs as the same name, so the folder must not be taken for something
  // standing in its own way.
  rename(docs, pb::DIR, "docs");  // letter case only
  remove(gone);
  remove(c);
  ASSERT_TRUE(applyAll());
  // Deep stays although c.txt, its only file, was deleted: an emptied folder is not removed.
  const std::map<std::string, std::string> want = {{kTag, "tag:" + collID.UUID()}, {"renamed.txt", "A"},
                                                   {"b.txt", "B"}, {"docs", "/"}, {"docs/Deep", "/"}};
  EXPECT_EQ(localTree(), want);
  EXPECT_FALSE(store->GetNode(gone.id).value_or(std::nullopt));
  EXPECT_FALSE(tracker->GetNode(local("gone.txt")));
  EXPECT_TRUE(tracker->GetNode(local("renamed.txt")));
}

// A version found in the store's tracked versions is taken as this device's own, so its file is
// recorded from disk instead of being fetched.
TEST_F(Applying, ThisDevicesOwnUploadIsStoredWithoutADownloadAndADeletedLinkStopsItsSyncer) {
  Made mine = upload(top(), "mine.txt", "as sent");
  ID other = init(*alice, 1, "Other").AsCollection()->ID;
  Made link{NewTestID(), root, NewTestVer(), ""};
  ASSERT_TRUE(alice->CreateLink(collID, other, *keys, root, Version{}, rootKey, "Shared", link.id, link.version));
  // The uploader recorded the version before it sent it, and the file is on disk already.
  ASSERT_TRUE(store->Track(mine.version, false));
  // The text differs from the uploaded "as sent" on purpose: a download would show up in the
  // content as well as in the request counts.
  ASSERT_TRUE(pfs::WriteFile(local("mine.txt"), "on disk"));
  // Blocks can be asked for by two kinds of request, so both are counted, before and after.
  const auto downloads = server->Received(pb::DOWNLOAD_BLOCKS) + server->Received(pb::DOWNLOAD_BLOCKS_DIRECT);
  ASSERT_TRUE(applyAll());
  EXPECT_EQ(server->Received(pb::DOWNLOAD_BLOCKS) + server->Received(pb::DOWNLOAD_BLOCKS_DIRECT), downloads);
  EXPECT_EQ(localTree()["mine.txt"], "on disk");
  // The recorded hash is that of the bytes on disk, not of those uploaded.
  EXPECT_EQ(store->GetFile(mine.id)->Hash, collection::Sha256hash("on disk"));

  std::vector<std::pair<ID, std::string>> stopped;
  stopSyncer = [&](const ID& linked, std::string_view path, std::string_view) {
    stopped.emplace_back(linked, std::string(path));
    return Status{};
  };
  remove(link);
  ASSERT_TRUE(applyAll());
  // The syncer of the linked collection is stopped exactly once, and is given the linked
  // collection's id and the link's full local path.
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].first, other);
  EXPECT_EQ(stopped[0].second, local("Shared"));
  EXPECT_FALSE(localTree().contains("Shared"));
}

TEST_F(Applying, LocalWorkSurvivesServerUpdatesAndDeletes) {
  Made docs = mkdir(top(), "Docs");
  Made a = upload(top(), "a.txt", "server one");
  Made inDocs = upload(docs, "known.txt", "K");
  ASSERT_TRUE(applyAll());

  // Changed on disk after the first pass, so the file no longer matches its record when "server
  // two" arrives.
  ASSERT_TRUE(pfs::WriteFile(local("a.txt"), "local edit"));
  ASSERT_TRUE(pfs::WriteFile(local("Docs\\local-only.txt"), "mine"));
  update(a, "server two");
  remove(inDocs);
  remove(docs);
  ASSERT_TRUE(applyAll());

  auto tree = localTree();
  EXPECT_EQ(tree["a.txt"], "server two");
  int copies = 0;
  // The name of the copy is not fixed here; what counts is that exactly one conflict file holds
  // the local edit.
  for (const auto& [rel, content] : tree)
    if (rel.find("conflict") != std::string::npos && content == "local edit") ++copies;
  EXPECT_EQ(copies, 1);
  // The folder's node is deleted, yet Docs stays on disk because it still holds a file the server
  // never knew; known.txt, unchanged since it was placed, goes.
  EXPECT_EQ(tree["Docs/local-only.txt"], "mine");
  EXPECT_FALSE(tree.contains("Docs/known.txt"));
  EXPECT_FALSE(store->GetNode(docs.id).value_or(std::nullopt));
}

TEST_F(Applying, UnsafeNamesAreRenamedOnTheServerOrLeftUnplaced) {
  auto readOnly = std::make_shared<collection::CollectionV1>(*coll);
  // Copying the collection copies only the pointer to its keys. Without a key set of its own,
  // clearing the writer keys would also take them from coll, which the later passes need for
  // renaming.
  readOnly->Keys = std::make_shared<collection::PermissionKeys>(*keys);
  readOnly->Keys->WriterKeys.clear();
  Made bad = upload(top(), "a:b", "1");
  Made device = upload(top(), "con", "2");
  collection::SnapshotSeqCursor fromStart;
  // Without writer keys the names cannot be changed on the server, so the pass succeeds, stores
  // the nodes and places nothing.
  ASSERT_TRUE(applyPages(*readOnly, fromStart));
  EXPECT_EQ(localTree().size(), 1u);  // only the tag file
  EXPECT_TRUE(store->GetNode(bad.id).value_or(std::nullopt));

  // With writer keys this pass renames both entries on the server and ends in ErrNotSafeName; the
  // next one reads the new names and places the files.
  auto first = applyAll();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrNotSafeName));
  EXPECT_EQ(first.error().message(), "fs name contains invalid characters");
  ASSERT_TRUE(applyAll());
  auto tree = localTree();
  EXPECT_EQ(tree["a_b"], "1");
  EXPECT_EQ(tree["_con"], "2");
  EXPECT_EQ(SafeName("x."), "x_");
  // Both dots are replaced, not just the last one, as "._" would result otherwise.
  EXPECT_EQ(SafeName(".."), "__");
  // A device name stays reserved with an extension behind it, so the "_" goes in front of the
  // whole name.
  EXPECT_EQ(SafeName("LPT1.txt"), "_LPT1.txt");
  EXPECT_EQ(SafeName("t\tab"), "t_ab");
}

TEST_F(Applying, AnOffFolderIsStoredButNotPlaced) {
  Made docs = mkdir(top(), "Docs");
  Made inDocs = upload(docs, "in.txt", "x");
  upload(top(), "out.txt", "y");
  // The answer goes by node id here, and in.txt itself is answered ON: it stays off the disk only
  // because its folder is OFF.
  shouldSync = [&](const ID&, const ID& node) {
    return SyncAnswer{node == docs.id ? SyncType::OFF : SyncType::ON, false, {}};
  };
  ASSERT_TRUE(applyAll());
  auto tree = localTree();
  EXPECT_FALSE(tree.contains("Docs"));
  EXPECT_EQ(tree["out.txt"], "y");
  EXPECT_TRUE(store->GetNode(docs.id).value_or(std::nullopt));
  EXPECT_TRUE(store->GetNode(inDocs.id).value_or(std::nullopt));
}

TEST_F(Applying, SyncOnFillsTheFolder) {
  Made docs = mkdir(top(), "Docs");
  Made deep = mkdir(docs, "Deep");
  upload(docs, "in.txt", "x");
  upload(deep, "deeper.txt", "z");
  upload(top(), "out.txt", "y");
  // No page of the root has been applied yet, so the record of Docs is put into the store by hand
  // before SyncON is called for it.
  ASSERT_TRUE(store->UpsertDir(docs.id, root, "Docs", docs.version, docs.key, root, ""));
  auto ok = SyncON(Context::background(), alice->GetUserID(), dirs.syncRoot, dirs.syncRoot, tempDir, false, *alice,
                   tracker.get(), docs.id, collID, local("Docs"), *coll, *store, {}, nullptr, {}, {}, {}, "t");
  ASSERT_TRUE(ok) << ok.error().message();
  auto tree = localTree();
  EXPECT_EQ(tree["Docs/in.txt"], "x");
  EXPECT_EQ(tree["Docs/Deep/deeper.txt"], "z");
  // out.txt lies outside Docs, so SyncON must not bring it in.
  EXPECT_FALSE(tree.contains("out.txt"));
  EXPECT_TRUE(tracker->GetNode(local("Docs\\Deep\\deeper.txt")));

  // Fails one SNAPSHOT request: SyncON has to return that error and not take it for the end of the
  // pages.
  server->ForceStatus(pb::SNAPSHOT, pb::SERVER_ERROR, 1);
  auto failed = SyncON(Context::background(), alice->GetUserID(), dirs.syncRoot, dirs.syncRoot, tempDir, false, *alice,
                       tracker.get(), docs.id, collID, local("Docs"), *coll, *store, {}, nullptr, {}, {}, {}, "t");
  EXPECT_FALSE(failed);
}

// A folder's pages end where the cursor stops moving; a cursor that goes back to an earlier
// one fails the pass instead of cycling between the two for ever.
TEST_F(Applying, SyncOnRefusesASnapshotCursorThatComesRound) {
  Made docs = mkdir(top(), "Docs");
  ASSERT_TRUE(store->UpsertDir(docs.id, root, "Docs", docs.version, docs.key, root, ""));
  std::mutex mu;  // the handler runs on the server's workers
  std::vector<std::uint64_t> asked;
  bool alternate = true;
  auto seen = [&] {
    std::lock_guard lock(mu);
    return asked;
  };
  server->Handle(pb::SNAPSHOT, [&](const collserver::RequestContext& ctx) {
    std::lock_guard lock(mu);
    asked.push_back(ctx.request.seq());
    pb::FSMessage m;
    auto* page = m.mutable_snapshot();
    page->set_seq(10);
    page->set_has_more(true);
    // While alternate is set, 0 leads to 1, 1 to 2 and 2 back to 1; otherwise the request's own
    // seq comes back and the cursor stands still.
    page->set_cursor_seq(!alternate ? ctx.request.seq() : ctx.request.seq() == 1 ? 2 : 1);
    return m;
  });
  auto syncOn = [&] {
    return SyncON(Context::background(), alice->GetUserID(), dirs.syncRoot, dirs.syncRoot, tempDir, false, *alice,
                  tracker.get(), docs.id, collID, local("Docs"), *coll, *store, {}, nullptr, {}, {}, {}, "t");
  };
  auto cycled = syncOn();
  ASSERT_FALSE(cycled);
  EXPECT_NE(cycled.error().message().find("SNAPSHOT paging does not advance"), std::string::npos)
      << cycled.error().message();
  // The third answer names 1, which was already asked for, so the pass fails before a fourth
  // request.
  EXPECT_EQ(seen(), (std::vector<std::uint64_t>{0, 1, 2}));

  {
    // The lock must end with this block: the handler takes the same mutex, so holding it during
    // syncOn would block the server's answer.
    std::lock_guard lock(mu);
    alternate = false;
    asked.clear();
  }
  EXPECT_TRUE(syncOn());
  // One request is enough: the cursor stays at 0, which ends the pass with success even though
  // has_more is still set.
  EXPECT_EQ(seen(), (std::vector<std::uint64_t>{0}));
}

}  // namespace
}  // namespace zx::download

namespace zx::download {
namespace {

using namespace testing;

// Records are stored some files at a time; a program that ends between a file put in place
// and the commit of its record finds the file there when the page comes again.
TEST_F(Applying, FilesWhoseRecordsWereLostAreKeptAsTheyAreWhenThePageComesAgain) {
  std::map<std::string, std::string> want = {{kTag, "tag:" + collID.UUID()}};
  std::vector<Made> files;
  for (unsigned i = 0; i < 150; ++i) {
    const std::string name = fmt::format("n{}.bin", i), content = Bytes(200 + i, 500 + i);
    files.push_back(upload(top(), name, content));
    want[name] = content;
  }
  // Each call makes a new FSSnapshot and asks for the page from the start, so only the folder and
  // the store carry over between the two runs.
  const auto applyOnce = [&] {
    auto snap = NewFSSnapshot(Context::background(), alice->GetUserID(), dirs.syncRoot, tempDir, keys->ReaderKeys,
                              settings());
    auto page = alice->SnapshotPageDefaultLimit(collID, std::nullopt, {}, *keys, false, false, false);
    ASSERT_TRUE(page && *page) << (page ? "no page" : page.error().message());
    SyncSnapshotOptions opts;
    opts.trace = "t";
    ASSERT_TRUE(SyncSnapshot(*alice, *coll, collection::Index(page->get(), alice->GetUserID()), *snap, *store, opts));
  };
  applyOnce();
  ASSERT_TRUE(localTree() == want);
  // Once SyncSnapshot has returned, every file's record must be there, including those of a last
  // group that was not full.
  for (const auto& f : files) ASSERT_FALSE(store->GetFile(f.id)->Hash.empty());

  // Every record gone, the files still there.
  ASSERT_TRUE(store->Close());
  ASSERT_TRUE(store->Cleanup());
  openStore();
  // Makes sure the reopened store is really empty; with records left, the second run would only
  // repeat an ordinary pass.
  ASSERT_FALSE(store->GetNode(files.front().id)->has_value());
  applyOnce();
  EXPECT_TRUE(localTree() == want) << "no conflict copies, nothing changed";
  // The records are rebuilt with the server's versions while the files on disk stay as they were.
  for (const auto& f : files) EXPECT_EQ(store->GetFile(f.id)->Version, f.version);
}

}  // namespace
}  // namespace zx::download
