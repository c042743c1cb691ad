// The make-acl command as a program against the stand-ins: a directory of a protocol-2
// collection becomes an ACL node of its collection; what is not a directory URL is refused.

#include <gtest/gtest.h>

#include "drive/cli/upload/session.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;
using collection::ID;

class MakeACLCommand : public CommandWorld {
 protected:
  std::vector<std::string> makeACL(const std::vector<std::string>& rest) {
    return std::vector<std::string>{"make-acl", "-u", kUser} + rest + flags(0);
  }
  std::string url(const ID& coll, const ID& dir) const {
    return fmt::format("{}/drive/{}/{}/d", config->LocalWebAddress(), coll.UUID(), dir.UUID());
  }
  // A folder right below the root of a new protocol-2 collection.
  std::pair<std::shared_ptr<collection::CollectionV2>, ID> collectionWithFolder() {
    auto made = cli::upload::createCollection(*uks->GetUserKey(kUser, kUser), *ws(), "Team");
    EXPECT_TRUE(made) << made.error().message();
    // EXPECT_TRUE does not leave the function, so the failure returns an empty pair here. Both
    // tests stop on the null collection with ASSERT_TRUE.
    if (!made) return {};
    auto coll = *made;
    const auto& root = coll->EffectiveRootDir;
    auto reader = root.Keys->ReaderKey(-1);
    // The folder lies directly below the root, so the creation is signed with the root ACL node's
    // keys.
    auto sign = csclient::ACLNodeWriteSignature(*coll->Keys, *root.Keys, root.ID);
    EXPECT_TRUE(reader && sign);
    const ID dir = *collection::NewID();
    auto dirKey = collection::NewFileKey(kUser);
    auto st = ws()->CreateDir(coll->GetID().view(), &*reader, *sign, root.ID.view(), "", root.NameKey, "Shared", dir.view(),
                              collection::NewVer()->view(), *dirKey);
    EXPECT_TRUE(st) << st.error().message();
    return {coll, dir};
  }
};

TEST_F(MakeACLCommand, ADirectoryBecomesAnACLNodeOfItsCollection) {
  auto [coll, dir] = collectionWithFolder();
  ASSERT_TRUE(coll);
  const auto lines = outputOf(makeACL({"-l", url(coll->GetID(), dir)}), 0);
  EXPECT_TRUE(hasLine(lines, fmt::format("collID={} nodeID={} noRewrap=true", coll->GetID().String(), dir.String())))
      << joined(lines);
  // The local coll was made before the command ran, so the collection is fetched again to see the
  // ACL tree the server holds now.
  auto fetched = ws()->FetchCollection(coll->GetID());
  ASSERT_TRUE(fetched) << fetched.error().message();
  const auto* v2 = collection::ToV2(**fetched);
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->ACLTree.contains(dir));
}

TEST_F(MakeACLCommand, OnlyADirectoryURLIsTaken) {
  auto [coll, dir] = collectionWithFolder();
  ASSERT_TRUE(coll);
  // A file URL has one more ID than a directory URL and ends in "/f".
  const auto file = fmt::format("{}/drive/{}/{}/{}/f", config->LocalWebAddress(), coll->GetID().UUID(), dir.UUID(),
                                collection::NewID()->UUID());
  EXPECT_TRUE(hasLine(outputOf(makeACL({"-l", file}), 1), "make-acl requires a directory URL"));
  // The ending "/dl" begins like the directory ending "/d" but must still be refused.
  EXPECT_TRUE(hasLine(outputOf(makeACL({"-l", "drive/" + coll->GetID().UUID() + "/" + coll->GetID().UUID() + "/dl"}), 1),
                      "make-acl requires a directory URL"));
}

}  // namespace
}  // namespace zx
