#pragma once

// A protocol-2 collection on the stand-in whose content was made under its root node and then
// left stale below a directory that became an ACL node of its own: every key below it is
// still wrapped for the root's reader keys while its maintainer is the new node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"

namespace zx::csclient::testing {

class StaleTreeFixture : public StandInCollectionWithBlocks {
 protected:
  void SetUp() override {
    StandInCollectionWithBlocks::SetUp();
    if (HasFatalFailure()) return;
    rootKeys = *collection::NewACLPermission();
    v2 = init(*alice, 2, "Shared", rootKeys.get()).AsCollectionV2();
    v2ID = v2->GetID();
    v2Root = v2->EffectiveRootDir.ID;
    rootReader = *rootKeys->ReaderKey(-1);
    rootWrite = *ACLNodeWriteSignature(*v2->Keys, *rootKeys, v2Root);
    addToTree(v2Root, ID{}, rootKeys);
    node = mkdir(v2Root, v2->EffectiveRootDir.NameKey, nodeKey);
  }

  // The collection as its user holds it: the root node and every node made here, with keys.
  void addToTree(const ID& id, const ID& parentNode, std::shared_ptr<collection::ACLPermission> keys) {
    collection::ACLNode n;
    n.ID = id;
    n.ParentACLNodeID = parentNode;
    n.Keys = std::move(keys);
    v2->ACLTree[id] = std::move(n);
  }

  ID mkdir(const ID& parent, const std::string& parentKey, std::string& dirKey) {
    const ID id = NewTestID();
    dirKey = *collection::NewFileKey(alice->GetUserID());
    auto made = alice->CreateDir(v2ID.view(), &rootReader, rootWrite, parent.view(), "", parentKey,
                                 fmt::format("d{}", ++names), id.view(), NewTestVer().view(), dirKey);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return id;
  }
  ID mkfile(const ID& parent, const std::string& parentKey, const std::vector<std::string>& blockIDs = {},
           collection::Version version = NewTestVer()) {
    const ID id = NewTestID();
    auto made = alice->CreateFile(v2ID.view(), rootWrite, parent.view(), parentKey, "", fmt::format("f{}", ++names),
                                  id.view(), version.view(), blockIDs, "");
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return id;
  }
  // BASIC blocks of the content, their keys wrapped for the root's reader key.
  std::vector<std::string> upload(const std::string& content, std::int64_t blockSize = 1024) {
    auto cancel = with_cancel(Context::background());
    fsutil::FileSource src = fsutil::FileSource::FromBytes(content);
    auto ids = alice->UploadFileBlocks(cancel, v2ID.view(), rootReader, rootWrite, src,
                                       static_cast<std::int64_t>(content.size()), blockSize, "t", nullptr);
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    return ids.value_or(std::vector<std::string>{});
  }
  // A POINTER block to an uploaded block of this collection: its id is the pointer text
  // wrapped for the root's reader key, its key the pointed block's.
  std::string pointerTo(const std::string& blockID) {
    const std::string text = fmt::format("{}/{}", hex::encode(v2ID.view()), blockID);
    auto wrapped = rootReader.Public()->Wrap(text);
    EXPECT_TRUE(wrapped.has_value());
    const std::string id = hex::encode(wrapped->wrapped);
    auto stored = *blocks->Get(v2ID.str(), blockID);
    stored.data.clear();
    stored.blockType = ::collection::POINTER;
    blocks->PutRecord(v2ID.str(), id, stored);
    pointers[id] = text;
    return id;
  }

  // Makes the directory an ACL node of its own on the server and in the user's tree; nothing
  // below it changes, so all of it is left stale.
  std::shared_ptr<collection::ACLPermission> makeACLNode(const ID& id, const std::string& dirKey) {
    auto keys = *collection::NewACLPermission();
    ::collection::FSMessage_Dir record;
    record.set_id(id.str());
    record.set_maintainer_id(id.str());
    record.set_parent_id(v2Root.str());
    record.set_acl_parent_id(v2Root.str());
    *record.mutable_wrapped_dir_key() = *collection::WrapFSK(dirKey, *keys->ReaderKey(-1)->Public());
    auto perms = keys->ToNodePermissions(alice->GetUserID());
    EXPECT_TRUE(perms.has_value());
    store->PutACLNode(v2ID.str(), record, perms.value_or(std::vector<::collection::Node_Permission>{}));
    addToTree(id, v2Root, keys);
    return keys;
  }

  // The subtree's records as the server now holds them.
  collection::IndexedSnapshot subtree(const ID& dirID) {
    collection::ProgressBar bar(0);
    auto snap = alice->DirSnapshot(bar, v2ID, dirID, {}, *v2->Keys, false, false, false);
    EXPECT_TRUE(snap.has_value()) << snap.error().message();
    return snap ? std::move(*snap) : collection::IndexedSnapshot{};
  }

  std::shared_ptr<collection::ACLPermission> rootKeys;
  std::shared_ptr<collection::CollectionV2> v2;
  ID v2ID, v2Root;
  collection::PrivateKey rootReader{nullptr};
  SigningKeys rootWrite;
  ID node;  // the directory below the root that a test makes an ACL node (makeACLNode)
  std::string nodeKey;
  std::map<std::string, std::string> pointers;  // pointer block id -> its pointer text
  int names = 0;
};

}  // namespace zx::csclient::testing
