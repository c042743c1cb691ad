#include "drive/filesync_daemon/filesync/cloud_edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/filesync/lock.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "proto/collections.pb.h"
#include "standins/editor/driver.hpp"

namespace zx::filesync {
namespace {

using namespace asyncjob::testing;
using asyncjob::JobStage;
namespace sfs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sessions of alice's files, opened in the editor stand-in (as "EXCEL.EXE", the user's
// application for .xlsx) and watched through the handle-tool stand-in; bob is another user
// who writes in the same collection.
class EditSessions : public ManagerFixture {
 protected:
  void SetUp() override {
    // The recycle bin of the user, before anything starts reading the environment.
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    osutil::SetHandleExePath(ZX_HANDLE_TOOL_BIN);
    osutil::SetHandleExeDigest(*osutil::FileHash(ZX_HANDLE_TOOL_BIN));
    editor::UseControlDir(dir / "editors");
    auto excel = editor::InstallEditor(dir / "bin", "EXCEL.EXE");
    ASSERT_TRUE(excel) << excel.error().message();
    osutil::SetOpenerProgram(*excel);
    userInitials = "AB";
    open();
    bob = connect("bob@example.test");
    // bob writes in the collection as a user does whom alice shared it with.
    ASSERT_TRUE(alice->Grant(*keys, collID, "Projects", {recipient(bob->GetUserID(), {})},
                             {::collection::READER, ::collection::WRITER}, ""));
    auto offered = bob->FetchShares();
    ASSERT_TRUE(offered.has_value() && offered->size() == 1);
    ASSERT_TRUE(bob->HandleShare(collection::ToID(offered->at(0).id()), true));
  }
  void TearDown() override {
    for (const auto& path : opened)
      if (auto ed = editor::Editor::Find(path, std::chrono::milliseconds(0))) (void)ed->Close();
    ManagerFixture::TearDown();
    osutil::SetHandleExePath("");
    osutil::SetOpenerProgram("xdg-open");
  }

  std::string copyOf(const ID& file, const std::string& name = "plan.xlsx") {
    return editDir + "/" + alice->GetUserID() + "/" + file.UUID() + "/" + name;
  }
  collection::GetCollFunc getColl() {
    return [this](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return coll; };
  }
  Status track(const ID& file, bool shared, const std::string& requestID = "req-1",
               std::optional<asyncjob::EditFuncs> funcs = std::nullopt, const std::string& name = "plan.xlsx") {
    const auto& u = user(alice->GetUserID());
    opened.push_back(copyOf(file, name));
    return manager->TrackEditJob(std::shared_ptr<const csclient::csConfigI>(std::shared_ptr<void>(), &config), u.key,
                                 std::make_shared<csclient::DeviceKey>(u.device, u.deviceID), collID, file,
                                 copyOf(file, name), funcs ? *funcs : NewEditFuncs(getColl()), "editing-abcde",
                                 std::make_shared<watcher::SWatcherQueue>(0), requestID, newBackoff(), shared);
  }
  std::shared_ptr<asyncjob::EditJob> job(const ID& file) {
    return std::dynamic_pointer_cast<asyncjob::EditJob>(
        manager->Get(::filesync_daemon::AsyncJob_Type_EDIT, asyncjob::editJobID(collID, file)));
  }
  // The session watches the open file; its probe sleeps until the next look.
  bool editing(const ID& file) {
    return eventually([&] {
      auto j = job(file);
      return j && j->Stage() == JobStage::Edit && clock.pending_timers() >= 1;
    });
  }
  // Waits until the debouncer holds the save, then lets the batch go.
  void deliverSave() {
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 2; }));
    clock.advance(2s);
  }

  // A file of the collection's root with real blocks.
  ID uploadFile(const std::string& name, const std::string& content) {
    ID id = NewTestID();
    auto src = fsutil::FileSource::FromBytes(content);
    auto made = csclient::CreateFileWithUploadBlocks(with_cancel(Context::background()), *alice, collID.str(),
                                                     id.str(), *keys->ReaderKey(-1), writeKeys, root.str(),
                                                     collection::Version{}.str(), NewTestVer().str(), rootKey, name,
                                                     src, "t", "2026-12-16T04:00:00Z", nullptr);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return id;
  }
  // A new version of the file sent by another client.
  Status putVersion(csclient::CSClientI& ws, const ID& file, const std::string& content) {
    auto k = csclient::GetFileKeysAndCollection(ws, collID, file, getColl());
    if (!k) return fail(k.error());
    auto current = csclient::FetchFile(ws, *coll, file);
    if (!current) return fail(current.error());
    auto src = fsutil::FileSource::FromBytes(content);
    auto ids = ws.UploadFileBlocks(with_cancel(Context::background()), collID.str(), k->readKey, k->signKeys, src,
                                   static_cast<std::int64_t>(content.size()), ws.GetDefaultBlockSize(), "t", nullptr);
    if (!ids) return fail(ids.error());
    auto v = NewTestVer();
    auto up = ws.UpdateFile(collID.str(), k->signKeys, file.str(), current->version().substr(0, 32), v.str(), *ids,
                            "2026-12-16T05:00:00Z");
    if (!up) return fail(up.error());
    return {};
  }
  // What a client of the user downloads of the file now.
  std::string serverContent(const std::string& userID, const ID& file) {
    const auto& u = user(userID);
    auto r = csclient::DownloadFileWithRewrapClient(config, u.id, u.key,
                                                    std::make_shared<csclient::DeviceKey>(u.device, u.deviceID), *coll,
                                                    file, "t", 4, nullptr);
    if (!r) return "<" + r.error().message() + ">";
    auto all = csclient::testing::ReadToEnd(**r);
    return all ? *all : "<" + all.error().message() + ">";
  }
  collection::Version serverVersion(const ID& file) {
    return collection::ToVersion(csclient::FetchFile(*alice, *coll, file)->version());
  }
  std::string lockHolder(const ID& file) {
    return csclient::FetchFile(*alice, *coll, file)->lock_info().locked_by_user_id();
  }
  // The content of the root's entry of that exact name, or none.
  std::optional<std::string> entryContent(const std::string& name) {
    auto e = csclient::FetchEntryInfoByName(*alice, collID, root, name);
    if (!e) return std::nullopt;
    return serverContent(alice->GetUserID(), e->EntryID);
  }
  std::size_t updates() { return sent(::collection::UPDATE).size(); }
  bool completed(const std::string& requestID) {
    return eventually([&] {
      for (const auto& r : reports())
        if (r.requestid() == requestID && r.status() == ::filesync_daemon::AsyncJob_Status_COMPLETED) return true;
      return false;
    });
  }

  std::shared_ptr<csclient::Client> bob;
  std::vector<std::string> opened;
};

// Two saves go up as two versions, a save without change sends nothing, and closing the
// application sends the last change, deletes the local copy and releases the lock.
TEST_F(EditSessions, ASharedFileIsLockedEditedVersionByVersionAndReleasedAtTheClose) {
  ID file = uploadFile("plan.xlsx", "v1");
  ASSERT_TRUE(track(file, true));
  ASSERT_TRUE(editing(file));
  EXPECT_EQ(slurp(copyOf(file)), "v1");
  EXPECT_EQ((sfs::status(sfs::path(copyOf(file)).parent_path()).permissions() & sfs::perms::all), sfs::perms::owner_all);
  ASSERT_EQ(sent(::collection::LOCK_FILE).size(), 1u);
  EXPECT_EQ(sent(::collection::LOCK_FILE)[0].lock_file().can_force_unlock_after_seconds(), 28800u);
  EXPECT_EQ(lockHolder(file), alice->GetUserID());
  EXPECT_EQ(job(file)->FileVersion(), serverVersion(file));

  auto ed = editor::Editor::Find(copyOf(file));
  ASSERT_TRUE(ed) << ed.error().message();
  clock.advance(5s);  // the probe sees the file held by its application
  ASSERT_TRUE(eventually([&] { return job(file)->FileWatcher()->HasDetectedFileOpen(); }));

  const std::size_t before = updates();
  auto uploaded = [&](const std::string& content) {
    return eventually([&] { return serverContent("bob@example.test", file) == content; }) &&
           eventually([&] { return job(file)->FileVersion() == serverVersion(file); });
  };
  ASSERT_TRUE(ed->Save("v2"));
  deliverSave();
  ASSERT_TRUE(uploaded("v2"));
  // The same content again; the next save waits until the session has looked at it, as a save
  // made while the session reads the file is read half-written.
  const auto unchanged = [&] { return logs->Messages("content unchanged since the last upload").size(); };
  const std::size_t seen = unchanged();
  ASSERT_TRUE(ed->Save("v2"));
  deliverSave();
  ASSERT_TRUE(eventually([&] { return unchanged() > seen; }));
  ASSERT_TRUE(ed->Save("v3"));
  deliverSave();
  ASSERT_TRUE(uploaded("v3"));
  EXPECT_EQ(updates(), before + 2);

  ASSERT_TRUE(ed->Save("v4 with a last change"));
  // The debouncer holds the save and the probe sleeps (no look of the tool is under way).
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 2; }));
  ASSERT_TRUE(ed->Close());
  clock.advance(5s);  // one interval: the file is no longer held
  ASSERT_TRUE(completed("req-1"));
  EXPECT_EQ(serverContent("bob@example.test", file), "v4 with a last change");
  EXPECT_EQ(updates(), before + 3);
  EXPECT_FALSE(sfs::exists(copyOf(file)));
  EXPECT_EQ(sent(::collection::UNLOCK_FILE).size(), 1u);
  EXPECT_EQ(lockHolder(file), "");
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
}

// A file of the default collection is not locked. What cannot go up over the server's
// version goes to a conflict copy beside it, and the session goes on from the server's version.
TEST_F(EditSessions, OthersVersionsAndLocksSendTheSaveToAConflictCopy) {
  ID file = uploadFile("plan.xlsx", "v1");
  uploadFile("Plan-AB (conflict 0).xlsx", "not the same name");
  ASSERT_TRUE(track(file, false));
  ASSERT_TRUE(editing(file));
  EXPECT_TRUE(sent(::collection::LOCK_FILE).empty());
  auto ed = editor::Editor::Find(copyOf(file));
  ASSERT_TRUE(ed) << ed.error().message();

  // Another version arrived meanwhile.
  ASSERT_TRUE(putVersion(*bob, file, "bob 1"));
  ASSERT_TRUE(ed->Save("mine 1"));
  deliverSave();
  ASSERT_TRUE(eventually([&] { return entryContent("plan-AB (conflict 0).xlsx") == "mine 1"; }));
  ASSERT_TRUE(eventually([&] { return job(file)->FileVersion() == serverVersion(file); }));
  EXPECT_EQ(serverContent(alice->GetUserID(), file), "bob 1");
  EXPECT_EQ(entryContent("Plan-AB (conflict 0).xlsx"), "not the same name");

  ASSERT_TRUE(putVersion(*bob, file, "bob 2"));
  ASSERT_TRUE(ed->Save("mine 2"));
  deliverSave();
  ASSERT_TRUE(eventually([&] { return entryContent("plan-AB (conflict 1).xlsx") == "mine 2"; }));
  ASSERT_TRUE(eventually([&] { return job(file)->FileVersion() == serverVersion(file); }));

  // Another user's lock, with the session on the current version.
  ASSERT_TRUE(LockFile(*bob, *coll, file, 2h));
  ASSERT_TRUE(ed->Save("mine 3"));
  deliverSave();
  ASSERT_TRUE(eventually([&] { return entryContent("plan-AB (conflict 2).xlsx") == "mine 3"; }));
  EXPECT_EQ(serverContent(alice->GetUserID(), file), "bob 2");
  ASSERT_TRUE(UnlockFile(*bob, *coll, file));

  // Tracking the server's version, the next save goes up over it.
  ASSERT_TRUE(ed->Save("mine 4"));
  deliverSave();
  ASSERT_TRUE(eventually([&] { return serverContent(alice->GetUserID(), file) == "mine 4"; }));
  EXPECT_FALSE(entryContent("plan-AB (conflict 3).xlsx"));
}

// The server itself refuses the update (the look before it found nothing): a lock or a
// version that came in between.
TEST_F(EditSessions, UpdatesTheServerRefusesSendTheContentToAConflictCopy) {
  struct Case {
    std::string name;
    std::function<Status(const ID&)> meanwhile;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"busy.xlsx", [&](const ID& f) { return LockFile(*bob, *coll, f, 2h); },
       "File locked by another user. Creating conflict file to save content"},
      {"stale.xlsx", [&](const ID& f) { return putVersion(*bob, f, "bob"); },
       "Detected version conflict. Creating conflict file to save content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ID file = uploadFile(c.name, "v1");
    // The upload looks the collection up once more after the session's look at the file.
    std::atomic<int> lookups{-1};
    auto lookup = [&, file](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> {
      if (lookups.fetch_sub(1) == 1)
        if (auto st = c.meanwhile(file); !st) return fail(st.error());
      return coll;
    };
    Status result = fail("not run");
    auto run = [&](asyncjob::EditJob& j, csclient::CSClientI& ws, AsyncJobManager& agm) -> Status {
      if (auto st = prepareFile(ws, j, agm); !st) return st;
      std::ofstream(j.Filepath, std::ios::trunc) << "mine";
      lookups = 2;
      result = tryUploadAndUpdateFile(ws, j, agm);
      return {};
    };
    const std::string request = "req-" + c.name;
    ASSERT_TRUE(track(file, false, request, asyncjob::EditFuncs{nullptr, run, nullptr, lookup}, c.name));
    ASSERT_TRUE(completed(request));
    ASSERT_TRUE(result) << result.error().message();
    const std::string stem = c.name.substr(0, c.name.find('.'));
    EXPECT_EQ(entryContent(stem + "-AB (conflict 0).xlsx"), "mine");
    EXPECT_NE(serverContent(alice->GetUserID(), file), "mine");
    EXPECT_EQ(logs->Messages(c.log).size(), 1u);
  }
}

// A local copy left behind that holds the server's content is kept as it is; an application
// never seen holding the file ends the session 60 s after the watch began.
TEST_F(EditSessions, ALeftoverCopyEqualToTheServerIsReusedAndAnUnseenFileEndsTheSession) {
  osutil::SetOpenerProgram("/bin/true");
  ID file = uploadFile("plan.xlsx", "same");
  sfs::create_directories(sfs::path(copyOf(file)).parent_path());
  std::ofstream(copyOf(file)) << "same";
  struct stat before {};
  ASSERT_EQ(::stat(copyOf(file).c_str(), &before), 0);

  ASSERT_TRUE(track(file, false));
  ASSERT_TRUE(editing(file));
  struct stat after {};
  ASSERT_EQ(::stat(copyOf(file).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(job(file)->FileVersion(), serverVersion(file));
  EXPECT_EQ(job(file)->LastUpdatedHash(), *osutil::FileHash(copyOf(file)));
  EXPECT_FALSE(entryContent("plan-AB (conflict 0).xlsx"));
  EXPECT_EQ(logs->Messages("edit file already existed locally").size(), 1u);

  for (int looks = 0; looks < 12; ++looks) {
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 1; }));
    clock.advance(5s);
  }
  ASSERT_TRUE(completed("req-1"));
  EXPECT_FALSE(sfs::exists(copyOf(file)));
  EXPECT_EQ(updates(), 0u);
}

// A session replaced as overhanging leaves its local copy; the replacing session finds changes
// in it made against the same server version and uploads them.
TEST_F(EditSessions, AReplacedSessionLeavesItsCopyToTheNextWhichUploadsItsChanges) {
  osutil::SetOpenerProgram("/bin/true");
  ID file = uploadFile("plan.xlsx", "v1");
  ASSERT_TRUE(track(file, false));
  ASSERT_TRUE(editing(file));
  const auto base = job(file)->FileVersion();
  std::ofstream(copyOf(file), std::ios::trunc) << "written while no session watched";

  ASSERT_TRUE(track(file, false, "req-2"));
  ASSERT_TRUE(eventually([&] { return !logs->Messages("overhang edit session canceled").empty(); }));
  ASSERT_TRUE(eventually([&] { auto j = job(file); return j && j->RequestID() == "req-2" && j->Stage() == JobStage::Edit; }));
  EXPECT_EQ(logs->Messages("Uploading previously unsaved content").size(), 1u);
  EXPECT_EQ(serverContent(alice->GetUserID(), file), "written while no session watched");
  EXPECT_NE(job(file)->FileVersion(), base);
  EXPECT_EQ(job(file)->FileVersion(), serverVersion(file));

  // Cancelled with nothing unsent: the copy is simply deleted.
  ASSERT_TRUE(manager->CancelAEditJob(collID, file));
  ASSERT_TRUE(completed("req-2"));
  EXPECT_FALSE(sfs::exists(copyOf(file)));
  EXPECT_FALSE(sfs::exists(dir / "xdg/Trash/files/plan.xlsx"));
}

// Cancelling a session whose last saves never went up keeps them in the recycle bin.
TEST_F(EditSessions, ACancelledSessionWithUnsentSavesLeavesThemInTheRecycleBin) {
  ID file = uploadFile("plan.xlsx", "v1");
  ASSERT_TRUE(track(file, true));
  ASSERT_TRUE(editing(file));
  auto ed = editor::Editor::Find(copyOf(file));
  ASSERT_TRUE(ed) << ed.error().message();
  ASSERT_TRUE(ed->Save("not sent yet"));
  ASSERT_TRUE(manager->CancelAEditJob(collID, file));
  ASSERT_TRUE(completed("req-1"));
  EXPECT_FALSE(sfs::exists(copyOf(file)));
  EXPECT_EQ(slurp(dir / "xdg/Trash/files/plan.xlsx"), "not sent yet");
  EXPECT_EQ(updates(), 0u);
  EXPECT_EQ(lockHolder(file), "");
  EXPECT_EQ(serverContent(alice->GetUserID(), file), "v1");
}

// A watch that cannot start or go on moves the session to clean-up: the texts carry "Hard Fail".
TEST_F(EditSessions, AWatchThatCannotGoOnIsAHardFailure) {
  std::vector<std::thread> senders;
  struct Case {
    std::string name;
    asyncjob::WatchFileFn watch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused.xlsx", [](watcher::SWatcher&) -> Status { return fail("cannot watch this one"); },
       "Hard Fail. cannot watch this one"},
      {"closed.xlsx",
       [](watcher::SWatcher& w) -> Status {
         w.OutGoingEvents()->close();
         return {};
       },
       "Hard Fail-event chan of single file watcher is closed"},
      {"elsewhere.xlsx",
       [&](watcher::SWatcher& w) -> Status {
         senders.emplace_back([q = w.OutGoingEvents(), this] {
           (void)q->send_for(watcher::EventsMap{{"/elsewhere.xlsx", watcher::NewDriveEvent(watcher::Op::Update,
                                                                                           "/elsewhere.xlsx", {}, clock)}},
                             10s);
         });
         return {};
       },
       "Hard Fail-event with invalid file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status result = fail("not run");
    auto run = [&](asyncjob::EditJob& j, csclient::CSClientI& ws, AsyncJobManager& agm) -> Status {
      result = runSession(ws, j, agm);
      return {};
    };
    const std::string request = "req-" + c.name;
    ASSERT_TRUE(track(NewTestID(), false, request, asyncjob::EditFuncs{nullptr, run, c.watch, getColl()}, c.name));
    ASSERT_TRUE(completed(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
  for (auto& t : senders) t.join();
}

// Conflict names are checked against the server directory, bytes compared, for both protocols.
TEST_F(EditSessions, ConflictNamesAreCheckedExactlyAgainstTheServerDirectory) {
  uploadFile("plan-AB (conflict 0).xlsx", "x");
  uploadFile("Plan-AB (conflict 1).xlsx", "x");
  auto v1 = GenerateVerifiedConflictName(copyOf(NewTestID()), *coll, *alice, collID, root, "AB");
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(*v1, "plan-AB (conflict 1).xlsx");

  auto node = *collection::NewACLPermission();
  auto v2 = init(*alice, 2, "Shared", node.get()).AsCollectionV2();
  const ID root2 = v2->EffectiveRootDir.ID;
  auto w = *csclient::ACLNodeWriteSignature(*v2->Keys, *node, root2);
  for (const std::string name : {"deck-AB (conflict 0).pptx", "deck-AB (conflict 1).pptx"})
    ASSERT_TRUE(alice->CreateFile(v2->GetID().view(), w, root2.view(), v2->EffectiveRootDir.NameKey, "", name,
                                  NewTestID().view(), NewTestVer().view(), {}, "")
                    .has_value());
  // The root directory's key is sealed for the access key, which the root node's readers hold.
  auto access = v2->Keys->AccessKey(-1);
  auto rootReaders = std::make_shared<collection::ACLPermission>();
  rootReaders->ReaderKeys.emplace(static_cast<std::int64_t>(access->Version()), *access);
  v2->ACLTree[root2] = v2->EffectiveRootDir;
  v2->ACLTree[root2].Keys = rootReaders;
  auto v2name = GenerateVerifiedConflictName("/edit/deck.pptx", *v2, *alice, v2->GetID(), root2, "AB");
  ASSERT_TRUE(v2name) << v2name.error().message();
  EXPECT_EQ(*v2name, "deck-AB (conflict 2).pptx");

  // Every index taken.
  for (int i = 2; i < 100; ++i)
    ASSERT_TRUE(alice->CreateFile(v2->GetID().view(), w, root2.view(), v2->EffectiveRootDir.NameKey, "",
                                  fmt::format("deck-AB (conflict {}).pptx", i), NewTestID().view(),
                                  NewTestVer().view(), {}, "")
                    .has_value());
  auto full = GenerateVerifiedConflictName("/edit/deck.pptx", *v2, *alice, v2->GetID(), root2, "AB");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "max conflict idx reached");
}

// Stopping the daemon ends no session: the local copy, the lock and the record stay, and the
// session resumes watching the copy at the next start.
TEST_F(EditSessions, AStoppedManagerLeavesTheSessionToTheNextStart) {
  osutil::SetOpenerProgram("/bin/true");
  ID file = uploadFile("plan.xlsx", "v1");
  ASSERT_TRUE(track(file, true));
  ASSERT_TRUE(editing(file));
  manager.reset();
  EXPECT_TRUE(sfs::exists(copyOf(file)));
  EXPECT_EQ(lockHolder(file), alice->GetUserID());
  EXPECT_TRUE(reports().empty());
  ASSERT_EQ(stored(asyncjob::kCloudEditingBucket).size(), 1u);

  open();
  const auto& u = user(alice->GetUserID());
  ASSERT_TRUE(manager->LoadPendingEditJobs(std::shared_ptr<const csclient::csConfigI>(std::shared_ptr<void>(), &config),
                                           u.key, std::make_shared<csclient::DeviceKey>(u.device, u.deviceID),
                                           NewEditFuncs(getColl())));
  ASSERT_TRUE(editing(file));
  EXPECT_EQ(slurp(copyOf(file)), "v1");
  EXPECT_EQ(sent(::collection::LOCK_FILE).size(), 1u);  // resumed in "Edit": nothing fetched or locked again
}

}  // namespace
}  // namespace zx::filesync
