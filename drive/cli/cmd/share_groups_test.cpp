#include <gtest/gtest.h>

#include <sstream>

#include "drive/cli/cmd/share.hpp"

namespace zx::cmd {
namespace {

struct groupsCase {
  const char* name;
  std::vector<std::string> editShare, edit, readOnly, viewOnly;
  std::string user = " Owner@X.test ";
  std::string url = " http://127.0.0.1:4003/drive/c/d/d ";
  std::string wantError;  // empty: success
};

TEST(ShareGroups, SharesAreCheckedInLabelOrderBeforeAnythingElse) {
  const groupsCase cases[] = {
      {"no user", {"a@x.test"}, {}, {}, {}, "   ", "u", "current user is required"},
      {"no url", {"a@x.test"}, {}, {}, {}, "owner@x.test", " ", "url is required"},
      {"no sharee", {}, {}, {}, {}, "owner@x.test", "u",
       "must specify at least one user to share with using --edit-share, --edit, --read-only, or --view-only"},
      {"blank sharee", {}, {"  "}, {}, {}, "owner@x.test", "u", "empty user for Edit"},
      {"current user in other letters", {}, {}, {"OWNER@x.test"}, {}, "owner@x.test", "u",
       "cannot share with current user \"owner@x.test\""},
      {"same user twice in one list", {"a@x.test", " A@x.test"}, {}, {}, {}, "owner@x.test", "u",
       "user \"a@x.test\" was specified for both \"Edit & Share\" and \"Edit & Share\""},
      {"same user in two lists", {}, {"a@x.test"}, {}, {"a@X.test"}, "owner@x.test", "u",
       "user \"a@x.test\" was specified for both \"Edit\" and \"View Only\""},
      {"line break inside", {}, {}, {}, {"a@x\n.test"}, "owner@x.test", "u", "bad user input \"a@x\\n.test\""},
  };
  for (const auto& c : cases) {
    shareOptions o;
    o.userID = c.user;
    o.url = c.url;
    o.editShareUsers = c.editShare;
    o.editUsers = c.edit;
    o.readOnlyUsers = c.readOnly;
    o.viewOnlyUsers = c.viewOnly;
    auto groups = getShareGroups(o);
    ASSERT_FALSE(groups) << c.name;
    EXPECT_EQ(groups.error().message(), c.wantError) << c.name;
  }

  shareOptions o;
  o.userID = " Owner@X.test ";
  o.url = " http://127.0.0.1:4003/drive/c/d/d ";
  o.viewOnlyUsers = {"V@x.test"};
  o.editShareUsers = {" B@x.test", "c@x.test"};
  auto groups = getShareGroups(o);
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(o.userID, "owner@x.test");
  EXPECT_EQ(o.url, "http://127.0.0.1:4003/drive/c/d/d");
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].permission, "Edit & Share");
  EXPECT_EQ((*groups)[0].userIDs, (std::vector<std::string>{"b@x.test", "c@x.test"}));
  EXPECT_EQ((*groups)[1].permission, "View Only");
  EXPECT_EQ((*groups)[1].userIDs, (std::vector<std::string>{"v@x.test"}));
}

TEST(ShareGroups, TheConfirmationShowsTheShareAndNeedsALine) {
  const URLInfo info{"C-UUID", "D-UUID", false};
  const shareTarget target{"C-UUID", "D-UUID", "Plans", "C-UUID", false};
  const std::vector<shareGroup> groups = {{"Edit", {"a@x.test", "b@x.test"}}, {"Read Only", {"c@x.test"}}};

  std::ostringstream out;
  std::istringstream answered("\nrest");
  shareOptions o{&out, nullptr, &answered};
  ASSERT_TRUE(confirmShareConfiguration(o, info, target, groups));
  EXPECT_EQ(out.str(),
            "Share configuration:\n"
            "  URL type: directory\n"
            "  Target:\n"
            "    dirName: Plans\n"
            "    collUUID: C-UUID\n"
            "    dirUUID: D-UUID\n"
            "  Permission to be granted:\n"
            "    Edit:\n"
            "      - a@x.test\n"
            "      - b@x.test\n"
            "    Read Only:\n"
            "      - c@x.test\n"
            "\n"
            "Press Enter to continue or Ctrl-C to cancel...");

  for (const char* input : {"", "no line end"}) {
    std::istringstream closed(input);
    shareOptions c{&out, nullptr, &closed};
    auto st = confirmShareConfiguration(c, URLInfo{"C", "D", true}, target, groups);
    ASSERT_FALSE(st) << input;
    EXPECT_TRUE(st.error().message().starts_with("confirmation failed")) << st.error().message();
  }

  std::ostringstream silent;
  std::istringstream untouched("\n");
  shareOptions skipped{&silent, nullptr, &untouched};
  skipped.noConfirm = true;
  ASSERT_TRUE(confirmShareConfiguration(skipped, info, target, groups));
  EXPECT_EQ(silent.str(), "");
  EXPECT_EQ(std::streamoff(untouched.tellg()), 0);
}

TEST(ShareGroups, TheResultKeepsItsKeyOrderAndEscapesMarkup) {
  shareCommandResult r{"http://w/drive/c/d/d", "http://w/drive/n/d/d", "n", "d", "<Q&A>", true, false, "0a1b2c3d",
                       true};
  EXPECT_EQ(encodeShareCommandResult(r),
            "{\"input_url\":\"http://w/drive/c/d/d\",\"target_url\":\"http://w/drive/n/d/d\",\"coll_uuid\":\"n\","
            "\"dir_uuid\":\"d\",\"dir_name\":\"\\u003cQ\\u0026A\\u003e\",\"was_promoted\":true,"
            "\"input_was_link\":false,\"request_id\":\"0a1b2c3d\",\"queued\":true}");
}

}  // namespace
}  // namespace zx::cmd
