// The listings of the demo user's in-memory state over real HTTP: a sentence while a member is
// empty, its records once the provider's own operations have filled it.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "provider/osutil/write_block.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/write_block.hpp"
#include "standins/editor/driver.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

using Json = nlohmann::ordered_json;

// Checks the listing routes by filling one user's in-memory trackers inside the test process and
// reading them back through PUT requests. State is set either directly with Store or through the
// provider's own calls, and the reply is then compared as exact text, so key order, slashes and
// trailing newlines count. One helper returns the raw reply, for sentences and errors. The other
// expects status 200 and returns the array's records as sorted strings.
class ListingsInTheWorld : public HttpServerInTheWorld {
 protected:
  ServerReply list(const std::string& route) const { return put(route, {{"user_id", kDemoUser}}); }

  // The listing's records, in any order: sorted by their text.
  std::vector<std::string> records(const std::string& route) const {
    auto reply = list(route);
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    std::vector<std::string> texts;
    // The status check above does not stop the helper, so this guard keeps an error body from
    // being parsed as JSON. A sentence such as "No pending deletes" also gives an empty vector,
    // which then fails the caller's comparison.
    if (reply.status != 200 || !reply.body.starts_with("[")) return texts;
    for (const auto& record : reply.json()) texts.push_back(record.dump());
    std::sort(texts.begin(), texts.end());
    return texts;
  }
};

TEST_F(ListingsInTheWorld, AFreshUserGetsEachMembersSentenceAndAStrangerIsRefused) {
  const std::vector<std::pair<std::string, std::string>> sentences = {
      {"/list/folder/delete_block", "No folders are currently blocking delete"},
      {"/list/pending_deletes", "No pending deletes"},
      {"/list/write_blocked", "No files are currently write blocked"},
      {"/list/file/editing", "No files are currently being edited"},
      {"/list/dir/transferred_state", "No directories in transfer state tracker"},
      {"/list/colluuid_to_syncrootpath", "Nothing in CollUUID to SyncRoot map"},
  };
  // Each route is asked twice: for the known user, whose members are still empty, and for an
  // unknown one, who must get 400 rather than the sentence for an empty listing.
  for (const auto& [route, sentence] : sentences) {
    auto reply = list(route);
    EXPECT_EQ(reply.status, 200) << route;
    EXPECT_EQ(reply.body, sentence) << route;
    auto stranger = put(route, {{"user_id", "nobody@zembrix.test"}});
    EXPECT_EQ(stranger.status, 400) << route;
    // The write-blocked route words its refusal differently from the others, and the whole body is
    // compared.
    const std::string context =
        route == "/list/write_blocked" ? "extract user context failed" : "failed to extract user context";
    EXPECT_EQ(stranger.body, context + ": user with ID nobody@zembrix.test not found in users context map\n") << route;
  }
  // This route stays out of the table because it answers with a JSON object and a newline even
  // when there is nothing to list.
  EXPECT_EQ(list("/list/cache_for_icons").body, "{}\n");
  EXPECT_EQ(put("/list/cache_for_icons", {{"user_id", "nobody@zembrix.test"}}).status, 400);
}

TEST_F(ListingsInTheWorld, FoldersAndDeletesAreListedRelativeToTheSyncRoot) {
  auto& trackers = *user->Trackers;
  trackers.BlockFolderDelete.Store(path("Archive"));
  trackers.BlockFolderDelete.Store(path("Archive\\2024"));
  // Outside the sync root but on the same volume, so a relative path exists and the listing shows
  // it with a leading "..".
  trackers.BlockFolderDelete.Store("C:\\sync\\elsewhere");
  trackers.BlockFolderDelete.Store("D:\\other volume");  // no relative path: left out
  // The order is that of the quoted texts: "." sorts before "A", and the closing quote of
  // "Archive" sorts before the slash in "Archive/2024".
  EXPECT_EQ(records("/list/folder/delete_block"),
            (std::vector<std::string>{"\"../elsewhere\"", "\"Archive\"", "\"Archive/2024\""}));

  cldapi::RequestContext deleted;
  deleted.FullPath = path("Archive\\old.txt");
  user->ParentOfPendingDelete.Store(path("Archive"), {{deleted.FullPath, deleted}});
  // A parent stored without children is still listed, with null in place of an array.
  user->ParentOfPendingDelete.Store(path("Empty"), {});
  EXPECT_EQ(records("/list/pending_deletes"),
            (std::vector<std::string>{R"({"parent_path":"Archive","children":["Archive/old.txt"]})",
                                      R"({"parent_path":"Empty","children":null})"}));

  const auto archive = entryOfKind("DIR");
  placeholderOf("Archive", archive, 0);
  ASSERT_TRUE(placeholder::EnablePopulationOnDemandFromPath(*user, path("Archive")));
  EXPECT_EQ(records("/list/dir/transferred_state"),
            (std::vector<std::string>{R"({"dir_path":"Archive","transferred_state":"Rescanned"})"}));
  // A folder on another volume ends the walk.
  user->DirStateTracker->Store("D:\\other volume", usercontext::TransferState::TransferDone);
  // The delete-block listing leaves such a path out, but here one bad entry fails the whole
  // request. The raw reply is read because the records helper expects status 200.
  auto elsewhere = list("/list/dir/transferred_state");
  EXPECT_EQ(elsewhere.status, 500);
  EXPECT_TRUE(elsewhere.body.starts_with("failed to get relative path for D:\\other volume: ")) << elsewhere.body;

  // The id is random, so the expected record is built at run time. The ordered JSON type keeps
  // keys in the order written, which the text comparison needs.
  const auto team = uuid::random_v4();
  user->CollUUIDToRoot.Store(team, path("Team"));
  EXPECT_EQ(records("/list/colluuid_to_syncrootpath"),
            (std::vector<std::string>{Json{{"coll_uuid", uuid::format(team)},
                                           {"coll_root", winpath::to_slash(path("Team"))}}
                                          .dump()}));

  trackers.PathToIsShared->Store(path("Team"));
  // Unlike the listings above, the icon cache shows the full path with its backslashes unchanged.
  EXPECT_EQ(list("/list/cache_for_icons").body, (Json{{"paths_shared", {path("Team")}}}.dump() + "\n"));
}

TEST_F(ListingsInTheWorld, WriteBlockedAndEditedFilesAreListedWithTheirHoldersAndPrograms) {
  const std::string locked = hydrated("locked.txt", "someone else's", fileEntry());
  auto& trackers = *user->Trackers;
  ASSERT_TRUE(usercontext::AddWriteBlockedCause(locked, osutil::WriteBlockCause::ZembrixLock, trackers, "t", user->LogEntry,
                                                {usercontext::WithLockedByUserID("bob@zembrix.test")}));
  // A second cause on the same path joins the first in one record. It names no holder, and the one
  // given with the lock must still be listed.
  ASSERT_TRUE(usercontext::AddWriteBlockedCause(locked, osutil::WriteBlockCause::NoZembrixWriteAccess, trackers, "t",
                                                user->LogEntry));
  auto blocked = list("/list/write_blocked");
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  const auto item = blocked.json().at(0);
  EXPECT_EQ(item["full_path"], locked);
  EXPECT_EQ(item["locked_by_user_id"], "bob@zembrix.test");
  auto causes = item["write_block_causes"].get<std::vector<std::string>>();
  // The order of the causes is not part of the check, so they are sorted before the comparison.
  std::sort(causes.begin(), causes.end());
  EXPECT_EQ(causes, (std::vector<std::string>{"NoZembrixWriteAccess", "ZembrixLock"}));

  // A file an editor holds open cannot be dehydrated: its change waits for the close, and the
  // listing shows the file.
  zx::editor::UseControlDir(dir / "editors");
  ASSERT_TRUE(platform::fs::MkdirAll(path("Docs")));
  const auto e = fileEntry();
  const std::string report = hydrated("Docs\\report.docx", "the draft", e);
  // The editor has to hold the file before the dehydration is tried and stay open until the
  // listings are read, since the open handle is what makes the change wait.
  auto editor = zx::editor::Editor::Open(zx::editor::EditorProgram(), report);
  ASSERT_TRUE(editor) << editor.error().message();
  auto standard = placeholder::StandardInfoFromPath(report);
  ASSERT_TRUE(standard) << standard.error().message();
  // Success here does not mean the file was dehydrated: a change put off because of an open file
  // is no error. The tracker entry checked next shows that it was put off.
  ASSERT_TRUE(placeholder::DehydrateAndUpdate(report, trackers, *standard, e, user->LogEntry));
  ASSERT_TRUE(trackers.FileEditing.Load(report).has_value());
  EXPECT_EQ(records("/list/file/editing"),
            (std::vector<std::string>{R"({"file_path":"Docs/report.docx","application_path":""})"}));
  // Once the open handling has named the program, its path is listed with forward slashes.
  auto editing = *trackers.FileEditing.Load(report);
  // The loaded entry is a copy, so the new program path reaches the listing only once it is stored
  // again under the same file.
  editing.ImagePath = "C:\\Program Files\\Office\\WINWORD.EXE";
  trackers.FileEditing.Store(report, editing);
  EXPECT_EQ(records("/list/file/editing"),
            (std::vector<std::string>{
                R"({"file_path":"Docs/report.docx","application_path":"C:/Program Files/Office/WINWORD.EXE"})"}));
  EXPECT_TRUE(editor->Close());
}

}  // namespace
}  // namespace zx::skyfold::testing
