// The rewrap command as a program against the stand-ins: the collection given in each of its
// forms, the root ACL node by default, a dry run that sends nothing, and inputs refused before
// any connection.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "drive/cli/upload/session.hpp"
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

TEST_F(RewrapCommand, ADryRunByBase64SendsNoUpdate) {
  auto coll = newV2("Dry");
  ASSERT_TRUE(coll);
  const std::string collB64 = base64::encode(coll->GetID().str());
  const std::string nodeB64 = base64::encode(coll->RootNodeID().str(), base64::Variant::url_raw);
  const auto lines = outputOf(rewrap({"-c", "  " + collB64 + " ", "-n", nodeB64, "--dry-run"}), 0);
  EXPECT_TRUE(hasLine(lines, fmt::format("nodeID={}", nodeB64))) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "*** Rewrap dry run enabled: ")) << joined(lines);
  EXPECT_FALSE(hasLine(lines, "Defaulting rewrap node"));
  EXPECT_EQ(server->Server().Received(pb::BULK_UPDATE), 0u);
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
  EXPECT_TRUE(hasLine(outputOf(rewrap({"drive/" + uuid, "drive/" + uuid}), 1), "accepts at most"));
  EXPECT_EQ(server->Server().ConnectionsServed(), served);
}

}  // namespace
}  // namespace zx
