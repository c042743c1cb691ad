#include "drive/filesync_daemon/csclient/links.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "standins/collection_server/entries_handlers.hpp"

namespace zx::csclient {
namespace links_test {

namespace pb = ::collection;

const std::string kAlice = "alice@example.test";

std::string id16(char c) { return std::string(16, c); }

class Links : public testing::StandInFixture {
 protected:
  // The entry handlers are registered before the client connects and creates the collection. The
  // keys are read last because they come out of the new collection. A fatal assertion here makes
  // gtest skip the test body, so tests may dereference alice and coll without checking.
  void SetUp() override {
    StandInFixture::SetUp();
    entries = std::make_unique<collserver::EntryStore>(nullptr, store.get());
    entries->Register(*server);
    alice = connect(kAlice);
    ASSERT_TRUE(alice);
    coll = init(*alice, 1, "Default").AsCollection();
    ASSERT_TRUE(coll);
    reader = *coll->Keys->ReaderKey(-1);
    rootKey = coll->RootDirInfo->Key;
    root = coll->RootDirInfo->ID.str();
  }

  std::string enc(const std::string& dirKey, const std::string& name) {
    return *collection::EncryptFilename(dirKey, name, kAlice);
  }
  // A directory under `parent`, named under the parent's key; its own key is returned.
  std::string addDir(char id, const std::string& parent, const std::string& parentKey, const std::string& name,
                     const collection::PrivateKey* sealedFor = nullptr) {
    // The fresh key is wrapped for the collection's reader unless sealedFor names another key;
    // then the reader cannot unwrap it. The name is sealed under the parent's key, so a nested
    // directory needs the key returned by the call that made its parent.
    std::string key = *collection::NewFileKey(kAlice);
    pb::FSMessage_Dir d;
    d.set_id(id16(id));
    d.set_parent_id(parent);
    d.set_version(std::string(32, id));
    *d.mutable_wrapped_dir_key() = *collection::WrapFSK(key, *(sealedFor ? *sealedFor : reader).Public());
    store->AddDirs(coll->ID.str(), {d}, {enc(parentKey, name)});
    return key;
  }
  // The message carries no name. AddLinks takes the sealed names as a second list in the same
  // order, so both lists must keep the same length and order.
  pb::FSMessage_Link link(char id, const std::string& parent, char linked) {
    pb::FSMessage_Link l;
    l.set_id(id16(id));
    l.set_parent_id(parent);
    l.set_version(std::string(32, id));
    l.set_linked_collection_id(id16(linked));
    return l;
  }

  std::unique_ptr<collserver::EntryStore> entries;
  std::shared_ptr<Client> alice;
  std::shared_ptr<collection::CollectionV1> coll;
  collection::PrivateKey reader{nullptr};
  std::string rootKey, root;
};

// Five links cover the outcomes: two to X in the root, one to Y two folders down, one to Z with an
// unreadable name, and one to W inside a folder whose key the client cannot open.
TEST_F(Links, ActiveLinksAreNamedUnderTheFolderThatHoldsThem) {
  std::string keyA = addDir('A', root, rootKey, "Work");
  std::string keyB = addDir('B', id16('A'), keyA, "Teams");
  auto foreign = *collection::NewKey(0);
  // Wrapped for a key outside the collection, which is what makes the path of link 4 undecodable.
  addDir('D', root, rootKey, "Locked", &foreign);
  // Must be set before the fetch: two links a page split the five links into three requests.
  store->SetLinkPageSize(2);
  store->AddLinks(coll->ID.str(),
                  {link('1', root, 'X'), link('2', id16('B'), 'Y'), link('3', root, 'Z'), link('4', id16('D'), 'W'),
                   link('5', root, 'X')},
                  {enc(rootKey, "Shared X"), enc(keyB, "Team Y"), "not a sealed name", enc(rootKey, "hidden"),
                   enc(rootKey, "X again")});

  // Capturing starts after the seeding and ends right after the fetch, so the message counts below
  // belong to that one call.
  auto logs = testing::LogCapture::Install();
  auto active = alice->FetchActiveLinks(*coll);
  logs->Uninstall();
  ASSERT_TRUE(active.has_value()) << active.error().message();
  EXPECT_EQ(server->Received(pb::LIST_LINKS), 3u);  // 2 + 2 + 1, joined by next_seq
  auto folderReads = sent(pb::FETCH_DIR);  // only the link below the root costs a folder read
  ASSERT_EQ(folderReads.size(), 1u);
  EXPECT_EQ(folderReads[0].fetch().id(), id16('B'));
  EXPECT_FALSE(folderReads[0].fetch().include_path());

  // Z's name and W's path cannot be opened: both are left out, the rest is there.
  ASSERT_EQ(active->size(), 2u);
  // The result is keyed by the encoded id of the linked collection, not by the id of the link,
  // which is why two links to X can leave only one entry.
  std::string x = collection::ToID(id16('X')).URLEncode();
  std::string y = collection::ToID(id16('Y')).URLEncode();
  ASSERT_TRUE(active->contains(x) && active->contains(y));
  // Sixteen bytes take 22 base64 characters plus two of padding, so the key keeps its padding.
  EXPECT_EQ(x.size(), 24u);
  EXPECT_TRUE(x.ends_with("=="));
  // The later of the two links to X wins.
  EXPECT_EQ(active->at(x).Name, "X again");
  EXPECT_EQ(active->at(x).LinkID, collection::ToID(id16('5')).URLEncode());
  EXPECT_TRUE(active->at(x).Linked);
  // A link held by the root has a path of one element, the root itself under the collection's
  // name.
  ASSERT_EQ(active->at(x).Path.size(), 1u);
  EXPECT_EQ(active->at(x).Path[0].Name, "Default");

  const auto& team = active->at(y);
  EXPECT_EQ(team.Name, "Team Y");
  // The path runs from the root down to the folder that holds the link: Default, Work, Teams.
  ASSERT_EQ(team.Path.size(), 3u);
  EXPECT_EQ(team.Path[1].Name, "Work");
  EXPECT_EQ(team.Path[2].Name, "Teams");
  EXPECT_EQ(team.Path[2].ID, collection::ToID(id16('B')));
  // The maintainer is the root directory although the folder's direct parent is A.
  EXPECT_EQ(team.Path[2].MaintainerID, coll->RootDirInfo->ID);

  EXPECT_EQ(logs->Messages("failed to decrypt link name").size(), 1u);
  EXPECT_EQ(logs->Messages("failed to decode link path").size(), 1u);
  // Neither opened names nor those that stayed closed may reach the log, even though two links
  // were reported there as failures.
  for (const char* name : {"Team Y", "X again", "Teams", "Locked", "hidden"}) EXPECT_FALSE(logs->Mentions(name));
}

TEST_F(Links, FindLinksAndPagingFaults) {
  store->AddLinks(coll->ID.str(), {link('1', root, 'X'), link('2', root, 'Y'), link('3', root, 'X')},
                  {enc(rootKey, "a"), enc(rootKey, "b"), enc(rootKey, "c")});
  // Matches come back in the order they were added, 1 before 3. A collection nobody links to gives
  // an empty list, not an error.
  auto toX = alice->FindLinks(collection::ToID(id16('X')), *coll);
  ASSERT_TRUE(toX.has_value()) << toX.error().message();
  ASSERT_EQ(toX->size(), 2u);
  EXPECT_EQ((*toX)[0].id(), id16('1'));
  EXPECT_EQ((*toX)[1].id(), id16('3'));
  auto none = alice->FindLinks(collection::ToID(id16('Q')), *coll);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Starting at sequence 1 skips the first of the three links, so the page begins with link 2.
  auto page = alice->FetchLinksPage(*coll, 1);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->links_size(), 2);
  EXPECT_EQ(page->links(0).id(), id16('2'));

  // Without the signing key nothing is sent.
  collection::CollectionV1 keyless = *coll;
  // Copying the collection still shares its Keys object. The keys get their own copy before being
  // cleared; otherwise the fixture's collection would lose them too and the later fetches here
  // would fail for the wrong reason.
  keyless.Keys = std::make_shared<collection::PermissionKeys>(*coll->Keys);
  keyless.Keys->ReaderKeys.clear();
  keyless.Keys->OwnerKeys.clear();
  auto frames = server->Frames().size();
  // Both key lists are empty, yet the errors differ: fetching active links asks for a reader key,
  // finding links for an owner key.
  EXPECT_TRUE(alice->FetchActiveLinks(keyless).error().is(ErrReaderKeyNil));
  EXPECT_TRUE(alice->FindLinks(collection::ToID(id16('X')), keyless).error().is(ErrOwnerKeyNil));
  EXPECT_EQ(server->Frames().size(), frames);

  // A page that announces more without moving on fails instead of looping.
  store->StallLinkPages(true);
  auto stalled = alice->FetchActiveLinks(*coll);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().message().find("link paging does not advance"), std::string::npos);
  EXPECT_EQ(server->Received(pb::LIST_LINKS), 2u);

  // A failing page is the request error.
  store->StallLinkPages(false);
  // One forced answer is enough to fail the call, so a server error is not retried; with stalling
  // off, a second attempt would have succeeded.
  server->ForceStatus(pb::LIST_LINKS, pb::SERVER_ERROR, 1);
  auto failed = alice->FetchActiveLinks(*coll);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("(method=LIST_LINKS, err=SERVER_ERROR)"), std::string::npos);
}

}  // namespace links_test
}  // namespace zx::csclient
