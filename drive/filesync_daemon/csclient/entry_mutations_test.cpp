/*
 * Checks node changes end to end: clients send requests to a collection server run by the test,
 * and the answers or the text of the errors are compared. Mutations signs with empty key sets and
 * looks at names, versions, trash and locks, while WriteRights uses a collection with roles and
 * looks at who may write or download. Within a test the steps build on one another, since a
 * successful update sets the version the next change must name, so their order matters.
 */
#include "drive/filesync_daemon/csclient/entry_mutations.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/entries_handlers.hpp"
#include "standins/collection_server/server.hpp"

namespace zx::csclient {
namespace entry_mutations_test {

const std::string kColl(16, 'c'), kRoot(16, 'r'), kDir(16, 'd'), kFile(16, 'f'), kOther(16, 'o');
std::string ver(char c) { return std::string(32, c); }

// Each test starts with a new store holding the directory "docs" and the file "a.txt" without
// blocks, both at version 1 under kRoot. SetUp sends no request that creates kRoot itself.
class Mutations : public testing::StandInFixture {
 protected:
  // The base class must run first, as it provides the server that entries registers on, and the
  // store must be registered before the clients send changes. A fatal failure here keeps the test
  // body from running.
  void SetUp() override {
    StandInFixture::SetUp();
    entries.Register(*server);
    ann = connect("ann@example.test");
    ben = connect("ben@example.test");
    rootKey = *collection::NewFileKey("ann@example.test");
    dirKey = *collection::NewFileKey("ann@example.test");
    readKey = std::make_unique<collection::PrivateKey>(*collection::NewKey(1));
    ASSERT_TRUE(ann->CreateDir(kColl, readKey.get(), {}, kRoot, ver('0'), rootKey, "docs", kDir, ver('1'), dirKey));
    ASSERT_TRUE(ann->CreateFile(kColl, {}, kRoot, rootKey, ver('0'), "a.txt", kFile, ver('1'), {}, "2026-01-01T00:00:00Z"));
  }
  void TearDown() override {
    ann.reset();
    ben.reset();
    StandInFixture::TearDown();
  }
  // A failed ASSERT leaves this helper alone, not the calling test, which goes on to its next
  // step. The status is looked for inside the error's message, for example method=CREATE and
  // err=NAME_CONFLICT, so the check depends on that wording.
  static void expectRefused(const Status& st, std::string_view method, std::string_view status) {
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(fmt::format("method={}", method)), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(fmt::format("err={}", status)), std::string::npos) << st.error().message();
  }
  // Drops the value of a Result so that calls returning a file or a message fit expectRefused,
  // which takes a Status.
  static Status status(const auto& r) { return r ? Status{} : Status{std::unexpected(r.error())}; }

  collserver::EntryStore entries;
  std::shared_ptr<Client> ann, ben;
  std::string rootKey, dirKey;
  std::unique_ptr<collection::PrivateKey> readKey;
};

TEST_F(Mutations, RenameAndMoveSealNamesWithTheHoldingDirectorysKey) {
  // The same plain name under the same directory encrypts to the same bytes.
  expectRefused(status(ann->CreateFile(kColl, {}, kRoot, rootKey, ver('0'), "a.txt", kOther, ver('1'), {}, "")), "CREATE",
                "NAME_CONFLICT");
  // The rename frees "a.txt" and takes kFile to version 2. The create refused above then succeeds,
  // while the later rename that still names version 1 is stale.
  ASSERT_TRUE(ann->Rename({}, kColl, kFile, ver('1'), rootKey, kRoot, ver('0'), "b.txt", ver('2')));
  ASSERT_TRUE(ann->CreateFile(kColl, {}, kRoot, rootKey, ver('0'), "a.txt", kOther, ver('1'), {}, ""));
  expectRefused(status(ann->Rename({}, kColl, kFile, ver('1'), rootKey, kRoot, ver('0'), "c.txt", ver('3'))), "UPDATE",
                "VERSION_MISMATCH");

  // Move takes the plain name because it must be sealed again with dirKey. The ver('1') beside
  // that key is the version of "docs", not of the file, which goes from 2 to 3.
  ASSERT_TRUE(ann->Move({}, kColl, kFile, ver('2'), "b.txt", dirKey, ver('1'), kDir, ver('3')));
  // Moved under "docs", its name now collides there and no longer at the root.
  expectRefused(status(ann->CreateFile(kColl, {}, kDir, dirKey, ver('1'), "b.txt", std::string(16, 'x'), ver('1'), {}, "")),
                "CREATE", "NAME_CONFLICT");
  EXPECT_TRUE(ann->CreateFile(kColl, {}, kRoot, rootKey, ver('0'), "b.txt", std::string(16, 'y'), ver('1'), {}, ""));
  // This fails inside the client, before a request is built, so the check is on the error's
  // identity and not on a server status in the message.
  auto noReader = ann->CreateDir(kColl, nullptr, {}, kRoot, ver('0'), rootKey, "x", kOther, ver('1'), dirKey);
  ASSERT_FALSE(noReader.has_value());
  EXPECT_TRUE(noReader.error().is(ErrReaderKeyNil));
}

TEST_F(Mutations, TrashRestoreAndExpunge) {
  // Neither deleting nor restoring gives the file a new version, so version 1 serves for the whole
  // test.
  ASSERT_TRUE(ann->Delete({}, kColl, kFile, ver('1')));
  auto trash = ann->FetchDeletedEntries();
  ASSERT_TRUE(trash.has_value());
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].id(), kFile);
  ASSERT_TRUE(ann->Restore({}, kColl, kRoot, kFile, ver('1')));
  EXPECT_TRUE(ann->FetchDeletedEntries()->empty());
  // The file is live again here: expunging doesn't need it to be in the trash, and afterwards
  // Restore finds nothing.
  ASSERT_TRUE(ann->Expunge({}, kColl, kFile, ver('1')));
  expectRefused(ann->Restore({}, kColl, kRoot, kFile, ver('1')), "RESTORE", "NOT_FOUND");
}

TEST_F(Mutations, UpdateAndRestoreAVersion) {
  auto f = ann->UpdateFile(kColl, {}, kFile, ver('1'), ver('2'), {"b1", "b2"}, "2026-01-02T00:00:00Z");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->version(), ver('2'));
  ASSERT_EQ(f->data_size(), 2);
  // A stale base version: edit sessions tell it by the words in the server's message.
  auto stale = ann->UpdateFile(kColl, {}, kFile, ver('1'), ver('3'), {"b3"}, "2026-01-02T00:00:00Z");
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().message().find("version-conflict"), std::string::npos) << stale.error().message();
  ASSERT_TRUE(ann->RestoreFileVersion(kColl, kFile, {}, ver('2'), ver('1')));
  // The revert got a fresh version, so the old current one is stale now.
  expectRefused(ann->RestoreFileVersion(kColl, kFile, {}, ver('2'), ver('1')), "UPDATE", "VERSION_MISMATCH");
}

TEST_F(Mutations, LockHeldByAnotherUserIsBusy) {
  // The 90.9 seconds are sent as 90. In the result err is a Status, so has_value() being true
  // means there is no error.
  auto mine = ann->LockFile(kColl, kFile, {}, std::chrono::duration<double>(90.9));
  EXPECT_TRUE(mine.err.has_value());
  EXPECT_EQ(mine.status, ::collection::OK);
  auto theirs = ben->LockFile(kColl, kFile, {}, std::chrono::hours(2));
  // SERVER_ERROR is what the client fills in for a refused call; the server's BUSY shows in the
  // text of err.
  EXPECT_EQ(theirs.status, ::collection::SERVER_ERROR);
  expectRefused(theirs.err, "LOCK_FILE", "BUSY");
  expectRefused(ben->UnlockFile(kColl, kFile, {}).err, "UNLOCK_FILE", "BUSY");
  EXPECT_TRUE(ann->UnlockFile(kColl, kFile, {}).err.has_value());
  EXPECT_EQ(ben->LockFile(kColl, kFile, {}, std::chrono::hours(2)).status, ::collection::OK);
}

// The stand-in refuses writes as a real server does: signed by no role, or by a role that may
// not write, a write is UNAUTHORIZED, for entries and blocks.
class WriteRights : public testing::StandInCollectionWithBlocks {
 protected:
  static void expectUnauthorized(const Status& st, std::string_view what) {
    ASSERT_FALSE(st.has_value()) << what;
    EXPECT_TRUE(st.error().is(ErrUnauthorizedCollAccess) ||
                st.error().message().find("err=UNAUTHORIZED") != std::string::npos)
        << what << ": " << st.error().message();
  }
  static Status status(const auto& r) { return r ? Status{} : Status{std::unexpected(r.error())}; }
  // The text is 13 bytes, so with blocks of up to 1024 bytes it goes up as one block.
  Status upload(Client& c, const SigningKeys& sign) {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes("block content");
    return status(c.UploadFileBlocks(cancel, collID.str(), *keys->ReaderKey(-1), sign, src, 13, 1024, "t", nullptr));
  }
};

TEST_F(WriteRights, OnlyAWriterOfTheCollectionWritesInIt) {
  auto ben = connect("ben@example.test");
  const SigningKeys readerKeys = *ReadSignature(*keys);
  const collection::Version version = testing::NewTestVer();
  const ID made = file("a.txt", root, rootKey, version);
  const std::string_view madeVersion = version.view();
  // A null sign stands for an empty key set. The last case shows that holding the writer key isn't
  // enough: the user also needs a role in the collection.
  struct Case {
    const char* who;
    Client* client;
    const SigningKeys* sign;
  } refused[] = {{"the reader key", alice.get(), &readerKeys},
                 {"no role key", alice.get(), nullptr},
                 {"another user with the reader key", ben.get(), &readerKeys},
                 {"a user without a role record, with the writer key", ben.get(), &writeKeys}};
  // Since each attempt is refused, the file stays at madeVersion, which is what lets alice delete
  // it below with that same version.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.who);
    const SigningKeys sign = c.sign ? *c.sign : SigningKeys{};
    expectUnauthorized(status(c.client->CreateFile(collID.view(), sign, root.view(), rootKey, collection::Version{}.view(),
                                                   "b.txt", testing::NewTestID().view(), testing::NewTestVer().view(), {}, "")),
                       "CREATE");
    expectUnauthorized(status(c.client->UpdateFile(collID.view(), sign, made.view(), madeVersion, testing::NewTestVer().view(),
                                                   {}, "2026-12-16T04:00:00")),
                       "UPDATE");
    expectUnauthorized(c.client->Delete(sign, collID.view(), made.view(), madeVersion), "DELETE");
    expectUnauthorized(upload(*c.client, sign), "UPLOAD_BLOCK");
  }
  // The same upload and delete pass with alice and the writer key, which shows that the refusals
  // above came from rights and not from malformed requests.
  ASSERT_TRUE(upload(*alice, writeKeys));
  ASSERT_TRUE(alice->Delete(writeKeys, collID.view(), made.view(), madeVersion));
  // The trash shows a user only what lies in collections where the user holds a role.
  auto aliceTrash = alice->FetchDeletedEntries();
  ASSERT_TRUE(aliceTrash.has_value()) << aliceTrash.error().message();
  EXPECT_EQ(aliceTrash->size(), 1u);
  auto benTrash = ben->FetchDeletedEntries();
  ASSERT_TRUE(benTrash.has_value()) << benTrash.error().message();
  EXPECT_TRUE(benTrash->empty());
  // Restore is tried once the file lies in the trash, so a refusal can't be due to there being
  // nothing to restore.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.who);
    expectUnauthorized(c.client->Restore(c.sign ? *c.sign : SigningKeys{}, collID.view(), root.view(), made.view(),
                                         madeVersion),
                       "RESTORE");
  }
  EXPECT_TRUE(alice->Restore(writeKeys, collID.view(), root.view(), made.view(), madeVersion));

  // A reader keeps the writer key it once held, but not the right to use it.
  store->DropUserRole(collID.str(), alice->GetUserID(), ::collection::WRITER);
  // The file is live again and its version matches, so the dropped role alone explains the
  // refusal.
  expectUnauthorized(alice->Delete(writeKeys, collID.view(), made.view(), madeVersion), "DELETE by a reader");
  expectUnauthorized(upload(*alice, writeKeys), "UPLOAD_BLOCK by a reader");
}

// Blocks, through the server or at their direct addresses, go only to users with a role.
TEST_F(WriteRights, OnlyAUserWithARoleDownloadsTheCollectionsBlocks) {
  auto cancel = with_cancel(Context::background());
  auto src = fsutil::FileSource::FromBytes("block content");
  // Blocks of 4 bytes cut the 13 bytes into 4, 4, 4 and 1, so four ids come back and the first
  // block reads "bloc".
  auto ids = alice->UploadFileBlocks(cancel, collID.str(), *keys->ReaderKey(-1), writeKeys, src, 13, 4, "t", nullptr);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  ASSERT_EQ(ids->size(), 4u);
  std::vector<::collection::FSMessage_Block> list;
  for (const auto& id : *ids) {
    auto stored = blocks->Get(collID.str(), id);
    ASSERT_TRUE(stored.has_value());
    auto& b = list.emplace_back();
    b.set_id(id);
    b.mutable_wrapped_key()->set_key_version(stored->keyVersion);
    b.mutable_wrapped_key()->set_wrapped_key(stored->wrappedKey);
    b.set_block_size(stored->blockSize);
  }
  auto ben = connect("ben@example.test", {WithPlainHTTPBlockAddresses()});
  // Both users get the same reader keys, so ben's refusal rests on the missing role. Errors are
  // taken from reading the stream to its end, not from the DownloadBlocks call.
  auto read = [&](Client& c, std::vector<::collection::FSMessage_Block> which) {
    auto r = c.DownloadBlocks(Context::background(), collID.str(), testing::NewTestID().str(), which,
                              keys->ReaderKeys, "t", nullptr, ::collection::FSRequest_DownloadBlocks::SYNC);
    return testing::ReadToEnd(*r);
  };
  auto mine = read(*alice, {list[0]});  // one block comes through the server
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(*mine, "bloc");
  // The relay names the method; the address request reports the answer it got.
  for (const auto& [which, refusal] : {std::pair{std::vector{list[0]}, "(method=DOWNLOAD_BLOCKS, err=UNAUTHORIZED)"},
                                       std::pair{list, "status: UNAUTHORIZED"}}) {
    SCOPED_TRACE(refusal);
    // One block takes the path through the server and four take the path of direct addresses, so
    // both refusals are covered.
    auto theirs = read(*ben, which);
    ASSERT_FALSE(theirs.has_value());
    EXPECT_NE(theirs.error().message().find(refusal), std::string::npos) << theirs.error().message();
  }
  // No block was fetched at a direct address: ben got none, and alice's single block came through
  // the server.
  EXPECT_EQ(blocks->DirectGets(), 0u);
}

}  // namespace entry_mutations_test
}  // namespace zx::csclient
