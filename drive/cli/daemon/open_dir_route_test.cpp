// "/rootdir" over HTTP: the file manager opens only folders below the user's root (a recording
// opener stands in for it), and the provider is asked through an open-path event.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/paths.hpp"

namespace zx::daemon {
namespace {

namespace pb = ::filesync_daemon;
using namespace std::chrono_literals;

class OpenDirRoute : public testing::UserDaemon {
 protected:
  void SetUp() override {
    UserDaemon::SetUp();
    if (HasFatalFailure()) return;
    const std::string script = dir / "opener.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened << "\"\n";
    ::chmod(script.c_str(), 0755);
    osutil::SetOpenerProgram(script);
    auto native = platform::fs::Resolve(user->RootDirPath());
    ASSERT_TRUE(native);
    userRoot = *native;
    std::filesystem::create_directories(userRoot);
  }
  void TearDown() override {
    osutil::SetOpenerProgram("xdg-open");
    UserDaemon::TearDown();
  }
  Response openFolder(const std::string& name) { return put("/rootdir", {{"uid", kUserID}, {"cdir_name", name}}); }
  // What the opener was given, one path a line.
  std::vector<std::string> openedPaths() {
    std::ifstream in(opened);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string opened = dir / "opened";
  std::string userRoot;
};

TEST_F(OpenDirRoute, TheFileManagerOpensOnlyFoldersBelowTheUsersRoot) {
  for (const char* name : {"..\\x", "a\\..", "/etc", "\\\\server\\share", "C:\\x", "C:x", "Docs\\CON"}) {
    auto refused = openFolder(name);
    EXPECT_EQ(refused.result_int(), 400) << name;
  }
  EXPECT_EQ(openFolder("..\\x").body(), "cdir_name cannot contain '..'\n");
  EXPECT_TRUE(openedPaths().empty());

  std::filesystem::create_directories(userRoot + "/Photos/2024");
  std::filesystem::create_directory_symlink("/etc", userRoot + "/elsewhere");
  std::ofstream(userRoot + "/notes.txt") << "text";
  for (const char* name : {"Photos\\2024", "missing", "elsewhere", "notes.txt", ""}) {
    auto ok = openFolder(name);
    EXPECT_EQ(ok.result_int(), 200) << name << ": " << ok.body();
    EXPECT_EQ(ok.body(), "OK");
  }
  // A folder that is not there, or not really below the root, opens the root.
  const std::vector<std::string> want = {userRoot + "/Photos/2024", userRoot, userRoot, userRoot, userRoot};
  EXPECT_EQ(openedPaths(), want);

  auto lineBreak = openFolder("missing\nname");
  EXPECT_EQ(lineBreak.result_int(), 500);
  EXPECT_EQ(lineBreak.body(), "user input contains newline characters\n");
}

TEST_F(OpenDirRoute, TheProviderIsAskedToShowAFolder) {
  const auto docs = mkdir(dc(), root(), "Docs");
  auto sub = subscribe("OPENPATH");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->set_read_deadline(std::chrono::steady_clock::now() + 30s));

  auto onlyDir = put("/rootdir", {{"uid", kUserID}, {"open_skyfold", "true"}, {"dirUUID", docs.UUID()}});
  EXPECT_EQ(onlyDir.result_int(), 400);
  EXPECT_EQ(onlyDir.body(), "unexpected case: collUUID is empty but dirUUID is not\n");
  auto shown = put("/rootdir",
                   {{"uid", kUserID}, {"open_skyfold", "true"}, {"collUUID", dc().UUID()}, {"dirUUID", docs.UUID()}});
  ASSERT_EQ(shown.result_int(), 200) << shown.body();
  EXPECT_EQ(shown.body(), "OK");
  auto n = awaitNotification(*sub, [](const pb::Notification& n) { return n.type() == pb::Notification::OPENPATH; });
  ASSERT_TRUE(n);
  ASSERT_EQ(n->open_path_events_size(), 1);
  EXPECT_TRUE(openedPaths().empty());
}

// The provider of the user, and only that one, is handed the whole path of a file opened in a
// shared collection with a true root: the default root, the link, the folder, the file.
TEST_F(OpenDirRoute, AnOpenedFileReachesTheSubscribersOfItsUserOnly) {
  auto team = newV2("Team");
  ASSERT_TRUE(team);
  const auto teamLink = link(team->GetID(), "Team");
  const auto sharedRoot = team->RootNodeID();
  const auto design = mkdir(team->GetID(), sharedRoot, "Design");
  const auto logo = touch(team->GetID(), design, "logo.svg", "<svg/>");
  auto mine = subscribe("OPENPATH");
  auto other = subscribe("OPENPATH", "bob@zembrix.test");
  ASSERT_TRUE(mine && other);
  for (auto* c : {mine.get(), other.get()})
    ASSERT_TRUE(c->set_read_deadline(std::chrono::steady_clock::now() + 30s));

  auto opened = put("/file/open", {{"uid", kUserID},
                                   {"collUUID", team->GetID().UUID()},
                                   {"dirUUID", design.UUID()},
                                   {"fileUUID", logo.UUID()},
                                   {"filename", "logo.svg"}});
  ASSERT_EQ(opened.result_int(), 200) << opened.body();
  // Bob's own event follows, so it is the first that his provider may see.
  auto bobs = std::make_shared<pb::OpenPathEvent>();
  bobs->set_userid("bob@zembrix.test");
  ASSERT_TRUE(pipe->Publish(bobs));

  auto isOpenPath = [](const pb::Notification& n) { return n.type() == pb::Notification::OPENPATH; };
  auto n = awaitNotification(*mine, isOpenPath);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->open_path_events_size(), 1);
  const auto& event = n->open_path_events(0);
  EXPECT_EQ(event.userid(), kUserID);
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> path;
  for (const auto& node : event.path_nodes_info())
    path.emplace_back(node.fstype(), node.name(), node.entryuuid(), node.parentuuid());
  const decltype(path) want = {{"DIR", user->DefaultCollection()->RootDirInfo->Name, root().str(), root().str()},
                               {"LINK", "Team", teamLink.str(), root().str()},
                               {"DIR", "Design", design.str(), sharedRoot.str()},
                               {"FILE", "logo.svg", logo.str(), design.str()}};
  EXPECT_EQ(path, want);

  auto theirs = awaitNotification(*other, isOpenPath);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->open_path_events_size(), 1);
  EXPECT_EQ(theirs->open_path_events(0).userid(), "bob@zembrix.test");
}

}  // namespace
}  // namespace zx::daemon
