/*
 * Runs the rewrap build on small in-memory trees with real key pairs and opens the resulting keys
 * again to compare them with the plaintext they were made from. The Tree fixture holds the
 * collection, the snapshot and the expected plaintexts, and its helpers list an entry in its
 * parent and add its record in one step. Tests often edit a stored record afterwards to break it,
 * then call build and check updates, failures, counters and log lines. Several builds may run on
 * one Tree, so a later build sees the edits made before it.
 */
#include "drive/filesync_daemon/csclient/rewrap_walk.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"

namespace zx::csclient {
namespace rewrap_walk_test {

using collection::testing::TestID;
namespace pb = ::collection;

const std::string kUser = "alice@example.com";
const ID kColl = TestID('c');
const ID kNew = TestID('N');   // the new maintainer
const ID kPast = TestID('P');  // the node the stale items are wrapped for
// The letter matters: a directory made with 'Q' gets this same ID, which is how the tests put the
// nested ACL node into the tree.
const ID kNested = TestID('Q');

// A protocol-2 collection with three ACL nodes and a snapshot below the new maintainer's
// directory, built entry by entry with real keys.
struct Tree {
  collection::CollectionV2 coll;
  collection::IndexedSnapshot snap{kUser};
  std::unordered_map<ID, collection::PrivateKey> readers;
  std::unordered_map<ID, std::string> plainKeys;  // what every wrapped key of an entry must open to
  std::map<std::string, std::string> pointers;  // pointer block id -> its plain pointer text
  pb::FSMessage_Dir* top = nullptr;

  // Gives each of the three nodes its own key pair and keeps the private reader keys, so a test
  // can wrap for any node and open the result later.
  Tree() {
    coll.Attributes.ID = kColl;
    coll.Keys = std::make_shared<collection::PermissionKeys>(*collection::NewCollectionV2Keys());
    for (const ID& id : {kNew, kPast, kNested}) {
      collection::ACLNode n;
      n.ID = id;
      n.Keys = *collection::NewACLPermission();
      readers.emplace(id, *n.Keys->ReaderKey(-1));
      coll.ACLTree[id] = n;
    }
    // Has no version and no wrapped key, because a full build starts with this directory's entries
    // and leaves its own key alone.
    pb::FSMessage_Dir d;
    d.set_id(kNew.str());
    d.set_maintainer_id(kNew.str());
    d.set_read_key_node_id(kNew.str());
    snap.AddDir(d);
    // The snapshot hands out const records. The cast lets tests add entries to, or damage, the
    // record the snapshot itself holds, so the next build sees the change.
    top = const_cast<pb::FSMessage_Dir*>(snap.GetDir(kNew));
  }

  pb::FSWrappedKey wrapFor(const ID& node, const std::string& plain) const {
    return *collection::WrapFSK(plain, *readers.at(node).Public());
  }
  static void list(pb::FSMessage_Dir& parent, const ID& id, pb::FSType type) {
    auto* e = parent.add_entries();
    e->set_id(id.str());
    e->set_type(type);
  }
  pb::FSMessage_Dir* dirRecord(const ID& id) { return const_cast<pb::FSMessage_Dir*>(snap.GetDir(id)); }

  // A directory listed in `parent`, its key wrapped for readKeyNode.
  ID dir(pb::FSMessage_Dir& parent, char c, const ID& readKeyNode, const ID& maintainer = kNew) {
    const ID id = TestID(static_cast<std::uint8_t>(c));
    pb::FSMessage_Dir d;
    d.set_id(id.str());
    // 32 bytes made of the entry's letter, so an update's old version can be checked by length and
    // compared with its new one.
    d.set_version(std::string(32, c));
    d.set_parent_id(parent.id());
    d.set_maintainer_id(maintainer.str());
    d.set_read_key_node_id(readKeyNode.str());
    // Kept before wrapping, as the value that the rewrapped key has to open to.
    plainKeys[id] = *collection::NewFileKey(kUser);
    *d.mutable_wrapped_dir_key() = wrapFor(readKeyNode, plainKeys[id]);
    list(parent, id, pb::DIR);
    snap.AddDir(d);
    return id;
  }
  // A file of BASIC and POINTER blocks (types in order) whose keys are wrapped for readKeyNode.
  ID file(pb::FSMessage_Dir& parent, char c, const ID& readKeyNode, std::vector<pb::FSBlockType> blocks,
          const ID& maintainer = kNew) {
    const ID id = TestID(static_cast<std::uint8_t>(c));
    pb::FSMessage_File f;
    f.set_id(id.str());
    f.set_version(std::string(32, c));
    f.set_parent_id(parent.id());
    f.set_maintainer_id(maintainer.str());
    f.set_read_key_node_id(readKeyNode.str());
    plainKeys[id] = *collection::NewFileKey(kUser);
    // Each block wraps the same plaintext key anew, so a single expected value per file covers its
    // blocks. An empty list gives a file without blocks.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      auto* b = f.add_data();
      *b->mutable_wrapped_key() = wrapFor(readKeyNode, plainKeys[id]);
      b->set_block_type(blocks[i]);
      // A pointer block's ID is itself ciphertext: the hex of its text wrapped for the read-key
      // node. A rewrap has to replace the ID as well as the key, and the map keeps the old ID so
      // the test can find the text that the new one must open to.
      if (blocks[i] == pb::POINTER) {
        const std::string text = fmt::format("{}/block-{}-{}", hex::encode(kColl.view()), c, i);
        auto wrapped = readers.at(readKeyNode).Public()->Wrap(text);
        b->set_id(hex::encode(wrapped->wrapped));
        pointers[b->id()] = text;
      } else {
        b->set_id(fmt::format("block-{}-{}", c, i));
      }
    }
    list(parent, id, pb::FILE);
    snap.AddFile(f);
    return id;
  }

  // Passes kNew both as the target maintainer and as the owner of the new reader key. Tests that
  // need another snapshot call the build function directly.
  Result<RewrapBuildResult> build(const RewrapContentTreeOptions& opts, const Context& ctx = Context()) {
    return rewrapContentTreeUnderNewMaintainer(ctx, snap, coll, readers.at(kNew), kNew, "trace-9", kUser, opts);
  }
};

// Points into the given result, so the result must outlive the pointer. Null means the entry got
// no update.
const pb::FSRequest_Update* updateOf(const RewrapBuildResult& r, const ID& id) {
  for (const auto& u : r.BulkUpload.Updates)
    if (collection::ToID(u.id()) == id) return &u;
  return nullptr;
}

TEST(RewrapWalk, StaleDirsAndFilesGetOneRecordEachThatOpensWithTheNewKeys) {
  Tree t;
  const ID stale = t.dir(*t.top, 'a', kPast);
  // Already wrapped for kNew, so it gets no update itself. The stale file below it shows that the
  // walk still goes into such a directory.
  const ID current = t.dir(*t.top, 'b', kNew);
  const ID inner = t.file(*t.dirRecord(current), 'f', kPast, {pb::BASIC, pb::POINTER, pb::BASIC});
  const ID empty = t.file(*t.dirRecord(stale), 'e', kPast, {});
  // Governed by kPast as well as wrapped for it, which makes it the one item of this first build
  // that needs extra signing keys.
  const ID underPast = t.file(*t.top, 'g', kPast, {pb::BASIC}, kPast);
  const ID link = TestID('L');
  Tree::list(*t.top, link, pb::LINK);
  t.dir(*t.top, 'Q', kNested);  // the nested ACL node's directory, listed under the maintainer

  RewrapContentTreeOptions opts;
  auto log = testing::LogCapture::Install();
  auto r = t.build(opts);
  log->Uninstall();
  ASSERT_TRUE(r) << r.error().message();

  // Directories a and b count here, while Q counts as an ACL node. The four updates are a, its
  // empty file e, file f below b, and file g.
  EXPECT_EQ(r->Stats.DirsVisited, 2);
  EXPECT_EQ(r->Stats.FilesVisited, 3);
  EXPECT_EQ(r->Stats.ACLNodesVisited, 1);
  EXPECT_EQ(r->Stats.SkippedACLNodes, 1);
  EXPECT_EQ(r->Stats.UnknownSnapshotEntries, 1);
  EXPECT_EQ(r->Stats.UpdatesBuilt, 4);
  EXPECT_EQ(r->status(), "success_with_skips");  // the link
  EXPECT_TRUE(r->Failures.empty());
  EXPECT_EQ(updateOf(*r, current), nullptr);
  // Depth-first, in listing order.
  std::vector<ID> order;
  for (const auto& u : r->BulkUpload.Updates) order.push_back(collection::ToID(u.id()));
  // The maintainer's directory lists a, b, g, the link and Q. Walking a gives a and then e, b
  // gives only f, and g follows.
  EXPECT_EQ(order, (std::vector<ID>{stale, empty, inner, underPast}));

  // Holds only the new reader key, so a key that opens here no longer depends on kPast.
  collection::PermissionRoleKey newReaders{{0, t.readers.at(kNew)}};
  for (const auto& u : r->BulkUpload.Updates) {
    const ID id = collection::ToID(u.id());
    SCOPED_TRACE(id.UUID());
    ASSERT_EQ(u.changes_size(), 1);
    const auto& c = u.changes(0);
    EXPECT_EQ(c.op(), pb::FSRequest_Update::REWRAP);
    EXPECT_EQ(c.read_key_node_id(), kNew.str());
    EXPECT_EQ(u.old_version().size(), 32u);
    EXPECT_NE(u.new_version(), u.old_version());
    if (c.has_new_dir_key()) {
      EXPECT_EQ(*collection::UnwrapFSKWithKeyVersion(c.new_dir_key(), newReaders, kUser), t.plainKeys[id]);
    }
    for (const auto& b : c.block_updates()) {
      EXPECT_EQ(*collection::UnwrapFSKWithKeyVersion(b.rewrapped_key(), newReaders, kUser), t.plainKeys[id]);
      if (auto p = t.pointers.find(b.block_id()); p != t.pointers.end()) {
        // The new ID is decoded from hex back to ciphertext and put into a wrapped-key message, so
        // the same unwrap call can open the pointer text.
        pb::FSWrappedKey newID;
        newID.set_wrapped_key(*hex::decode(b.new_block_id()));
        EXPECT_EQ(*collection::UnwrapFSKWithKeyVersion(newID, newReaders, kUser), p->second);
      } else {
        // A basic block's ID is no ciphertext, so only its key changes.
        EXPECT_FALSE(b.has_new_block_id());
      }
    }
  }
  EXPECT_EQ(updateOf(*r, inner)->changes(0).block_updates_size(), 3);
  // A file without blocks still gets a record, because its read-key node has to change even though
  // there is no key to wrap.
  EXPECT_EQ(updateOf(*r, empty)->changes(0).block_updates_size(), 0);
  // The file still governed by the past maintainer brings its ACL writer signature along.
  EXPECT_EQ(r->AdditionalACLSignKeys.size(), 2u);
  EXPECT_EQ(log->Messages("reached acl node in rewrapping descendants").size(), 1u);
  // No plaintext key may show up in the log, whatever the build writes there.
  for (const auto& [id, key] : t.plainKeys) EXPECT_FALSE(log->Mentions(key));

  // With descendants on, the nested node's stale content goes under the nested node.
  const ID nested = kNested;
  // Governed by Q but wrapped for kPast. Q is not the build's primary maintainer, so its pair of
  // keys joins that of kPast: 2 + 2 = 4.
  const ID belowNested = t.file(*t.dirRecord(nested), 'n', kPast, {pb::BASIC}, nested);
  opts.RewrapDescendantACLNodes = true;
  auto deep = t.build(opts);
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_NE(updateOf(*deep, belowNested), nullptr);
  EXPECT_EQ(updateOf(*deep, belowNested)->changes(0).read_key_node_id(), nested.str());
  // The nested node's own directory key stays as it is; only the content below it moves.
  EXPECT_EQ(updateOf(*deep, nested), nullptr);
  EXPECT_EQ(deep->Stats.SkippedACLNodes, 0);
  EXPECT_EQ(deep->AdditionalACLSignKeys.size(), 4u);  // the past maintainer's and the nested node's
}

TEST(RewrapWalk, FailuresAreRecordedAndTheRestIsBuilt) {
  Tree t;
  const ID keyless = t.dir(*t.top, 'k', kPast);
  t.dirRecord(keyless)->clear_wrapped_dir_key();
  t.file(*t.dirRecord(keyless), 'u', kPast, {pb::BASIC});  // not walked
  const ID holed = t.file(*t.top, 'h', kPast, {pb::BASIC, pb::BASIC, pb::BASIC});
  // Damages only the middle block, so the failure must name index 1 of 3 and the two sound blocks
  // must not yield a partial update.
  const_cast<pb::FSMessage_File*>(t.snap.GetFile(holed))->mutable_data(1)->clear_wrapped_key();
  const ID badPointer = t.file(*t.top, 'p', kPast, {pb::POINTER});
  const_cast<pb::FSMessage_File*>(t.snap.GetFile(badPointer))->mutable_data(0)->set_id("not hex");
  // Its key opens through kPast, so the update is built first. It is taken back when no signing
  // keys can be found for the unknown maintainer.
  const ID orphan = t.dir(*t.top, 'o', kPast, TestID('X'));  // governed by a node nobody knows
  const ID fine = t.file(*t.top, 'z', kPast, {pb::BASIC});

  auto r = t.build(RewrapContentTreeOptions{});
  ASSERT_TRUE(r) << r.error().message();
  // Failures come in walk order: k, h, p, o. The file below k adds none, since the walk does not
  // go below a directory whose own key failed.
  ASSERT_EQ(r->Failures.size(), 4u);
  const auto& noKey = r->Failures[0];
  EXPECT_EQ(noKey.NodeID, keyless);
  EXPECT_EQ(noKey.Phase, "unwrap_dir_key");
  EXPECT_EQ(noKey.ParentDirID, kNew);
  // The wrapping text comes first and the cause after the colon.
  EXPECT_EQ(noKey.Err->message(), "failed to rewrap dir " + keyless.UUID() + ": rewrapDir.currentWrappedKey=nil");
  const auto& hole = r->Failures[1];
  EXPECT_EQ(hole.Phase, "unwrap_file_block_key");
  EXPECT_EQ(hole.BlockIndex, 1);
  EXPECT_EQ(hole.NumBlocks, 3);
  EXPECT_EQ(hole.ParentDirID, kNew);
  EXPECT_EQ(r->Failures[2].Phase, "unwrap_pointer_block_id");
  // rfind with position 0 matches only at the start, so the test fixes the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r->Failures[2].Err->message().rfind("invalid pointer block id not hex", 0), 0u);
  const auto& past = r->Failures[3];
  EXPECT_EQ(past.NodeID, orphan);
  EXPECT_EQ(past.Phase, "missing_past_maintainer");
  EXPECT_EQ(past.Err->message(), "past maintainer not found " + TestID('X').UUID());
  // The directories are k and o, the files h and p.
  EXPECT_EQ(r->Stats.FailedDirs, 2);
  EXPECT_EQ(r->Stats.FailedFiles, 2);
  // Only the sound file is left in the list.
  ASSERT_EQ(r->BulkUpload.Updates.size(), 1u);
  EXPECT_EQ(collection::ToID(r->BulkUpload.Updates[0].id()), fine);
  EXPECT_EQ(r->Stats.UpdatesBuilt, 1);
}

// A snapshot from the server need not be a tree: a folder that lists itself, two folders that
// list each other, or a folder that lists the maintainer's own directory end the build with an
// error naming the folder reached again, instead of walking until the stack runs out.
TEST(RewrapWalk, AFolderReachedTwiceEndsTheBuildNamingIt) {
  // Each case builds its own tree and returns the folder that the error has to name.
  struct cycle {
    const char* name;
    std::function<ID(Tree&)> make;  // gives the folder that is reached again
  };
  const cycle cycles[] = {
      {"a folder listing itself",
       [](Tree& t) {
         const ID a = t.dir(*t.top, 'a', kPast);
         Tree::list(*t.dirRecord(a), a, pb::DIR);
         return a;
       }},
      {"two folders listing each other",
       [](Tree& t) {
         const ID a = t.dir(*t.top, 'a', kPast);
         const ID b = t.dir(*t.dirRecord(a), 'b', kPast);
         // Listed before the entry that closes the loop, so updates for a, b and f are already
         // built when the cycle is found. The build must still return an error and not those
         // updates.
         t.file(*t.dirRecord(b), 'f', kPast, {pb::BASIC});
         Tree::list(*t.dirRecord(b), a, pb::DIR);
         return a;
       }},
      {"a folder listing the maintainer's directory",
       [](Tree& t) {
         const ID a = t.dir(*t.top, 'a', kPast);
         // kNew is also in the ACL tree, so this case depends on the cycle check running before
         // the ACL lookup.
         Tree::list(*t.dirRecord(a), kNew, pb::DIR);
         return kNew;
       }},
      {"a nested node listing its parent folder",
       [](Tree& t) {
         const ID a = t.dir(*t.top, 'a', kPast);
         // The loop runs from a to nested node Q and back to a, so it crosses from one maintainer
         // to another while the set of walked directories stays the same.
         t.dir(*t.dirRecord(a), 'Q', kNested);
         Tree::list(*t.dirRecord(kNested), a, pb::DIR);
         return a;
       }},
  };
  for (const auto& c : cycles) {
    SCOPED_TRACE(c.name);
    Tree t;
    const ID again = c.make(t);
    RewrapContentTreeOptions opts;
    // Needed for the nested case: with this off, the walk would skip Q and not see that it lists a
    // again.
    opts.RewrapDescendantACLNodes = true;
    auto r = t.build(opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errRewrapContentTreeCycle));
    EXPECT_NE(r.error().message().find("content tree reaches dir " + again.UUID() + " more than once"),
              std::string::npos)
        << r.error().message();
  }

  // A folder listed once below each of two folders is reached twice as well: nothing is
  // rewrapped twice.
  Tree t;
  const ID a = t.dir(*t.top, 'a', kPast);
  const ID b = t.dir(*t.top, 'b', kPast);
  // Walked below a first and then met again below b. There is no loop here, but a second visit
  // would add a second update for the same directory.
  const ID shared = t.dir(*t.dirRecord(a), 's', kPast);
  Tree::list(*t.dirRecord(b), shared, pb::DIR);
  auto r = t.build(RewrapContentTreeOptions{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errRewrapContentTreeCycle));
}

TEST(RewrapWalk, SingleNodeTargetsAndBuildErrors) {
  Tree t;
  const ID f = t.file(*t.top, 'f', kPast, {pb::BASIC});
  const ID d = t.dir(*t.top, 'd', kPast);
  t.file(*t.dirRecord(d), 'x', kPast, {pb::BASIC});  // below the target: not touched

  // One options object serves the cases below; each changes only the target and its type.
  RewrapContentTreeOptions single;
  single.Scope = RewrapScopeSingleNode;
  single.TargetNodeID = f;
  single.TargetNodeType = pb::FILE;
  auto one = t.build(single);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->BulkUpload.Updates.size(), 1u);
  EXPECT_EQ(one->targetNodeID, f);
  EXPECT_EQ(one->Stats.FilesVisited, 1);

  single.TargetNodeID = d;
  single.TargetNodeType = pb::DIR;
  auto dir = t.build(single);
  ASSERT_TRUE(dir);
  // The only update is the directory's own. File x below it is stale as well and stays out, which
  // sets this scope apart from the tree walk.
  ASSERT_EQ(dir->BulkUpload.Updates.size(), 1u);
  EXPECT_EQ(collection::ToID(dir->BulkUpload.Updates[0].id()), d);

  // A target directory whose key does not open is a failure of the run, not its end.
  t.dirRecord(d)->set_read_key_node_id(TestID('X').str());
  // The phase has the same name as for an unknown maintainer, but here the unknown node is the one
  // the key is wrapped for, so the lookup fails before any update exists.
  auto failed = t.build(single);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->Failures.size(), 1u);
  EXPECT_EQ(failed->Failures[0].Phase, "missing_past_maintainer");

  // A target that is not in the snapshot ends the build with an error, unlike a target that is
  // there but does not open.
  single.TargetNodeID = TestID('?');
  auto missing = t.build(single);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "single-node rewrap dir target not found in snapshot " + TestID('?').UUID());
  single.TargetNodeType = pb::FILE;
  EXPECT_EQ(t.build(single).error().message(),
            "single-node rewrap file target not found in snapshot " + TestID('?').UUID());

  auto [ctx, cancel] = with_cancel(Context());
  // Cancelled before the build starts, so the context check at its very beginning returns the
  // error.
  cancel();
  auto cancelled = t.build(RewrapContentTreeOptions{}, ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isRewrapContextError(cancelled.error()));

  // An empty snapshot has no directory for the maintainer, so the walk has nowhere to start.
  collection::IndexedSnapshot without(kUser);
  auto noDir = rewrapContentTreeUnderNewMaintainer(Context(), without, t.coll, t.readers.at(kNew), kNew, "t", kUser,
                                                   RewrapContentTreeOptions{});
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message(), "rewrapContentTreeUnderNewMaintainer.fromDir=nil");
}

TEST(RewrapWalk, FileStepUnderFallbackProbesFilesAlreadyUnderTheMaintainer) {
  Tree t;
  // Label and wrapped key agree on kNew, so it must get no update in either build.
  const ID readable = t.file(*t.top, 'r', kNew, {pb::BASIC});
  const ID mislabelled = t.file(*t.top, 'm', kNew, {pb::BASIC});
  // Labelled with the new maintainer, but its key is still wrapped for the past one.
  auto* m = const_cast<pb::FSMessage_File*>(t.snap.GetFile(mislabelled));
  *m->mutable_data(0)->mutable_wrapped_key() = t.wrapFor(kPast, t.plainKeys[mislabelled]);

  // Without fallback resolution the label alone decides, so neither file is touched although one
  // has a stale key.
  EXPECT_TRUE(t.build(RewrapContentTreeOptions{})->BulkUpload.Updates.empty());
  RewrapContentTreeOptions fallback;
  fallback.EnableReadKeyFallbackResolution = true;
  auto log = testing::LogCapture::Install();
  auto r = t.build(fallback);
  log->Uninstall();
  ASSERT_TRUE(r);
  // With the option on, the block keys are tried against the current maintainer, and only the file
  // whose key does not open gets an update.
  ASSERT_EQ(r->BulkUpload.Updates.size(), 1u);
  EXPECT_EQ(collection::ToID(r->BulkUpload.Updates[0].id()), mislabelled);
  EXPECT_EQ(updateOf(*r, readable), nullptr);
  EXPECT_EQ(log->Messages("rewrap file has stale block key despite current read key node").size(), 1u);
}

// Thousands of blocks run on a bounded pool; the first failing block still stops the file.
TEST(RewrapWalk, ALargeFileIsRewrappedOnABoundedPool) {
  Tree t;
  const ID big = t.file(*t.top, 'B', kPast, std::vector<pb::FSBlockType>(3000, pb::BASIC));
  auto r = t.build(RewrapContentTreeOptions{});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->BulkUpload.Updates.size(), 1u);
  // One record for the file, with an entry for each of its 3000 blocks.
  EXPECT_EQ(r->BulkUpload.Updates[0].changes(0).block_updates_size(), 3000);

  auto* f = const_cast<pb::FSMessage_File*>(t.snap.GetFile(big));
  // Two blocks far apart are broken, yet the file must give one failure and one log line. The test
  // leaves open which of the two is reported.
  f->mutable_data(10)->clear_wrapped_key();
  f->mutable_data(2000)->clear_wrapped_key();
  auto log = testing::LogCapture::Install();
  auto failed = t.build(RewrapContentTreeOptions{});
  log->Uninstall();
  ASSERT_TRUE(failed);
  // The many sound blocks must not leave a partial record behind.
  EXPECT_TRUE(failed->BulkUpload.Updates.empty());
  ASSERT_EQ(failed->Failures.size(), 1u);
  EXPECT_EQ(log->Messages("failed to rewrap file block").size(), 1u);
}

}  // namespace rewrap_walk_test
}  // namespace zx::csclient
