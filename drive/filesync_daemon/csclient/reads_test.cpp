#include "drive/filesync_daemon/csclient/reads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/entry_mutations.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace reads_test {

using ::collection::FSMessage;
using ::collection::FSRequest;
using collection::PermissionKeys;
using collection::Version;

using collection::kNewest;

ID newID() { return testing::NewTestID(); }
Version newVer() { return testing::NewTestVer(); }

// Fixture for the tests that need no ACL node and no stored blocks; the collection, its keys and
// the connected client come from the base.
class Reads : public testing::StandInCollection {
 protected:
  // Opens the entries' names with the collection's own keys, in listing order. If the entries
  // can't be parsed, the test is marked failed and an empty list comes back, so the caller's
  // comparison usually fails too. GoogleTest builds the streamed message only on failure, so
  // error() is not called on a good result.
  std::vector<std::string> names(const ::collection::FSMessage_Dir& listing) {
    auto entries = collection::ParseEntries(listing, *coll, *keys, false, alice->GetUserID());
    EXPECT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<std::string> out;
    if (entries)
      for (const auto& e : *entries) out.push_back(e.Name);
    return out;
  }
  // The count is a running total, so a test takes a reading first and looks at the difference.
  std::size_t received(::collection::FSMethod m) const { return server->Received(m); }

};

// An odd number of names, so that pages of two and of three both end on a short page: 2+2+2+1 and
// 3+3+1.
const std::vector<std::string> kSeven = {"a", "b", "c", "d", "e", "f", "g"};

TEST_F(Reads, AFullListingFollowsEveryPageInOrder) {
  for (const auto& n : kSeven) file(n, root, rootKey);
  auto before = received(::collection::FETCH_DIR_ENTRIES);
  // The last argument is the page size. Seven entries at two a page take four pages, and three of
  // them arrive through FETCH_DIR_ENTRIES; the first comes by another request.
  auto listing = alice->FetchDirWithLimit(collID, root, keys->ReaderKey(kNewest), false, false, 2);
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  EXPECT_EQ(names(*listing), kSeven);
  EXPECT_EQ(received(::collection::FETCH_DIR_ENTRIES) - before, 3u);  // pages of 2, 2, 2 after the first

  auto whole = alice->FetchDir(collID, root, keys->ReaderKey(kNewest), true, false);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(names(*whole), kSeven);
  // `before` is not taken again, so an unchanged 3 means the second listing added no page request.
  EXPECT_EQ(received(::collection::FETCH_DIR_ENTRIES) - before, 3u);  // one page of 500 needs no more
}

TEST_F(Reads, PagesByCursorAndByOffset) {
  for (const auto& n : kSeven) file(n, root, rootKey);
  auto reader = keys->ReaderKey(kNewest);
  FetchDirParams p;
  p.Limit = 3;
  p.IncludeTotal = true;
  std::vector<std::vector<std::string>> pages;
  // Four rounds of three over seven entries: 3, 3, 1, and then an empty page, which is a good
  // result and not an error.
  for (int i = 0; i < 4; ++i) {
    auto page = alice->FetchDirPaginated(collID, root, reader, p);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // The total counts the folder and not the page, so it stays 7 even on the short and the empty
    // page.
    EXPECT_EQ(page->second.TotalCount, 7);
    EXPECT_EQ(page->first.id(), root.str());
    pages.push_back(names(page->first));
    if (i == 3) {  // an empty last page keeps the cursor where it was
      EXPECT_EQ(page->second.Seq, static_cast<std::int64_t>(p.Seq));
      EXPECT_EQ(page->second.Subseq, p.Subseq);
    }
    // Carries this page's cursor into the next request; without it each round would ask for the
    // same page again.
    p.Seq = static_cast<std::uint64_t>(page->second.Seq);
    p.Subseq = page->second.Subseq;
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e", "f"}, {"g"}, {}}));

  struct Case {
    std::int64_t offset;
    bool total;
    std::vector<std::string> want;
    std::int64_t wantTotal;
  };
  // With a limit of 3, offset 5 leaves only "f" and "g", offset 7 stands just past the end and
  // gives an empty page, and offset 2 gives a full one. The total reads 0 when it was not asked
  // for.
  for (const auto& c : std::vector<Case>{{5, true, {"f", "g"}, 7}, {7, true, {}, 7}, {2, false, {"c", "d", "e"}, 0}}) {
    FetchDirParams q;
    q.Limit = 3;
    q.Offset = c.offset;
    q.Seq = 99;  // offset paging ignores the cursor
    q.IncludeTotal = c.total;
    auto page = alice->FetchDirPaginated(collID, root, reader, q);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(names(page->first), c.want) << c.offset;
    EXPECT_EQ(page->second.TotalCount, c.wantTotal) << c.offset;
  }
}

// The server keeps each folder's listing and names as nodes come, go, move and return: pages of
// two show what the folder holds now, test drivers' entries first, and a name that moved or was
// deleted away is free again while one still in place is taken.
TEST_F(Reads, ListingsAndNamesFollowMovesDeletesAndRestores) {
  // dir() fills in the new directory's key, which is needed below to create a file inside it.
  std::string subKey;
  const ID sub = dir("sub", &subKey);
  std::map<std::string, ID> ids;
  for (const auto& n : {"a", "b", "c", "d"}) ids[n] = file(n, root, rootKey);
  // The last argument lets deleted files through. Restoring "d" needs its version while it is
  // still in the trash, where a plain read would answer NOT_FOUND.
  auto versionOf = [&](const ID& id) { return alice->FetchFileV1(collID, id, *keys, true)->version(); };
  // Compares IDs and not names, because the entry added below has no sealed name for names() to
  // open. The page size of two makes the listing cross page borders. The inner `ids` hides the map
  // of the same name.
  auto listed = [&](const ID& dirID, bool withDeleted) {
    auto listing = alice->FetchDirWithLimit(collID, dirID, keys->ReaderKey(kNewest), false, withDeleted, 2);
    EXPECT_TRUE(listing.has_value()) << listing.error().message();
    std::vector<std::string> ids;
    if (listing)
      for (const auto& e : listing->entries()) ids.push_back(e.id());
    return ids;
  };

  // The moves, deletes and the restore run in this order because the checks below describe the
  // state they leave: "b" in sub, "c" deleted, "d" deleted and back again. Each step reads the
  // node's version just before it uses it.
  ASSERT_TRUE(alice->MoveID(*coll, root, ids["b"], "b", collection::ToVersion(versionOf(ids["b"])), ::collection::FILE,
                            sub, newVer()));
  ASSERT_TRUE(alice->Delete(writeKeys, collID.view(), ids["c"].view(), versionOf(ids["c"])));
  ASSERT_TRUE(alice->Delete(writeKeys, collID.view(), ids["d"].view(), versionOf(ids["d"])));
  ASSERT_TRUE(alice->Restore(writeKeys, collID.view(), root.view(), ids["d"].view(), versionOf(ids["d"])));
  // A test driver's entry (it has no sealed name: added once the moves have read the names).
  ::collection::FSMessage_File added;
  added.set_id(newID().str());
  added.set_parent_id(root.str());
  added.set_version(newVer().str());
  store->AddFiles(collID.str(), {added});

  using V = std::vector<std::string>;
  EXPECT_EQ(listed(root, false), (V{added.id(), sub.str(), ids["a"].str(), ids["d"].str()}));
  // With deleted nodes included, "c" shows up between "a" and "d" and not at the end, so deleting
  // it did not cost it its place.
  EXPECT_EQ(listed(root, true), (V{added.id(), sub.str(), ids["a"].str(), ids["c"].str(), ids["d"].str()}));
  EXPECT_EQ(listed(sub, false), (V{ids["b"].str()}));
  EXPECT_EQ(names(*alice->FetchDir(collID, sub, keys->ReaderKey(kNewest), false, false)), (V{"b"}));

  // Takes a new ID and version for each call, so that the name is the only thing that can clash.
  auto create = [&](const std::string& name, const ID& parent, const std::string& parentKey) {
    return alice->CreateFile(collID.view(), writeKeys, parent.view(), parentKey, "", name, newID().view(),
                             newVer().view(), {}, "");
  };
  // Names are held per folder: "b" is free in root once the file has moved, while the same name is
  // refused in sub, where the file now is.
  EXPECT_TRUE(create("b", root, rootKey)) << "moved away";
  EXPECT_TRUE(create("c", root, rootKey)) << "deleted";
  EXPECT_FALSE(create("a", root, rootKey)) << "still there";
  EXPECT_FALSE(create("d", root, rootKey)) << "restored";
  EXPECT_FALSE(create("b", sub, subKey)) << "moved in";
}

TEST_F(Reads, PageRequestsCarryTheCursorOrTheOffset) {
  std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t, bool>> seen;  // seq, subseq, offset, all set
  // Answers with a bare directory that has only the requested ID, so the test rests on the page
  // requests alone.
  server->Handle(::collection::FETCH_DIR, [](const collserver::RequestContext& ctx) {
    FSMessage m;
    m.mutable_dir()->set_id(ctx.request.fetch().id());
    return m;
  });
  server->Handle(::collection::FETCH_DIR_ENTRIES, [&](const collserver::RequestContext& ctx) {
    const auto& f = ctx.request.fetch();
    // The flag records that all three fields were present. Comparing values is not enough, since
    // an unset protobuf field also reads as 0.
    seen.emplace_back(ctx.request.seq(), f.subseq(), f.offset(),
                      ctx.request.has_seq() && f.has_subseq() && f.has_offset());
    return FSMessage{};  // no total, no cursor
  });
  FetchDirParams byOffset;
  byOffset.Offset = 40;
  byOffset.Seq = 7;
  FetchDirParams byCursor;
  byCursor.Seq = 7;
  byCursor.Subseq = 3;
  for (const auto& p : {byOffset, byCursor}) {
    auto page = alice->FetchDirPaginated(collID, root, keys->ReaderKey(kNewest), p);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // The handler's reply sets neither cursor nor total, and the metadata must then equal a
    // default one.
    EXPECT_EQ(page->second, FetchDirMetaData{});
  }
  using T = std::tuple<std::uint64_t, std::int64_t, std::int64_t, bool>;
  // The offset request set Seq to 7 but sends 0, 0, 40; the cursor request sends 7, 3 and an
  // offset of 0.
  EXPECT_EQ(seen, (std::vector<T>{{0, 0, 40, true}, {7, 3, 0, true}}));
}

TEST_F(Reads, AListingIsWholeOrAnError) {
  for (const auto& n : kSeven) file(n, root, rootKey);
  server->ForceStatus(::collection::FETCH_DIR_ENTRIES, ::collection::SERVER_ERROR, 1);
  // The page that came before the failing request is not handed out as a partial listing; the
  // caller gets the error alone.
  auto failed = alice->FetchDirWithLimit(collID, root, keys->ReaderKey(kNewest), false, false, 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("(method=FETCH_DIR_ENTRIES, err=SERVER_ERROR)"), std::string::npos)
      << failed.error().message();

  // A server that keeps saying "more" is an error, not an endless listing: a cursor it gave
  // before (the same one again, or two taking turns) would repeat an earlier request, and fresh
  // cursors end once the entries pass what its total promised.
  struct Hostile {
    const char* what;
    // Works out the cursor to hand back from the one the request carried.
    std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t seq, std::uint64_t subseq)> next;
    // How many blank entries each page holds. With none the total is never passed, so only the
    // cursor check can end the listing.
    int entries;
    std::string error;
  } cases[] = {
      {"stays", [](std::uint64_t seq, std::uint64_t sub) { return std::pair{seq, sub}; }, 0,
       "FETCH_DIR_ENTRIES repeats the cursor"},
      {"stays with entries", [](std::uint64_t seq, std::uint64_t sub) { return std::pair{seq, sub}; }, 1,
       "FETCH_DIR_ENTRIES repeats the cursor"},
      {"takes turns", [](std::uint64_t seq, std::uint64_t) { return std::pair{seq == 1000 ? 1001ul : 1000ul, 0ul}; }, 2,
       "FETCH_DIR_ENTRIES repeats the cursor seq=1000 subseq=0 of an earlier page"},
      {"runs on", [](std::uint64_t seq, std::uint64_t) { return std::pair{seq + 1, 0ul}; }, 2,
       "FETCH_DIR_ENTRIES: 18 entries and still more, past the 7 promised"},
  };
  // In "takes turns" the first page request is answered with cursor 1000, the next with 1001 and
  // the third with 1000 again, which is refused as a repeat. In "runs on" no cursor repeats: two
  // entries from the first page and two from each of eight handled pages make the 18 in the
  // message.
  for (const auto& c : cases) {
    std::size_t asked = 0;
    // The handler borrows this round's locals, so the next round installs its own before it asks
    // for anything.
    server->Handle(::collection::FETCH_DIR_ENTRIES, [&](const collserver::RequestContext& ctx) {
      ++asked;
      // The client can hold the server to a total only if it asks for one with each page.
      EXPECT_TRUE(ctx.request.fetch().include_total());
      FSMessage m;
      m.set_has_more(true);
      auto [seq, subseq] = c.next(ctx.request.seq(), static_cast<std::uint64_t>(ctx.request.fetch().subseq()));
      m.set_next_seq(seq);
      m.set_next_subseq(subseq);
      m.set_total_count(7);
      for (int i = 0; i < c.entries; ++i) m.add_dir_entries();
      return m;
    });
    auto stuck = alice->FetchDirWithLimit(collID, root, keys->ReaderKey(kNewest), false, false, 2);
    ASSERT_FALSE(stuck.has_value()) << c.what;
    EXPECT_NE(stuck.error().message().find(c.error), std::string::npos) << c.what << ": " << stuck.error().message();
    // A loose bound on the requests: the right error must also come soon, not after a long run of
    // pages.
    EXPECT_LT(asked, 20u) << c.what;
  }
}

TEST_F(Reads, MissingKeysSendNothing) {
  // A copy with its reader keys removed, for the calls that take the whole key set; the others get
  // the empty optional.
  PermissionKeys writerOnly = *keys;
  writerOnly.ReaderKeys.clear();
  const std::optional<collection::PrivateKey> none;
  // The request methods behind the reads in the table. Their counts are summed before and after,
  // so one request of any of them would make the sums differ.
  auto methods = {::collection::FETCH_DIR, ::collection::FETCH_DIR_ENTRIES, ::collection::FETCH_FILE,
                  ::collection::FETCH_LINK, ::collection::SYNC_RULE_TREE};
  std::size_t before = 0;
  for (auto m : methods) before += received(m);
  struct Case {
    const char* what;
    Status got;
    // A reference, so that is() is given the error kind itself and not a copy.
    const ErrorKind& want;
  };
  // Drops the value and keeps the error, so that results of different types fit into one table.
  auto status = [](const auto& r) -> Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // The reads run while this table is being built, which is why the first sum has to be taken
  // above it. Reads of protocol 1 report a missing reader key, and the V2 reads a missing access
  // key.
  const Case cases[] = {
      {"FetchDir", status(alice->FetchDir(collID, root, none, false, false)), ErrReaderKeyNil},
      {"FetchDirV2", status(alice->FetchDirV2(collID, root, none, false, false, false, false)), ErrAccessKeyNil},
      {"FetchDirWithoutEntriesV1", status(alice->FetchDirWithoutEntriesV1(collID, root, none)), ErrReaderKeyNil},
      {"FetchDirWithoutEntriesV2", status(alice->FetchDirWithoutEntriesV2(collID, root, none)), ErrAccessKeyNil},
      {"FetchDirPaginated", status(alice->FetchDirPaginated(collID, root, none, {})), ErrReaderKeyNil},
      {"FetchDirV2Paginated", status(alice->FetchDirV2Paginated(collID, root, none, {})), ErrAccessKeyNil},
      {"FetchFileV1", status(alice->FetchFileV1(collID, root, writerOnly, false)), ErrReaderKeyNil},
      {"FetchFileV2", status(alice->FetchFileV2(collID, root, none, false)), ErrAccessKeyNil},
      {"FetchLink", status(alice->FetchLink(collID, root, writerOnly, false)), ErrReaderKeyNil},
      {"GetSyncTree", status(alice->GetSyncTree(collID, writerOnly)), ErrReaderKeyNil},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_TRUE(c.got.error().is(c.want)) << c.what << ": " << c.got.error().message();
  }
  std::size_t after = 0;
  for (auto m : methods) after += received(m);
  EXPECT_EQ(after, before);
}

TEST_F(Reads, FilesTheirVersionsAndHistory) {
  Version v1 = newVer(), v2 = newVer(), v3 = newVer();
  ID f = file("notes.txt", root, rootKey, v1);
  // UpdateFile takes the version it replaces and then the new one, so v1, v2 and v3 form a chain.
  ASSERT_TRUE(alice->UpdateFile(collID.view(), writeKeys, f.view(), v1.view(), v2.view(), {}, "t2").has_value());
  ASSERT_TRUE(alice->UpdateFile(collID.view(), writeKeys, f.view(), v2.view(), v3.view(), {}, "t3").has_value());

  auto current = alice->FetchFileV1(collID, f, *keys, false);
  ASSERT_TRUE(current.has_value()) << current.error().message();
  EXPECT_EQ(current->version(), v3.str());
  EXPECT_EQ(FetchFile(*alice, *coll, f)->version(), v3.str());
  // The lookup returns the fixture's collection for any ID, so the keys found must be that
  // collection's own.
  auto writing = GetFileKeysAndCollection(*alice, collID, f, [&](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> {
    return coll;
  });
  ASSERT_TRUE(writing.has_value()) << writing.error().message();
  ASSERT_EQ(writing->signKeys.size(), 1u);
  // A cast to a reference throws std::bad_cast if the signer is of another type, so a wrong signer
  // fails the test and is not read as a null pointer.
  EXPECT_EQ(dynamic_cast<const SigningKey&>(*writing->signKeys[0]).Role, FSRole::WRITER);
  // The two keys are compared by their encoded bytes.
  EXPECT_EQ(*writing->readKey.Encode(), *keys->ReaderKey(kNewest)->Encode());

  ASSERT_TRUE(alice->Delete(writeKeys, collID.view(), f.view(), v3.view()).has_value());
  auto trashed = alice->FetchFileV1(collID, f, *keys, false);
  ASSERT_FALSE(trashed.has_value());
  EXPECT_NE(trashed.error().message().find("err=NOT_FOUND"), std::string::npos);
  // A stored version is found even in the trash.
  auto old = alice->FetchFileVersion(collID, f, *ReadSignature(*keys), v1);
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->version(), v1.str());

  // Asked for after the delete: the history still holds all three versions, oldest first.
  auto history = alice->ListFileVersions(collID, f, *ReadSignature(*keys));
  ASSERT_TRUE(history.has_value()) << history.error().message();
  std::vector<std::string> versions;
  for (const auto& rec : history->files()) versions.push_back(rec.version());
  EXPECT_EQ(versions, (std::vector<std::string>{v1.str(), v2.str(), v3.str()}));

  // Without a signature the request is still sent, and it is the server that refuses it; a missing
  // reader key, by contrast, stops a read before it leaves the client.
  auto unsigned_ = alice->ListFileVersions(collID, f, {});
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_NE(unsigned_.error().message().find("err=UNAUTHORIZED"), std::string::npos);
}

TEST_F(Reads, DirectoryRecordsAndEntities) {
  std::string subKey;
  ID sub = dir("Projects", &subKey);
  file("one", sub, subKey);
  file("two", sub, subKey);

  auto rec = alice->FetchDirWithoutEntriesV1(collID, sub, keys->ReaderKey(kNewest));
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  // The directory holds two files, so a single entry shows that the record does not bring the full
  // listing.
  EXPECT_EQ(rec->entries_size(), 1);
  ASSERT_EQ(rec->path_size(), 2);  // the root, then the directory itself
  EXPECT_EQ(rec->path(0).id(), root.str());
  EXPECT_EQ(rec->path(1).id(), sub.str());
  // The record carries the directory's key wrapped; opened with the reader keys it must be the key
  // that dir() gave out.
  EXPECT_EQ(*collection::UnwrapFSKWithKeyVersion(rec->wrapped_dir_key(), keys->ReaderKeys, "u"), subKey);

  auto d = alice->GetEntity(collID, sub, ::collection::DIR, *keys, false);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->CurrentVersion.str(), rec->version());
  EXPECT_EQ(d->CollID, collID);

  // No collection is created for `other`, and the link to it is still accepted.
  ID other = newID(), link = newID();
  Version linkVer = newVer();
  ASSERT_TRUE(alice->CreateLink(collID, other, *keys, root, rootVer, rootKey, "Shared", link, linkVer).has_value());
  auto l = alice->GetEntity(collID, link, ::collection::LINK, *keys, false);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->CollID, other);  // the collection the link leads to
  EXPECT_EQ(l->CurrentVersion, linkVer);

  // The same keys marked as protocol 2: GetEntity then refuses a link by its protocol version.
  PermissionKeys v2 = *keys;
  v2.ProtocolVersion = 2;
  auto linkInV2 = alice->GetEntity(collID, link, ::collection::LINK, v2, false);
  ASSERT_FALSE(linkInV2.has_value());
  EXPECT_TRUE(linkInV2.error().is(ErrInvalidProtocolVersion));
  // A type that GetEntity doesn't handle is reported with its number and not read as one of the
  // others.
  auto unknown = alice->GetEntity(collID, link, static_cast<::collection::FSType>(3), *keys, false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown fstype: 3");
}

TEST_F(Reads, LinksAreMadeByTheWriterAlone) {
  PermissionKeys readerOnly = *keys;
  readerOnly.WriterKeys.clear();
  auto before = server->Frames().size();
  // The refusal must come before any frame is sent, so the frame count is compared and not just
  // the error.
  auto refused = alice->CreateLink(collID, newID(), readerOnly, root, rootVer, rootKey, "x", newID(), newVer());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "writerKey=nil");
  EXPECT_EQ(server->Frames().size(), before);

  ID other = newID(), link = newID();
  ASSERT_TRUE(alice->CreateLink(collID, other, *keys, root, rootVer, rootKey, "Shared", link, newVer()).has_value());
  ::collection::FSEnvelope env;
  // The newest frame is the CreateLink request only until another one is sent, so it is read
  // before FetchLink below.
  ASSERT_TRUE(env.ParseFromString(server->Frames().back()));
  ASSERT_EQ(env.signatures_size(), 1);
  EXPECT_EQ(env.signatures(0).collection_role(), ::collection::WRITER);

  auto fetched = alice->FetchLink(collID, link, *keys, false);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(fetched->linked_collection_id(), other.str());
  auto listing = alice->FetchDir(collID, root, keys->ReaderKey(kNewest), false, false);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(names(*listing), std::vector<std::string>{"Shared"});
  EXPECT_EQ(listing->entries(0).type(), ::collection::LINK);
}

// Fixture with a protocol-2 collection whose root directory is tied to an ACL node.
class ReadsV2 : public testing::StandInWithEntries {
 protected:
  void SetUp() override {
    StandInWithEntries::SetUp();
    // A failed ASSERT in the base's SetUp only leaves that function, so without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    alice = connect("alice@example.test");
    ASSERT_TRUE(alice);
    // Made before the collection, because init() takes it; the tests later sign and read with the
    // same node.
    node = *collection::NewACLPermission();
    coll = init(*alice, 2, "Projects", node.get()).AsCollectionV2();
    keys = coll->Keys;
    collID = coll->GetID();
    root = coll->EffectiveRootDir.ID;
    access = keys->AccessKey(kNewest);
  }
  std::shared_ptr<Client> alice;
  std::shared_ptr<collection::CollectionV2> coll;
  std::shared_ptr<PermissionKeys> keys;
  ID collID, root;
  std::optional<collection::PrivateKey> access;
  std::shared_ptr<collection::ACLPermission> node;
};

TEST_F(ReadsV2, MaintainersAndWriteKeysComeFromTheACLNode) {
  auto w = *ACLNodeWriteSignature(*keys, *node, root);
  ID f = newID();
  ASSERT_TRUE(alice->CreateFile(collID.view(), w, root.view(), coll->EffectiveRootDir.NameKey, "", "a.txt", f.view(),
                                newVer().view(), {}, "")
                  .has_value());
  std::string subKey = *collection::NewFileKey("u");
  ID sub = newID();
  // Kept in a local because CreateDir takes a pointer to the key.
  auto nodeReader = node->ReaderKey(kNewest);
  ASSERT_TRUE(alice->CreateDir(collID.view(), &*nodeReader, w, root.view(), "", coll->EffectiveRootDir.NameKey,
                        "Sub", sub.view(), newVer().view(), subKey)
                  .has_value());

  auto rec = alice->FetchDirWithoutEntriesV2(collID, root, access);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  // The root names itself as its maintainer, which is what makes it an ACL node.
  EXPECT_EQ(rec->maintainer_id(), root.str());

  // Neither the file nor the subdirectory has an ACL node of its own, so both lead to the root.
  for (auto [id, type] : {std::pair{f, ::collection::FILE}, std::pair{sub, ::collection::DIR}}) {
    auto m = GetEntityMaintainerID(*alice, collID, id, type, *keys, false);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(*m, root);
  }
  auto link = GetEntityMaintainerID(*alice, collID, f, ::collection::LINK, *keys, false);
  EXPECT_EQ(link.error().message(), "unknown fstype");
  PermissionKeys v1 = *keys;
  v1.ProtocolVersion = 1;
  EXPECT_TRUE(GetEntityMaintainerID(*alice, collID, f, ::collection::FILE, v1, false).error().is(ErrInvalidProtocolVersion));
  // With a wrong type and a wrong protocol version together, the type is what gets reported.
  EXPECT_EQ(GetEntityMaintainerID(*alice, collID, f, ::collection::LINK, v1, false).error().message(), "unknown fstype");

  // Writing the file takes the maintainer node's keys; without the node there are none.
  auto withNode = std::make_shared<collection::CollectionV2>(*coll);
  // Works on a copy of the collection, so the node's keys put into its tree don't reach `coll`,
  // from which the second copy is made.
  withNode->ACLTree[root] = coll->EffectiveRootDir;
  withNode->ACLTree[root].Keys = node;
  // The inner lambda holds its own shared pointer, so the collection lives as long as the lookup
  // does.
  auto lookup = [&](std::shared_ptr<const collection::CollectionI> c) {
    return [c](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return c; };
  };
  auto got = GetFileKeysAndCollection(*alice, collID, f, lookup(withNode));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two signers here, where the protocol-1 file above had only the writer; the read key is the
  // node's and not the collection's.
  EXPECT_EQ(got->signKeys.size(), 2u);
  EXPECT_EQ(*got->readKey.Encode(), *node->ReaderKey(kNewest)->Encode());
  auto withoutNode = std::make_shared<collection::CollectionV2>(*coll);
  withoutNode->ACLTree.clear();
  // The server still knows the file's maintainer, but with an empty tree there is no node to take
  // keys from, so the call fails and does not fall back to the collection's keys.
  auto missing = GetFileKeysAndCollection(*alice, collID, f, lookup(withoutNode));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(collection::ErrMaintainerACLNodeMissing));
}

// Fixture that adds a block store and an entry store, which the test can change behind the
// client's back.
class ReadsWithBlocks : public testing::StandInCollectionWithBlocks {
 protected:
  // The node's entry in the root's first page: through FETCH_DIR_ENTRIES, with sizes when asked,
  // or through FETCH_DIR, which always has them.
  std::optional<::collection::FSMessage_Dir_Entry> entryOf(const ID& id, bool sizes, bool whole = false) {
    FetchDirParams p;
    p.LoadFileSize = sizes;
    p.IncludeTransactionFields = true;
    // Returns a copy, since the listing it searches is gone once entryOf returns; a node that
    // isn't listed gives nullopt.
    auto pick = [&](const ::collection::FSMessage_Dir& dir) -> std::optional<::collection::FSMessage_Dir_Entry> {
      for (const auto& e : dir.entries())
        if (e.id() == id.str()) return e;
      return std::nullopt;
    };
    // This route leaves `sizes` and the page parameters unused.
    if (whole) {
      auto dir = alice->FetchDir(collID, root, keys->ReaderKey(kNewest), false, false);
      EXPECT_TRUE(dir.has_value()) << dir.error().message();
      return dir ? pick(*dir) : std::nullopt;
    }
    auto page = alice->FetchDirPaginated(collID, root, keys->ReaderKey(kNewest), p);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    return page ? pick(page->first) : std::nullopt;
  }
};

// A page shows each file as its last change left it: its size as its blocks are stored at the
// time of the page (one stored after the file named it counts from then on), its lock only while
// the lock holds, and the number of the change that last touched it.
TEST_F(ReadsWithBlocks, APageShowsEachFileAsItsLastChangeLeftItWithItsBlocksAsTheyAreStoredNow) {
  // Time moves only when the test advances it, so the lock can run out without waiting.
  ManualClock clock;
  entries->SetClock(clock);
  const std::string early(64, 'a'), late(64, 'b');
  // Only the first block is stored for now; the file created below names both.
  blocks->PutRecord(collID.str(), early, collserver::BlockStore::Stored{{}, 100});
  const ID id = newID();
  ASSERT_TRUE(alice->CreateFile(collID.view(), writeKeys, root.view(), rootKey, "", "f", id.view(), newVer().view(),
                                {early, late}, ""));
  auto created = entryOf(id, true);
  ASSERT_TRUE(created);
  // The block not yet stored adds nothing to the size and does not make the read fail.
  EXPECT_EQ(created->file_size(), 100u);
  auto unsized = entryOf(id, false);
  ASSERT_TRUE(unsized);
  // A size that was not asked for is absent, which differs from a size of 0.
  EXPECT_FALSE(unsized->has_file_size());

  blocks->PutRecord(collID.str(), late, collserver::BlockStore::Stored{{}, 20});
  // The file itself is not touched in between, yet both routes now report 100 + 20 = 120.
  for (bool whole : {false, true}) {
    auto stored = entryOf(id, true, whole);
    ASSERT_TRUE(stored) << whole;
    EXPECT_EQ(stored->file_size(), 120u) << whole;
  }

  ASSERT_TRUE(entries->LockAs(collID.str(), id.str(), "ben@example.test", "dev-b", 60));
  auto locked = entryOf(id, false);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->lock_info().locked_by_user_id(), "ben@example.test");
  EXPECT_GT(created->transaction_id(), 0u);
  EXPECT_EQ(locked->transaction_id(), created->transaction_id() + 1) << "the lock is the next change";
  // The lock was taken for 60 seconds, so 61 puts the clock just past its end.
  clock.advance(std::chrono::seconds(61));
  auto lapsed = entryOf(id, false);
  ASSERT_TRUE(lapsed);
  EXPECT_FALSE(lapsed->has_lock_info());
  // A lock that runs out is not a change to the file: the lock info goes, and the number stays at
  // the one the lock gave it.
  EXPECT_EQ(lapsed->transaction_id(), locked->transaction_id());
}

}  // namespace reads_test
}  // namespace zx::csclient
