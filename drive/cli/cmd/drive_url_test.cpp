#include "drive/cli/cmd/drive_url.hpp"

#include <gtest/gtest.h>

#include "drive/cli/upload/session.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {
namespace {

namespace pb = ::collection;
using cli::upload::testing::kUser;

constexpr const char* kWebapp = "http://127.0.0.1:2003";

class DriveURLTest : public cli::upload::testing::UploadWorld {};

TEST_F(DriveURLTest, TheGrammarGivesTheIdsAsTheyStandOrItsFormatError) {
  const std::string expectURL =
      "invalid URL format. expect url of the format: http:127.0.0.1:$(port)/drive/collUUID/nodeUUID/nodeType\n"
      "http:127.0.0.1:$(port)/drive/collUUID/dirUUID/fileUUID/nodeType";
  const std::string expectType = "invalid URL format. expect nodeType to be one of \"d\", \"f\", or \"l\"";
  struct Case {
    std::string url;
    NodeMetadata want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/drive/c1/d1/d", {"c1", "d1", "", "", pb::DIR}, ""},
      {"http://127.0.0.1:2003/drive/c1/l1/l", {"c1", "", "l1", "", pb::LINK}, ""},
      {"http://127.0.0.1:2003/drive/c1/d1/f1/f", {"c1", "d1", "", "f1", pb::FILE}, ""},
      {"http://127.0.0.1:2003/drive/c1/x/dl", {"c1", "", "", "", pb::DIR}, ""},
      {"http://127.0.0.1:2003/drive/c1/x/y/dl", {"c1", "", "", "", pb::DIR}, ""},
      // Parts need not be UUIDs here; the default-collection form is exact.
      {"http://127.0.0.1:2003/drive/root/", {}, expectURL},
      {"http://127.0.0.1:2003/Drive/Root", {}, expectURL},
      {"http://127.0.0.1:2003/drive/c1/d1/", {}, expectType},
      {"http://127.0.0.1:2003/drive/c1/d1/x", {}, expectType},
      {"http://127.0.0.1:2003/drive/c1/f1/f",
       {},
       "invalid URL format. expect file url of the format: http:127.0.0.1:$(port)/drive/collUUID/dirUUID/fileUUID/f"},
      {"http://127.0.0.1:2003/files/c1/d1/d", {}, "invalid URL format. expect \"drive\" in the first token of the url path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ConvertURL(*config, c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_TRUE(got.error().is(errInvalidURL));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->CollUUID, c.want.CollUUID);
    EXPECT_EQ(got->DirUUID, c.want.DirUUID);
    EXPECT_EQ(got->LinkUUID, c.want.LinkUUID);
    EXPECT_EQ(got->FileUUID, c.want.FileUUID);
    EXPECT_EQ(got->FSType, c.want.FSType);
  }
}

TEST_F(DriveURLTest, TheDefaultCollectionAndLinksResolveAgainstTheServer) {
  userID = kUser;
  auto def = defaultCollection();
  ASSERT_TRUE(def);
  const std::string root = std::string(kWebapp) + "/drive/root";

  auto converted = ConvertURL(*config, root);
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(converted->CollUUID, def->ID.UUID());
  EXPECT_EQ(converted->FSType, pb::DIR);

  auto info = ExtractURLInfoFromURL(root, *ws(), *config);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->CollUUID, def->ID.UUID());
  EXPECT_EQ(info->DirUUID, def->RootDirInfo->ID.UUID());
  EXPECT_FALSE(info->IsLink);

  // A session that creates its target links it into the default collection.
  auto session = cli::upload::NewSession(with_cancel(Context()), *config, kUser, "Shared", true, true, "abcde", 1);
  ASSERT_TRUE(session) << session.error().message();
  (*session)->Teardown(kUser);
  auto link = serverEntry(*defaultCollection(), "Shared");
  ASSERT_TRUE(link);
  auto linked = ExtractURLInfoFromURL(
      fmt::format("{}/drive/{}/{}/l", kWebapp, def->ID.UUID(), link->ID.UUID()), *ws(), *config);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->CollUUID, link->LinkedCollectionID.UUID());
  EXPECT_NE(linked->CollUUID, def->ID.UUID());
  auto target = ws()->FetchCollection(link->LinkedCollectionID);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(linked->DirUUID, (*target)->RootNodeID().UUID());
  EXPECT_TRUE(linked->IsLink);

  EXPECT_FALSE(ExtractURLInfoFromURL(fmt::format("{}/drive/{}/dl", kWebapp, def->ID.UUID()), *ws(), *config));
  auto coll = ExtractURLInfoFromURL(fmt::format("{}/drive/c/x/dl", kWebapp), *ws(), *config);
  ASSERT_TRUE(coll);
  EXPECT_EQ(coll->CollUUID, "c");
  EXPECT_EQ(coll->DirUUID, "");

  auto file = ExtractURLInfoFromURL(fmt::format("{}/drive/c/d/f/f", kWebapp), *ws(), *config);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "expect URL to be pointing to a directory, collection, or link");
  // Texts that are no UUIDs fail only where they must become ids.
  EXPECT_FALSE(ExtractURLInfoFromURL(fmt::format("{}/drive/not-a-uuid/l1/l", kWebapp), *ws(), *config));
}

}  // namespace
}  // namespace zx::cmd
