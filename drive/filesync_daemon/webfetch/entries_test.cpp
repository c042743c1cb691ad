// Entry operations against the collection-server stand-in over loopback, with real keys.

#include "drive/filesync_daemon/webfetch/entries.hpp"

#include <gtest/gtest.h>

#include <random>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "drive/filesync_daemon/webfetch/collections.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;

class Entries : public csclient::testing::StandInCollectionWithBlocks {
 protected:
  // Answers the fixture's own collection from memory and fetches any other id through alice, so
  // one lookup serves a test whichever collection it works in. A failed fetch is passed on as the
  // lookup's error.
  collection::GetCollFunc lookup() {
    return [this](const ID& id) -> Result<std::shared_ptr<const collection::CollectionI>> {
      if (id == collID) return std::shared_ptr<const collection::CollectionI>(coll);
      auto fetched = alice->FetchCollection(id);
      if (!fetched) return fail(fetched.error());
      return std::shared_ptr<const collection::CollectionI>(*fetched);
    };
  }
  // The plain names in a directory of the collection, by id.
  std::map<std::string, ID> names(const ID& dir, bool deleted = false) {
    // The deleted flag is used three times: to ask the server for the listing, to parse it, and to
    // filter it below. A true flag therefore yields deleted entries alone, not deleted and live
    // ones together. If the listing fails, the expectation is recorded and the map comes back
    // empty, which makes a later at() throw.
    auto listing = alice->FetchDir(collID, dir, keys->ReaderKey(-1), false, deleted);
    EXPECT_TRUE(listing) << listing.error().message();
    std::map<std::string, ID> out;
    if (!listing) return out;
    auto entries = collection::ParseEntries(*listing, *coll, *keys, deleted, alice->GetUserID());
    EXPECT_TRUE(entries);
    for (const auto& e : *entries)
      if (!e.Name.empty() && e.Deleted == deleted) out[e.Name] = e.ID;
    return out;
  }
  std::string randomBytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run, so a content mismatch can be reproduced.
    // Each 64-bit draw is narrowed to one char.
    std::mt19937_64 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }
};

// The count of CREATE requests is what shows that the clash is found before anything is sent; the
// error alone would not tell the two apart.
TEST_F(Entries, ALinkNameThatClashesUnderCaseFoldingSendsNoCreate) {
  const auto& u = user("alice@example.test");
  auto device = std::make_shared<csclient::DeviceKey>(u.device, u.deviceID);
  // Alice has no default collection yet: the first link makes one.
  ASSERT_TRUE(CreateLink(config, u.id, u.key, device, collID, "Projects"));
  auto dc = alice->FetchDefaultCollection();
  ASSERT_TRUE(dc);
  // CreateLink works on a client of its own and returns only a status, so the link is read back
  // here from the root of the default collection with that collection's own keys.
  auto listing = alice->FetchDir((*dc)->ID, (*dc)->RootDirInfo->ID, (*dc)->Keys->ReaderKey(-1), false, false);
  ASSERT_TRUE(listing);
  auto entries = collection::ParseEntries(*listing, **dc, *(*dc)->Keys, false, u.id);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name, "Projects");
  EXPECT_EQ((*entries)[0].Type, "LINK");

  // Taken after the first link, whose creation sends requests of its own, so that the comparison
  // at the end covers the second call alone.
  auto creates = server->Received(pb::CREATE);
  // Differs from the existing "Projects" in letter case only, so an exact comparison of names
  // would let it through.
  auto clash = CreateLink(config, u.id, u.key, device, collID, "PROJECTS");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "CONFLICT");
  EXPECT_EQ(server->Received(pb::CREATE), creates);
}

// CreateCloudDirectory must use the id and version it is given, while CreateDirectory picks an id
// itself and reports it in the entry it returns.
TEST_F(Entries, DirectoriesTakeTheCallersIdOrFreshOnes) {
  ID id = NewTestID();
  auto version = NewTestVer();
  ASSERT_TRUE(CreateCloudDirectory(lookup(), *alice, "Reports", {}, collID, root, id, version));
  // The local variable hides the fixture's method of the same name even inside its own
  // initializer, hence the explicit this.
  auto sent = this->sent(pb::CREATE);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().create().id(), id.str());
  EXPECT_EQ(sent.back().create().version(), version.str());
  EXPECT_EQ(names(root).at("Reports"), id);

  // Id and version are new, so the name is the one thing that can clash with the first directory.
  auto again = CreateCloudDirectory(lookup(), *alice, "Reports", {}, collID, root, NewTestID(), NewTestVer());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("NAME_CONFLICT"), std::string::npos) << again.error().message();

  auto made = CreateDirectory(lookup(), *alice, "Other", collID, root);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Type, "DIR");
  // The returned id has to be the one the server lists, not just some fresh value.
  EXPECT_EQ(names(root).at("Other"), made->ID);
  EXPECT_NE(made->ID, id);
}

// A second client of the user reads each file back; the caller's client resolves a protocol-2
// file's read keys.
TEST_F(Entries, FilesOfEitherProtocolReadBackByteIdentical) {
  const auto& u = user("alice@example.test");
  auto device = std::make_shared<csclient::DeviceKey>(u.device, u.deviceID);
  auto made = CreateCollection(config, u.id, u.key, device, 2, "Shared");
  ASSERT_TRUE(made) << made.error().message();
  auto v2 = alice->FetchCollection(*collection::Base64URLIDToID(made->ID));
  ASSERT_TRUE(v2) << v2.error().message();
  // 5 * 1024 * 1024 + 17 is 5242897 bytes, 17 more than a whole number of mebibytes, so the
  // content does not end on such a boundary.
  const std::string content = randomBytes(5 * 1024 * 1024 + 17);
  struct Case {
    ID coll, parent;
  };
  // The first case is the fixture's protocol-1 collection and its root, the second the protocol-2
  // collection made above and its root node.
  for (const auto& c : std::vector<Case>{{collID, root}, {(*v2)->GetID(), (*v2)->RootNodeID()}}) {
    // Built anew in each round, so the second upload does not depend on where the first one left
    // its source.
    auto src = fsutil::FileSource::FromBytes(content);
    auto entry = CreateFile(*alice, "big.bin", src, "t", c.coll, c.parent);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->Size, content.size());
    ASSERT_TRUE(entry->Version);
    // Asks for exactly the version that CreateFile reported, which is why the entry must carry
    // one.
    auto down = csclient::DownloadFileVersionWithRewrapClient(
        config, u.id, u.key, device, c.coll, entry->ID, collection::ToVersion(*entry->Version), "t",
        pb::FSRequest_DownloadBlocks::DOWNLOAD_TO_ZEMBRIX, alice.get());
    ASSERT_TRUE(down) << down.error().message();
    // The download has to run on a client other than alice, or the test would not show that a
    // second client can read the file.
    EXPECT_NE((*down)->Client_, alice);
    auto got = csclient::testing::ReadToEnd(**down);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), content.size());
    EXPECT_TRUE(*got == content);
    // The reader is backed by a file on disk. Its directory is removed once the content has been
    // compared, so that the rounds leave nothing behind.
    std::filesystem::remove_all(std::filesystem::path((*down)->Reader->Name()).parent_path());
  }
}

// One file goes through all four operations in turn, and each step starts from the state the step
// before it left: a.txt becomes b.txt, moves from the root into D, goes to the trash there and is
// then expunged.
TEST_F(Entries, RenameMoveDeleteAndExpungeInAProtocol1Collection) {
  ID f = file("a.txt", root, rootKey);
  std::string dirKey;
  ID d = dir("D", &dirKey);
  // The job manager may be null because collectionRename is off; it is needed only when a linked
  // collection is renamed.
  ASSERT_TRUE(RenameID(lookup(), *alice, pb::FILE, "b.txt", false, nullptr,
                       "req", collID, root, f));
  EXPECT_TRUE(names(root).contains("b.txt"));
  // The name passed is the current one, b.txt, not the a.txt the file was created with. The id
  // stays the same through the move, as the listing of D confirms.
  ASSERT_TRUE(MoveID(*alice, pb::FILE, "b.txt", collID, root, f, d));
  EXPECT_FALSE(names(root).contains("b.txt"));
  EXPECT_EQ(names(d).at("b.txt"), f);

  // Without expunge the file leaves the live listing but still appears among the deleted entries
  // of its directory.
  ASSERT_TRUE(DeleteID(*alice, pb::FILE, false, collID, f));
  EXPECT_FALSE(names(d).contains("b.txt"));
  EXPECT_TRUE(names(d, true).contains("b.txt"));
  // With expunge the file disappears from the deleted listing as well.
  ASSERT_TRUE(DeleteID(*alice, pb::FILE, true, collID, f));
  EXPECT_FALSE(names(d, true).contains("b.txt"));
}

TEST_F(Entries, ADeleteTheServerAnswersWithNotFoundSucceeds) {
  ID f = file("gone.txt", root, rootKey);
  auto logs = csclient::testing::LogCapture::Install();
  // Removed elsewhere between the read of its version and the delete.
  server->ForceStatus(pb::DELETE, pb::NOT_FOUND, 1);
  auto deleted = DeleteID(*alice, pb::FILE, false, collID, f);
  logs->Uninstall();
  EXPECT_TRUE(deleted) << deleted.error().message();
  // A plain successful delete would also satisfy the check above. The log line proves that the
  // NOT_FOUND answer was met and turned into success.
  EXPECT_TRUE(logs->Mentions("not found on the server"));
}

}  // namespace
}  // namespace zx::webfetch

namespace zx::webfetch {
namespace {

// Covers a first delete, a repeated one and an entry type that is refused in a protocol-2
// collection.
TEST_F(Entries, DeletesInAProtocol2CollectionFollowItsMaintainerAndTheTrash) {
  const auto& u = user("alice@example.test");
  auto made = CreateCollection(config, u.id, u.key, std::make_shared<csclient::DeviceKey>(u.device, u.deviceID), 2,
                               "Shared");
  ASSERT_TRUE(made) << made.error().message();
  const ID shared = *collection::Base64URLIDToID(made->ID);
  auto v2 = alice->FetchCollection(shared);
  ASSERT_TRUE(v2) << v2.error().message();
  auto src = fsutil::FileSource::FromBytes("hello");
  auto entry = CreateFile(*alice, "a.txt", src, "t", shared, (*v2)->RootNodeID());
  ASSERT_TRUE(entry) << entry.error().message();

  ASSERT_TRUE(DeleteID(*alice, pb::FILE, false, shared, entry->ID));
  // Counted after the first delete, so an unchanged number means that the second call sent no
  // DELETE.
  auto deletes = server->Received(pb::DELETE);
  // Already in the trash: nothing more is sent, and the delete succeeds.
  auto again = DeleteID(*alice, pb::FILE, false, shared, entry->ID);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(server->Received(pb::DELETE), deletes);

  // The id is fresh and belongs to no entry, yet the error names the type: a LINK is refused for
  // what it is, not because it was not found.
  auto link = DeleteID(*alice, pb::LINK, false, shared, NewTestID());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "unexpected fstype: LINK");
}

// A user brought up with the job manager that tracks collection renames.
class LinkRename : public testing::BroughtUpUser {};

// The link sits in the default collection, but the new name must show up on the collection it
// leads to. The second call checks that a rename already tracked is not started again.
TEST_F(LinkRename, WithTheFlagTheLinkedCollectionIsRenamedAndOneJobTracked) {
  auto team = newV2("Team");
  ASSERT_TRUE(team);
  ASSERT_TRUE(CreateLink(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), team->GetID(), "Team"));
  const ID dc = user->DefaultCollectionID();
  const ID root = user->DefaultCollection()->RootDirInfo->ID;
  auto listing = BrowseCollection(*user, false, dc);
  ASSERT_TRUE(listing) << listing.error().message();
  // CreateLink returns no id, so the link is looked up by name in the listing. The id stays zero
  // if no entry matches, which the assertion after the loop catches.
  ID link;
  for (const auto& e : listing->Entries)
    if (e.Name == "Team") link = e.ID;
  ASSERT_FALSE(link.IsZero());

  ASSERT_TRUE(RenameID(lookup(), *ws, pb::LINK, "Team Renamed", true, &user->AGM(), "req-1", dc, root, link));
  // Read through the client rather than from the user's cached state, so that the check sees the
  // name the server now holds.
  auto renamed = ws->FetchCollection(team->GetID());
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ((*renamed)->CollectionName(), "Team Renamed");
  EXPECT_TRUE(user->AGM().HasCollectionRenameJob(team->GetID(), "Team Renamed"));

  // A different request id does not make this a new job: the same rename of the same collection is
  // refused while the first is tracked.
  auto twice = RenameID(lookup(), *ws, pb::LINK, "Team Renamed", true, &user->AGM(), "req-2", dc, root, link);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "collectionRename job already exists");
}

// A user brought up against the stand-ins, whose protocol-2 collections open with their ACL
// nodes' keys.
class V2Entries : public testing::BroughtUpUser {
 protected:
  // Looks at a single page, which is enough for the few entries these tests create. The names are
  // sorted by byte value so that comparisons do not depend on listing order; capitals come first,
  // giving "Docs", "Old drafts", "b.txt".
  std::vector<std::string> namesIn(const ID& coll, const ID& dir) {
    auto page = BrowseDirPaginated(*user, {}, {coll, dir, {}});
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (page)
      for (const auto& e : page->Entries) out.push_back(e.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Files and directories take the same path through RenameID and MoveID, so both are tried at each
// step. The moves pass the names set by the renames just before.
TEST_F(V2Entries, FilesAndFoldersAreRenamedAndMovedInAProtocol2Collection) {
  auto team = newV2("Team");
  ASSERT_TRUE(team);
  const ID id = team->GetID();
  const ID top = team->RootNodeID();
  const ID docs = mkdir(id, top, "Docs");
  const ID drafts = mkdir(id, top, "Drafts");
  const ID file = touch(id, top, "a.txt");

  ASSERT_TRUE(RenameID(lookup(), *ws, pb::FILE, "b.txt", false, nullptr, "req", id, top, file));
  ASSERT_TRUE(RenameID(lookup(), *ws, pb::DIR, "Old drafts", false, nullptr, "req", id, top, drafts));
  EXPECT_EQ(namesIn(id, top), (std::vector<std::string>{"Docs", "Old drafts", "b.txt"}));

  ASSERT_TRUE(MoveID(*ws, pb::FILE, "b.txt", id, top, file, docs));
  ASSERT_TRUE(MoveID(*ws, pb::DIR, "Old drafts", id, top, drafts, docs));
  EXPECT_EQ(namesIn(id, top), std::vector<std::string>{"Docs"});
  EXPECT_EQ(namesIn(id, docs), (std::vector<std::string>{"Old drafts", "b.txt"}));

  // A link's version cannot be read in a protocol-2 collection, whatever the rename asks for.
  for (bool collectionRename : {false, true}) {
    // The job manager is supplied in both rounds, so its absence cannot be the cause of the error.
    auto link = RenameID(lookup(), *ws, pb::LINK, "Link", collectionRename, &user->AGM(), "req", id, top, NewTestID());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "invalid protocol version");
  }
}

}  // namespace
}  // namespace zx::webfetch
