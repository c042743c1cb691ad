#include "drive/filesync_daemon/collection/rekey.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "drive/filesync_daemon/collection/model_test_support.hpp"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using testing::TestID;

// dir(1) ─ f(2): three blocks
//        └ sub(3): empty
struct Share : testing::ReaderFixture {
  IndexedSnapshot snap = NewIndexedSnapshot("u");
  PrivateKey newReader = *NewKey(4);
  CollectionV1 target;
  std::string fileKey = *NewFileKey("u");
  std::string subKey = newDirKey();
  pb::FSMessage_Dir dir;

  Share() {
    dir.set_id(TestID(1).str());
    entry(dir, 2, pb::FILE, "enc-f");
    entry(dir, 3, pb::DIR, "enc-sub");
    pb::FSMessage_File f;
    f.set_id(TestID(2).str());
    f.set_version(std::string(32, 'f'));
    for (int i = 0; i < 3; ++i) {
      auto* b = f.add_data();
      b->set_id(std::string(64, static_cast<char>('a' + i)));
      *b->mutable_wrapped_key() = wrap(fileKey);
      b->set_block_size(100 + i);
      if (i == 0) b->set_hash("h0");
    }
    snap.AddFile(f);
    pb::FSMessage_Dir sub;
    sub.set_id(TestID(3).str());
    sub.set_version(std::string(32, 's'));
    *sub.mutable_wrapped_dir_key() = wrap(subKey);
    snap.AddDir(sub);
    target.RootDirInfo = std::make_shared<RootDirInfo>();
    target.RootDirInfo->ID = TestID(50);
    target.RootDirInfo->Version = ToVersion(std::string(32, 'r'));
  }
  static void entry(pb::FSMessage_Dir& d, std::uint8_t id, pb::FSType type, const std::string& name) {
    auto* e = d.add_entries();
    e->set_id(TestID(id).str());
    e->set_type(type);
    e->set_name(name);
  }
  Result<BulkUpload> run() {
    snap.AddDir(dir);
    return RekeyDirectoryFromSnapshot(TestID(9), snap, readers, newReader, TestID(1), target, "u");
  }
};

TEST(Rekey, PointerBlocksThenCreatesUnderTheNewRoot) {
  Share s;
  auto up = s.run();
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(up->Blocks.size(), 3u);
  ASSERT_EQ(up->Creates.size(), 2u);
  EXPECT_TRUE(up->Deletes.empty());
  EXPECT_TRUE(up->Updates.empty());
  PermissionRoleKey newKeys;
  newKeys.emplace(4, s.newReader);
  const auto& fileCreate = up->Creates[0];
  EXPECT_EQ(fileCreate.type(), pb::FILE);
  EXPECT_TRUE(fileCreate.has_type());
  EXPECT_EQ(fileCreate.name(), "enc-f");
  EXPECT_EQ(fileCreate.parent_id(), TestID(50).str());
  EXPECT_EQ(fileCreate.parent_ver(), std::string(32, 'r'));
  EXPECT_TRUE(fileCreate.has_last_local_fs_update());
  ASSERT_EQ(fileCreate.block_ids_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& b = up->Blocks[i];
    EXPECT_EQ(fileCreate.block_ids(i), b.id());
    EXPECT_EQ(b.block_type(), pb::POINTER);
    EXPECT_EQ(b.block_size(), 100u + i);
    EXPECT_EQ(b.has_hash(), i == 0);
    auto sealed = hex::decode(b.id());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex::encode(*sealed), b.id());  // lower-case hex
    EXPECT_EQ(*s.newReader.Unwrap(*sealed, 4),
              hex::encode(TestID(9).view()) + "/" + std::string(64, static_cast<char>('a' + i)));
    EXPECT_EQ(*UnwrapFSKWithKeyVersion(b.wrapped_key(), newKeys, "u"), s.fileKey);
  }
  const auto& subCreate = up->Creates[1];
  EXPECT_EQ(subCreate.type(), pb::DIR);
  EXPECT_EQ(subCreate.version(), std::string(32, 's'));
  EXPECT_EQ(subCreate.parent_id(), TestID(50).str());
  EXPECT_EQ(*UnwrapFSKWithKeyVersion(subCreate.wrapped_dir_key(), newKeys, "u"), s.subKey);
}

TEST(Rekey, DeletedEntriesYieldOnlyTheirDelete) {
  Share s;
  auto* sub = s.snap.Dirs.at(TestID(3)).get();
  sub->set_is_deleted(true);
  sub->clear_wrapped_dir_key();
  Share::entry(*sub, 20, pb::LINK, "x");
  Share::entry(*sub, 21, pb::FILE, "unknown");
  auto up = s.run();
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(up->Deletes.size(), 1u);
  EXPECT_EQ(up->Deletes[0].id(), TestID(3).str());
  EXPECT_EQ(up->Creates.size(), 1u);
}

TEST(Rekey, FailuresEndTheWholeRekey) {
  {
    Share s;
    auto* sub = s.snap.Dirs.at(TestID(3)).get();
    Share::entry(*sub, 30, pb::LINK, "deep");
    pb::FSMessage_Link link;
    link.set_id(TestID(30).str());
    s.snap.AddLink(link);
    auto up = s.run();
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().is(ErrDirContainsLink));
    EXPECT_EQ(up.error().message(), "can't share dir that contains link");
  }
  {
    // An entry the snapshot does not know would vanish from the new collection.
    Share s;
    Share::entry(s.dir, 40, pb::FILE, "ghost");
    auto up = s.run();
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().message().find(TestID(40).String()), std::string::npos) << up.error().message();
  }
  {
    Share s;
    s.snap.Dirs.at(TestID(3))->clear_wrapped_dir_key();
    EXPECT_EQ(s.run().error().message(), "rekeyDir.currentWrappedKey=nil");
  }
  {
    Share s;
    s.snap.Files.at(TestID(2)).Versions.clear();
    EXPECT_FALSE(s.run());
  }
  {
    Share s;
    auto up = RekeyDirectoryFromSnapshot(TestID(9), s.snap, s.readers, s.newReader, TestID(77), s.target, "u");
    EXPECT_EQ(up.error().message(), "RekeySnapshotFromDir.fromDir=nil");
  }
  {
    Share s;
    Share::entry(*s.snap.Dirs.at(TestID(3)), 1, pb::DIR, "loop");
    EXPECT_FALSE(s.run());
  }
}

}  // namespace
}  // namespace zx::collection
