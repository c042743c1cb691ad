/*
 * Damages a folder that agrees with the server and checks what RestorePath brings back, skips or
 * moves to the recycle bin. Each test starts from the tree that SetUp applies: Docs with in.txt,
 * a.txt and the link folder Shared.
 */
#include "drive/filesync_daemon/download/restore.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/download/apply_fixture.hpp"

namespace zx::download {
namespace {

using namespace testing;
using LogCapture = csclient::testing::LogCapture;
namespace pb = ::collection;

class Restoring : public Applying {
 protected:
  void SetUp() override {
    Applying::SetUp();
    // Without this check a failed base SetUp would be followed by calls on members it never set.
    if (HasFatalFailure()) return;
    docs = mkdir(top(), "Docs");
    upload(docs, "in.txt", "inside");
    a = upload(top(), "a.txt", "A");
    ID other = init(*alice, 1, "Other").AsCollection()->ID;
    ASSERT_TRUE(alice->CreateLink(collID, other, *keys, root, Version{}, rootKey, "Shared", NewTestID(), NewTestVer()));
    // Applied once, after all the server's changes, so that store and folder agree when a test
    // begins.
    ASSERT_TRUE(applyAll());
    handler = NewRestorePathHandler(*store, dirs.syncRoot, tempDir, *alice, coll, tracker.get());
    handler->trashDir = *pfs::ToNative("C:\\trash");
  }
  // With no state given, the handler asks no sync question and restores.
  Status restore(const std::string& rel, SyncStateFunc state = {}) {
    return handler->RestorePath(Context::background(), local(rel), state, "t");
  }

  Made docs, a;
  std::unique_ptr<RestoreHandler> handler;
};

TEST_F(Restoring, DeletedFilesRenamedFoldersAndLinkFoldersComeBack) {
  // Taken before any damage, as the measure for the comparisons below.
  const auto whole = localTree();
  ASSERT_TRUE(pfs::Remove(local("a.txt")));
  ASSERT_TRUE(restore("a.txt"));
  EXPECT_EQ(localTree(), whole);

  ASSERT_TRUE(pfs::Rename(local("Docs"), local("Moved")));
  // The store still knows Docs while nothing lies there, so the folder and its content are fetched
  // again.
  ASSERT_TRUE(restore("Docs"));
  auto tree = localTree();
  EXPECT_EQ(tree["Docs/in.txt"], "inside");
  EXPECT_EQ(tree["Moved/in.txt"], "inside");  // the local rename is local work and stays
  ASSERT_TRUE(pfs::RemoveTree(local("Moved")));

  ASSERT_TRUE(pfs::Rename(local("Docs"), local("docs")));  // letter case only
  // The stored name is still Docs, so the node is found by its exact path; the comparison then
  // shows that the letter case came back too.
  ASSERT_TRUE(restore("Docs"));
  EXPECT_EQ(localTree(), whole);

  ASSERT_TRUE(pfs::RemoveTree(local("Shared")));
  ASSERT_TRUE(restore("Shared"));
  EXPECT_EQ(localTree(), whole);
}

TEST_F(Restoring, OffFoldersAreSkippedAndUnknownItemsGoToTheRecycleBin) {
  ASSERT_TRUE(pfs::RemoveTree(local("Docs")));
  // OFF is answered for the id of Docs only. The call succeeds, yet the folder stays missing.
  ASSERT_TRUE(restore("Docs", [&](const ID&, const ID& node) {
    return SyncAnswer{node == docs.id ? SyncType::OFF : SyncType::ON, false, {}};
  }));
  EXPECT_FALSE(pfs::Stat(local("Docs")));

  ASSERT_TRUE(pfs::WriteFile(local("stray.txt"), "unknown"));
  auto logs = LogCapture::Install();
  ASSERT_TRUE(restore("stray.txt"));
  logs->Uninstall();
  EXPECT_FALSE(pfs::Stat(local("stray.txt")));
  // Found with its content, so the item was moved and not deleted.
  EXPECT_EQ(*pfs::ReadFile(handler->trashDir + "/files/stray.txt"), "unknown");
  EXPECT_EQ(logs->Messages("trash items not in the node store").size(), 1u);
  EXPECT_TRUE(handler->TrashOrForceRemove(local("never-was.txt"), "t"));
}

TEST_F(Restoring, WhatTheRecycleBinRefusesStaysInPlace) {
  ASSERT_TRUE(pfs::WriteFile(local("keep.txt"), "local work"));
  // Makes one rename of this file fail with access denied, which is how the move to the recycle
  // bin gets refused here.
  pfs::InjectFault("rename", *pfs::ToNative(local("keep.txt")), pfs::kErrorAccessDenied, 1);
  auto logs = LogCapture::Install();
  auto st = handler->TrashOrForceRemove(local("keep.txt"), "t");
  logs->Uninstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(*pfs::ReadFile(local("keep.txt")), "local work");
  EXPECT_EQ(logs->Messages("failed to trash").size(), 1u);
  // The refusal must also show in the tracker under the file's path, not just in the returned
  // status.
  auto entry = tracker->GetNode(local("keep.txt"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->SyncStatus, syncstatetracker::ErrorStatus);
}

}  // namespace
}  // namespace zx::download
