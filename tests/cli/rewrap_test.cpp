// The rewrap command as a program against the stand-ins: the collection given in each of its
// forms, the root ACL node by default, a dry run that sends nothing, and inputs refused before
// any connection.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "drive/cli/upload/session.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "proto/collections.pb.h"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

namespace pb = ::collection;
using namespace zx::testing;

class RewrapCommand : public CommandWorld {
 protected:
  std::vector<std::string> rewrap(const std::vector<std::string>& rest) {
    return std::vector<std::string>{"rewrap", "-u", kUser} + rest + flags(0);
  }
  std::shared_ptr<collection::CollectionV2> newV2(const std::string& name) {
    auto made = cli::upload::createCollection(*uks->GetUserKey(kUser, kUser), *ws(), name);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  // A folder "Shared" of a new collection holding a folder and a file, made an ACL node by the
  // make-acl command, which leaves what lies below it wrapped for the root: the rewrap's work.
  // With `unreadable`, one more folder whose key no reader key of the collection opens.
  struct staleFolder {
    std::shared_ptr<collection::CollectionV2> coll;
    collection::ID folder;
  };
  staleFolder staleSharedFolder(bool unreadable) {
    auto coll = newV2("Team");
    if (!coll) return {};
    const auto& root = coll->EffectiveRootDir;
    auto reader = root.Keys->ReaderKey(-1);
    auto sign = csclient::ACLNodeWriteSignature(*coll->Keys, *root.Keys, root.ID);
    EXPECT_TRUE(reader && sign);
    auto mkdir = [&](const collection::ID& parent, const std::string& parentKey, const std::string& name,
                     const collection::PrivateKey& wrapFor, std::string& dirKey) {
      const collection::ID id = *collection::NewID();
      dirKey = *collection::NewFileKey(kUser);
      auto st = ws()->CreateDir(coll->GetID().view(), &wrapFor, *sign, parent.view(), "", parentKey, name, id.view(),
                                collection::NewVer()->view(), dirKey);
      EXPECT_TRUE(st) << st.error().message();
      return id;
    };
    std::string sharedKey, innerKey, strayKey;
    const auto shared = mkdir(root.ID, root.NameKey, "Shared", *reader, sharedKey);
    mkdir(shared, sharedKey, "inner", *reader, innerKey);
    auto file = ws()->CreateFile(coll->GetID().view(), *sign, shared.view(), sharedKey, "", "notes.txt",
                                 collection::NewID()->view(), collection::NewVer()->view(), {}, "");
    EXPECT_TRUE(file) << file.error().message();
    if (unreadable) {
      auto strangers = *collection::NewACLPermission();  // keys the collection has never seen
      mkdir(shared, sharedKey, "stray", *strangers->ReaderKey(-1), strayKey);
    }
    const auto url = fmt::format("{}/drive/{}/{}/d", config->LocalWebAddress(), coll->GetID().UUID(), shared.UUID());
    outputOf(std::vector<std::string>{"make-acl", "-u", kUser, "-l", url} + flags(0), 0);
    return {coll, shared};
  }
};

TEST_F(RewrapCommand, TheRootACLNodeIsRewrappedWhenNoNodeIsNamed) {
  auto coll = newV2("Team");
  ASSERT_TRUE(coll);
  const std::string url = fmt::format("{}/drive/{}/{}/d", config->LocalWebAddress(), coll->GetID().UUID(),
                                      coll->RootNodeID().UUID());
  const auto lines = outputOf(rewrap({url}), 0);
  EXPECT_TRUE(hasLine(lines, fmt::format("userID={} collID={} nodeID=<root acl node>", kUser, coll->GetID().UUID())))
      << joined(lines);
  EXPECT_TRUE(hasLine(lines, fmt::format("*** Defaulting rewrap node to root ACL node: ")));
  EXPECT_TRUE(hasLine(lines, fmt::format("nodeID={}", coll->RootNodeID().UUID())));
}

// The node has a folder and a file to rewrap: the dry run sends nothing of them, the run
// without it sends them.
TEST_F(RewrapCommand, ADryRunByBase64SendsNoUpdate) {
  auto [coll, folder] = staleSharedFolder(false);
  ASSERT_TRUE(coll);
  const std::string collB64 = base64::encode(coll->GetID().str());
  const std::string nodeB64 = base64::encode(folder.str(), base64::Variant::url_raw);
  const auto before = server->Server().Received(pb::BULK_UPDATE);
  const auto lines = outputOf(rewrap({"-c", "  " + collB64 + " ", "-n", nodeB64, "--dry-run"}), 0);
  EXPECT_TRUE(hasLine(lines, fmt::format("nodeID={}", nodeB64))) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "*** Rewrap dry run enabled: ")) << joined(lines);
  EXPECT_FALSE(hasLine(lines, "Defaulting rewrap node"));
  EXPECT_EQ(server->Server().Received(pb::BULK_UPDATE), before);

  outputOf(rewrap({"-c", collB64, "-n", nodeB64}), 0);
  EXPECT_GT(server->Server().Received(pb::BULK_UPDATE), before);
}

// A rewrap that had to skip an item leaves it under the old keys: the report is shown, the
// last line counts what was skipped, and the command fails as an upload with failures does.
TEST_F(RewrapCommand, SkippedItemsAreCountedInTheLastLineAndFailTheCommand) {
  auto [coll, folder] = staleSharedFolder(true);
  ASSERT_TRUE(coll);
  const auto lines = outputOf(rewrap({"-c", coll->GetID().UUID(), "-n", folder.UUID()}), 1);
  EXPECT_TRUE(hasLine(lines, "*** Rewrap completed with skipped items: status=success_with_skips")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "phase=unwrap_dir_key")) << joined(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error: rewrap finished with 1 skipped items: 1 failed, 0 unknown snapshot entries")
      << joined(lines);
}

TEST_F(RewrapCommand, AProtocolOneCollectionFailsAndIsCleanedUp) {
  auto def = defaultCollection();
  ASSERT_TRUE(def);
  const auto lines = outputOf(rewrap({"-l", "drive/" + def->ID.UUID()}), 1);
  EXPECT_TRUE(hasLine(lines, "cleaning up ws resources as session init failed")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "not a collection V2")) << joined(lines);
}

TEST_F(RewrapCommand, BadInputsAreRefusedBeforeAnyConnection) {
  const auto served = server->Server().ConnectionsServed();
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(hasLine(outputOf(rewrap({"-c", uuid, "-l", "drive/" + uuid}), 1), "provide collection input with only one of"));
  EXPECT_TRUE(hasLine(outputOf(rewrap({"-c", uuid, "drive/" + uuid}), 1), "provide collection input with only one of"));
  EXPECT_TRUE(hasLine(outputOf(rewrap({}), 1), "collection input is required"));
  EXPECT_TRUE(hasLine(outputOf(rewrap({"-c", "nope"}), 1),
                       "failed to parse collection input: expected UUID, base64 ID, or drive URL"));
  EXPECT_TRUE(hasLine(outputOf(rewrap({"drive/" + uuid, "drive/" + uuid}), 2), "accepts at most"));
  EXPECT_EQ(server->Server().ConnectionsServed(), served);
}

}  // namespace
}  // namespace zx
