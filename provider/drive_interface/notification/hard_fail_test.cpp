// Hard-failed local creates and saves on a connected stand-in root.

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/hard_fail.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/placeholder/test_hydrated.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/drive_interface/notification/test_user.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

namespace fs = platform::fs;
using cldapi::EntryInfoRequest;
using cldapi::testing::kConnectedRoot;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTrace = "notification-abc123";

// Pins the order of the substring tests. The first two rows each hold two known texts, and the
// expected kind is the one tested earlier, not simply one that occurs.
TEST(HardFailClassification, TheFirstKnownTextInOrderDecides) {
  const struct {
    std::string text;
    hardFailCreateErrorKind kind;
  } cases[] = {
      {"TimeMismatch and NAME_CONFLICT", hardFailCreateErrorTimeMismatch},
      {"rpc error: NAME_CONFLICT (method=CREATE, err=CONFLICT)", hardFailCreateErrorNameConflict},
      {"job failed (method=CREATE, err=CONFLICT)", hardFailCreateErrorEntryIDConflict},
      {"(method=UPDATE, err=CONFLICT)", hardFailCreateErrorUnsupported},
      {"", hardFailCreateErrorUnsupported},
  };
  // The UPDATE row differs from the create conflict only in its method and must stay unsupported,
  // which shows that the whole bracketed text is matched and not just the CONFLICT part.
  for (const auto& c : cases) {
    const auto parsed = parseHardFailCreateError(c.text);
    EXPECT_EQ(parsed.kind, c.kind) << c.text;
    EXPECT_EQ(parsed.raw, c.text);
  }
}

// Gives each test a connected root and a fresh user, and calls the create and update handlers
// directly. Results are read from four places: the placeholder's identity, the injection channel,
// the telemetry collector and the list of completions.
class HardFail : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on a root that is
    // not connected.
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args = testing::UserArgs(kConnectedRoot);
    // Needed for Recorded(): with no collector the handlers write no telemetry and there would be
    // nothing to read from.
    args.Telemetry = std::make_shared<telemetry::Collector>(true);
    user = usercontext::NewUserContext(std::move(args));
  }

  // Derives an identity from the seed so that different seeds differ in UUIDs and version.
  // Entry(1) has an EntryUUID of bytes 4 and a version of 32 bytes 7; Entry(20) has 23 and 26.
  static EntryInfoRequest Entry(std::uint8_t seed) {
    EntryInfoRequest e;
    e.DriveFSType = "FILE";
    e.Info.CollUUID.fill(10);
    e.Info.ParentUUID.fill(seed + 1);
    e.Info.MaintainerUUID.fill(seed + 2);
    e.Info.EntryUUID.fill(seed + 3);
    // Far enough in the past that a file written during the test counts as changed since its sync.
    // Whole seconds let the identity's time equal a file time that the handler has cut to seconds.
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 30h;
    e.Info.Version.assign(32, seed + 6);
    // Not yet confirmed by the server, so a later "1" can only come from the repair.
    e.Info.HasBeenCreatedOnServer = "0";
    return e;
  }

  // Builds the event as the handlers receive it, with server as the other side's identity. The
  // handlers called directly do not read eventType; only handleHardFailNotification switches on
  // it.
  ProcessedEvent Failed(const EntryInfoRequest& server, int type, std::string error) {
    ProcessedEvent p;
    p.EntryInfo = server;
    p.baseNewDirPath = kConnectedRoot;
    p.relativeName = "a.txt";
    // The length of "hello", the default content of Saved. Only the dehydrating repair reads it.
    p.fileSize = 5;
    p.eventType = type;
    p.errString = std::move(error);
    return p;
  }

  // A file saved locally and announced, its identity the provider's own.
  std::string Saved(const EntryInfoRequest& local, bool changedSinceSync, const std::string& content = "hello") {
    const std::string path = root.Path("a.txt");
    // The file is written now while its identity says 30 hours ago, so without further steps it
    // counts as having unsaved changes.
    placeholder::testing::MakeHydrated(path, content, local);
    if (!changedSinceSync) {
      const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         local.Info.LastLocalFSUpdate.time_since_epoch()).count();
      // Moves the file's time back to the identity's. The handler tests for strictly later, so
      // equal times mean no unsaved changes.
      EXPECT_TRUE(fs::Chtimes(path, t, t).has_value());
    }
    return path;
  }

  // Goes past the dispatcher, which only logs errors, so that the returned status can be checked.
  zx::Status Create(const ProcessedEvent& p, const std::string& path) {
    return handleHardFailCreateNotification(p, path, *user, std::string(kTrace), log.Entry(), completion);
  }

  EntryInfoRequest Identity(const std::string& path) {
    auto e = placeholder::EntryInfoFromPath(path);
    EXPECT_TRUE(e.has_value());
    // A failed read is reported by the check above; the default value then avoids reading an empty
    // result.
    return e.value_or(EntryInfoRequest{});
  }

  // The local changes handed to the pipeline, as "action trace".
  std::vector<std::string> Injected() {
    std::vector<std::string> out;
    // Empties the channel, so each call returns only what was injected since the last one. Tests
    // with several steps rely on this.
    while (auto batch = user->ManualInjectChan.try_receive()) {
      for (const auto& e : *batch) out.push_back(std::to_string(static_cast<int>(e.Action)) + " " + e.Trace);
    }
    return out;
  }

  // "EVENT_TYPE error" of each telemetry record.
  std::vector<std::string> Recorded() {
    std::vector<std::string> out;
    // Unlike Injected(), this leaves the records in place, and tests with several steps look at
    // back() for the latest one. A success has no error text, so its entry ends in a space.
    for (const auto& e : user->Telemetry->GetNotificationEvent()) out.push_back(e.Type + " " + e.ErrorMsg);
    return out;
  }

  // Declared before user and therefore destroyed after it, so the root is still there while the
  // fixture lets go of the user context.
  cldapi::testing::ConnectedRoot root;
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> user;
  std::vector<std::string> completions;
  // Notes the path and source of each call and reports success, so a failing Create in these tests
  // never comes from the completion.
  OpenFileCompletionFunc completion = [this](const std::string& path, UserContext&, const std::string&,
                                             const std::string& source, const zx::log::Entry&,
                                             const EntryInfoRequest&) -> zx::Status {
    completions.push_back(path + " " + source);
    return {};
  };
};

// What Injected() returns for a retry: the number of the action, then the test's trace with the
// hard-fail suffix.
const std::string kUpdate = std::to_string(static_cast<int>(watcher::Op::Update)) + " notification-abc123-after_hard_fail";
const std::string kCreate = std::to_string(static_cast<int>(watcher::Op::Create)) + " notification-abc123-after_hard_fail";

TEST_F(HardFail, AFailedSaveDropsItsWriteJobSoTheNextSaveIsSentAndOnlyATimeMismatchIsRetried) {
  const std::string path = root.Path("a.txt");
  const auto server = Entry(1);
  // No tracked job: only logged.
  EXPECT_TRUE(handleHardFailUpdateNotification(Failed(server, 2, "locked"), path, *user, std::string(kTrace), log.Entry()));
  EXPECT_TRUE(log.hook->Logged("[HARD_FAIL_UPDATE] no local write job tracker found"));
  EXPECT_TRUE(Recorded().empty());

  // Puts back a tracked job under the reported path, this time for a failure text that has no
  // repair.
  user->OnGoingLocalWriteJob.Store(path, drivehttp::LocalWriteRequest{.Path = path});
  EXPECT_TRUE(handleHardFailUpdateNotification(Failed(server, 2, "file is locked by another user"), path, *user,
                                               std::string(kTrace), log.Entry()));
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(path));
  EXPECT_FALSE(user->HasOnGoingLocalJob(path, log.Entry()));
  EXPECT_TRUE(Injected().empty());
  // The status above was success although the error is unhandled; only the HANDLED record shows
  // it.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{
                            "HARD_FAIL_UPDATE_RECEIVED file is locked by another user",
                            "HARD_FAIL_UPDATE_HANDLED unhandled hard fail update error: file is locked by another user"}));

  // Stored again because the previous call removed it, and without a job the handler would stop
  // before looking at the error.
  user->OnGoingLocalWriteJob.Store(path, drivehttp::LocalWriteRequest{.Path = path});
  EXPECT_TRUE(handleHardFailUpdateNotification(Failed(server, 2, "rpc: TimeMismatch"), path, *user,
                                               std::string(kTrace), log.Entry()));
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(path));
  EXPECT_EQ(Injected(), std::vector<std::string>{kUpdate});
  ASSERT_FALSE(Recorded().empty());
  EXPECT_EQ(Recorded().back(), "HARD_FAIL_UPDATE_HANDLED ");
}

// The drive client names a failed save by the path it was sent with; a save whose file the server
// renamed meanwhile is kept under the new name, and only its version tells it from another save.
TEST_F(HardFail, ASaveThatFollowedAServerRenameIsFoundByItsVersionAndCheckedAgainWhereTheFileIsNow) {
  const std::string sentAt = root.Path("a.txt"), renamedTo = root.Path("renamed.txt");
  const auto server = Entry(1);
  drivetype::Version sent{};
  // The tracked version is a fixed-size array and the identity's a vector, so the 32 bytes are
  // copied over.
  std::ranges::copy(server.Info.Version, sent.begin());
  // Reports the path instead of the action, because here it matters which of the two names the
  // update is queued for.
  const auto injected = [&] {
    std::vector<std::string> out;
    while (auto batch = user->ManualInjectChan.try_receive())
      for (const auto& e : *batch) out.push_back(e.Path + " " + e.Trace);
    return out;
  };

  // Another save in flight, of another version: not the one that failed.
  drivetype::Version other = sent;
  // Turns the first byte from 7 to 6, enough to make this a different version.
  other[0] ^= 1;
  // Keyed by the new name but sent from the old one, as after a server rename. Only the version
  // shows that it is not the failed save.
  user->OnGoingLocalWriteJob.Store(renamedTo, drivehttp::LocalWriteRequest{.NewVersion = other, .Path = sentAt});
  const std::string gone = "open " + sentAt + ": The system cannot find the file specified.";
  EXPECT_TRUE(handleHardFailUpdateNotification(Failed(server, 2, gone), sentAt, *user, std::string(kTrace), log.Entry()));
  EXPECT_TRUE(log.hook->Logged("[HARD_FAIL_UPDATE] no local write job tracker found"));
  EXPECT_TRUE(user->OnGoingLocalWriteJob.Load(renamedTo));
  EXPECT_TRUE(injected().empty());

  // The failed save itself, whatever the failure: out of flight, and the file checked again
  // under its new name; a save of a new file at the old name goes on.
  user->OnGoingLocalWriteJob.Store(sentAt, drivehttp::LocalWriteRequest{.NewVersion = other, .Path = sentAt});
  // Neither text contains "TimeMismatch"; VERSION_MISMATCH is spelled differently. The update
  // expected below can therefore come only from the rename branch.
  for (const std::string& failure : {gone, std::string("rpc error: VERSION_MISMATCH version-conflict")}) {
    SCOPED_TRACE(failure);
    // The previous round removed this job, so each round stores it anew, while the one at the old
    // name has to last through both.
    user->OnGoingLocalWriteJob.Store(renamedTo, drivehttp::LocalWriteRequest{.NewVersion = sent, .Path = sentAt});
    EXPECT_TRUE(handleHardFailUpdateNotification(Failed(server, 2, failure), sentAt, *user, std::string(kTrace),
                                                 log.Entry()));
    EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(renamedTo));
    EXPECT_TRUE(user->OnGoingLocalWriteJob.Load(sentAt));
    EXPECT_EQ(injected(), std::vector<std::string>{renamedTo + " " + std::string(kTrace) + "-after_hard_fail"});
    ASSERT_FALSE(Recorded().empty());
    EXPECT_EQ(Recorded().back(), "HARD_FAIL_UPDATE_HANDLED ");
    // Telemetry names the file where it is now, not the path in the event.
    EXPECT_EQ(user->Telemetry->GetNotificationEvent().back().FullPath, renamedTo);
  }
}

TEST_F(HardFail, ACreateWhoseLocalIdentityCannotBeReadDropsTheJobWithoutTelemetry) {
  const std::string path = root.Path("plain.txt");
  // An ordinary file with no placeholder identity, so EntryInfoFromPath fails even though the path
  // exists.
  ASSERT_TRUE(fs::WriteFile(path, "x").has_value());
  user->OnGoingLocalCreateJob.Store(path, drivehttp::LocalCreateRequest{});
  auto handled = Create(Failed(Entry(1), 1, "NAME_CONFLICT"), path);
  ASSERT_FALSE(handled);
  // Only the start is compared, since the wrapped cause follows it.
  EXPECT_TRUE(handled.error().message().starts_with("failed to get local entry info from path")) << handled.error().message();
  EXPECT_FALSE(user->OnGoingLocalCreateJob.Load(path));
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(HardFail, AnEntryIdConflictWithAnotherEntryChangesNothing) {
  const auto local = Entry(1);
  // Its EntryUUID is made of bytes 23 against 4 in the local one, so the conflict is about some
  // other entry.
  const auto server = Entry(20);
  const std::string path = Saved(local, true);
  auto handled = Create(Failed(server, 1, "(method=CREATE, err=CONFLICT)"), path);
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "got create id conflict but EntryUUID mismatch: local=" +
                                           zx::uuid::format(local.Info.EntryUUID) +
                                           " server=" + zx::uuid::format(server.Info.EntryUUID));
  // The refusal comes before any metadata update, so both the UUID and the unconfirmed state are
  // as they were.
  EXPECT_EQ(Identity(path).Info.EntryUUID, local.Info.EntryUUID);
  EXPECT_EQ(Identity(path).Info.HasBeenCreatedOnServer, "0");
  EXPECT_TRUE(Injected().empty());
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"HARD_FAIL_CREATE_RECEIVED (method=CREATE, err=CONFLICT)",
                                                  "HARD_FAIL_CREATE_HANDLED " + handled.error().message()}));
  // Both records carry the two identities, including the one written after the refusal.
  for (const auto& e : user->Telemetry->GetNotificationEvent()) {
    EXPECT_EQ(e.LocalEntryUUID, zx::uuid::format(local.Info.EntryUUID));
    EXPECT_EQ(e.ServerEntryUUID, zx::uuid::format(server.Info.EntryUUID));
    EXPECT_EQ(e.Trace, kTrace);
    EXPECT_EQ(e.UserID, "u1");
  }
}

TEST_F(HardFail, TimeMismatchRetriesTheCreateAndAnUnknownTextIsReported) {
  const std::string path = Saved(Entry(1), true);
  // Holds two known texts. Had the name conflict won, the server's entry would have been adopted
  // and an update queued, not a create.
  EXPECT_TRUE(Create(Failed(Entry(1), 1, "TimeMismatch NAME_CONFLICT"), path));
  EXPECT_EQ(Injected(), std::vector<std::string>{kCreate});
  // Same file again, with a text the classification does not know: it comes back inside the error,
  // and nothing is repaired.
  auto unknown = Create(Failed(Entry(1), 1, "quota exceeded"), path);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported error: quota exceeded");
  ASSERT_FALSE(Recorded().empty());
  EXPECT_EQ(Recorded().back(), "HARD_FAIL_CREATE_HANDLED unsupported error: quota exceeded");
}

TEST_F(HardFail, ANameConflictAtTheServersTimeAdoptsTheServerEntryAndSendsTheSaveAgain) {
  // The local file is longer than the server's version (5 bytes) and was saved in the same
  // second as it, or in a later one.
  const std::string content = "a replacement brought in from outside";
  // With T as the local time, the first round has the server at T and the identity ends at T minus
  // 1 second; in the second the server's T minus 3 seconds is already older and is used as it is.
  for (const auto later : {0s, 3s}) {
    SCOPED_TRACE(later.count());
    auto local = Entry(1);
    auto server = Entry(20);
    server.Info.LastLocalFSUpdate = local.Info.LastLocalFSUpdate - later;
    const std::string path = Saved(local, false, content);
    ASSERT_TRUE(Create(Failed(server, 1, "NAME_CONFLICT"), path));
    const auto now = placeholder::InfoFromPath(path);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->EntryInfo.Info.EntryUUID, server.Info.EntryUUID);
    EXPECT_EQ(now->EntryInfo.Info.Version, server.Info.Version);
    EXPECT_EQ(now->EntryInfo.Info.HasBeenCreatedOnServer, "1");
    // The content is 37 bytes and the event says 5; taking over the server's size would leave only
    // "a rep".
    EXPECT_EQ(fs::ReadFile(path).value_or(""), content) << "the local save is kept whole";
    // The queued update compares the file's time with the identity's: it must find it newer.
    auto stat = fs::Stat(path);
    ASSERT_TRUE(stat.has_value());
    EXPECT_LT(now->EntryInfo.Info.LastLocalFSUpdate,
              std::chrono::floor<std::chrono::seconds>(Clock::time_point(std::chrono::nanoseconds(stat->mtime_ns))));
    EXPECT_EQ(Injected(), std::vector<std::string>{kUpdate});
    EXPECT_EQ(completions, std::vector<std::string>{path + " notification_hard_fail"});
    // The completions pile up across rounds, so they are cleared for the exact comparison above to
    // hold again.
    completions.clear();
    ASSERT_TRUE(fs::Remove(path).has_value());
  }
}

TEST_F(HardFail, ASameEntryConflictFollowsTheVersionsAndTimes) {
  // Equal versions, file unchanged since its sync: confirmed, nothing sent.
  auto local = Entry(1);
  std::string path = Saved(local, false);
  // The same identity stands on both sides, so UUID and version match and only the confirmation is
  // missing.
  ASSERT_TRUE(Create(Failed(local, 1, "(method=CREATE, err=CONFLICT)"), path));
  EXPECT_EQ(Identity(path).Info.HasBeenCreatedOnServer, "1");
  EXPECT_TRUE(Injected().empty());
  EXPECT_EQ(completions.size(), 1u);
  ASSERT_TRUE(fs::Remove(path).has_value());

  // Equal versions, changed since: confirmed and sent again.
  path = Saved(local, true);
  ASSERT_TRUE(Create(Failed(local, 1, "(method=CREATE, err=CONFLICT)"), path));
  // Here the file time is the moment of writing, 30 hours past the identity's, which is what adds
  // the update that the step before did not have.
  EXPECT_EQ(Injected(), std::vector<std::string>{kUpdate});
  ASSERT_TRUE(fs::Remove(path).has_value());

  // A newer server version while the file has unsaved changes: left as it is.
  auto server = local;
  // Bytes 99 in place of 7, so the version comparison fails and the times decide from here on.
  server.Info.Version.assign(32, 99);
  server.Info.LastLocalFSUpdate = local.Info.LastLocalFSUpdate + 1h;
  path = Saved(local, true);
  auto refused = Create(Failed(server, 1, "(method=CREATE, err=CONFLICT)"), path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unimplemented: [CONFLICT] unsaved changes, server modTime is newer");
  EXPECT_EQ(Identity(path).Info.Version, local.Info.Version);
  EXPECT_EQ(Identity(path).Info.HasBeenCreatedOnServer, "0");
  EXPECT_EQ(fs::ReadFile(path).value_or(""), "hello");
  ASSERT_TRUE(fs::Remove(path).has_value());

  // The same without local changes: dehydrated to the server's version.
  path = Saved(local, false);
  ASSERT_TRUE(Create(Failed(server, 1, "(method=CREATE, err=CONFLICT)"), path));
  const auto after = placeholder::InfoFromPath(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->EntryInfo.Info.Version, server.Info.Version);
  // The identity takes the server's time exactly, unlike after a name conflict, because no local
  // edit is left to be sent.
  EXPECT_EQ(after->EntryInfo.Info.LastLocalFSUpdate, server.Info.LastLocalFSUpdate);
  // None of the content is left on disk.
  EXPECT_EQ(after->StandardInfo.OnDiskDataSize, 0);
  ASSERT_TRUE(fs::Remove(path).has_value());

  // An older server time with another version: the local save is the newer one and is sent.
  server.Info.LastLocalFSUpdate = local.Info.LastLocalFSUpdate - 1h;
  // Unchanged since its sync, and still sent: in this branch differing versions are enough.
  path = Saved(local, false);
  ASSERT_TRUE(Create(Failed(server, 1, "(method=CREATE, err=CONFLICT)"), path));
  EXPECT_EQ(Identity(path).Info.HasBeenCreatedOnServer, "1");
  // Still bytes 7 and not the server's 99, because this branch confirms the entry without adopting
  // its version.
  EXPECT_EQ(Identity(path).Info.Version, local.Info.Version);
  // The channel was last emptied after the second step, so a single update here also shows that
  // the two steps in between queued nothing.
  EXPECT_EQ(Injected(), std::vector<std::string>{kUpdate});
}

}  // namespace
}  // namespace zx::skyfold::notification
