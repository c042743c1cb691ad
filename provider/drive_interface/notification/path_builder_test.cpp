/*
 * Feeds lists of path nodes to buildPathPlaceholders on a connected root and checks the returned
 * path, the placeholders left on disk and the error text. The first test calls the builder twice
 * with a growing list, and the second call relies on the folder that the first one made. The
 * second test passes lists that must be refused, each for a different reason, and reads that
 * reason from the message.
 */
#include "provider/drive_interface/notification/path_builder.hpp"

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/test_path_nodes.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::notification {
namespace {

using cldapi::testing::kConnectedRoot;

using testing::Bytes;
using testing::Node;

class PathBuilder : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can take the root as
  // connected.
  void SetUp() override { ASSERT_TRUE(root.Connect().has_value()); }
  cldapi::testing::ConnectedRoot root;
  cldapi::testing::RecordedLog log;
};

TEST_F(PathBuilder, KeepsAPlaceholderOnThePathAndCreatesTheMissingOnesInsideIt) {
  PathNodes first;
  Node(first, "defaultCollection", 0);
  Node(first, "A", 0x10);
  auto a = buildPathPlaceholders(kConnectedRoot, first, log.Entry());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, root.Path("A"));

  // The copy keeps the identity of A, so this call meets its own placeholder and creates only B.
  // The log line checked below tells a skip from a second creation, which the returned path alone
  // would not show.
  PathNodes deeper = first;
  Node(deeper, "B", 0x20, "FILE");
  deeper[2].set_filesize(42);
  auto b = buildPathPlaceholders(kConnectedRoot, deeper, log.Entry());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, root.Path("A\\B"));
  EXPECT_TRUE(log.hook->Logged("[PATH_BUILDER] Intermediate path exists as a placeholder. Skipping creation"));
  // Reads the identity back from the disk, so the checks cover what was stored and not what was
  // passed in. Seed 0x20 gives B an entry id that starts with 0x23.
  auto info = placeholder::EntryInfoFromPath(*b);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Info.EntryUUID[0], 0x23);
  EXPECT_EQ(info->DriveFSType, "FILE");
  EXPECT_EQ(info->Info.LinkedCollUUID, zx::uuid::Bytes{}) << "a zero root id means no link, whatever the linked id";
  auto stat = platform::fs::Stat(*b);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->size, 42u);
}

TEST_F(PathBuilder, APlainFolderOnThePathOrABadListCreatesNothing) {
  // An ordinary directory carries no entry identity, so it must not be taken for the node of that
  // name.
  ASSERT_TRUE(platform::fs::MkdirAll(root.Path("Plain")).has_value());
  PathNodes nodes;
  Node(nodes, "defaultCollection", 0);
  Node(nodes, "Plain", 0x10);
  Node(nodes, "Inner", 0x20);
  auto plain = buildPathPlaceholders(kConnectedRoot, nodes, log.Entry());
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("exists but is not a placeholder"), std::string::npos);
  EXPECT_FALSE(platform::fs::Stat(root.Path("Plain\\Inner")).has_value());

  PathNodes empty;
  EXPECT_EQ(buildPathPlaceholders(kConnectedRoot, empty, log.Entry()).error().message(), "no path nodes provided");
  PathNodes noRoot;
  Node(noRoot, "A", 0x10);
  EXPECT_EQ(buildPathPlaceholders(kConnectedRoot, noRoot, log.Entry()).error().message(),
            "first path node must be the default collection name");
  // A colon cannot be part of a Windows file name.
  PathNodes badName;
  Node(badName, "defaultCollection", 0);
  Node(badName, "a:b", 0x10);
  auto bad = buildPathPlaceholders(kConnectedRoot, badName, log.Entry());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid path node name \"a:b\""), std::string::npos);

  // A UUID takes 16 bytes. Giving the node at index 1 fewer makes the conversion fail.
  PathNodes shortID;
  Node(shortID, "defaultCollection", 0);
  Node(shortID, "S", 0x10);
  shortID[1].set_entryuuid(Bytes(3, 15));
  auto id = buildPathPlaceholders(kConnectedRoot, shortID, log.Entry());
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("failed to convert entry UUID bytes to UUID for path node S"), std::string::npos)
      << id.error().message();
}

}  // namespace
}  // namespace zx::skyfold::notification
