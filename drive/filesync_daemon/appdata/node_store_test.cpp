/*
 * Runs sync stores against real database files under the fixture's data folder and checks what
 * each operation leaves behind: records, child sets, resolved paths, logged messages and the bytes
 * in the file. Tests mostly go through the store interface; where they need a state that the
 * interface does not produce, they cast to SyncStoreV2 and work on the raw buckets of a
 * transaction. A transaction ends with Finish, which takes the outcome so far: a good Status
 * commits, a failed one rolls back. A store is bound to the tag file in its sync root and to a
 * device id, so tests that reopen one depend on both staying as they were. The codec tests need no
 * store and compare the set encoding with the general CBOR encoder.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/kv/cbor.hpp"
#include "common/kv/file_hold.hpp"
#include "common/kv/store.hpp"
#include "drive/filesync_daemon/appdata/codec.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/appdata/test_support.hpp"
#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"

namespace zx::appdata {
namespace {

using namespace testing;
using zx::testing::WaitFor;
using LogCapture = csclient::testing::LogCapture;

// Reads in binary, so the file's bytes arrive unchanged and can be searched. A file that cannot be
// opened gives an empty string, so a test for absent text should also look for something that must
// be present.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds a protocol 2 collection with two access-control nodes, the true root and one directory
// named Shared directly below it. Every store opened by the tests imports this tree unless a test
// passes another collection.
class NodeStoreTest : public StoreFixture {
 protected:
  // The root goes in twice, as the effective root directory and as a member of the tree.
  // NewSyncRootGetsTheWholeLayout relies on this when it checks that the root is not also listed
  // as a child.
  NodeStoreTest() {
    coll = std::make_shared<collection::CollectionV2>();
    coll->Attributes.ID = collID;
    coll->Attributes.ProtocolVersion = 2;
    collection::ACLNode root;
    root.ID = rootID;
    root.Version = MakeVersion(1);
    root.NameKey = "root-directory-key-0123456789";
    root.TrueRoot = true;
    coll->EffectiveRootDir = root;
    coll->ACLTree.emplace(rootID, root);
    collection::ACLNode shared;
    shared.ID = sharedID;
    shared.ParentID = rootID;
    shared.Name = "Shared";
    shared.Version = MakeVersion(2);
    shared.NameKey = "shared-directory-key-98765";
    coll->ACLTree.emplace(sharedID, shared);
  }

  // Each call uses the same data folder and collection, so a second call finds what the first one
  // stored. The earlier store must be closed or destroyed first, since a second open on the same
  // thread fails. A failure is recorded and gives nullptr.
  std::unique_ptr<SyncStoreI> Open(const std::string& device = "device-0123456789-a") {
    auto s = NewSyncStore(dataDir, userID, device, *coll, syncRoot);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // A path in the store's Windows form; it has to pass through Native before a system call such as
  // stat can use it. DBFile is converted already, while TagFile keeps the store's form for the pfs
  // functions.
  std::string CollDir() const { return dataDir + "\\" + userID + "\\" + collID.UUID(); }
  std::string DBFile() const { return Native(CollDir() + "\\zembrix-nosync.dbdir\\fs.db"); }
  std::string TagFile() const { return pfs::Join(syncRoot, fsutil::kTagFileName); }

  // A file under a parent, through the store's own operation.
  void PutFile(SyncStoreI& s, const ID& id, const ID& parent, const std::string& name, const std::string& hash = "h") {
    // An ASSERT in a void helper leaves the helper alone, so the test goes on after a failure
    // here. The identity is derived from the name: a file "n" gets "fs-n", which
    // UpsertKeepsTheHierarchyInStep expects to find again.
    ASSERT_TRUE(s.UpsertFile(id, parent, name, MakeVersion(9), hash, rootID, "fs-" + name, 100, 7));
  }
  void PutDir(SyncStoreI& s, const ID& id, const ID& parent, const std::string& name) {
    // The directory key is made from the name, so a directory created as "D" can be recognised by
    // "key-D" after it has been renamed or stashed.
    ASSERT_TRUE(s.UpsertDir(id, parent, name, MakeVersion(8), "key-" + name, rootID, ""));
  }

  // The ids 3 and 4 are taken by the collection. Tests number their own nodes from 10 upwards,
  // which keeps them apart from these.
  ID rootID = MakeID(3);
  ID sharedID = MakeID(4);
  std::shared_ptr<collection::CollectionV2> coll;
};

// Opening a store on a fresh sync root must create the folders, the database, the stash node and
// the imported tree in one go. The test reads them back through the store first and from the
// closed file afterwards.
TEST_F(NodeStoreTest, NewSyncRootGetsTheWholeLayout) {
  auto store = Open();
  ASSERT_TRUE(store);

  // The mask 0777 drops the file type bits, so the comparison is on permissions alone: folders are
  // open to their owner and nobody else, and the database file below is likewise 0600.
  struct stat st {};
  for (const auto& d : {CollDir(), CollDir() + "\\stash", CollDir() + "\\zembrix-nosync.dbdir"}) {
    ASSERT_EQ(::stat(Native(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(::stat(DBFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(*store->getUID(), uid);
  EXPECT_EQ(store->ProtocolVersion(), 2u);
  auto seq = store->LastSeq();
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->Seq, 0u);
  EXPECT_EQ(seq->Subseq, 0u);

  // The stash is a node filed under the store's uid. Its name is a whole path and its parent is
  // the zero id, so the path of anything stashed can be built by walking up to it as to a second
  // root.
  auto stash = store->GetNode(uid);
  ASSERT_TRUE(stash && *stash);
  EXPECT_EQ((*stash)->Name, CollDir() + "\\stash");
  EXPECT_EQ((*stash)->FStype, kDir);
  EXPECT_TRUE((*stash)->ParentID.IsZero());

  auto root = store->GetNode(rootID);
  ASSERT_TRUE(root && *root);
  // The root node's name is the full sync root path, not its last element. Paths of nodes below it
  // begin with this name, which is why a moved sync root needs this record changed.
  EXPECT_EQ((*root)->Name, syncRoot);
  EXPECT_EQ((*root)->MaintainerID, rootID);
  EXPECT_EQ((*root)->FStype, kDir);
  EXPECT_EQ((*root)->FSNodeID, *osutil::GetFSNodeIdentifierForPath(syncRoot, osutil::FSType::DIR));
  EXPECT_EQ(store->GetDir(rootID)->Dirkey, "root-directory-key-0123456789");
  EXPECT_EQ(store->GetNodeFromPath(syncRoot)->value().ID, rootID);

  // The access-control node below the true root, which itself gets no node of its own.
  auto children = store->GetNodeChildren(rootID);
  ASSERT_TRUE(children);
  EXPECT_EQ(*children, (std::unordered_map<ID, std::string>{{sharedID, "Shared"}}));
  EXPECT_EQ((*store->GetNode(sharedID))->MaintainerID, sharedID);
  EXPECT_EQ(store->GetDir(sharedID)->Dirkey, "shared-directory-key-98765");
  EXPECT_EQ(store->GetNodes()->size(), 3u);  // root, shared, stash
  // Closed before the outside tool and the raw read, so both look at a database that this store no
  // longer has open.
  ASSERT_TRUE(store->Close());

  // What lmdb-utils shows: the nine buckets, the device id, and no directory key in the clear.
  FILE* p = ::popen(("mdb_stat -n -a '" + DBFile() + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) listing += buf;
  // The command sends its error output to the same pipe, so a missing tool or an unreadable file
  // shows its reason in the failure text.
  ASSERT_EQ(::pclose(p), 0) << "mdb_stat (lmdb-utils, see scripts/setup): " << listing;
  // The newline after the name makes the match exact: without it, a bucket whose name begins with
  // the wanted one would satisfy the search.
  for (auto name : kNodeBuckets) EXPECT_NE(listing.find("Status of " + std::string(name) + "\n"), std::string::npos) << name;
  std::string file = ReadAll(DBFile());
  // The device id is stored readable, so finding it proves that the file was read and holds the
  // data. Without that, the two checks for missing key text below would also pass on an empty
  // string.
  EXPECT_NE(file.find("device-0123456789-a"), std::string::npos);
  EXPECT_EQ(file.find("root-directory-key"), std::string::npos);
  EXPECT_EQ(file.find("shared-directory-key"), std::string::npos);
}

TEST_F(NodeStoreTest, ReopeningKeepsNodesAndAMovedSyncRootIsRerooted) {
  ID file = MakeID(10);
  {
    auto store = Open();
    PutFile(*store, file, sharedID, "a.txt");
    // The cursor is moved off its starting value, so that finding 5 after the reopen shows a
    // stored cursor and not the zero of a new store.
    ASSERT_TRUE(store->UpdateSeq({5, 1}));
  }
  {
    auto store = Open();
    EXPECT_EQ(store->GetFile(file)->Hash, "h");
    EXPECT_EQ(store->LastSeq()->Seq, 5u);
  }
  // The sync root moves, its tag file with it.
  std::string moved = "C:\\Users\\Ann\\Moved";
  // No store is open at this point, since the blocks above ended and destroyed theirs. The tag
  // file moves along with the folder and keeps its uid, so the next open takes the store as its
  // own and does not wipe it.
  ASSERT_TRUE(pfs::Rename(syncRoot, moved));
  syncRoot = moved;
  auto store = Open();
  // The file was stored before the move and is not written again. Its path is new because the
  // root's name, from which the path starts, has been replaced.
  EXPECT_EQ(*store->GetNodePath(file), moved + "\\Shared\\a.txt");
  EXPECT_EQ((*store->GetNode(rootID))->Name, moved);
  EXPECT_EQ(store->GetNodeFromPath(moved + "\\Shared\\a.txt")->value().ID, file);
}

// A store belongs to one device and one tag file. When either differs at the next open, the
// contents are dropped and the store is built anew, with one log message giving the cause.
TEST_F(NodeStoreTest, AnotherDeviceOrTagFileWipesTheStore) {
  ID file = MakeID(10);
  struct Case {
    const char* name;
    std::string device;  // of the second open
    bool newTag;
    bool wiped;
    const char* logged;
  };
  // Device ids are compared by their first 16 bytes, here "device-012345678". An id ending in "-b"
  // differs at the 19th byte and still matches, while the X stands at the 8th byte and makes a
  // mismatch.
  const Case cases[] = {
      {"same device", "device-0123456789-a", false, false, nullptr},
      {"same first 16 bytes", "device-0123456789-b", false, false, nullptr},
      {"other device", "device-X123456789-a", false, true, "deviceID mismatch, WIPING STATE."},
      {"other tag file", "device-0123456789-a", true, true, "IDS DONT MATCH, WIPING STATE."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row with newTag set leaves another uid in the tag file, so each round first puts the
    // fixture's uid back.
    WriteTag(syncRoot, uid);
    {
      auto store = Open();
      ASSERT_TRUE(store->Cleanup());  // start every case from a new store
      ASSERT_TRUE(store->Close());
    }
    {
      auto store = Open();
      PutFile(*store, file, rootID, "a.txt");
    }
    ID tagUID = c.newTag ? MakeID(20) : uid;
    WriteTag(syncRoot, tagUID);
    // Capturing covers the second open and nothing else, so messages from the setup opens cannot
    // disturb the count of one below.
    auto logs = LogCapture::Install();
    auto store = Open(c.device);
    logs->Uninstall();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetNode(file)->has_value(), !c.wiped);
    EXPECT_EQ(*store->getUID(), tagUID);
    // A wipe is followed by a fresh import of the collection, so the root is there again even
    // though the file is gone.
    EXPECT_TRUE((*store->GetNode(rootID)).has_value());
    if (c.logged != nullptr) {
      EXPECT_EQ(logs->Messages(c.logged).size(), 1u);
    }
    ASSERT_TRUE(store->Close());
  }
}

// The two entries of the stash bucket are treated differently when missing. Without a device id,
// the store adopts that of the next open and keeps its data; without a uid, it cannot match the
// tag file and is built again.
TEST_F(NodeStoreTest, MissingDeviceIDIsTakenAndMissingUIDWipes) {
  ID file = MakeID(10);
  {
    auto store = Open();
    PutFile(*store, file, rootID, "a.txt");
  }
  // Opens the database file directly, beneath the store, so no store may have it open at that
  // moment. The edit is committed before the lambda returns, so the next Open sees it.
  auto editStash = [&](auto edit) {
    auto db = kv::Store::Open(DBFile());
    ASSERT_TRUE(db);
    auto tx = (*db)->Begin(true);
    auto stash = tx->GetBucket("stash");
    ASSERT_TRUE(stash);
    edit(*stash);
    ASSERT_TRUE(tx->Commit());
  };
  editStash([](kv::Bucket& b) { ASSERT_TRUE(b.Delete("deviceID")); });
  {
    // Any device is accepted here because none is recorded. Accepting it also records it, which is
    // why the next open, under the device the store was first made with, counts as a mismatch.
    auto store = Open("another-device-entirely");
    EXPECT_TRUE(store->GetNode(file)->has_value());
  }
  {
    auto logs = LogCapture::Install();
    auto store = Open("device-0123456789-a");  // the device recorded by the open above differs
    logs->Uninstall();
    EXPECT_EQ(logs->Messages("deviceID mismatch, WIPING STATE.").size(), 1u);
    // The mismatch has just wiped the file, so it is stored again; otherwise its absence at the
    // end would prove nothing about the missing uid.
    PutFile(*store, file, rootID, "a.txt");
  }
  // A store whose creation never recorded its uid reads the zero uid and is made again.
  editStash([](kv::Bucket& b) { ASSERT_TRUE(b.Delete("stash")); });
  auto store = Open();
  EXPECT_FALSE(store->GetNode(file)->has_value());
  EXPECT_EQ(*store->getUID(), uid);
}

TEST_F(NodeStoreTest, OpeningFailsCleanlyOnBadInput) {
  // The user id becomes a folder name.
  for (std::string bad : {"..", "a\\b", "a/b", "x:y", "trailing ", ""}) {
    auto s = NewSyncStore(dataDir, bad, "dev", *coll, syncRoot);
    EXPECT_FALSE(s) << bad;
  }
  // Looks for a collection folder at the top of the drive, where a user id that leads out of the
  // data folder could have put one.
  EXPECT_FALSE(std::filesystem::exists(Native("C:\\") + "/" + collID.UUID()));
  // No tag file, or one that does not decode.
  ASSERT_TRUE(pfs::Remove(TagFile()));
  EXPECT_FALSE(NewSyncStore(dataDir, userID, "dev", *coll, syncRoot));
  ASSERT_TRUE(pfs::WriteFile(TagFile(), "not a tag file"));
  EXPECT_FALSE(NewSyncStore(dataDir, userID, "dev", *coll, syncRoot));
  // A creation step that fails leaves no store folder behind.
  WriteTag(syncRoot, uid);
  // The tag file is valid again by now, so the failure comes later than in the two attempts above,
  // at the import: RootDirInfo is unset. By then store files may have been made, and the check on
  // DBFile shows that they are gone.
  collection::CollectionV1 broken;  // no root directory record to import
  broken.ID = collID;
  auto s = NewSyncStore(dataDir, userID, "dev", broken, syncRoot);
  EXPECT_FALSE(s);
  EXPECT_FALSE(std::filesystem::exists(DBFile()));
}

// Covers both lookups by path and the way back from node to path. A path below the volume that
// matches nothing is an empty result, a path on another volume is an error, and GetPathNodes
// treats an unresolved path as an error as well.
TEST_F(NodeStoreTest, PathResolution) {
  auto store = Open();
  ID dir = MakeID(10), file = MakeID(11);
  PutDir(*store, dir, rootID, "Docs");
  PutFile(*store, file, dir, "Report.txt");
  std::string path = syncRoot + "\\Docs\\Report.txt";
  std::string lower = syncRoot + "\\docs\\report.txt";
  std::string upperRoot = "C:\\USERS\\ann\\sync";

  struct Case {
    std::string path;
    std::optional<ID> exact, folded;
  };
  // In the exact lookup, letter case counts for the elements below the sync root and for a path
  // that is the sync root itself, but not for the sync root as a prefix. So the upper-case root
  // followed by \Docs\Report.txt is found, while the upper-case root alone is not.
  const Case cases[] = {
      {syncRoot, rootID, rootID},
      {path, file, file},
      {syncRoot + "\\Docs\\Missing.txt", std::nullopt, std::nullopt},
      {lower, std::nullopt, file},
      {upperRoot + "\\Docs\\Report.txt", file, file},  // the sync root part's letter case matters to neither
      {upperRoot, std::nullopt, rootID},
      {"C:\\Users\\Ann\\Other\\x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto exact = store->GetNodeFromPath(c.path);
    ASSERT_TRUE(exact) << c.path;
    EXPECT_EQ(exact->has_value() ? std::optional<ID>((*exact)->ID) : std::nullopt, c.exact) << c.path;
    auto folded = store->GetNodeFromPathCaseInsensitive(c.path);
    ASSERT_TRUE(folded) << c.path;
    EXPECT_EQ(folded->has_value() ? std::optional<ID>((*folded)->ID) : std::nullopt, c.folded) << c.path;
  }
  EXPECT_FALSE(store->GetNodeFromPath("D:\\elsewhere\\a.txt"));  // another volume

  EXPECT_EQ(store->GetPathNodes(syncRoot, userID)->size(), 1u);
  auto nodes = store->GetPathNodes(path, userID);
  ASSERT_TRUE(nodes);
  // The list runs from the sync root down to the node: root, Docs, Report.txt. The root's own path
  // therefore gives a list of one.
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[1].ID, dir);
  EXPECT_EQ((*nodes)[2].ID, file);
  auto logs = LogCapture::Install();
  // Three ways to miss: a path outside the sync root, elements in the wrong letter case, and a
  // trailing separator, which leaves an empty last element.
  for (const auto& bad : {std::string("C:\\Elsewhere\\a"), lower, syncRoot + "\\"}) {
    auto r = store->GetPathNodes(bad, userID);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrInvalidPath)) << bad;
  }
  logs->Uninstall();
  bool listed = false;  // the nodes found before the missing element
  for (const auto& r : logs->Messages("")) listed = listed || r.TextField("pathNodes") != nullptr;
  EXPECT_TRUE(listed);

  EXPECT_EQ(*store->GetNodePath(file), path);
  EXPECT_EQ(store->GetNodeChildrenNames(dir)->at("Report.txt"), file);
  EXPECT_EQ((*store->GetNodeParent(file))->ID, dir);
  // Neither a root nor an unknown id has a parent to give, and both answer with an empty result
  // instead of an error.
  EXPECT_FALSE(store->GetNodeParent(rootID)->has_value());
  EXPECT_FALSE(store->GetNodeParent(MakeID(99))->has_value());
}

// An absent node is an ordinary answer and comes back empty. An absent file, directory or link
// record is an error that names the key, and the failed read is logged as a rolled-back
// transaction.
TEST_F(NodeStoreTest, ReadsOfWhatIsNotStored) {
  auto store = Open();
  ID missing = MakeID(50), file = MakeID(10), empty = MakeID(11);
  auto logs = LogCapture::Install();
  auto node = store->GetNode(missing);
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->has_value());
  EXPECT_TRUE(logs->Messages("").empty());  // nothing logged for an absent node
  std::string notFound = "key " + missing.String() + " not found";
  EXPECT_EQ(store->GetDir(missing).error().message(), notFound);
  EXPECT_EQ(store->GetFile(missing).error().message(), notFound);
  EXPECT_EQ(store->GetLink(missing).error().message(), notFound);
  EXPECT_EQ(store->GetNodePath(missing).error().message(), notFound);
  logs->Uninstall();
  EXPECT_TRUE(logs->Mentions("transaction failed, rolling back"));

  PutFile(*store, file, rootID, "a");
  PutFile(*store, empty, rootID, "b", "");
  auto tx = store->Begin();
  ASSERT_TRUE(tx);
  // Three cases are kept apart: a file without a record gives the hash of empty content, a record
  // with an empty hash gives that empty text, and any other record gives the hash it holds.
  EXPECT_EQ(*(*tx)->GetFileHash(MakeID(12)), osutil::kEmptyHash);
  EXPECT_EQ(*(*tx)->GetFileHash(empty), "");
  EXPECT_EQ(*(*tx)->GetFileHash(file), "h");
  Status ok;
  ASSERT_TRUE((*tx)->Finish(&ok));
  // A listed child without a node record breaks the listing.
  auto raw = dynamic_cast<SyncStoreV2*>(store.get())->begin(true);
  // UpsertNode writes the node and enters it in the root's child set. Deleting the node record
  // through the raw bucket leaves the id in the set, a state the listing must report as an error
  // and not pass over.
  StoreNode orphanParent;
  orphanParent.ID = MakeID(14);
  ASSERT_TRUE((*raw)->UpsertNode(orphanParent, rootID));
  ASSERT_TRUE((*raw)->raw().GetBucket("node")->Delete(IDKey(orphanParent.ID)));
  EXPECT_EQ((*raw)->GetNodeChildren(rootID).error().message(), "key " + orphanParent.ID.String() + " not found");
}

// Child sets are written as the general encoder writes them, and read back whatever the size
// of their heads; a set in another shape still reads, and one that holds no ids does not.
TEST(ChildSetCodec, MatchesTheGeneralEncoding) {
  // The sizes lie on both sides of each change in a CBOR map's head: up to 23 members the count
  // sits in the first byte, from 24 one more byte follows, and from 256 two more.
  for (std::size_t n : {0, 1, 23, 24, 255, 256, 1000}) {
    codec::IDSet set;
    kv::cbor::Value general = kv::cbor::Value::object();
    for (std::size_t i = 0; i < n; ++i) {
      ID id = MakeID(static_cast<std::uint8_t>(i));
      // MakeID takes one byte and would repeat itself from 256 on. The upper part of i goes into a
      // second byte, so member 256 is MakeID(0) with a 1 there and stays distinct from member 0.
      id.data()[1] = static_cast<std::uint8_t>(i >> 8);
      set.insert(id);
      general[id.String()] = kv::cbor::Value::object();
    }
    const std::string bytes = codec::EncodeIDSet(set);
    // The set has no fixed order of its own, so equal bytes show that EncodeIDSet puts the members
    // into the order the general encoder uses.
    EXPECT_EQ(bytes, kv::cbor::Encode(general)) << n;
    auto decoded = codec::DecodeIDSet(bytes);
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(decoded->size(), set.size()) << n;
    EXPECT_TRUE(*decoded == set) << n;
  }
  const ID a = MakeID(7);
  std::string indefinite = "\xBF";  // a map of no stated length
  // 0x60 marks a text and 24 says that its length is in the next byte. That length is 24 because
  // the base64 text of a 16-byte id, padding included, has 24 characters.
  indefinite += static_cast<char>(0x60 | 24);  // a text of one byte's length: 24
  indefinite += static_cast<char>(24);
  indefinite += a.String();
  // 0xA0 is the empty record that is the member's value, and 0xFF is the break that ends a map of
  // no stated length.
  indefinite += "\xA0\xFF";
  EXPECT_TRUE(*codec::DecodeIDSet(indefinite) == codec::IDSet{a});
  kv::cbor::Value notIDs = kv::cbor::Value::object();
  notIDs["short"] = kv::cbor::Value::object();
  EXPECT_FALSE(codec::DecodeIDSet(kv::cbor::Encode(notIDs)));
  // A complete set followed by one more byte is refused: the decoder accepts the input as a whole
  // or not at all.
  EXPECT_FALSE(codec::DecodeIDSet(codec::EncodeIDSet({a}) + "x"));
}

// A large child set is changed in its stored bytes: after any mix of additions and removals
// they are the bytes the general encoder writes for the same members, across every size of the
// map's head; bytes of another shape are not taken for editing.
TEST(ChildSetCodec, EditedInPlaceStaysTheGeneralEncoding) {
  // Bytes 1 to 3 hold i itself, so every id is different: 256 gives 1, 0, 0 and 65,536 gives 0, 0,
  // 1. The factor 37 keeps the ids from coming in rising order, so that insertions do not simply
  // append at the end of the stored bytes.
  auto id = [](std::size_t i) {
    ID out = MakeID(static_cast<std::uint8_t>(i * 37));
    out.data()[1] = static_cast<std::uint8_t>(i >> 8);
    out.data()[2] = static_cast<std::uint8_t>(i);
    out.data()[3] = static_cast<std::uint8_t>(i >> 16);
    return out;
  };
  codec::IDSet members;
  auto edited = codec::EncodedIDSet::From(codec::EncodeIDSet(members));
  ASSERT_TRUE(edited);
  // Up across the heads of 23/24, 255/256 and 65,535/65,536 members, then partly down again.
  for (std::size_t i = 0; i < 65'600; ++i) {
    members.insert(id(i));
    ASSERT_TRUE(edited->Insert(id(i)));
  }
  EXPECT_FALSE(edited->Insert(id(5))) << "already a member";
  // Removes every third member, 21,867 in all, which leaves 43,733. That is below 65,536, so the
  // head has to shrink from five bytes to three with the entries behind it moving up.
  for (std::size_t i = 0; i < 65'600; i += 3) {
    members.erase(id(i));
    ASSERT_TRUE(edited->Erase(id(i)));
  }
  EXPECT_FALSE(edited->Erase(id(0))) << "no longer a member";
  EXPECT_EQ(edited->size(), members.size());
  // Compared inside EXPECT_TRUE because the encoding is over a megabyte long, and a failing
  // EXPECT_EQ would print both sides.
  EXPECT_TRUE(edited->bytes() == codec::EncodeIDSet(members));
  // One member is added to each size. From 23 to 24 the head grows from one byte to two, and from
  // 255 to 256 from two to three, so the entries must shift by more than the new entry's own
  // length.
  for (std::size_t n : {0, 23, 24, 255, 256}) {
    codec::IDSet some(members.begin(), std::next(members.begin(), static_cast<std::ptrdiff_t>(n)));
    auto small = codec::EncodedIDSet::From(codec::EncodeIDSet(some));
    ASSERT_TRUE(small) << n;
    const ID added = MakeID(250);
    some.insert(added);
    (void)small->Insert(added);
    EXPECT_TRUE(small->bytes() == codec::EncodeIDSet(some)) << n;
  }

  const ID a = MakeID(1), b = MakeID(2);
  std::string twoMembers = codec::EncodeIDSet({a, b});
  // An entry takes 27 bytes: two for the text's head, 24 characters and one for the empty record.
  // Two members thus make 1 + 27 + 27 = 55 bytes, and the cuts at 1 and 28 exchange the two
  // entries.
  std::string swapped = twoMembers.substr(0, 1) + twoMembers.substr(28, 27) + twoMembers.substr(1, 27);
  std::string longHead = "\xB8\x02" + twoMembers.substr(1);  // a one-byte count where none is needed
  // The last case keeps 54 of the 55 bytes, so the final empty record is missing. In-place editing
  // computes positions from the fixed layout, which is why From refuses everything that departs
  // from it.
  for (const auto& other : {swapped, longHead, twoMembers + "x", twoMembers.substr(0, 54)})
    EXPECT_FALSE(codec::EncodedIDSet::From(other));
  // DecodeIDSet is the more lenient reader: members in another order are still a valid set,
  // although they cannot be edited in place.
  EXPECT_TRUE(*codec::DecodeIDSet(swapped) == (codec::IDSet{a, b})) << "still read whole";
}

// Paths in a large folder are looked up through names the store keeps between transactions;
// every change shows in the next lookup, and a change rolled back leaves them as they were. The
// nodes along a path are found the same way.
TEST_F(NodeStoreTest, LargeFolderPathsFollowEveryChange) {
  auto store = Open();
  const ID big = MakeID(10);
  PutDir(*store, big, rootID, "Big");
  for (std::uint8_t i = 0; i < 100; ++i) PutFile(*store, MakeID(100 + i), big, fmt::format("f{}", i));
  // Resolves a path in two ways and requires them to agree. For an existing path, the last node of
  // GetPathNodes must be the one GetNodeFromPath found; for a missing one, the former must fail
  // with ErrInvalidPath while the latter returns an empty result.
  const auto at = [&](const std::string& rel) -> std::optional<ID> {
    auto node = store->GetNodeFromPath(syncRoot + "\\" + rel);
    EXPECT_TRUE(node) << rel;
    const auto found = node && *node ? std::optional<ID>((*node)->ID) : std::nullopt;
    auto along = store->GetPathNodes(syncRoot + "\\" + rel, userID);
    if (found) {
      EXPECT_TRUE(along && along->back().ID == *found) << rel;
    } else {
      EXPECT_TRUE(!along && along.error().is(ErrInvalidPath)) << rel;
    }
    return found;
  };
  // These two lookups come before any change, so that the names of the folder are already in use
  // when the changes start. A hit and a miss are both taken, since either could be remembered
  // wrongly.
  EXPECT_EQ(at("Big\\f5"), MakeID(105));
  EXPECT_EQ(at("Big\\none"), std::nullopt);

  const Version v = MakeVersion(30);
  ASSERT_TRUE(store->RenameNode(MakeID(105), kFile, "g5", v));
  ASSERT_TRUE(store->MoveNode(MakeID(106), kFile, v, rootID));
  ASSERT_TRUE(store->DeleteRecursively(MakeID(107)));
  // The name "none" was looked up above and not found. It must be found now, so an earlier miss
  // may not outlive the insertion.
  PutFile(*store, MakeID(250), big, "none");
  PutFile(*store, MakeID(108), big, "f8 again");  // a new name for the same node
  // Each change is checked from both sides: the old name must be gone and the new one must lead to
  // the same id. f9 was not touched and has to resolve as before.
  const std::pair<const char*, std::optional<ID>> cases[] = {
      {"Big\\f5", std::nullopt},       {"Big\\g5", MakeID(105)}, {"Big\\f6", std::nullopt},
      {"f6", MakeID(106)},              {"Big\\f7", std::nullopt}, {"Big\\none", MakeID(250)},
      {"Big\\f8", std::nullopt},       {"Big\\f8 again", MakeID(108)}, {"Big\\f9", MakeID(109)},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(at(rel), want) << rel;

  // Inside a transaction its own changes show before the commit; rolled back, they never do.
  auto tx = store->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->RenameNode(MakeID(109), kFile, "h9", v));
  auto inside = (*tx)->GetNodeFromPath(syncRoot + "\\Big\\h9");
  ASSERT_TRUE(inside && *inside);
  EXPECT_EQ((*inside)->ID, MakeID(109));
  // A failed Status passed to Finish makes it roll back. Its return value is dropped here, since
  // the test is about what later lookups see.
  Status failed = fail("the operation failed");
  (void)(*tx)->Finish(&failed);
  EXPECT_EQ(at("Big\\f9"), MakeID(109));
  EXPECT_EQ(at("Big\\h9"), std::nullopt);
}

// A reader begun before commits that add, remove and rename children of a large folder resolves
// its paths as of its own snapshot.
TEST_F(NodeStoreTest, LargeFolderPathsOfAnEarlierSnapshot) {
  auto store = Open();
  const ID big = MakeID(10);
  PutDir(*store, big, rootID, "Big");
  for (std::uint8_t i = 0; i < 100; ++i) PutFile(*store, MakeID(100 + i), big, fmt::format("f{}", i));
  // The interface's Begin offers no choice of mode, so the test casts to the implementation, whose
  // begin(false) gives a read transaction that can stay open while the store commits writes.
  auto v2 = dynamic_cast<SyncStoreV2*>(store.get());
  const auto at = [&](SyncTxV2& tx, const std::string& rel) -> std::optional<ID> {
    auto node = tx.GetNodeFromPath(syncRoot + "\\" + rel);
    EXPECT_TRUE(node) << rel;
    return node && *node ? std::optional<ID>((*node)->ID) : std::nullopt;
  };
  ASSERT_TRUE(v2->GetNodeFromPath(syncRoot + "\\Big\\f0"));  // the folder's names are kept

  auto beforeAdding = v2->begin(false);
  ASSERT_TRUE(beforeAdding);
  PutFile(*store, MakeID(250), big, "added");
  // The second reader starts between the two groups of changes: it has to see "added", but none of
  // the deletion, the rename or the reuse of "f5" that follow.
  auto beforeLeaving = v2->begin(false);
  ASSERT_TRUE(beforeLeaving);
  ASSERT_TRUE(store->DeleteRecursively(MakeID(105)));
  ASSERT_TRUE(store->RenameNode(MakeID(106), kFile, "g6", MakeVersion(30)));
  PutFile(*store, MakeID(251), big, "f5");  // the deleted one's name, for another node

  // For the first reader nothing has happened yet: "added" is missing, f5 is still node 105 and f6
  // has its old name, even though the store's current names differ on each of these.
  const std::pair<const char*, std::optional<ID>> first[] = {
      {"Big\\f1", MakeID(101)}, {"Big\\added", std::nullopt}, {"Big\\f5", MakeID(105)},
      {"Big\\f6", MakeID(106)}, {"Big\\g6", std::nullopt},     {"Big\\none", std::nullopt}};
  for (const auto& [rel, want] : first) EXPECT_EQ(at(**beforeAdding, rel), want) << rel;
  const std::pair<const char*, std::optional<ID>> second[] = {
      {"Big\\added", MakeID(250)}, {"Big\\f5", MakeID(105)}, {"Big\\g6", std::nullopt}, {"Big\\f7", MakeID(107)}};
  for (const auto& [rel, want] : second) EXPECT_EQ(at(**beforeLeaving, rel), want) << rel;
  for (auto* tx : {&*beforeAdding, &*beforeLeaving}) {
    Status ok;
    EXPECT_TRUE((**tx).Finish(&ok));
  }
  // A reader begun after the commits sees their combined result. f5 is now node 251, which took
  // over the name of the deleted node 105.
  auto now = v2->begin(false);
  ASSERT_TRUE(now);
  const std::pair<const char*, std::optional<ID>> latest[] = {
      {"Big\\f5", MakeID(251)}, {"Big\\g6", MakeID(106)}, {"Big\\f6", std::nullopt}, {"Big\\added", MakeID(250)}};
  for (const auto& [rel, want] : latest) EXPECT_EQ(at(**now, rel), want) << rel;
  Status ok;
  EXPECT_TRUE((*now)->Finish(&ok));
}

// The children of a large folder, changed one transaction at a time and within one, read as
// they were written: additions, moves out, deletes and a rolled-back change.
TEST_F(NodeStoreTest, LargeFolderChildrenFollowEveryChange) {
  auto store = Open();
  const ID big = MakeID(10);
  PutDir(*store, big, rootID, "Big");
  for (std::uint8_t i = 0; i < 100; ++i) PutFile(*store, MakeID(100 + i), big, fmt::format("f{}", i));
  ASSERT_TRUE(store->MoveNode(MakeID(106), kFile, MakeVersion(30), rootID));
  ASSERT_TRUE(store->DeleteRecursively(MakeID(107)));
  {
    auto tx = store->Begin();
    ASSERT_TRUE(tx);
    StoreNode node;
    node.ID = MakeID(250);
    node.Name = "rolled back";
    node.FStype = kFile;
    // UpsertNode writes the node and its place in the child set inside the transaction. Both must
    // vanish with the rollback, so node 250 may not appear in the listing below.
    ASSERT_TRUE((*tx)->UpsertNode(node, big));
    Status failed = fail("the operation failed");
    (void)(*tx)->Finish(&failed);
  }
  auto children = store->GetNodeChildren(big);
  ASSERT_TRUE(children) << children.error().message();
  // Of 100 files, 106 was moved to the root and 107 was deleted, which leaves 98.
  EXPECT_EQ(children->size(), 98u);
  for (std::uint8_t i = 0; i < 100; ++i)
    EXPECT_EQ(children->contains(MakeID(100 + i)), i != 6 && i != 7) << int(i);
  EXPECT_FALSE(children->contains(MakeID(250)));
  // Removing the folder walks its members.
  ASSERT_TRUE(store->DeleteRecursively(big));
  // Samples the first, a middle and the last member. Node 106 is not among them, because it was
  // moved out beforehand and does not belong to the removed folder.
  for (std::uint8_t i : {0, 50, 99}) EXPECT_FALSE(*store->GetNode(MakeID(100 + i))) << int(i);
}

// A large folder's set, kept between write transactions, stays the one in the file: a write that
// rolled back leaves nothing in it for the next writer, a removed set is not brought back, and
// what a later writer adds lands beside what the file holds.
TEST_F(NodeStoreTest, LargeFolderSetKeptBetweenWritesIsTheStoredOne) {
  auto store = Open();
  const ID big = MakeID(10);
  PutDir(*store, big, rootID, "Big");
  for (std::uint8_t i = 0; i < 100; ++i) PutFile(*store, MakeID(100 + i), big, fmt::format("f{}", i));
  // Adds a child to the parent's set in a transaction that is then rolled back. The file never
  // holds this id, so finding it later means that a set kept in memory was not put back.
  const auto rolledBack = [&](const ID& id, const ID& parent) {
    auto tx = store->Begin();
    ASSERT_TRUE(tx);
    StoreNode node;
    node.ID = id;
    node.Name = "rolled back";
    node.FStype = kFile;
    ASSERT_TRUE((*tx)->UpsertNode(node, parent));
    Status failed = fail("the operation failed");
    (void)(*tx)->Finish(&failed);
  };
  rolledBack(MakeID(250), big);
  // This write directly follows the rollback and changes the same set. If 250 were still in the
  // kept copy, it would be stored now together with 251.
  PutFile(*store, MakeID(251), big, "after");
  // Reads the set from the hierarchy bucket, where it is filed under the parent's UUID, and so
  // sees what the file holds and not what the store keeps in memory. No entry gives nullopt, which
  // differs from an entry with an empty set.
  const auto stored = [&](const ID& parent) -> std::optional<codec::IDSet> {
    auto db = dynamic_cast<SyncStoreV2*>(store.get())->begin(false);
    EXPECT_TRUE(db);
    auto raw = (*db)->raw().GetBucket("hierarchy")->Get(parent.UUID());
    std::optional<codec::IDSet> set;
    if (raw && *raw) set = *codec::DecodeIDSet(**raw);
    Status closeRead;
    EXPECT_TRUE((*db)->Finish(&closeRead));
    return set;
  };
  auto inFile = stored(big);
  ASSERT_TRUE(inFile);
  // The 100 files and node 251; the rolled-back 250 is not counted.
  EXPECT_EQ(inFile->size(), 101u);
  EXPECT_TRUE(inFile->contains(MakeID(251)));
  EXPECT_FALSE(inFile->contains(MakeID(250)));

  // The folder's own set goes with the folder; one made again starts empty.
  const ID other = MakeID(11);
  PutDir(*store, other, rootID, "Other");
  for (std::uint8_t i = 0; i < 80; ++i) PutFile(*store, MakeID(20 + i), other, fmt::format("o{}", i));
  ASSERT_TRUE(store->DeleteRecursively(other));
  EXPECT_FALSE(stored(other));
  PutDir(*store, other, rootID, "Other");
  PutFile(*store, MakeID(253), other, "alone");
  // Exactly one member: a kept copy of the removed folder's set would have brought back its 80 old
  // ones.
  EXPECT_EQ(stored(other), codec::IDSet{MakeID(253)});

  // Another open of the file reads the same.
  PutFile(*store, MakeID(252), big, "last");
  ASSERT_TRUE(store->Close());
  store = Open();
  auto children = store->GetNodeChildren(big);
  ASSERT_TRUE(children);
  // 100 files plus 251 and 252. The store was reopened, so nothing kept in memory by the first one
  // can have supplied them.
  EXPECT_EQ(children->size(), 102u);
  EXPECT_TRUE(children->contains(MakeID(252)) && children->contains(MakeID(251)) && !children->contains(MakeID(250)));
}

// Giving a node another parent must change three things together: the parent in its record, the
// old parent's set and the new parent's set. UpsertNode does this within one transaction, and the
// effects show there before the commit.
TEST_F(NodeStoreTest, UpsertKeepsTheHierarchyInStep) {
  auto store = Open();
  ID a = MakeID(10), b = MakeID(11), n = MakeID(12);
  PutDir(*store, a, rootID, "A");
  PutDir(*store, b, rootID, "B");
  PutFile(*store, n, a, "n");
  auto tx = store->Begin();
  StoreNode moved = *(*tx)->GetNode(n);
  moved.FSNodeID.clear();
  ASSERT_TRUE((*tx)->UpsertNode(moved, b));
  EXPECT_EQ(moved.ParentID, b);         // the caller's record is updated
  EXPECT_EQ(moved.FSNodeID, "fs-n");    // an empty identity keeps the stored one
  EXPECT_TRUE((*tx)->GetNodeChildren(a)->empty());
  EXPECT_EQ((*tx)->GetNodeChildren(b)->size(), 1u);
  moved.FSNodeID = "new-identity";
  ASSERT_TRUE((*tx)->UpsertNode(moved, b));
  Status ok;
  ASSERT_TRUE((*tx)->Finish(&ok));
  EXPECT_EQ((*store->GetNode(n))->FSNodeID, "new-identity");
  EXPECT_TRUE(store->GetNodeChildren(a)->empty());

  // The emptied set stays stored, empty.
  auto db = dynamic_cast<SyncStoreV2*>(store.get())->begin(false);
  // Read from the bucket because GetNodeChildren gives an empty result for a folder with an empty
  // set and for one without any set, and so cannot tell them apart.
  auto stored = (*db)->raw().GetBucket("hierarchy")->Get(a.UUID());
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(codec::DecodeIDSet(**stored)->empty());
  Status closeRead;
  ASSERT_TRUE((*db)->Finish(&closeRead));

  // A node without a parent becomes the root entry's node.
  ASSERT_TRUE(store->UpsertFile(n, ID{}, "C:\\New\\Root", MakeVersion(1), "h", ID{}, "", 0, 0));
  // The zero id acts as the parent of root nodes, and such a node carries a whole path as its
  // name. A lookup by that path therefore finds n, and the child set filed under the zero id
  // contains it.
  EXPECT_EQ(store->GetNodeFromPath("C:\\New\\Root")->value().ID, n);
  EXPECT_TRUE(store->GetNodeChildren(ID{})->contains(n));
  EXPECT_TRUE(store->UpsertNodeFSIdentifier("x", MakeID(77)).error().is(ErrKeyNotFound));
}

TEST_F(NodeStoreTest, MovesAndRenames) {
  auto store = Open();
  ID dir = MakeID(10), file = MakeID(11), bare = MakeID(12), link = MakeID(13), bareDir = MakeID(14);
  PutDir(*store, dir, rootID, "D");
  PutFile(*store, file, rootID, "f");
  ASSERT_TRUE(store->UpsertLink(link, rootID, "l", MakeVersion(1), MakeID(40)));
  {
    // UpsertNode writes the node without a file or directory record. UpsertFile and UpsertDir
    // would add one, so this is how the two bare nodes needed below are made.
    auto tx = store->Begin();
    StoreNode n;
    n.ID = bare;
    n.Name = "bare";
    n.FStype = kFile;
    ASSERT_TRUE((*tx)->UpsertNode(n, rootID));
    StoreNode d;
    d.ID = bareDir;
    d.Name = "bareDir";
    d.FStype = kDir;
    ASSERT_TRUE((*tx)->UpsertNode(d, rootID));
    Status ok;
    ASSERT_TRUE((*tx)->Finish(&ok));
  }
  Version v = MakeVersion(30);
  ASSERT_TRUE(store->MoveNode(file, kFile, v, dir));
  EXPECT_EQ(*store->GetNodePath(file), syncRoot + "\\D\\f");
  // A move touches the file record as well as the node: the version is replaced while the hash
  // stays.
  EXPECT_EQ(store->GetFile(file)->Version, v);
  EXPECT_EQ(store->GetFile(file)->Hash, "h");
  ASSERT_TRUE(store->RenameNode(dir, kDir, "E", v));
  // The file's own records are not changed by the rename of its folder. Its path is new because it
  // is put together from the names of its parents.
  EXPECT_EQ(*store->GetNodePath(file), syncRoot + "\\E\\f");
  EXPECT_EQ(store->GetDir(dir)->Version, v);
  EXPECT_EQ(store->GetDir(dir)->Dirkey, "key-D");

  // A file without its record gets one holding the empty-content hash.
  ASSERT_TRUE(store->RenameNode(bare, kFile, "bare2", v));
  EXPECT_EQ(store->GetFile(bare)->Hash, osutil::kEmptyHash);
  // A directory without its record cannot move, and nothing changes.
  auto r = store->MoveNode(bareDir, kDir, v, dir);
  EXPECT_TRUE(r.error().is(ErrKeyNotFound));
  // The missing directory record makes the move fail as a whole: the old path shows that the node
  // was not left halfway under the new parent.
  EXPECT_EQ(*store->GetNodePath(bareDir), syncRoot + "\\bareDir");
  // The type given by the caller must agree with the stored one; a file moved as a directory is
  // refused.
  EXPECT_EQ(store->MoveNode(file, kDir, v, rootID).error().message(), "fstype mismatches");
  EXPECT_EQ(store->RenameNode(link, kLink, "x", v).error().message(), "not implemented");
}

// Deletion must reach every level: top holds mid and sibling, and mid holds leaf. Stashing, by
// contrast, keeps the records and changes where the node hangs and what it is called.
TEST_F(NodeStoreTest, DeletesAndTheStash) {
  auto store = Open();
  ID top = MakeID(10), mid = MakeID(11), leaf = MakeID(12), sibling = MakeID(13);
  PutDir(*store, top, rootID, "top");
  PutDir(*store, mid, top, "mid");
  PutFile(*store, leaf, mid, "leaf");
  PutFile(*store, sibling, top, "sibling");
  ASSERT_TRUE(store->DeleteRecursively(top));
  for (const auto& id : {top, mid, leaf, sibling}) {
    EXPECT_FALSE(store->GetNode(id)->has_value());
    EXPECT_TRUE(store->GetNodeChildren(id)->empty());
  }
  // The directory and file records must go along with the nodes, otherwise they would stay behind
  // with nothing leading to them.
  EXPECT_FALSE(store->GetDir(mid));
  EXPECT_FALSE(store->GetFile(leaf));
  EXPECT_FALSE(store->GetNodeChildren(rootID)->contains(top));
  // Deleting an id that is not stored counts as success, so a deletion may be repeated.
  EXPECT_TRUE(store->DeleteRecursively(MakeID(60)));

  // Stashed: named by its UUID under the stash folder, its records kept.
  PutDir(*store, top, rootID, "top");
  PutFile(*store, leaf, top, "leaf");
  auto tx = store->Begin();
  ASSERT_TRUE((*tx)->Stash(top));
  Status ok;
  ASSERT_TRUE((*tx)->Finish(&ok));
  // Under the stash folder the node is named by its UUID, so two stashed nodes with the same name
  // cannot collide. The leaf keeps its name and follows its parent.
  EXPECT_EQ(*store->GetNodePath(top), CollDir() + "\\stash\\" + top.UUID());
  EXPECT_EQ(*store->GetNodePath(leaf), CollDir() + "\\stash\\" + top.UUID() + "\\leaf");
  EXPECT_EQ(store->GetDir(top)->Dirkey, "key-top");

  // Without a stash entry the stash fails, naming the node.
  auto raw = dynamic_cast<SyncStoreV2*>(store.get())->begin(true);
  ASSERT_TRUE((*raw)->raw().GetBucket("stash")->Delete("stash"));
  // The entry that is missing is the stash's own, yet the error names the node that was to be
  // stashed.
  EXPECT_EQ((*raw)->Stash(leaf).error().message(), "key " + leaf.String() + " not found");
}

// Importing a tree replaces the root and the access-control nodes below it on a store that already
// has content. The test goes from the full view to a partial one, then to protocol 1, and ends
// with collections that do not fit their protocol.
TEST_F(NodeStoreTest, ACLTreeImport) {
  auto store = Open();
  ID file = MakeID(10);
  PutFile(*store, file, sharedID, "f");
  ID newRoot = MakeID(30);
  ID aclA = MakeID(31);

  // A partial view without a root: the pseudo root.
  collection::CollectionV2 partial;
  partial.Attributes.ID = collID;
  collection::ACLNode a;
  a.ID = aclA;
  a.ParentID = collection::PseudoRoot().ID;
  a.Name = "A";
  a.NameKey = "key-A";
  partial.ACLTree.emplace(aclA, a);
  ASSERT_TRUE(store->UpsertACLTree(partial, syncRoot));
  ID pseudo = collection::PseudoRoot().ID;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pseudo.data()), 8), "pseudoID");
  auto root = store->GetNodeFromPath(syncRoot);
  ASSERT_TRUE(root && *root);
  // The view has no root directory of its own, so the sync root path now leads to the pseudo root,
  // to which the partial tree's node names itself as a child.
  EXPECT_EQ((*root)->ID, pseudo);
  EXPECT_EQ(store->GetDir(pseudo)->Dirkey, "");
  EXPECT_EQ(store->GetDir(pseudo)->Version, collection::PseudoRoot().Version);
  EXPECT_EQ(*store->GetNodePath(aclA), syncRoot + "\\A");
  // The old root's children lost their records; their own descendants were left.
  EXPECT_FALSE(store->GetNode(sharedID)->has_value());
  EXPECT_TRUE(store->GetNode(file)->has_value());

  // Protocol 1: only the root's records.
  collection::CollectionV1 v1;
  v1.ID = collID;
  v1.RootDirInfo = std::make_shared<collection::RootDirInfo>();
  v1.RootDirInfo->ID = newRoot;
  v1.RootDirInfo->Version = MakeVersion(5);
  v1.RootDirInfo->Key = "v1-root-key";
  ASSERT_TRUE(store->UpsertACLTree(v1, syncRoot));
  EXPECT_EQ(store->GetNodeFromPath(syncRoot)->value().ID, newRoot);
  EXPECT_EQ(store->GetDir(newRoot)->Dirkey, "v1-root-key");
  EXPECT_TRUE(store->GetNodeChildren(newRoot)->empty());

  using collection::testing::WrongKind;
  EXPECT_TRUE(store->UpsertACLTree(WrongKind(1), syncRoot).error().is(collection::ErrExpectedCollectionV1));
  EXPECT_TRUE(store->UpsertACLTree(WrongKind(2), syncRoot).error().is(collection::ErrExpectedCollectionV2));
  EXPECT_TRUE(store->UpsertACLTree(WrongKind(3), syncRoot).error().is(collection::ErrInvalidProtocolVersion));
}

// The cursor may stay at the same Seq or rise, but not fall. {10, 2} is accepted after {10, 5},
// while {9, 9} is refused and leaves 10 in place. Going back to zero takes ResetSeq.
TEST_F(NodeStoreTest, SnapshotCursor) {
  auto store = Open();
  ASSERT_TRUE(store->UpdateSeq({10, 5}));
  ASSERT_TRUE(store->UpdateSeq({10, 2}));  // Subseq takes no part in the comparison
  EXPECT_EQ(store->LastSeq()->Subseq, 2u);
  EXPECT_EQ(store->UpdateSeq({9, 9}).error().message(), "new seq should be higher");
  EXPECT_EQ(store->LastSeq()->Seq, 10u);
  ASSERT_TRUE(store->ResetSeq());
  EXPECT_EQ(store->LastSeq()->Seq, 0u);
  auto ro = dynamic_cast<SyncStoreV2*>(store.get())->begin(false);
  // A read-only transaction does not give the cursor, whereas the store's own LastSeq does.
  EXPECT_FALSE((*ro)->LastSeq());
}

// A request is identified by the version together with the flag. The same version tracked with
// false is unknown when asked for with true, and each is removed on its own.
TEST_F(NodeStoreTest, RequestTracking) {
  auto store = Open();
  Version v = MakeVersion(3);
  ASSERT_TRUE(store->Track(v, false));
  EXPECT_FALSE(*store->Tracked(v, true));
  EXPECT_TRUE(*store->Tracked(v, false));
  ASSERT_TRUE(store->RemoveRequest(v, false));
  EXPECT_FALSE(*store->Tracked(v, false));
  ASSERT_TRUE(store->Track(v, true));
  ASSERT_TRUE(store->ClearRequests());
  EXPECT_FALSE(*store->Tracked(v, true));
}

// The tag file ties the store to its sync root. Once it is gone, a transaction already open cannot
// commit and new ones do not start, while request tracking and the reset of the cursor go on
// working.
TEST_F(NodeStoreTest, WithTheTagFileGoneWritesFailAndLeaveNothing) {
  auto store = Open();
  ID file = MakeID(10), later = MakeID(11);
  // A transaction that is open when the tag file disappears.
  auto tx = store->Begin();
  ASSERT_TRUE(tx);
  StoreNode n;
  n.ID = file;
  n.Name = "f";
  ASSERT_TRUE((*tx)->UpsertNode(n, rootID));
  ASSERT_TRUE(pfs::Remove(TagFile()));
  auto logs = LogCapture::Install();
  // The outcome passed in is good, so the failure comes from Finish itself. It is reported twice:
  // in the returned value and in this Status, which is changed to the error.
  Status err;
  auto finished = (*tx)->Finish(&err);
  logs->Uninstall();
  EXPECT_FALSE(finished);  // not reported as success: nothing was committed
  EXPECT_FALSE(err);
  EXPECT_TRUE(logs->Mentions("gone, commits no longer allowed"));

  EXPECT_FALSE(store->UpsertFile(later, rootID, "g", MakeVersion(1), "h", rootID, "", 0, 0));
  EXPECT_FALSE(store->Begin());
  EXPECT_FALSE(store->LastSeq());
  EXPECT_FALSE(store->UpdateSeq({1, 0}));
  Version v = MakeVersion(4);
  EXPECT_TRUE(store->Track(v, false));
  EXPECT_TRUE(*store->Tracked(v, false));
  EXPECT_TRUE(store->ClearRequests());
  EXPECT_TRUE(store->ResetSeq());

  WriteTag(syncRoot, uid);
  // With the tag file back under the same uid, the open store can be read again. Neither the write
  // that was pending nor the one attempted later has left a trace.
  EXPECT_FALSE(store->GetNode(file)->has_value());
  EXPECT_FALSE(store->GetNode(later)->has_value());
}

TEST_F(NodeStoreTest, CloseWaitsForAnOpenTransactionAndLaterOperationsFail) {
  auto store = Open();
  auto tx = store->Begin();
  ASSERT_TRUE(tx);
  // Waiting here would never end, because the transaction being waited for belongs to the same
  // thread. Close therefore fails at once and the store stays usable.
  EXPECT_TRUE(store->Close().error().is(kv::kErrTxOpenOnThisThread));

  std::atomic<bool> finished{false}, finishedBeforeClose{false};
  std::thread closer([&] {
    EXPECT_TRUE(store->Close());
    // Read right after Close returns. It is true only if the main thread had already set the flag,
    // which shows that Close did not return while the transaction was still open.
    finishedBeforeClose = finished.load();
  });
  // Watched from a thread of its own: this one holds the writer slot.
  std::atomic<bool> closing{false};
  // Polls until a read fails, which is the sign that Close has begun and turns new operations
  // away. Finishing the transaction before that point would leave the waiting untested.
  std::thread watcher([&] { closing = WaitFor([&] { return !store->GetNode(rootID); }); });
  watcher.join();
  ASSERT_TRUE(closing);
  // The open transaction still works until it is finished.
  EXPECT_EQ((*tx)->GetNode(rootID)->Name, syncRoot);
  // Set before Finish and not after it: as soon as the transaction ends, the other thread may
  // return from Close and read the flag.
  finished = true;
  Status ok;
  EXPECT_TRUE((*tx)->Finish(&ok));
  closer.join();
  EXPECT_TRUE(finishedBeforeClose);
  EXPECT_TRUE(store->GetNode(rootID).error().is(kv::kErrStoreClosed));
  EXPECT_FALSE(store->Track(MakeVersion(1), false));
}

// A database file has one holder at a time. A second open on the holder's own thread fails
// immediately, since it would wait for itself; one on another thread waits until the holder
// closes.
TEST_F(NodeStoreTest, SecondOpenWaitsForTheFirstAndTheHolderFailsAtOnce) {
  auto first = Open();
  auto again = NewSyncStore(dataDir, userID, "device-0123456789-a", *coll, syncRoot);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kv::kErrAlreadyOpen));

  ID file = MakeID(10);
  std::optional<bool> seen;
  std::thread other([&] {
    auto second = NewSyncStore(dataDir, userID, "device-0123456789-a", *coll, syncRoot);
    ASSERT_TRUE(second) << second.error().message();
    seen = (*second)->GetNode(file)->has_value();
  });
  // The write below must happen while the other open is already waiting. Continuing once one
  // waiter is counted makes that order certain.
  ASSERT_TRUE(WaitFor([&] { return kv::detail::WaitingOpens(DBFile()) == 1; }));
  PutFile(*first, file, rootID, "written while the other waits");
  ASSERT_TRUE(first->Close());
  other.join();
  // The waiting open sees the file written in the meantime, so it read the database after the
  // first store closed. The optional stays empty if that open failed, which fails here too.
  EXPECT_EQ(seen, true);
}

TEST_F(NodeStoreTest, CyclesInStoredParentsOrChildSetsFailInsteadOfLooping) {
  auto store = Open();
  ID a = MakeID(10), b = MakeID(11);
  PutDir(*store, a, rootID, "a");
  PutDir(*store, b, a, "b");
  // a under b while b is under a: each names the other as parent, each set holds the other.
  auto tx = store->Begin();
  StoreNode na = *(*tx)->GetNode(a);
  // This takes a from the root and puts it under b, its own child. The single upsert is accepted,
  // so the operations that walk the hierarchy have to notice the loop themselves.
  ASSERT_TRUE((*tx)->UpsertNode(na, b));
  Status ok;
  ASSERT_TRUE((*tx)->Finish(&ok));
  // The path is found by walking up through the parents and the deletion walks down through the
  // child sets. Each has to recognise a node it has met before.
  EXPECT_TRUE(store->GetNodePath(a).error().is(ErrHierarchyCycle));
  EXPECT_TRUE(store->DeleteRecursively(a).error().is(ErrHierarchyCycle));
  EXPECT_TRUE(store->GetNode(a)->has_value());  // rolled back
}

TEST_F(NodeStoreTest, SyncRootPathWithAStar) {
  syncRoot = (dir / "sync*root");  // a Linux path may hold one
  WriteTag(syncRoot, uid);
  {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetNodeFromPath(syncRoot)->value().ID, rootID);
  }
  // The second open has to find the stored root under a name that contains the star and keep using
  // it.
  auto store = Open();
  ASSERT_TRUE(store);
  auto tx = store->Begin();
  EXPECT_EQ((*tx)->rootNode()->Name, syncRoot);
}

TEST_F(NodeStoreTest, DirectoryKeyThatDoesNotOpenIsAnError) {
  auto store = Open();
  auto raw = dynamic_cast<SyncStoreV2*>(store.get())->begin(true);
  // A value stored in the clear, as an unsealing store would have left it.
  ASSERT_TRUE((*raw)->raw().GetBucket("dir")->Put(IDKey(sharedID), codec::EncodeDir({sharedID, MakeVersion(1), "plain"})));
  // The record itself decodes, but its key was put in without sealing. GetDir must report an error
  // and not hand out "plain" as if it were the directory's key.
  EXPECT_FALSE((*raw)->GetDir(sharedID));
}

TEST(NodeStoreCodec, RecordsRoundTripByFieldName) {
  // The first two values are the parent and then the id, as the text form below shows: id 2,
  // parent 1. The ids and numbers all differ, so a mix-up of two fields in the encoding would
  // show.
  StoreNode n{MakeID(1), MakeID(2), "name", kLink, 5, 6, MakeID(3), "fs", MakeID(4)};
  EXPECT_EQ(*codec::DecodeNode(codec::EncodeNode(n)), n);
  StoreFile f{MakeID(1), MakeVersion(2), "hash"};
  EXPECT_EQ(*codec::DecodeFile(codec::EncodeFile(f)), f);
  StoreLink l{MakeID(1), MakeVersion(2), MakeID(3)};
  EXPECT_EQ(*codec::DecodeLink(codec::EncodeLink(l)), l);
  codec::IDSet set{MakeID(1), MakeID(2)};
  EXPECT_EQ(*codec::DecodeIDSet(codec::EncodeIDSet(set)), set);
  // The first letter, 0x67, announces a CBOR text of 7 bytes, but 6 follow, so decoding fails on
  // input that is too short.
  EXPECT_FALSE(codec::DecodeNode("garbage"));
  EXPECT_EQ(n.String(), "<id:" + MakeID(2).String() + " name:name pid:" + MakeID(1).String() + " mid:" +
                            MakeID(3).String() + " type:LINK sync:fs>");
}

}  // namespace
}  // namespace zx::appdata

namespace zx::appdata {
namespace {

// All threads write under the same parent, so each transaction changes the same child set. If two
// of them worked from the same older state, one thread's files would be missing from the set
// afterwards.
TEST_F(NodeStoreTest, FilesAndTrackedRequestsFromSeveralThreadsAreAllStored) {
  auto store = Open();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      EXPECT_TRUE(store->Track(MakeVersion(50 + t), false));
      // Thread t uses the ids 100 + 2t and 101 + 2t, so thread 0 has 100 and 101 and thread 5 has
      // 110 and 111. Names and versions are separate as well, so no thread replaces another's
      // file.
      const std::vector<FileRecord> files{
          {MakeID(100 + 2 * t), rootID, fmt::format("a{}", t), MakeVersion(60 + t), "ha", rootID, "", 1, 2},
          {MakeID(101 + 2 * t), rootID, fmt::format("b{}", t), MakeVersion(60 + t), "hb", rootID, "", 1, 2}};
      EXPECT_TRUE(store->UpsertFiles(files));
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(*store->Tracked(MakeVersion(50 + t), false));
    EXPECT_EQ(store->GetFile(MakeID(100 + 2 * t))->Hash, "ha");
    EXPECT_EQ(store->GetFile(MakeID(101 + 2 * t))->Hash, "hb");
    // Looking the file up by path goes through the root's children, whereas GetFile reads the
    // record by id and would succeed even if the entry in the child set had been lost.
    EXPECT_EQ(store->GetNodeFromPath(pfs::Join(syncRoot, fmt::format("b{}", t)))->value().ID, MakeID(101 + 2 * t));
  }
}

}  // namespace
}  // namespace zx::appdata
