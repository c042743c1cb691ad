#include "provider/shell_extension_interface/httpserver/placeholder_links.hpp"

#include <gtest/gtest.h>

namespace zx::skyfold::httpserver {
namespace {

const std::string kRoot = "C:\\sync\\Zembrix-a b@c";
const std::string kColl = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kOther = "11111111-2222-3333-4444-555555555555";

TEST(PlaceholderLinks, TheSyncRootLinksEscapeTheUserAsAQueryComponent) {
  LinkedEntry root{.Info = {.DriveFSType = "DIR"}, .DriveDaemonAddr = "http://127.0.0.1:1",
                   .LocalWebappAddress = "http://127.0.0.1:4003"};
  auto links = GeneratePlaceholderURL(Context(), kRoot, "c:\\SYNC\\zembrix-A B@C", "a b@c", root);
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(*links, (httptype::PlaceholderURL{.ViewURL = "http://127.0.0.1:4003/drive/root?user_id=a+b%40c",
                                              .CopyLinkURL = "https://drive.zembrix.com/drive/root",
                                              .FSType = "DIR"}));
}

TEST(PlaceholderLinks, TheDownloadsFolderIsTheDefaultCollectionsOneAtTheTop) {
  struct Case {
    std::string path, coll;
    bool downloads;
  } cases[] = {
      {kRoot + "\\Zembrix Downloads", kColl, true},
      {kRoot + "\\zembrix downloads", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"c:\\sync\\ZEMBRIX-A B@C\\Zembrix Downloads", kColl, true},
      {kRoot + "\\Archive\\Zembrix Downloads", kColl, false},
      {kRoot + "\\Zembrix Downloads", kOther, false},
      {kRoot + "\\Zembrix Downloads 2", kColl, false},
      {kRoot, kColl, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDownloadsFolder(c.path, kRoot, c.coll, kColl), c.downloads) << c.path;
}

TEST(PlaceholderLinks, ALinkFolderPointsAtItsLinkedCollection) {
  EXPECT_EQ(generateLinkOrDirViewURL("b", kColl, "e", "", false, "r").value_or(""), "b/" + kColl + "/e/d");
  EXPECT_EQ(generateLinkOrDirViewURL("b", kColl, "e", "11111111-2222-3333-4444-555555555555", true, "r").value_or(""),
            "b/" + kOther + "/r/d");
  EXPECT_EQ(generateLinkOrDirViewURL("b", kColl, "e", "AAAAAAAA-2222-3333-4444-55555555555F", true, "r").value_or(""),
            "b/aaaaaaaa-2222-3333-4444-55555555555f/r/d");
  auto bad = generateLinkOrDirViewURL("b", kColl, "e", "abc", true, "r");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse linked collection UUID: abc: ")) << bad.error().message();
}

}  // namespace
}  // namespace zx::skyfold::httpserver
