// Free names in the downloads folder, and saving into it for a user brought up against the
// stand-ins.

#include "drive/filesync_daemon/webfetch/downloads.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"

namespace zx::webfetch {
namespace {

std::vector<collection::Entry> listed(std::initializer_list<const char*> names) {
  std::vector<collection::Entry> out;
  for (const char* n : names) {
    collection::Entry e;
    e.Name = n;
    out.push_back(e);
  }
  return out;
}

TEST(HandleDuplicates, PicksANameNoListedEntryHolds) {
  struct Case {
    std::string name;
    std::vector<collection::Entry> entries;
    std::string free;
  };
  const std::vector<Case> cases = {
      {"report.pdf", listed({"report.pdf", "report (1).pdf"}), "report (2).pdf"},
      {"report.pdf", listed({"REPORT.PDF"}), "report (1).pdf"},
      {"photo (3).jpg", listed({"photo (3).jpg"}), "photo (4).jpg"},
      {"photo (3).jpg", listed({"photo (3).jpg", "photo (9).jpg"}), "photo (10).jpg"},
      {"notes", listed({"notes"}), "notes (1)"},
      {"archive.tar.gz", listed({"archive.tar.gz"}), "archive.tar (1).gz"},
      {"a.txt", listed({"a.txt", "a (5)x.txt"}), "a (1).txt"},
      // Counters of names without an extension count too.
      {"notes", listed({"notes", "notes (1)"}), "notes (2)"},
      // A free-looking name that an entry holds in other letters is passed over.
      {"report.pdf", listed({"report.pdf", "REPORT (1).PDF"}), "report (2).pdf"},
  };
  for (const auto& c : cases) {
    auto got = HandleDuplicates(c.name, c.entries);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.free) << c.name;
  }
}

TEST(HandleDuplicates, ACounterTooLargeToReadIsAnError) {
  EXPECT_FALSE(HandleDuplicates("x (99999999999999999999999).txt", listed({"x.txt"})));
  EXPECT_FALSE(HandleDuplicates("x.txt", listed({"x.txt", "x (99999999999999999999999).txt"})));
}

class DownloadsFolder : public testing::BroughtUpUser {
 protected:
  ID dc() const { return user->DefaultCollectionID(); }
  ID root() const { return user->DefaultCollection()->RootDirInfo->ID; }
  // The folder's files by name, with their sizes.
  std::map<std::string, std::uint64_t> saved(const ID& folder) {
    auto listing = BrowseDir(*user, false, dc(), folder);
    EXPECT_TRUE(listing) << listing.error().message();
    std::map<std::string, std::uint64_t> out;
    if (listing)
      for (const auto& e : listing->Entries) out[e.Name] = e.Size;
    return out;
  }
  std::size_t foldersNamedDownloads() {
    auto listing = BrowseCollection(*user, false, dc());
    EXPECT_TRUE(listing) << listing.error().message();
    std::size_t n = 0;
    if (listing)
      for (const auto& e : listing->Entries) n += e.Name == kDownloadsFolderName;
    return n;
  }
};

TEST_F(DownloadsFolder, AttachmentsAreSavedUnderFreeNamesInAFolderMadeOnce) {
  const auto fetches = received(::collection::FETCH_DIR).size();
  EXPECT_FALSE(DownloadAttachment("not base64 at all!", *user, "notes", "t"));
  EXPECT_EQ(received(::collection::FETCH_DIR).size(), fetches);
  EXPECT_EQ(foldersNamedDownloads(), 0u);

  for (const char* text : {"one", "second", "the third"})
    ASSERT_TRUE(DownloadAttachment(base64::encode(text, base64::Variant::standard), *user, "notes", "t"));
  auto folder = GetDownloadsFolderID(*user);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(foldersNamedDownloads(), 1u);
  const std::map<std::string, std::uint64_t> want = {{"notes", 3}, {"notes (1)", 6}, {"notes (2)", 9}};
  EXPECT_EQ(saved(*folder), want);
}

TEST_F(DownloadsFolder, ADriveFileIsSavedInItsNewestOrItsAskedVersion) {
  const ID file = touch(dc(), root(), "report.txt", "quarterly");
  auto record = ws->FetchFileV1(dc(), file, *user->DefaultCollection()->Keys, false);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_TRUE(DownloadDriveFile(*user->CSConfig(), deviceKey(), *user, "report.txt", "t", dc(), file, {}));
  ASSERT_TRUE(DownloadDriveFile(*user->CSConfig(), deviceKey(), *user, "report.txt", "t", dc(), file,
                                collection::ToVersion(record->version())));
  auto folder = GetDownloadsFolderID(*user);
  ASSERT_TRUE(folder) << folder.error().message();
  const std::map<std::string, std::uint64_t> want = {{"report.txt", 9}, {"report (1).txt", 9}};
  EXPECT_EQ(saved(*folder), want);
}

}  // namespace
}  // namespace zx::webfetch
