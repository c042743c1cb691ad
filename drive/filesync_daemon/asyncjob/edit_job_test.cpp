/*
 * Drives edit jobs through the manager with scripted session bodies and checks what callers, the
 * log, the status reports and the stored bucket show afterwards. A test usually opens a manager,
 * starts a session with track or load, waits until the body has reached a known point, and then
 * cancels, replaces, fails or restarts it. Sessions run concurrently with the test, so most steps
 * wait on a counter, a report or a channel before they assert. Time moves when a test advances the
 * fixture's clock, which makes retry delays and watcher checks deterministic. Where a test reads
 * the bucket, it first drops the manager, so records written during shutdown are seen too.
 */
#include "drive/filesync_daemon/asyncjob/edit_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "proto/collections.pb.h"
#include "standins/editor/driver.hpp"

namespace zx::asyncjob {
namespace {

using namespace testing;

// Session bodies that stand in for the real one: they report what they saw and run until told.
// Their counters are shared with the sessions, which may outlive the test's own variables.
struct Bodies {
  struct Counters {
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
  };
  // Must stay declared before the two references below: members are initialised in declaration
  // order, and both references bind into the object this pointer owns.
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::atomic<int>& running = counters->running;
  std::atomic<int>& calls = counters->calls;

  // Runs until the job's context ends, and ends as the real session does. `first` runs before
  // the wait, while the test still holds what it refers to.
  RunEditFn untilCancelled(std::function<Status(EditJob&, AsyncJobManager&)> first = nullptr) {
    // Captures the shared counters by value and not the Bodies object, so a session that ends
    // after the test's locals are gone still decrements valid memory. Whatever `first` captured by
    // reference gets no such protection, which is why it must finish before the wait.
    return [c = counters, first](EditJob& job, csclient::CSClientI&, AsyncJobManager& agm) -> Status {
      ++c->calls;
      if (first)
        if (auto st = first(job, agm); !st) return st;
      // Raised after `first` has succeeded, so a test that sees running reach n knows that n
      // sessions have finished their set-up writes and are at, or about to enter, the wait. A body
      // whose `first` fails counts in calls but not here.
      ++c->running;
      job.Ctx().wait();
      --c->running;
      // The user's cancel ends the session well; a replacement or the manager's end does not.
      auto cause = job.Ctx().cause();
      // An empty status is a good end, which the manager reports as COMPLETED. Any other cause is
      // returned as an error, and the tests for replacement and for shutdown expect no report at
      // all from it.
      if (cause && cause->is(errCanceledByUser)) return {};
      return fail(*cause);
    };
  }
};

class EditJobs : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this check is needed
    // to stop here as well and not go on with a half-built fixture.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(editDir);
  }
  std::string copyOf(const ID& file, const std::string& name = "plan.xlsx") {
    // Each file gets its own folder, named by its id, under the user's folder. Two files with the
    // same name, such as the default plan.xlsx, therefore never share a local copy.
    return editDir + "/" + alice->GetUserID() + "/" + file.UUID() + "/" + name;
  }
  EditFuncs funcs(RunEditFn run) {
    // Opening does nothing, so no application starts by itself; a test that needs an editor
    // launches one. The collection lookup ignores the id it is given and returns the fixture's
    // collection. It captures the fixture, which must outlive the jobs.
    return EditFuncs{[](const std::string&) -> Status { return {}; }, std::move(run),
                     [](watcher::SWatcher& w) { return w.init(); },
                     [this](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return coll; }};
  }
  Status track(const ID& file, RunEditFn run, const std::string& requestID = "req-1", bool shared = true,
               std::string path = "") {
    // An empty path means the file's regular place in the edit folder; the path test passes its
    // own to get refused.
    const auto& u = user(alice->GetUserID());
    // The aliasing constructor with an empty owner gives a pointer to the fixture's config that
    // owns nothing: no deleter runs when the last copy goes, and config has to outlive every job
    // that holds it.
    return manager->TrackEditJob(std::shared_ptr<const csclient::csConfigI>(std::shared_ptr<void>(), &config), u.key,
                                 std::make_shared<csclient::DeviceKey>(u.device, u.deviceID), collID, file,
                                 path.empty() ? copyOf(file) : path, funcs(std::move(run)), "editing-abcde",
                                 std::make_shared<watcher::SWatcherQueue>(0), requestID, newBackoff(), shared);
  }
  Status load(RunEditFn run) {
    const auto& u = user(alice->GetUserID());
    return manager->LoadPendingEditJobs(std::shared_ptr<const csclient::csConfigI>(std::shared_ptr<void>(), &config),
                                        u.key, std::make_shared<csclient::DeviceKey>(u.device, u.deviceID),
                                        funcs(std::move(run)));
  }
  std::shared_ptr<EditJob> job(const ID& file) {
    // Null when the manager has no edit job under this key. The returned pointer keeps the job
    // object alive even after the manager has dropped it, which the replacement test relies on.
    return std::dynamic_pointer_cast<EditJob>(manager->Get(pb::AsyncJob_Type_EDIT, editJobID(collID, file)));
  }
  std::string status(const ID& file) { return manager->GetEditSession(collID, file)->Status; }
};

TEST(EditJobKey, IsTwoPaddedBase64URLIdsAndParsesBackOrRefuses) {
  ID coll = *collection::NewID(), file = *collection::NewID();
  std::string k = editJobID(coll, file);
  // Each id takes 24 characters with its padding, and the separator one more: 24 + 1 + 24 = 49.
  // The separator is not in the base64url alphabet, so splitting at it cannot cut an id in two.
  EXPECT_EQ(k.size(), 49u);
  EXPECT_EQ(k, coll.URLEncode() + "*" + file.URLEncode());
  auto ids = parseEditJobKey(k);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->first, coll);
  EXPECT_EQ(ids->second, file);
  // One key with three parts and one with a single part: both miss the required two, and the
  // message repeats the key unchanged.
  for (const std::string& bad : {k + "*x", coll.URLEncode()}) EXPECT_EQ(parseEditJobKey(bad).error().message(), "corrupted key: " + bad);
  EXPECT_EQ(JobStageName(JobStage::Edit), "Edit");
  EXPECT_EQ(JobStageName(JobStage::Upload), "Upload");
  EXPECT_EQ(JobStageName(JobStage::Prepare), "Prepare");
}

TEST_F(EditJobs, ANinthStartWhileEightRunIsRefused) {
  open();
  Bodies bodies;
  // Each start uses a fresh file id. A repeated id would be refused because its file is already
  // being edited, before the limit came into play.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(track(NewTestID(), bodies.untilCancelled()));
  ASSERT_TRUE(eventually([&] { return bodies.running.load() == 8; }));
  auto ninth = track(NewTestID(), bodies.untilCancelled());
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message(),
            "Reached max number of running edit jobs. We currently only support up to 8 concurrent edit jobs");
  // The kind still matches although the message goes on past the kind's own text, so callers can
  // test for the limit without comparing strings.
  EXPECT_TRUE(ninth.error().is(errReachedMaxEditJob));
  EXPECT_EQ(manager->Count(), 8u);  // nothing stored for it
}

TEST_F(EditJobs, ALocalCopyOutsideTheEditFolderIsRefused) {
  open();
  Bodies bodies;
  ID file = NewTestID();
  // The second path begins with the edit folder but climbs out through "..", the third is the
  // folder itself, and the last merely shares its leading characters. A plain prefix comparison
  // would let all three through; the check has to work on resolved path elements.
  for (const std::string& path : {syncRoot + "/plan.xlsx", editDir + "/../alice/plan.xlsx", editDir, editDir + "x/a.xlsx"}) {
    auto st = track(file, bodies.untilCancelled(), "r", true, path);
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().message().find("is not inside the edit folder"), std::string::npos);
  }
  EXPECT_EQ(manager->Count(), 0u);
  EXPECT_EQ(status(file), "NOT_IN_DB");
}

TEST_F(EditJobs, StatesListingsAndCancels) {
  open();
  EXPECT_FALSE(manager->ListActiveEditJobs().has_value());  // JSON null, not []
  ID file = NewTestID();
  EXPECT_EQ(status(file), "NOT_IN_DB");
  // Cancelling a file without a session succeeds and leaves a log entry, so a caller need not
  // check first whether one exists.
  ASSERT_TRUE(manager->CancelAEditJob(collID, file));  // nothing to cancel
  EXPECT_EQ(logs->Messages("job not found").size(), 1u);

  Bodies bodies;
  ASSERT_TRUE(track(file, bodies.untilCancelled()));
  EXPECT_EQ(status(file), "Prepare");
  auto listed = manager->ListActiveEditJobs();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // Comparing the dumped text of ordered objects pins the field order as well as the values. The
  // version of a session that has fetched nothing is 32 zero bytes, which standard base64 writes
  // as 43 times "A" and one "=".
  EXPECT_EQ(nlohmann::ordered_json(listed->at(0)).dump(),
            nlohmann::ordered_json({{"coll_id", collID.URLEncode()},
                                    {"file_id", file.URLEncode()},
                                    {"file_name", "plan.xlsx"},
                                    {"file_version", std::string(43, 'A') + "="},
                                    {"job_stage", "Prepare"}})
                .dump());

  ASSERT_TRUE(eventually([&] { return bodies.running.load() == 1; }));
  ASSERT_TRUE(manager->CancelAEditJob(collID, file));
  EXPECT_EQ(logs->Messages("edit job canceled").size(), 1u);
  // The job is gone from the manager's view as soon as the cancel returns, while its body may
  // still be running; the completion report arrives later and has to be awaited.
  EXPECT_EQ(status(file), "NOT_IN_DB");
  // The session sees the cancellation, ends well and reports its completion.
  ASSERT_TRUE(awaitReports(1));
  EXPECT_EQ(reports()[0].status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(reports()[0].job_type(), pb::AsyncJob_Type_EDIT);
  EXPECT_EQ(reports()[0].requestid(), "req-1");
  manager.reset();
  EXPECT_TRUE(stored(kCloudEditingBucket).empty());
}

// The mended fault: a session still running after its cancel used to write its record (and its
// map entry) back, so that the cancelled session came back after a restart, or took over the
// record of the session started next for the same file.
TEST_F(EditJobs, ACancelledSessionsLateWritesLeaveNoRecordAndSpareTheNextSession) {
  open();
  ID file = NewTestID();
  // The two channels force the order under test: the first session stops in Edit, is cancelled, a
  // second session takes the same key, and only then does the first one write.
  Channel<std::monostate> cancelled(0), wrote(0);
  ASSERT_TRUE(track(file, [&](EditJob& job, csclient::CSClientI&, AsyncJobManager& agm) -> Status {
    if (auto st = agm.UpdateJobStage(job, JobStage::Edit); !st) return st;
    (void)cancelled.receive();
    EXPECT_TRUE(job.Ctx().cause()->is(errCanceledByUser));
    // Writes that were under way when the cancel came.
    if (auto st = agm.UpdateJobFileVersionAndHash(job, NewTestVer(), "late"); !st) return st;
    // Both late writes must return success although they change nothing that is kept. An error
    // would end the body early, before it signals `wrote`, and the session would not finish as
    // completed.
    if (auto st = agm.UpdateJobStage(job, JobStage::Upload); !st) return st;
    (void)wrote.send(std::monostate{});
    return {};
  }));
  ASSERT_TRUE(eventually([&] { return status(file) == "Edit"; }));
  ASSERT_TRUE(manager->CancelAEditJob(collID, file));
  Bodies next;
  ASSERT_TRUE(track(file, next.untilCancelled(), "req-2"));
  ASSERT_TRUE(cancelled.send(std::monostate{}));
  ASSERT_TRUE(wrote.receive());
  ASSERT_TRUE(awaitReports(1));  // the cancelled session's completion
  EXPECT_EQ(reports()[0].requestid(), "req-1");
  ASSERT_TRUE(eventually([&] { return next.running.load() == 1; }));
  // "Upload" here, or the hash "late" below, would mean that the old session's writes had reached
  // the new job, since both sessions use the same key.
  EXPECT_EQ(status(file), "Prepare");
  EXPECT_EQ(job(file)->RequestID(), "req-2");
  EXPECT_TRUE(job(file)->LastUpdatedHash().empty());

  ASSERT_TRUE(manager->CancelAEditJob(collID, file));
  ASSERT_TRUE(awaitReports(2));
  manager.reset();
  EXPECT_TRUE(stored(kCloudEditingBucket).empty());
}

TEST_F(EditJobs, AReloadedJobKeepsItsStageRequestIDAndSharedFlag) {
  open();
  ID file = NewTestID();
  Version v = NewTestVer();
  Bodies bodies;
  ASSERT_TRUE(track(file, bodies.untilCancelled([&](EditJob& job, AsyncJobManager& agm) -> Status {
                      if (auto st = agm.UpdateJobFileVersionAndHash(job, v, std::string(64, 'a')); !st) return st;
                      return agm.UpdateJobStage(job, JobStage::Edit);
                    }),
                    "req-7", true));
  ASSERT_TRUE(eventually([&] { return bodies.running.load() == 1; }));
  manager.reset();  // the daemon stops: no verdict, the record stays
  EXPECT_TRUE(reports().empty());
  ASSERT_EQ(stored(kCloudEditingBucket).size(), 1u);

  // A second manager on the same store: what the resumed session knows about its stage, version
  // and hash can come only from the record.
  open();
  Bodies resumed;
  std::promise<std::string> resumedWith;
  ASSERT_TRUE(load(resumed.untilCancelled([&](EditJob& job, AsyncJobManager&) -> Status {
    resumedWith.set_value(fmt::format("{}|{}|{}|{}|{}", JobStageName(job.Stage()), job.RequestID(), job.InSharedColl,
                               job.FileVersion() == v, job.LastUpdatedHash()));
    return {};
  })));
  // Taking the future after the session may already have set the value is fine, because the
  // promise keeps the value until it is asked for. The value can be set just once, so the body
  // must run a single time.
  auto got = resumedWith.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "Edit|req-7|true|true|" + std::string(64, 'a'));
  auto loaded = job(file);
  ASSERT_TRUE(loaded);
  // The record has no trace and no retry state, so a load makes both anew: a 13-character prefix
  // with 10 more characters, and a delay that starts again at 2 seconds with a ceiling of 120.
  EXPECT_TRUE(loaded->Trace().starts_with("load-editing-"));
  EXPECT_EQ(loaded->Trace().size(), std::string("load-editing-").size() + 10);
  EXPECT_EQ(loaded->Retry().current, 2s);
  EXPECT_EQ(loaded->Retry().max, 120s);
  EXPECT_EQ(loaded->Filepath, copyOf(file));
}

TEST_F(EditJobs, CorruptedRecordsFailTheLoadAndCopiesOutsideTheEditFolderAreDropped) {
  ID file = NewTestID();
  const std::string key = editJobID(collID, file);
  struct Case {
    std::string key;
    bool sameIDs;
    std::string want;
  } cases[] = {
      {key + "*x", true, "corrupted key: " + key + "*x"},
      {key, false, "corrupted Edit job in the db"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dbDir);
    kv::cbor::Value rec = kv::cbor::Value::object();
    rec["CollID"] = kv::cbor::Bytes(collID.view());
    // In the second case the key is well formed but names another file than the record does. The
    // load compares the two and fails as a whole, leaving no job in the manager.
    rec["FileID"] = kv::cbor::Bytes((c.sameIDs ? file : NewTestID()).view());
    rec["Filepath"] = copyOf(file);
    storeRaw(kCloudEditingBucket, c.key, encode(rec));
    open();
    Bodies bodies;
    auto st = load(bodies.untilCancelled());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(manager->Count(), 0u);
    manager.reset();
  }

  std::filesystem::remove_all(dbDir);
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["CollID"] = kv::cbor::Bytes(collID.view());
  rec["FileID"] = kv::cbor::Bytes(file.view());
  rec["Filepath"] = syncRoot + "/plan.xlsx";
  storeRaw(kCloudEditingBucket, key, encode(rec));
  open();
  Bodies bodies;
  // Unlike a corrupted record, a path outside the edit folder does not fail the load: this one job
  // is skipped with a log entry and its record deleted, so that the next start does not meet it
  // again.
  ASSERT_TRUE(load(bodies.untilCancelled()));
  EXPECT_EQ(manager->Count(), 0u);
  EXPECT_EQ(logs->Messages("edit job with a local copy outside the edit folder is not resumed").size(), 1u);
  manager.reset();
  EXPECT_TRUE(stored(kCloudEditingBucket).empty());
}

TEST_F(EditJobs, ASecondStartIsRefusedWhileTheSessionPreparesOrCleansUp) {
  open();
  ID file = NewTestID();
  std::atomic<JobStage> stage{JobStage::Prepare};
  Bodies bodies;
  ASSERT_TRUE(track(file, bodies.untilCancelled([&](EditJob& job, AsyncJobManager& agm) -> Status {
    return agm.UpdateJobStage(job, stage.load());
  })));
  ASSERT_TRUE(eventually([&] { return bodies.running.load() == 1; }));
  EXPECT_EQ(track(file, bodies.untilCancelled(), "req-2").error().message(), "edit job for this file is already in progress");

  // The test moves the stage itself, while the body still waits, to reach the clean-up state. The
  // refusal then changes its wording, telling the user to close the application that may hold the
  // file.
  ASSERT_TRUE(manager->UpdateJobStage(*job(file), JobStage::Upload));
  EXPECT_EQ(track(file, bodies.untilCancelled(), "req-2").error().message(),
            "There is still an active edit job for this file. We could not clean up the local file. Please check if "
            "there is any application opening this file, close it, and try again later");
  EXPECT_EQ(job(file)->RequestID(), "req-1");
}

// In "Edit", a session whose file was never seen open in its editor is taken over by a second
// start; one whose file is open is not.
TEST_F(EditJobs, AnOverhangingSessionIsReplacedAndHandsOverItsVersion) {
  osutil::SetHandleExePath(ZX_HANDLE_TOOL_BIN);
  osutil::SetHandleExeDigest(*osutil::FileHash(ZX_HANDLE_TOOL_BIN));
  editor::UseControlDir(dir / "editors");
  open();
  ID file = NewTestID(), watched = NewTestID();
  Version v = NewTestVer();
  // Order matters: the version and the stage are set before the watcher starts, and running is
  // raised after all three, so two running sessions mean two in Edit with their watchers started.
  auto session = [&](EditJob& job, AsyncJobManager& agm) -> Status {
    if (auto st = agm.UpdateJobFileVersionAndHash(job, v, "h"); !st) return st;
    if (auto st = agm.UpdateJobStage(job, JobStage::Edit); !st) return st;
    return job.WatchFileFunc(*job.FileWatcher());
  };
  Bodies first;
  for (const ID& f : {file, watched}) {
    std::filesystem::create_directories(std::filesystem::path(copyOf(f)).parent_path());
    std::ofstream(copyOf(f)) << "v1";
    ASSERT_TRUE(track(f, first.untilCancelled(session)));
  }
  auto excel = editor::InstallEditor(dir / "bin", "EXCEL.EXE");
  auto ed = editor::Editor::Open(*excel, copyOf(watched));
  ASSERT_TRUE(ed) << ed.error().message();
  // Advancing the clock can fire only timers that are already set. Without waiting for both, the
  // five seconds could pass before a watcher had armed its timer, and it would not look at its
  // file.
  ASSERT_TRUE(eventually([&] { return first.running.load() == 2 && clock.pending_timers() >= 2; }));
  clock.advance(5s);  // both watchers look: one file is held by its editor
  ASSERT_TRUE(eventually([&] { return job(watched)->FileWatcher()->HasDetectedFileOpen(); }));
  EXPECT_FALSE(job(file)->FileWatcher()->HasDetectedFileOpen());
  EXPECT_EQ(track(watched, first.untilCancelled(), "req-2").error().message(),
            "edit job for this file is already in progress");

  // Held so that the cause of the old context can still be read once the manager has replaced the
  // job.
  auto old = job(file);
  Bodies second;
  ASSERT_TRUE(track(file, second.untilCancelled(), "req-2"));
  EXPECT_TRUE(old->Ctx().cause()->is(errCancelCtxOverhangSession));
  ASSERT_TRUE(eventually([&] { return !logs->Messages("overhang edit session canceled").empty(); }));
  EXPECT_EQ(logs->Messages("sent a cancel signal and removed the job from db and memory").size(), 1u);
  auto replacing = job(file);
  ASSERT_NE(replacing, old);
  EXPECT_EQ(replacing->RequestID(), "req-2");
  EXPECT_EQ(replacing->Stage(), JobStage::Prepare);
  // The new job begins again in Prepare but takes over the version the old one had reached. Its
  // stored record still has 32 zero bytes there, as checked below, so the version handed over
  // would not survive a restart at this point.
  EXPECT_EQ(replacing->FileVersion(), v);  // in memory only
  EXPECT_TRUE(std::filesystem::exists(copyOf(file)));
  ASSERT_TRUE(ed->Close());
  EXPECT_TRUE(reports().empty());  // the replaced session reports nothing

  manager.reset();
  bool found = false;
  // The session of the watched file was still live at shutdown and keeps its record too, so the
  // entry has to be picked by key.
  for (const auto& [key, value] : stored(kCloudEditingBucket)) {
    if (key != editJobID(collID, file)) continue;
    found = true;
    auto rec = decode(value);
    kv::cbor::Reader r(*rec, "rec");
    EXPECT_EQ(r.Text("RequestID"), "req-2");
    EXPECT_EQ(r.Int("JobStage"), static_cast<std::int64_t>(JobStage::Prepare));
    EXPECT_EQ(r.ByteString("FileVersion"), std::string(32, '\0'));
  }
  EXPECT_TRUE(found);
  osutil::SetHandleExePath("");
}

// With the built-in limits a session that keeps failing reports FAILED nine times, then
// HARD_FAILED, and is deleted; a "Hard Fail" moves it to clean-up at once.
TEST_F(EditJobs, FailuresAreRetriedAndHardFailuresMoveTheSessionToCleanUp) {
  open();
  std::atomic<int> calls{0};
  ID file = NewTestID();
  ASSERT_TRUE(track(file, [&](EditJob&, csclient::CSClientI&, AsyncJobManager&) -> Status {
    ++calls;
    return fail("(method=FETCH_FILE, err=SERVER_ERROR)");
  }));
  // The delay starts at 2 seconds and is doubled before each wait: 4, 8, 16, 32, 64, then 128,
  // which is held at 120. Nine waits separate ten runs, and the tenth failure ends the job.
  const std::chrono::seconds waits[] = {4s, 8s, 16s, 32s, 64s, 120s, 120s, 120s, 120s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    ASSERT_TRUE(awaitReports(i + 1));
    // The report can come before the retry timer is set, so both are awaited; advancing too early
    // would leave the job waiting for time that has already passed.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    clock.advance(waits[i]);
  }
  ASSERT_TRUE(awaitReports(10));
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
  auto got = reports();
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].status(), i < 9 ? pb::AsyncJob_Status_FAILED : pb::AsyncJob_Status_HARD_FAILED) << i;
  EXPECT_EQ(calls.load(), 10);
  EXPECT_EQ(logs->Messages("max retries hit, giving up on retrying the job").size(), 1u);

  ID hard = NewTestID();
  std::vector<JobStage> stages;
  ASSERT_TRUE(track(hard, [&](EditJob& job, csclient::CSClientI&, AsyncJobManager&) -> Status {
    stages.push_back(job.Stage());
    if (job.Stage() == JobStage::Upload) return {};
    // The text decides the handling: an error starting with "Hard Fail" is reported as HARD_FAILED
    // on the first run and switches the stage to Upload. The next run, 4 seconds later, sees that
    // stage and succeeds, so one session yields both HARD_FAILED and COMPLETED.
    return fail("Hard Fail. event chan of single file watcher is closed");
  }));
  ASSERT_TRUE(awaitReports(11));
  EXPECT_EQ(reports()[10].status(), pb::AsyncJob_Status_HARD_FAILED);
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(4s);
  ASSERT_TRUE(awaitReports(12));
  EXPECT_EQ(reports()[11].status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(stages, (std::vector<JobStage>{JobStage::Prepare, JobStage::Upload}));
  ASSERT_TRUE(eventually([&] { return manager->Count() == 0; }));
}

TEST_F(EditJobs, ActiveEditJobsUnderADirectoryOfTheDefaultCollection) {
  open();
  std::string dirKey;
  // The qualification is needed because `dir` in this fixture is also the path of the test's
  // directory.
  ID reportsDir = this->StandInCollection::dir("Reports", &dirKey);
  ID other = this->StandInCollection::dir("Other");
  // Inside its own initialiser `file` already names the new variable, so the helper of the same
  // name has to be called through this.
  ID file = this->file("q3.xlsx", reportsDir, dirKey);
  Bodies bodies;
  ASSERT_TRUE(track(file, bodies.untilCancelled(), "r", false));
  auto ws = connect(alice->GetUserID());
  EXPECT_TRUE(*manager->HasActiveEditJobsV1(reportsDir, *ws, *coll));
  EXPECT_FALSE(*manager->HasActiveEditJobsV1(other, *ws, *coll));
  // Removes the known file's session first, so that the lookup below is left with just the one the
  // server cannot resolve.
  ASSERT_TRUE(manager->CancelAEditJob(collID, file));
  ASSERT_TRUE(track(NewTestID(), bodies.untilCancelled(), "r", false));  // a file the server does not have
  // No dereference here, unlike above: this checks that the call returns an error. An unknown file
  // must not be taken for "no active jobs", which would be a value of false.
  EXPECT_FALSE(manager->HasActiveEditJobsV1(reportsDir, *ws, *coll));
}

}  // namespace
}  // namespace zx::asyncjob
