// The drive client's push notifications applied to the demo user's sync root: the provider's
// subscription to the daemon, and the creates, shares and file updates that the daemon reports
// as the server changes.

#include <stdlib.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/net/test_conn.hpp"
#include "common/net/websocket.hpp"
#include "common/winpath.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/shell/shell_record.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "proto/notification.pb.h"
#include "provider/drive_interface/notification/subscribe.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/notification_listener.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;
namespace cf = platform::cfapi;

// Takes a server change along its whole path: a test changes the server through the daemon's
// routes or as a second client, the subscription on the listener thread applies the pushed event
// to the sync root, and the test polls the log, the placeholders or the shell record until the
// effect shows. The thread shares the user and the log with the test, so teardown cancels and
// joins it before the world goes. FileUpdates adds new versions of existing files;
// FromAStandInDaemon puts a WebSocket server in the daemon's place and sends it frames the test
// has built.
class Notifications : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    // A failed ASSERT in the base SetUp() ends only that function, so its result is asked for
    // here; going on would use a world that is only half built.
    if (HasFatalFailure()) return;
    user->SetConnectionKey(connectionKey);
  }
  void TearDown() override {
    // Cancel comes before join: the subscription runs until the user's context ends, so joining
    // first would wait on a thread that has no reason to stop. The joinable check covers a SetUp
    // that failed early and the second pass after FromAStandInDaemon::TearDown, which has joined
    // already.
    handler.cancel();
    if (listener.joinable()) listener.join();
    // Only a test that has failed gets the logged event errors added, to show why an awaited
    // effect never came. The listener has ended by now, so it adds no more records while they are
    // read.
    if (HasFailure()) {
      for (const auto& r : log.hook->Records("[CLOUD EVENT]")) {
        ADD_FAILURE() << "event failed: " << cldapi::testing::LoggedError(r);
      }
    }
    ProviderWorld::TearDown();
  }

  // The user's notification task, as the bring-up starts it; returns once it is connected and,
  // from the real daemon, has handled its first reconnect.
  void listen() {
    // The thread holds its own copies of the user pointer and the log entry. The result of the
    // subscription is dropped, so one that cannot start shows here as the wait below running out.
    listener = std::jthread([u = user, entry = log.Entry().WithField("userID", kDemoUser)] {
      (void)notification::SubscribeAndListen(*u, entry);
    });
    ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("[Notification] Successfully connected to drive daemon"); }, 30s));
    if (fromTheDaemon) {
      ASSERT_TRUE(firstReconnectHandled(log));
    }
  }
  bool logged(std::string_view prefix) const { return log.hook->Logged(prefix); }

  // A file stored through the daemon's own route into the server folder `dir` of the default
  // collection.
  void createThroughDaemon(const std::string& name, const std::string& content, const zx::uuid::Bytes& dir) {
    // Each part opens with "--" and the boundary, and the body ends with the same line plus a
    // closing "--". The boundary must not occur in a name or in the content, or the part would be
    // cut short there.
    const std::string boundary = "zx-notification-boundary";
    std::string body;
    auto field = [&](const std::string& k, const std::string& v) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    };
    field("uid", kDemoUser);
    field("name", name);
    // This route takes the IDs as Base64URL text, while /file/open and /rootdir get them in the
    // form uuid::format gives.
    field("collid", drivehttp::Base64URL(userInfo->DefaultCollUUID));
    field("dirid", drivehttp::Base64URL(dir));
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    auto reply = net::testing::Conn(static_cast<std::uint16_t>(daemonProgram.port))
                     .send(boost::beast::http::verb::put, "/create/file", body,
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"Origin", kWebApp}});
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
  }

  // True once the path is a placeholder whose stored identity has the created-on-server flag at
  // "1". A failed read gives false instead of a test failure, so a wait can start polling before
  // the event has arrived.
  bool placeholderConfirmed(const std::string& rel) const {
    auto info = placeholder::StateAndInfoFromPath(path(rel));
    return info && info->IsPlaceholder && info->EntryInfo.Info.HasBeenCreatedOnServer == "1";
  }

  // An item of the server opened from the web application through the daemon's routes: a file
  // of the folder `dir`, or the folder itself.
  void openFileThroughDaemon(const zx::uuid::Bytes& dir, const zx::uuid::Bytes& file, const std::string& name) {
    auto reply = drivehttp::CallHTTPEndByte(Context(),
                                            {{"uid", kDemoUser}, {"collUUID", uuid::format(userInfo->DefaultCollUUID)},
                                             {"dirUUID", uuid::format(dir)}, {"fileUUID", uuid::format(file)},
                                             {"filename", name}},
                                            daemonAddr(), "/file/open");
    ASSERT_TRUE(reply) << reply.error().message();
  }
  void openFolderThroughDaemon(const zx::uuid::Bytes& dir) {
    auto reply = drivehttp::CallHTTPEndByte(
        Context(),
        {{"uid", kDemoUser}, {"open_skyfold", "true"}, {"collUUID", uuid::format(userInfo->DefaultCollUUID)},
         {"dirUUID", uuid::format(dir)}},
        daemonAddr(), "/rootdir");
    ASSERT_TRUE(reply) << reply.error().message();
  }

  // The calls of one kind ("ShellExecuteW", "explorer.exe") in the shell record.
  static std::vector<platform::shell::ShellCall> shellCalls(std::string_view call) {
    // The matching calls keep the order of the record, so element 0 is the earliest one since the
    // last ClearShellRecord().
    std::vector<platform::shell::ShellCall> out;
    for (auto& c : platform::shell::testing::RecordedShellCalls())
      if (c.call == call) out.push_back(std::move(c));
    return out;
  }

  // Server folders A and A\B and a file in B, each come to the sync root through its create event;
  // then the folders are gone from the sync root again, as on a machine that never listed them.
  cldapi::EntryInfoRequest fileTwoFoldersDeep(const std::string& name) {
    // Each level is awaited before the next one is made: a create event whose parent folder is not
    // local is skipped, so B announced before A is there would never appear.
    const auto a = serverFolder("A", userInfo->RootDirUUID);
    EXPECT_TRUE(zx::testing::WaitFor([&] { return placeholderConfirmed("A"); }, 60s));
    folderB = serverFolder("A\\B", a.Info.EntryUUID);
    EXPECT_TRUE(zx::testing::WaitFor([&] { return placeholderConfirmed("A\\B"); }, 60s));
    auto file = uploadFromAnotherClient(name, "the plan", 1 << 20, folderB.Info.EntryUUID);
    EXPECT_TRUE(zx::testing::WaitFor([&] { return placeholderConfirmed("A\\B\\" + name); }, 60s));
    EXPECT_TRUE(platform::fs::RemoveTree(path("A")));
    // Cleared last, so that callers can count shell calls from zero: they expect exactly one
    // ShellExecuteW for the one file they open.
    platform::shell::testing::ClearShellRecord();
    return file;
  }

  // Filled by fileTwoFoldersDeep(). Its ParentUUID is the ID of folder A, which therefore needs no
  // field of its own.
  cldapi::EntryInfoRequest folderB;

  // Declared before the listener and so destroyed after it: should the thread still run then,
  // jthread's destructor joins it while the log is alive.
  cldapi::testing::RecordedLog log;
  std::jthread listener;
  // Read by listen() to decide whether a first reconnect is to be awaited; a fixture that replaces
  // the daemon must clear it before that call.
  bool fromTheDaemon = true;
};

TEST_F(Notifications, AFileCreatedThroughTheDaemonAppearsAsADehydratedPlaceholderInSync) {
  listen();
  createThroughDaemon("plan.txt", "the plan", userInfo->RootDirUUID);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("[NOTIFICATION] created a placeholder"); }, 60s));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return placeholderConfirmed("plan.txt"); }, 60s));
  auto info = placeholder::StateAndInfoFromPath(path("plan.txt"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsPlaceholderInSync);
  // "the plan" has 8 bytes: the file reports that size further down while 0 bytes of it are on
  // disk, which is what dehydrated means here.
  EXPECT_EQ(info->StandardInfo.OnDiskDataSize, 0);
  EXPECT_EQ(info->EntryInfo.DriveFSType, "FILE");
  EXPECT_EQ(info->EntryInfo.Info.CollUUID, userInfo->DefaultCollUUID);
  EXPECT_EQ(platform::fs::Stat(path("plan.txt"))->size, 8);
  EXPECT_FALSE(user->Trackers->PathToIsShared->Has(path("plan.txt")));
}

TEST_F(Notifications, TheSubscriptionComesBackAfterTheDaemonIsStoppedAndStartedAgain) {
  listen();
  constexpr std::string_view connected = "[Notification] Successfully connected to drive daemon";
  restartDaemon();
  // The record of the first connection stays in the log, so the new one shows as a count of 2;
  // logged() would be true from the start.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return log.hook->Records(connected).size() == 2; }, 60s));
  // The lost connection may end the read as a close or as an error, so either line will do.
  EXPECT_TRUE(logged("[Notification] connection closed. Reconnecting...") ||
              logged("[Notification] Error reading message"));
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        // The renewed subscription does not show that the restarted daemon is ready for the demo
        // user, so its ready route is polled until it answers OK, and only then is a file
        // uploaded.
        auto ready = drivehttp::CallHTTPEndByte(Context(), {}, daemonAddr(), "/test/user/ready?uid=" + kDemoUser);
        return ready && *ready == "OK";
      },
      60s));
  createThroughDaemon("after.txt", "after the restart", userInfo->RootDirUUID);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return placeholderConfirmed("after.txt"); }, 60s));
}

TEST_F(Notifications, AFileInAFolderThatIsNotLocalCreatesNothing) {
  // The daemon holds the folder's own CREATE for the subscriber; the local folder goes after it.
  const auto remote = serverFolder("Remote", userInfo->RootDirUUID);
  listen();
  // The folder must have arrived before it is removed. Removed too early, it could still be made
  // by its own create event, and the file would then find its parent.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return placeholderConfirmed("Remote"); }, 60s));
  ASSERT_TRUE(platform::fs::RemoveTree(path("Remote")));
  createThroughDaemon("inside.txt", "far away", remote.Info.EntryUUID);
  // The logged skip proves that the event was handled. Looking for the folder straight after the
  // upload would pass simply because nothing had arrived yet.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("[Notification] baseDirPath does not exist, skipping"); }, 60s));
  EXPECT_FALSE(platform::fs::Lstat(path("Remote")).has_value());
}

// A file saved in the sync root, as the local create handling converts and announces it.
TEST_F(Notifications, TheCreateEchoOfALocalSaveConfirmsTheFile) {
  listen();
  auto e = fileEntry();
  // The file starts as one the server does not know; the echo has to turn this flag to "1", which
  // placeholderConfirmed() checks at the end.
  e.Info.HasBeenCreatedOnServer = "0";
  e.Info.LinkedCollUUID = e.Info.RootDirUUID = {};  // a plain file's, as the local create handling gives it
  const std::string content = "saved here first";
  const std::string local = hydrated("saved.txt", content, e);
  // The entry's time in nanoseconds, given to the file as access and write time, so that the disk
  // and the identity agree on when it was saved.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(e.Info.LastLocalFSUpdate.time_since_epoch()).count();
  ASSERT_TRUE(platform::fs::Chtimes(local, ns, ns));
  drivehttp::LocalCreateRequest request{.Path = local, .UserID = kDemoUser};
  request.EntryInfo = e;
  // Stored before the request goes out: the echo can come as soon as the server has the file, and
  // it must find the job. The wait below ends when the job is gone again.
  user->OnGoingLocalCreateJob.Store(local, request);
  auto sent = drivehttp::SendCreateRequest({}, request, daemonAddr(), drivehttp::NewLocalChangesFuncs());
  ASSERT_TRUE(sent) << sent.error().message();
  // The create job goes last.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !user->OnGoingLocalCreateJob.Load(local).has_value(); }, 60s));
  EXPECT_TRUE(placeholderConfirmed("saved.txt"));
  // A receive that does not block is enough, because the injected change is queued before the job
  // is removed.
  auto injected = user->ManualInjectChan.try_receive();
  ASSERT_TRUE(injected.has_value());
  ASSERT_EQ(injected->size(), 1u);
  EXPECT_EQ((*injected)[0].Path, local);
  EXPECT_TRUE((*injected)[0].Trace.ends_with("-after_create_notification")) << (*injected)[0].Trace;
}

TEST_F(Notifications, AFileOpenedTwoFoldersDeepGetsItsFoldersMadeAndOpensInItsApplication) {
  listen();
  const auto file = fileTwoFoldersDeep("plan.docx");
  openFileThroughDaemon(folderB.Info.EntryUUID, file.Info.EntryUUID, "plan.docx");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !shellCalls("ShellExecuteW").empty(); }, 60s));
  const auto opened = shellCalls("ShellExecuteW");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].item, path("A\\B\\plan.docx"));
  EXPECT_EQ(opened[0].verb, "");
  // The folders made again must carry the server's IDs, so that they are the same entries as
  // before and not new local ones. A's ID is taken from B's ParentUUID.
  for (const auto& [rel, kind, id] : {std::tuple{"A", "DIR", folderB.Info.ParentUUID},
                                      {"A\\B", "DIR", folderB.Info.EntryUUID},
                                      {"A\\B\\plan.docx", "FILE", file.Info.EntryUUID}}) {
    const auto made = identityOf(path(rel));
    EXPECT_EQ(made.DriveFSType, kind) << rel;
    EXPECT_EQ(made.Info.EntryUUID, id) << rel;
  }
  EXPECT_EQ(platform::fs::Stat(path("A\\B\\plan.docx"))->size, 8);
  // The file was opened itself, not shown in its folder as a program would be.
  EXPECT_TRUE(shellCalls("explorer.exe").empty());
}

// A program another user shared would run at one click in the web application.
TEST_F(Notifications, AProgramOpenedFromTheWebApplicationIsShownInExplorerInsteadOfRun) {
  ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
  listen();
  // A program by its name and also by its content: "MZ" are the two bytes that open a Windows
  // executable.
  const auto file = uploadFromAnotherClient("setup.exe", "MZ", 1 << 20);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return placeholderConfirmed("setup.exe"); }, 60s));
  // Cleared just before the request, so that the calls found afterwards come from this opening
  // alone.
  platform::shell::testing::ClearShellRecord();
  openFileThroughDaemon(userInfo->RootDirUUID, file.Info.EntryUUID, "setup.exe");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !shellCalls("explorer.exe").empty(); }, 60s));
  const auto shown = shellCalls("explorer.exe");
  // The item is the first word of the parameters. With "/select," Explorer opens the folder of the
  // path and marks the file, without starting it.
  EXPECT_EQ(shown[0].item, "/select,");
  EXPECT_EQ(shown[0].parameters, "/select, " + path("setup.exe"));
  // Asked only after the Explorer call has arrived; before that, an empty list would say nothing.
  EXPECT_TRUE(shellCalls("ShellExecuteW").empty());
  EXPECT_TRUE(logged("[Notification] file would run as a program, showing it in Explorer instead of opening it"));
  ::unsetenv("ZX_SYSTEM_ROOT");
}

// Brings together the two sides of an update: a file whose content is on disk under the server's
// identity, and new content sent for the same entry. Tests that use hydratedServerFile() call it
// before listen(), so the file is in place when its events are applied.
class FileUpdates : public Notifications {
 protected:
  // A file of the server, its content all on disk.
  cldapi::EntryInfoRequest hydratedServerFile(const std::string& name, const std::string& content) {
    // The entry from the upload is also the identity written to disk, so the local file and the
    // server start from the same version and content.
    auto e = uploadedFile(name, userInfo->RootDirUUID, content);
    hydrated(name, content, e);
    return e;
  }

  // A new version of the file sent by another client of the user.
  std::vector<std::uint8_t> newVersionFromAnotherClient(const cldapi::EntryInfoRequest& e, const std::string& content) {
    // The request needs a file to read the new content from. This one lies beside the real file,
    // but the request names e's EntryUUID, so the server takes it as an update of e and not as a
    // new item.
    const std::string copy = path("other-copy.bin");
    EXPECT_TRUE(platform::fs::WriteFile(copy, content));
    drivehttp::LocalWriteRequest write{.CollUUID = userInfo->DefaultCollUUID, .DirUUID = e.Info.ParentUUID,
                                       .EntryUUID = e.Info.EntryUUID, .NewModTime = savedAt(copy), .Path = copy,
                                       .UserID = kDemoUser};
    // The sender chooses the version, so a test can wait for exactly this update in the
    // placeholder's identity.
    const auto version = drivetype::NewVersion();
    write.NewVersion = *version;
    auto wrote = drivehttp::SendUpdateRequest(write, daemonAddr(), drivehttp::NewLocalChangesFuncs());
    EXPECT_TRUE(wrote) << wrote.error().message();
    // The copy may go only when the jobs have ended, since the request names it as the source of
    // the content.
    waitForJobs();
    EXPECT_TRUE(platform::fs::Remove(copy));
    return {version->begin(), version->end()};
  }

  // Looks at the version in the stored identity, not at the content, which need not be on disk. A
  // read that fails counts as not there yet, so it can be polled.
  bool hasVersion(const std::string& name, const std::vector<std::uint8_t>& version) const {
    auto info = placeholder::EntryInfoFromPath(path(name));
    return info && info->Info.Version == version;
  }
};

TEST_F(FileUpdates, ANewVersionFromASecondClientDehydratesAHydratedFileAndWritesItsState) {
  const auto e = hydratedServerFile("report.txt", "first");
  listen();
  const std::string second = "the second version";
  const auto version = newVersionFromAnotherClient(e, second);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return hasVersion("report.txt", version); }, 60s));
  auto info = placeholder::StateAndInfoFromPath(path("report.txt"));
  ASSERT_TRUE(info);
  // The update does not fetch the new content: on disk there are 0 bytes, while the file already
  // reports the 18 of "the second version".
  EXPECT_EQ(info->StandardInfo.OnDiskDataSize, 0);
  EXPECT_EQ(platform::fs::Stat(path("report.txt"))->size, static_cast<std::int64_t>(second.size()));
  // Both times are cut to whole seconds, so a fraction that only one of them keeps does not make
  // them differ.
  const auto mtime = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(platform::fs::Stat(path("report.txt"))->mtime_ns)));
  EXPECT_EQ(mtime, std::chrono::floor<std::chrono::seconds>(info->EntryInfo.Info.LastLocalFSUpdate));
  EXPECT_GT(info->EntryInfo.Info.LastLocalFSUpdate, e.Info.LastLocalFSUpdate);
}

TEST_F(FileUpdates, APinnedFileIsPinnedAgainAfterItsNewVersion) {
  const auto e = hydratedServerFile("kept.txt", "first");
  // Pinned before the subscription starts, so the update is sure to meet a pinned file.
  ASSERT_TRUE(placeholder::SetPinStateFromPath(path("kept.txt"), cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE));
  listen();
  const auto version = newVersionFromAnotherClient(e, "kept, second");
  // Windows refuses to dehydrate a pinned file, so the pin has to be lifted for the update and set
  // again. The line announces that last step, so the state itself is polled afterwards.
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return logged("[Placeholder] Rehydrating pinned file, setting pin state back to pinned"); }, 60s));
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        auto info = placeholder::StandardInfoFromPath(path("kept.txt"));
        return info && info->PinState == cf::CF_PIN_STATE_PINNED;
      },
      60s));
  EXPECT_TRUE(hasVersion("kept.txt", version));
  // The pin is back, but the old content is gone and the new one is not on disk.
  EXPECT_EQ(placeholder::StandardInfoFromPath(path("kept.txt"))->OnDiskDataSize, 0);
}

TEST_F(FileUpdates, AFileHeldOpenIsParkedAndTakesTheNewVersionAtItsClose) {
  const auto e = hydratedServerFile("open.xlsx", "first");
  int editor = 0;
  // The descriptor stays open while the update arrives, as an editor holds its document.
  ASSERT_EQ(cf::driver::Open(path("open.xlsx"), platform::win32::GENERIC_READ | platform::win32::GENERIC_WRITE, 0,
                             &editor),
            0);
  listen();
  const auto version = newVersionFromAnotherClient(e, "second, while open");
  auto& tracker = user->Trackers->FileUpdateTracker;
  ASSERT_TRUE(zx::testing::WaitFor([&] { return tracker.HasJob(path("open.xlsx")); }, 60s));
  // Parked means that the job carries the new version while the placeholder keeps the old one;
  // nothing of the open file has been touched.
  EXPECT_EQ(tracker.Tracker->Load(path("open.xlsx"))->Version, version);
  EXPECT_EQ(placeholder::EntryInfoFromPath(path("open.xlsx"))->Info.Version, e.Info.Version);

  ASSERT_EQ(cf::driver::Close(editor), 0);
  // The close handling is called by the test itself, and only after the descriptor is closed,
  // since an open file is what had the job parked.
  ASSERT_TRUE(callback::handleFileUpdateJob(path("open.xlsx"), *user, user->LogEntry));
  EXPECT_TRUE(hasVersion("open.xlsx", version));
  EXPECT_EQ(placeholder::StandardInfoFromPath(path("open.xlsx"))->OnDiskDataSize, 0);
}

TEST_F(FileUpdates, TheEchoOfAnOwnUploadOnlyConfirmsIt) {
  const auto e = hydratedServerFile("mine.txt", "first");
  listen();
  const std::string content = "my own second version";
  ASSERT_TRUE(platform::fs::WriteFile(path("mine.txt"), content));
  drivehttp::LocalWriteRequest write{.CollUUID = userInfo->DefaultCollUUID, .DirUUID = userInfo->RootDirUUID,
                                     .EntryUUID = e.Info.EntryUUID, .NewModTime = savedAt(path("mine.txt")),
                                     .Path = path("mine.txt"),
                                     .UserID = kDemoUser};
  write.NewVersion = *drivetype::NewVersion();
  // The stored job marks the coming event as the echo of this write. Without one, the event is
  // treated like a second client's version, as in the tests above, and the content just saved
  // would be dehydrated. It must therefore be there before the request is sent.
  user->OnGoingLocalWriteJob.Store(path("mine.txt"), write);
  ASSERT_TRUE(drivehttp::SendUpdateRequest(write, daemonAddr(), drivehttp::NewLocalChangesFuncs()));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !user->OnGoingLocalWriteJob.Load(path("mine.txt")).has_value(); }, 60s));
  EXPECT_TRUE(hasVersion("mine.txt", {write.NewVersion.begin(), write.NewVersion.end()}));
  // All 21 bytes are still on disk: the echo changed the identity and left the content alone.
  EXPECT_EQ(placeholder::StandardInfoFromPath(path("mine.txt"))->OnDiskDataSize,
            static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(logged("[CLOUD] successfully updated file metadata from our local update"));
}

TEST_F(FileUpdates, WhileCloudLockedAFileOpensAsACopyInTheRootThatTakesItsUpdatesAndAFolderOpensNothing) {
  listen();
  const auto file = fileTwoFoldersDeep("plan.docx");
  // The lock has two halves here: the status the provider asks for, and the rule on the root that
  // refuses new items. The failing Mkdir shows that the second one works before the test builds on
  // it.
  user->SetCloudLockStatus(true);
  ASSERT_TRUE(user->Trackers->PreventAddACL(syncRoot(), "[TEST] ", user->LogEntry));
  ASSERT_FALSE(platform::fs::Mkdir(path("probe")));

  openFileThroughDaemon(folderB.Info.EntryUUID, file.Info.EntryUUID, "plan.docx");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !shellCalls("ShellExecuteW").empty(); }, 60s));
  const std::string copy = shellCalls("ShellExecuteW")[0].item;
  ASSERT_TRUE(copy.starts_with(syncRoot() + "\\")) << copy;
  // The 1 skips the backslash after the root. What remains is the prefix, eight digits, six digits
  // and the file's own name, for example ZX_cloudlocked_20260102_030405_plan.docx.
  const std::string name = copy.substr(syncRoot().size() + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(ZX_cloudlocked_\d{8}_\d{6}_plan\.docx)"))) << name;
  EXPECT_EQ(identityOf(copy).Info.EntryUUID, file.Info.EntryUUID);
  // The map leads from the entry's ID to the copy, whose path says nothing of A\B, where the
  // server has the file.
  EXPECT_EQ(user->CloudLockedPlaceholderMap.Load(uuid::format(file.Info.EntryUUID)), copy);
  // Directly under the root: the folders on the file's way are not made.
  EXPECT_FALSE(platform::fs::Lstat(path("A")).has_value());
  // The copy is to be saved beside itself, so the root takes new items again.
  EXPECT_FALSE(user->Trackers->PreventAddACLTracker->Has(syncRoot()));
  ASSERT_TRUE(platform::fs::Mkdir(path("probe")));
  ASSERT_TRUE(platform::fs::Remove(path("probe")));

  // Sent for the server's entry, not for the copy, so it reaches the copy only by way of the
  // shared EntryUUID.
  const auto version = newVersionFromAnotherClient(file, "the second plan");
  EXPECT_TRUE(zx::testing::WaitFor([&] { return hasVersion(name, version); }, 60s));

  openFolderThroughDaemon(folderB.Info.EntryUUID);
  // The logged skip ends the wait; the one ShellExecuteW counted after it is still the file's from
  // above.
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] { return logged("[ExplorerNavigation] cloud lock open path: last entry is not a file, skipping"); }, 60s));
  EXPECT_EQ(shellCalls("ShellExecuteW").size(), 1u);
  EXPECT_FALSE(platform::fs::Lstat(path("A")).has_value());
}

// The daemon reports a folder promoted to a shared collection as a removal and a new link, so a
// link that becomes shared in place (UPDATE_SHARE) comes from a WebSocket server in place of the
// daemon, over the world's real placeholders.
class FromAStandInDaemon : public Notifications {
 protected:
  // The world starts with its real daemon as usual. Only the port in the user's configuration
  // changes, and it must do so before listen(), which connects to it.
  void SetUp() override {
    Notifications::SetUp();
    if (HasFatalFailure()) return;
    // Port 0 lets the system choose a free one, which port() then returns.
    auto server = net::ws_listen("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().message();
    fake = std::move(*server);
    // Keeps the connection open and passes on each queued frame as one binary message. It ends
    // when the context is cancelled, as receive() then gives nothing, or when the client is gone.
    fake->handle("/subscribe_all", [this](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo&) {
      for (;;) {
        auto frame = frames.receive(handler.ctx);
        if (!frame) return;
        if (!conn->write_message(net::kWsBinary, *frame)) return;
      }
    });
    user->ZxConfig.DriveDaemonPort = fake->port();
    fromTheDaemon = false;
  }
  void TearDown() override {
    // The same cancel and join as in the base, but done here first: the client ends before its
    // server, and the server before the channel its handler reads. The cancel also frees a handler
    // that waits in receive().
    handler.cancel();
    if (listener.joinable()) listener.join();
    fake.reset();
    Notifications::TearDown();
  }
  void send(const ::notification::Notification& n) { ASSERT_TRUE(frames.send(n.SerializeAsString())); }

  // Room for 16 frames, so a test can send without the handler having to be at its receive() at
  // that moment.
  Channel<std::string> frames{16};
  // Declared after the channel and so destroyed before it.
  std::unique_ptr<net::WsServer> fake;
};

// The event carries its IDs as raw bytes, not as formatted text.
std::string bytesOf(const zx::uuid::Bytes& id) { return std::string(id.begin(), id.end()); }

TEST_F(FromAStandInDaemon, ALinkThatBecomesSharedMovesTheIdentitiesBelowItIntoItsCollection) {
  const auto team = entryOfKind("DIR");
  placeholderOf("Team", team, 0);
  // Both children name Team as their parent by its EntryUUID, which the event leaves as it is.
  const auto plan = entryOfKind("FILE", team.Info.EntryUUID);
  placeholderOf("Team\\plan.txt", plan, 8);
  const auto sub = entryOfKind("DIR", team.Info.EntryUUID);
  placeholderOf("Team\\Sub", sub, 0);
  listen();

  // IDs that occur nowhere else, so finding them below Team can only be the work of the event.
  const auto linkedColl = uuid::random_v4(), linkedRoot = uuid::random_v4();
  ::notification::Notification n;
  n.set_type(::notification::Notification::CLOUDEVENT);
  auto* e = n.add_cloud_events();
  e->set_eventtype(::notification::UPDATE_SHARE);
  // The event places the link where the folder already was, in the default collection under the
  // root; the collection it now leads to stands in the two linked fields.
  e->set_colluuid(bytesOf(userInfo->DefaultCollUUID));
  e->set_parentuuid(bytesOf(userInfo->RootDirUUID));
  e->set_maintaineruuid(bytesOf(userInfo->RootDirUUID));
  e->set_entryuuid(bytesOf(team.Info.EntryUUID));
  e->set_fstype("LINK");
  e->set_version(std::string(team.Info.Version.begin(), team.Info.Version.end()));
  // The path starts with a node for the collection itself, so these two nodes mean Team directly
  // under the sync root.
  e->add_newpathnodes("defaultCollection");
  e->add_newpathnodes("Team");
  e->set_lastlocalfsupdate("2026-01-02T03:04:05Z");
  e->set_linkedcolluuid(bytesOf(linkedColl));
  e->set_linkedcollrootuuid(bytesOf(linkedRoot));
  send(n);

  // Two records, matching the two items below Team.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return log.hook->Records("[Notification] Updated identity for placeholder").size() == 2; }, 30s));
  const auto link = identityOf(path("Team"));
  EXPECT_EQ(link.DriveFSType, "LINK");
  EXPECT_EQ(link.Info.LinkedCollUUID, linkedColl);
  for (const auto& [rel, before] : {std::pair{"Team\\plan.txt", plan}, {"Team\\Sub", sub}}) {
    const auto moved = identityOf(path(rel));
    // The collection and the maintainer move to the shared collection, while the item's own ID and
    // its parent stay, so the tree keeps its shape.
    EXPECT_EQ(moved.Info.CollUUID, linkedColl) << rel;
    EXPECT_EQ(moved.Info.MaintainerUUID, linkedRoot) << rel;
    EXPECT_EQ(moved.Info.EntryUUID, before.Info.EntryUUID) << rel;
    EXPECT_EQ(moved.Info.ParentUUID, before.Info.ParentUUID) << rel;
  }
}

TEST_F(FromAStandInDaemon, ADisconnectPausesTheSyncRootWhenTheFeatureIsOn) {
  user->EnableDisconnectReconnect = true;
  listen();
  ::notification::Notification n;
  n.set_type(::notification::Notification::DISCONNECT);
  send(n);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->IsSyncRootConnectionPaused(); }, 30s));
  // SetUp() had stored a key, so its absence is the work of the event.
  EXPECT_FALSE(user->GetConnectionKey().has_value());
  EXPECT_TRUE(logged("[DISCONNECT] Successfully disconnected sync root"));
  connectionKey = 0;  // already disconnected
}

}  // namespace
}  // namespace zx::skyfold::testing
