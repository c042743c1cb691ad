#pragma once

// A protocol-2 collection that its owner made through the client on the stand-in (root node
// with the owner's grants), filled with directories and files under whichever ACL node
// maintains them, and a key source that knows every user of the fixture.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_fixture_keys.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"

namespace zx::csclient::testing {

class V2TreeFixture : public StandInCollectionWithBlocks {
 protected:
  void SetUp() override {
    StandInCollectionWithBlocks::SetUp();
    if (HasFatalFailure()) return;
    made = *collection::NewInitCollection(*alice->GetUserKey(), "Team", 2, alice->GetUserID());
    auto created = alice->CreateCollectionV2(*made);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    v2ID = (*created)->GetID();
    v2 = fetch(*alice);
    ASSERT_TRUE(v2);
    v2Root = v2->EffectiveRootDir.ID;
    rootNameKey = v2->EffectiveRootDir.NameKey;
  }

  std::shared_ptr<collection::CollectionV2> fetch(Client& c) {
    auto coll = c.FetchCollection(v2ID);
    EXPECT_TRUE(coll.has_value()) << coll.error().message();
    return coll ? std::dynamic_pointer_cast<collection::CollectionV2>(*coll) : nullptr;
  }

  const collection::ACLPermission& nodeKeys(const ID& maintainer) { return *v2->ACLTree.at(maintainer).Keys; }
  SigningKeys writeSign(const ID& maintainer) { return *ACLNodeWriteSignature(*v2->Keys, nodeKeys(maintainer), maintainer); }

  // A directory under parent whose key is wrapped for the maintainer's reader key.
  ID mkdir(const ID& parent, const std::string& parentKey, const std::string& name, std::string& dirKey,
           const ID& maintainer) {
    const ID id = NewTestID();
    dirKey = *collection::NewFileKey(alice->GetUserID());
    auto reader = nodeKeys(maintainer).ReaderKey(-1);
    auto made = alice->CreateDir(v2ID.view(), &*reader, writeSign(maintainer), parent.view(), "", parentKey, name,
                                 id.view(), NewTestVer().view(), dirKey);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return id;
  }
  // A file of that content, its block keys wrapped for the maintainer's reader key.
  ID mkfile(const ID& parent, const std::string& parentKey, const std::string& name, const std::string& content,
            const ID& maintainer) {
    auto cancel = with_cancel(Context::background());
    fsutil::FileSource src = fsutil::FileSource::FromBytes(content);
    auto reader = *nodeKeys(maintainer).ReaderKey(-1);
    auto blockIDs = alice->UploadFileBlocks(cancel, v2ID.view(), reader, writeSign(maintainer), src,
                                            static_cast<std::int64_t>(content.size()), 1024, "t", nullptr);
    EXPECT_TRUE(blockIDs.has_value()) << blockIDs.error().message();
    const ID id = NewTestID();
    auto made = alice->CreateFile(v2ID.view(), writeSign(maintainer), parent.view(), parentKey, "", name, id.view(),
                                  NewTestVer().view(), blockIDs.value_or(std::vector<std::string>{}), "");
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return id;
  }

  // The records below a directory as the server now holds them.
  collection::IndexedSnapshot subtree(Client& c, const collection::CollectionV2& coll, const ID& dirID) {
    collection::ProgressBar bar(0);
    auto snap = c.DirSnapshot(bar, v2ID, dirID, {}, *coll.Keys, false, false, false);
    EXPECT_TRUE(snap.has_value()) << snap.error().message();
    return snap ? std::move(*snap) : collection::IndexedSnapshot{};
  }

  FixtureKeys keySource{[this](const std::string& id) -> std::shared_ptr<const collection::PrivateKeyI> {
    return users.contains(id) ? users.at(id).key : nullptr;
  }};
  std::unique_ptr<collection::InitCollectionI> made;
  std::shared_ptr<collection::CollectionV2> v2;
  ID v2ID, v2Root;
  std::string rootNameKey;
};

}  // namespace zx::csclient::testing
