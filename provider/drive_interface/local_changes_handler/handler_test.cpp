// The local-changes handler over a connected root of the cloud-files stand-in: jobs run against
// real placeholders, the drive client's update call is a recording stand-in, and the requeue
// waits run on a manual clock.

#include "provider/drive_interface/local_changes_handler/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "common/rfc3339.hpp"
#include "common/test_wait.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/open.hpp"
#include "provider/telemetry/collector.hpp"

namespace zx::skyfold::local_changes_handler {
namespace {

namespace cf = platform::cfapi;
namespace fs = platform::fs;
using cldapi::testing::kConnectedRoot;
using namespace std::chrono_literals;
using watcher::Event;
using watcher::Op;

// The drive client's update route: records each form and answers with the next scripted error,
// the one the test set (none: success); a gate holds a send until the test opens it.
class FakeDrive {
 public:
  LocalChangesFuncs Funcs() {
    // One closure serves as all three functions, so a call through any of them lands in the same
    // record. It captures this, so the drive must outlive every handler built from it.
    auto call = [this](const Context&, const drivehttp::Form& form, std::string_view, std::string_view route) -> Status {
      std::unique_lock lock(mu_);
      forms_.push_back(form);
      routes_.emplace_back(route);
      // The call is announced before the gate is tried, so a test can await a send that is still
      // held. The wait gives up the mutex, which lets the test change the gate or the error
      // meanwhile; the error is read after the gate opens.
      cv_.notify_all();
      cv_.wait(lock, [&] { return !gated_; });
      if (always_.empty()) return {};
      return fail(always_);
    };
    return {call, call, call};
  }
  // The text stays in force for later calls until it is replaced; an empty one means success.
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    always_ = std::move(text);
  }
  void Succeed() { FailWith(""); }
  void Gate(bool closed) {
    std::lock_guard lock(mu_);
    gated_ = closed;
    cv_.notify_all();
  }
  // Counts the calls since the drive was made, not since the last wait; false when n is not
  // reached within ten seconds.
  bool AwaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return forms_.size() >= n; });
  }
  std::size_t Calls() const {
    std::lock_guard lock(mu_);
    return forms_.size();
  }
  // Returns a copy, since a later send may grow the vector and move its elements; an index without
  // a call throws.
  drivehttp::Form Form(std::size_t i) const {
    std::lock_guard lock(mu_);
    return forms_.at(i);
  }
  std::string Route(std::size_t i) const {
    std::lock_guard lock(mu_);
    return routes_.at(i);
  }

 private:
  // Guards the fields below, as sends may come from handler threads while the test thread reads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Filled in the same locked step as routes_, so index i is the same call in both.
  std::vector<drivehttp::Form> forms_;
  std::vector<std::string> routes_;
  std::string always_;  // empty: success
  bool gated_ = false;
};

// A key that the form lacks throws, which fails the test at that point.
std::string text(const drivehttp::Form& form, const std::string& key) { return std::get<std::string>(form.at(key)); }

class LocalChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args;
    args.Ctx = userCtx.ctx;
    args.UserInfo = std::make_shared<usercontext::UserInfo>();
    args.UserInfo->UserID = "u1";
    // The same fill as CollUUID in Entry, so the test files belong to the user's default
    // collection.
    args.UserInfo->DefaultCollUUID.fill(10);
    args.UserInfo->SyncRootPath = kConnectedRoot;
    args.Telemetry = telemetry::NewCollector(true);
    user = usercontext::NewUserContext(std::move(args));
  }
  void TearDown() override {
    // The context and the channel end before the join: the handler runs until the user's context
    // ends, so joining first would block for good.
    userCtx.cancel(Error("test over"));
    outGoing->close();
    if (running.joinable()) running.join();
  }

  // Each seeded identifier gets its own offset: seed 40 gives parent 41, entry 43 and version 46.
  // Seeds at least six apart therefore share no value between entries, and a seed above 249 would
  // wrap around.
  static cldapi::EntryInfoRequest Entry(std::string kind, std::uint8_t seed) {
    cldapi::EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID.fill(10);
    e.Info.ParentUUID.fill(seed + 1);
    e.Info.MaintainerUUID.fill(seed + 2);
    e.Info.EntryUUID.fill(seed + 3);
    e.Info.LinkedCollUUID.fill(seed + 4);
    e.Info.RootDirUUID.fill(seed + 5);
    // Whole seconds, as the identity keeps them, and an hour back, so that a file saved with the
    // default offset of 1h carries the current second and not a future time.
    e.Info.LastLocalFSUpdate =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
    e.Info.Version.assign(32, seed + 6);
    e.Info.HasBeenCreatedOnServer = "1";
    return e;
  }
  static std::int64_t Ns(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  // A file whose content is all on disk, written `written` after its identity's time; in sync
  // as a finished upload leaves it, or not in sync as a local write leaves it.
  std::string Saved(const std::string& name, const cldapi::EntryInfoRequest& e,
                    std::chrono::milliseconds written = 1h, bool inSync = true) {
    const std::string path = root.Path(name);
    EXPECT_TRUE(fs::WriteFile(path, "content of " + name).has_value());
    auto bytes = identity::Marshal(e);
    // EXPECT and not ASSERT here, as a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(bytes.has_value());
    auto handle = osutil::OpenForAttributes(path);
    EXPECT_TRUE(handle.has_value());
    // Without the mark-in-sync flag the file comes out of the conversion not in sync, which is the
    // state that a caller passing inSync as false relies on.
    EXPECT_TRUE(cldapi::ConvertToPlaceholder(*handle, *bytes, cf::CF_CONVERT_FLAG_NONE, {}).has_value());
    platform::win32::CloseHandle(*handle);
    // The time is set after the write, which stamps the file with the present time and would undo
    // it.
    const auto t = Ns(e.Info.LastLocalFSUpdate + written);
    EXPECT_TRUE(fs::Chtimes(path, t, t).has_value());
    if (inSync) {
      EXPECT_TRUE(placeholder::MarkInSyncFromPath(path).has_value());
    }
    return path;
  }
  std::string Folder(const std::string& name, const cldapi::EntryInfoRequest& e) {
    auto made = placeholder::CreateAPlaceholder(kConnectedRoot, {e, name, 0, 0}, log.Entry());
    // The message is streamed only when the check fails, so error() is not touched on success.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return root.Path(name);
  }

  void Start() {
    // The handler drains a queue on its calling task and blocks until the user's context ends, so
    // it gets a thread and leaves the test free to feed it.
    running = std::thread([this] {
      result = StartLocalChangesHandler(user, outGoing, drive.Funcs(), log.Entry(), &clock);
    });
  }
  // No task runs behind this handler. It can be returned by value although its copy is deleted,
  // because the object is built directly in the caller's variable.
  localChangesHandler Handler() { return localChangesHandler(user, drive.Funcs(), log.Entry(), clock); }

  static Event Update(std::string path, std::uint64_t id) {
    return Event{.Path = std::move(path), .Action = Op::Update, .ID = id, .IsOfInterest = true,
                 .Trace = "localchanges-" + std::to_string(id)};
  }
  // The backoff is new with each job, so each one starts its waits again at the first, 4s.
  static LocalJob Job(Event e) {
    return LocalJob{std::move(e), std::make_shared<watcher::Backoff>(watcher::EventJobBackoffInitial,
                                                                     watcher::EventJobBackoffMax)};
  }

  // Holds a record for each job that reached handleLocalEvent, skipped ones included; a job
  // dropped before that leaves none.
  std::vector<telemetry::LocalChangesEvents> Handled() const { return user->Telemetry->GetLocalChangesEvents(); }
  bool AwaitHandled(std::size_t n) {
    return zx::testing::WaitFor([&] { return Handled().size() >= n; });
  }

  // Declared first and so destroyed last, once the members that work on its files are gone.
  cldapi::testing::ConnectedRoot root;
  ManualClock clock;
  Cancellable userCtx = with_cancel(Context::background());
  std::shared_ptr<UserContext> user;
  cldapi::testing::RecordedLog log;
  FakeDrive drive;
  std::shared_ptr<Channel<Batch>> outGoing = std::make_shared<Channel<Batch>>(watcher::OutGoingEventChanSize);
  // Joined in TearDown: destroying a thread that is still joinable ends the process.
  std::thread running;
  Status result;
};

TEST(LocalChangesQueues, UserPinsLeaveFirstAndOnlyTheVerySameJobIsRefused) {
  auto job = [](std::string reason, std::uint64_t id) {
    return watcher::ManualInjectJob{LocalJob{Event{.Path = "p", .ID = id, .Reason = std::move(reason)},
                                             std::make_shared<watcher::Backoff>(2s, 120s)}};
  };
  EXPECT_EQ(watcher::injectPriority("UserInitiatedPin"), 0);
  EXPECT_EQ(watcher::injectPriority("UserInitiatedUnpin"), 0);
  EXPECT_EQ(watcher::injectPriority("rescan"), 2);
  // A positive result places the job behind the other one: here priority 2 meets 0, and in the
  // next check ID 9 meets 3 at equal priority.
  EXPECT_EQ(job("rescan", 1).Compare(job("UserInitiatedPin", 9)), 2);
  EXPECT_EQ(job("UserInitiatedPin", 9).Compare(job("UserInitiatedUnpin", 3)), 1) << "equal priorities by ID";

  usercontext::ManualInjectQueue q;
  auto first = job("rescan", 1);
  ASSERT_TRUE(q.Put(first));
  // The second Put of the same job reports success but adds nothing, which is why four Puts leave
  // a size of 3. What makes a job the same is its shared backoff, not equal event fields.
  ASSERT_TRUE(q.Put(first));
  ASSERT_TRUE(q.Put(job("rescan", 1))) << "a twin with its own backoff is another job";
  ASSERT_TRUE(q.Put(job("UserInitiatedPin", 9)));
  EXPECT_EQ(q.Size(), 3u);
  // Put last and with the highest ID, yet first out, so priority decides before ID.
  EXPECT_EQ(q.Pop()->LocalJob.Event.Reason, "UserInitiatedPin");
}

TEST_F(LocalChanges, BatchIsHandledFolderFirstAndASavedFileIsSentAsAnUpdate) {
  const auto dirEntry = Entry("DIR", 20);
  const std::string dir = Folder("dir", dirEntry);
  auto fileEntry = Entry("FILE", 40);
  // The form's dirUUID is checked against the folder's own identity below, so the file has to name
  // that folder as its parent.
  fileEntry.Info.ParentUUID = dirEntry.Info.EntryUUID;
  const std::string file = Saved("dir\\f.txt", fileEntry);
  // Written at its identity's exact time and in sync, so the handler has nothing to send for it.
  const std::string other = Saved("a.txt", Entry("FILE", 60), 0ms);
  drive.Succeed();
  Start();
  Batch batch;
  // The file is put ahead of its folder on purpose: handling in arrival order would fail the order
  // check below.
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::uint64_t>>{{file, 1}, {dir, 2}, {other, 3}})
    batch.push_back(*watcher::NewLocalJob(Update(path, id), 2s, 120s));
  ASSERT_TRUE(outGoing->send(std::move(batch)));
  ASSERT_TRUE(AwaitHandled(3));
  auto handled = Handled();
  // Jobs of different top folders may run side by side: only a folder and what it holds keep
  // their order.
  auto at = [&](const std::string& path) {
    // A path that is not found gives the size, 3 here, so the checks against 3 below also prove
    // that the path was handled.
    return std::find_if(handled.begin(), handled.end(), [&](const auto& h) { return h.FullPath == path; }) -
           handled.begin();
  };
  EXPECT_LT(at(other), 3);
  EXPECT_LT(at(dir), at(file)) << "a folder before what it holds";
  EXPECT_LT(at(file), 3);
  for (const auto& h : handled) {
    EXPECT_EQ(h.Type, "Update");
    EXPECT_EQ(h.ErrorMsg, "");
  }

  ASSERT_EQ(drive.Calls(), 1u) << "only the file written after its identity's time is sent";
  EXPECT_EQ(drive.Route(0), "/update/cloud/file/start");
  const auto form = drive.Form(0);
  EXPECT_EQ(text(form, "uid"), "u1");
  EXPECT_EQ(text(form, "path"), file);
  EXPECT_EQ(text(form, "entryUUID"), uuid::format(fileEntry.Info.EntryUUID));
  EXPECT_EQ(text(form, "dirUUID"), uuid::format(dirEntry.Info.EntryUUID));
  // A successful send leaves the record in place, unlike a failed one. Its version must be the one
  // in the form, so that both sides speak of the same update.
  auto inFlight = user->OnGoingLocalWriteJob.Load(file);
  ASSERT_TRUE(inFlight) << "the update is in flight until the drive client reports it";
  EXPECT_EQ(text(form, "version"), drivehttp::Base64URL(inFlight->NewVersion));
  EXPECT_EQ(text(form, "last_modification_date"),
            rfc3339::format_utc(fileEntry.Info.LastLocalFSUpdate + 1h));
  EXPECT_NE(inFlight->NewVersion, drivetype::Version{}) << "a fresh version";
}

TEST_F(LocalChanges, FailingJobIsRetriedAfterGrowingWaitsUntilTheConnectionIsPaused) {
  const std::string file = Saved("f.txt", Entry("FILE", 40));
  drive.FailWith("boom");
  Start();
  // The first attempt comes through the manual-inject channel, which is handled on arrival; the
  // retries come back through the local-changes queue.
  ASSERT_TRUE(user->ManualInjectChan.send({Update(file, 5)}));
  ASSERT_TRUE(AwaitHandled(1));
  EXPECT_EQ(Handled().back().Trace, "localchanges-5");
  EXPECT_EQ(Handled().back().ErrorMsg, "failed to SendUpdateRequest: boom");
  for (const auto& [wait, trace] :
       std::vector<std::pair<std::chrono::seconds, std::string>>{{4s, "retry-1"}, {8s, "retry-2"}, {16s, "retry-3"}}) {
    // Taken anew in each round: before the first retry it is 1, so that retry must bring both the
    // handled jobs and the sends to 2.
    const std::size_t before = Handled().size();
    // Telemetry is written before the requeue starts its wait, so a handled job does not mean that
    // its timer exists yet. Advancing the clock too early would miss it.
    clock.await_timers(1);
    // Stops one second short of the wait, 3s of 4s in the first round, so the last second alone
    // must release the job.
    clock.advance(wait - 1s);
    EXPECT_EQ(Handled().size(), before) << "not before its wait is over";
    clock.advance(1s);
    ASSERT_TRUE(AwaitHandled(before + 1)) << trace;
    EXPECT_EQ(Handled().back().Trace, trace);
    EXPECT_EQ(drive.Calls(), before + 1) << "a failed send holds no path back";
    EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(file));
  }
  clock.await_timers(1);  // retry-4 waits: the pause comes after its requeue
  user->SetConnectionPaused(true, "test");
  // The fourth wait is 32s, double the 16s before it. The job still runs and fails, which makes
  // five handled in all, but its next requeue is refused.
  clock.advance(32s);
  ASSERT_TRUE(AwaitHandled(5));
  // The refusal comes after the telemetry record, so the timer count means something only once
  // this line is in the log.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !log.hook->Records("[LOCAL] connection paused, skipping requeue").empty(); }));
  EXPECT_EQ(clock.pending_timers(), 0u) << "dropped";
}

TEST_F(LocalChanges, FailuresAreDroppedOrRequeuedByTheirText) {
  const std::string plain = root.Path("plain.txt");
  ASSERT_TRUE(fs::WriteFile(plain, "x").has_value());
  ASSERT_TRUE(fs::MkdirAll(root.Path("plainDir")).has_value());
  const std::string underPlain = root.Path("plainDir\\f.txt");
  ASSERT_TRUE(fs::WriteFile(underPlain, "x").has_value());
  const std::string saved = Saved("s.txt", Entry("FILE", 40));
  // Two plain files of the same content and the same event reason; only the awaited swap stored
  // below tells them apart.
  const std::string renamedOver = root.Path("renamed-over.txt"), swappedIn = root.Path("swapped-in.txt");
  for (const auto& p : {renamedOver, swappedIn}) ASSERT_TRUE(fs::WriteFile(p, "new").has_value());
  // A swap waits for the new file to take its entry's identity back; nothing converts a file
  // renamed over the old one.
  user->TempFileSwapsAwaited.Store(swappedIn, std::monostate{});
  // One failing job and what must become of it; retriedAs is checked only when the job is
  // requeued.
  struct Case {
    std::string path, driveError;
    bool requeued;
    Op retriedAs;
    std::string logged;
    std::string reason = {};
  };
  // With this reason, a path whose swap is awaited is retried as an update, and one without a swap
  // as a create.
  const std::string kTempRename = "parsing renaming as update: old path is temp file";
  // An empty driveError marks a job that must end before the send, because the file or its folder
  // is no placeholder or the path is gone. The saved file can serve several cases because a failed
  // send leaves nothing in flight for it.
  const std::vector<Case> cases = {
      {saved, "unclassified", true, Op::Update, "[LOCAL] requeuing event"},
      {saved, "409: cloudFile job with jobID=update*a*b is already in progress", true, Op::Update,
       "[LOCAL] already in progress"},
      {swappedIn, "", true, Op::Update, "[LOCAL] not yet converted back by HandleRenameTempCompletion, retrying as update",
       kTempRename},
      {renamedOver, "", true, Op::Create, "[LOCAL] ", kTempRename},
      {saved, "The process cannot access the file because it is being used by another process.", true, Op::Update,
       "[LOCAL]  file is being used by another process. requeuing event"},
      {plain, "", true, Op::Create, "[LOCAL] "},  // not a placeholder: announced as new instead
      {underPlain, "", false, Op::Update, "[LOCAL] parent is not a placeholder, skipping requeue"},
      {root.Path("gone\\f.txt"), "", false, Op::Update, "[LOCAL] path not found, skipping requeue"},
  };
  auto handler = Handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.driveError);
    // If a case that should end earlier did reach the drive, it would come back with this text
    // instead of the expected outcome.
    drive.FailWith(c.driveError.empty() ? "unexpected send" : c.driveError);
    auto event = Update(c.path, 7);
    event.Reason = c.reason;
    // The log gathers records over all the cases, so only the growth during this one counts.
    const auto loggedBefore = log.hook->Records(c.logged).size();
    handler.handleLocalEventWithRequeue(Job(event));
    EXPECT_EQ(log.hook->Records(c.logged).size(), loggedBefore + 1);
    // Holds only because each requeued case fires its timer below and so leaves none behind for
    // the next case.
    ASSERT_EQ(clock.pending_timers(), c.requeued ? 1u : 0u);
    if (!c.requeued) continue;
    clock.advance(4s);
    // No task drains the queue here, so the retried job is still in it for the test to take out.
    auto requeued = user->LocalChangesPriorityQueue->Pop();
    ASSERT_TRUE(requeued);
    EXPECT_EQ(requeued->Event.Action, c.retriedAs);
    EXPECT_EQ(requeued->Event.Trace, "retry-1");
    EXPECT_EQ(requeued->Backoff->SleepCount(), 1);
    // Update sets no request ID, so one found here was given during the first handling and kept
    // for the retry.
    EXPECT_FALSE(requeued->Event.RequestID.empty()) << "the request id stays with the job";
  }
}

TEST_F(LocalChanges, RequeueWaitEndsWithTheUsersContext) {
  const std::string saved = Saved("s.txt", Entry("FILE", 40));
  drive.FailWith("boom");
  auto handler = Handler();
  handler.handleLocalEventWithRequeue(Job(Update(saved, 7)));
  ASSERT_EQ(clock.pending_timers(), 1u);
  // The cancel must clear the wait before it returns, as the count is checked right after it
  // without any waiting.
  userCtx.cancel(Error("user stopped"));
  EXPECT_EQ(clock.pending_timers(), 0u) << "no wait lingers after the user";
  // Far beyond the first wait of 4s, so a timer that had survived would have queued the job by
  // now.
  clock.advance(10min);
  EXPECT_EQ(user->LocalChangesPriorityQueue->Size(), 0u);
  // A requeue asked for after the end must not start a wait either; it logs its exit and drops the
  // job.
  handler.requeueWithSleep(Job(Update(saved, 8)), log.Entry());
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_FALSE(log.hook->Records("[LOCAL] exiting requeueWithSleep").empty());
}

TEST_F(LocalChanges, InjectedEventsNeedAnIDOrATraceAndQueueingStopsWithTheUser) {
  const std::string saved = Saved("s.txt", Entry("FILE", 40), 0ms);
  auto handler = Handler();
  handler.handleLocalEventWithRequeue(Job(Event{.Path = saved, .Action = Op::Update, .Trace = "rescan-abc"}));
  // With neither ID nor trace the job is dropped before it reaches telemetry, so the record count
  // stays at 1.
  handler.handleLocalEventWithRequeue(Job(Event{.Path = saved, .Action = Op::Update}));
  ASSERT_EQ(Handled().size(), 1u);
  EXPECT_EQ(Handled()[0].Trace, "rescan-abc");
  EXPECT_EQ(log.hook->Records("[LOCAL] event has no ID and no Trace").size(), 1u);

  // The pin is given second and with the higher ID, so finding it at the front shows that the
  // queue orders by urgency.
  QueueManualInjectEvents(*user, {Event{.Path = "b", .ID = 1, .Reason = "rescan"},
                                  Event{.Path = "a", .ID = 9, .Reason = "UserInitiatedPin"}},
                          log.Entry());
  EXPECT_EQ(user->ManualInjectPriorityQueue->Size(), 2u);
  EXPECT_EQ(user->ManualInjectPriorityQueue->Peek()->LocalJob.Event.Path, "a");
  // Takes the signal of the first call, so that the check after the disposal can only see a new
  // one.
  EXPECT_TRUE(user->ManualInjectWaiting.try_receive());
  user->ManualInjectPriorityQueue->Dispose();
  QueueManualInjectEvents(*user, {Event{.Path = "c", .ID = 2}}, log.Entry());
  EXPECT_EQ(log.hook->Records("[INJECT_PQ] manual inject priority queue is disposed, stopping enqueuing").size(), 1u);
  EXPECT_FALSE(user->ManualInjectWaiting.try_receive()) << "nothing queued, nothing signalled";
}

// The identity's time has whole seconds: within its second, or before it when a program set the
// file's time back, only the placeholder's state tells a write from the synced content.
TEST_F(LocalChanges, AFileIsSentWhenWrittenInALaterSecondOrOutOfSyncWithModifiedDataOnDisk) {
  // kNothingOnDisk is a placeholder without its data: marked not in sync like a modified file, but
  // with no modified data to send.
  enum class State { kInSync, kModified, kNothingOnDisk };
  struct Case {
    std::string name;
    std::chrono::milliseconds written;  // after the identity's time
    State state;
    bool sent;
  };
  // The times are compared in whole seconds: 900ms falls in the identity's own second, so the
  // placeholder's state decides, while 1s is a later second and is sent even when in sync. An
  // earlier time is treated like the same second.
  const std::vector<Case> cases = {
      {"same-in-sync.txt", 900ms, State::kInSync, false},
      {"same-modified.txt", 900ms, State::kModified, true},
      {"same-dehydrated.txt", 0ms, State::kNothingOnDisk, false},
      {"earlier-modified.txt", -1h, State::kModified, true},
      {"earlier-in-sync.txt", -1h, State::kInSync, false},
      {"later-in-sync.txt", 1s, State::kInSync, true},
  };
  auto handler = Handler();
  std::uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed grows before it is used, so the entries get 50 to 100 in steps of ten and share no
    // identifiers.
    const auto e = Entry("FILE", seed += 10);
    std::string path;
    if (c.state == State::kNothingOnDisk) {
      ASSERT_TRUE(placeholder::CreateAPlaceholder(kConnectedRoot, {e, c.name, 0, 10}, log.Entry()).has_value());
      path = root.Path(c.name);
      ASSERT_TRUE(placeholder::markSyncStateFromPath(path, cf::CF_IN_SYNC_STATE_NOT_IN_SYNC).has_value());
    } else {
      path = Saved(c.name, e, c.written, c.state == State::kInSync);
    }
    auto before = placeholder::StateAndInfoFromPath(path);
    // Proves that the setup reached the intended state, so a wrong outcome below is down to the
    // handler and not to the files.
    ASSERT_TRUE(before);
    ASSERT_EQ(before->IsPlaceholderInSync, c.state == State::kInSync);
    ASSERT_EQ(before->StandardInfo.ModifiedDataSize > 0, c.state == State::kModified);

    // The drive counts over all the cases; this count is also the index of the form that the case
    // may add.
    const std::size_t calls = drive.Calls();
    EXPECT_TRUE(handler.handleLocalWriteEvent(log.Entry(), Update(path, 1)));
    ASSERT_EQ(drive.Calls(), calls + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(text(drive.Form(calls), "path"), path);
      // The form carries whole seconds: a file written 900ms after its identity's time is sent
      // with that time itself.
      EXPECT_EQ(text(drive.Form(calls), "last_modification_date"),
                rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(e.Info.LastLocalFSUpdate + c.written)));
      auto inFlight = user->OnGoingLocalWriteJob.Load(path);
      ASSERT_TRUE(inFlight) << "in flight until the drive client reports it";
      // Unlike the form's date, the record keeps the full nanosecond time of the file.
      EXPECT_EQ(inFlight->SentFile.mtime_ns, fs::Stat(path)->mtime_ns) << "the file as sent, for the confirmation";
      EXPECT_EQ(placeholder::StateAndInfoFromPath(path)->IsPlaceholderInSync, c.state == State::kInSync)
          << "the in-sync state waits for the server's confirmation";
    } else {
      // The dehydrated file came in not in sync, so for it this shows that the handler itself set
      // the state.
      EXPECT_TRUE(placeholder::StateAndInfoFromPath(path)->IsPlaceholderInSync) << "unchanged content is in sync";
    }
  }
}

TEST_F(LocalChanges, SkippedEventsSendNothingAndACloudLockedUsersUnchangedFileIsDehydrated) {
  auto handler = Handler();
  // Called directly, the write step returns this refusal as an error; turning such a job into a
  // create is left to the requeue.
  auto notOnServer = Entry("FILE", 60);
  notOnServer.Info.HasBeenCreatedOnServer = "0";
  auto unsent = handler.handleLocalWriteEvent(log.Entry(), Update(Saved("new.txt", notOnServer), 1));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "file needs to be created on the server first");

  // The file was saved an hour after its identity's time and would be sent, but its entry is
  // listed among the user's own delete requests, so the event is passed over as a success.
  auto deleting = Entry("FILE", 70);
  user->DeleteRequestOurOwn.Store(deleting.Info.EntryUUID, {});
  EXPECT_TRUE(handler.handleLocalWriteEvent(log.Entry(), Update(Saved("del.txt", deleting), 1)));
  EXPECT_TRUE(handler.handleLocalWriteEvent(log.Entry(), Update(root.Path("gone.txt"), 1)));
  EXPECT_EQ(log.hook->Records("[LOCAL_WRITE] file does not exist, skipping").size(), 1u);
  EXPECT_EQ(drive.Calls(), 0u);

  user->SetCloudLockStatus(true);
  // Unchanged since its identity's time, so there is no edit that dehydrating could lose.
  const std::string locked = Saved("locked.txt", Entry("FILE", 80), 0ms);
  // Without data on disk at the start, the zero below would prove nothing.
  ASSERT_GT(placeholder::StandardInfoFromPath(locked)->OnDiskDataSize, 0);
  EXPECT_TRUE(handler.handleLocalWriteEvent(log.Entry(), Update(locked, 1)));
  EXPECT_EQ(placeholder::StandardInfoFromPath(locked)->OnDiskDataSize, 0) << "a cloud-locked user keeps no data";
}

TEST_F(LocalChanges, ASaveDuringTheSendOfAnotherSendsNothing) {
  const std::string file = Saved("f.txt", Entry("FILE", 40));
  drive.Succeed();
  drive.Gate(true);
  auto handler = Handler();
  std::thread first([&] { EXPECT_TRUE(handler.handleLocalWriteEvent(log.Entry(), Update(file, 1))); });
  // Makes sure that the first send is inside the drive and held there before the second save
  // arrives.
  ASSERT_TRUE(drive.AwaitCalls(1));
  // Runs on the test thread while the gate is closed: it must return without a send, as a send of
  // its own would wait at the gate that is opened only after this line.
  EXPECT_TRUE(handler.handleLocalWriteEvent(log.Entry(), Update(file, 2)));
  // Opened before the join, as the first thread cannot finish while its send is held.
  drive.Gate(false);
  first.join();
  EXPECT_EQ(drive.Calls(), 1u) << "the path is held from before the send";
  EXPECT_EQ(log.hook->Records("[LOCAL_WRITE] has ongoing job, not sending another write request").size(), 1u);
}

// The server renames the file while its update is being sent: the rename takes the update in
// flight along and leaves the edit to it. When that send then fails (the drive client finds no
// file under the old name), nothing may stay in flight under the new name, or every later save
// of the file would wait for an update that never comes: the edit is sent from the new name.
TEST_F(LocalChanges, ASendThatFailsAfterAServerRenameTookItsRecordAlongIsMadeAgainFromTheNewName) {
  // Not in sync and with modified data, so the edit remains to be sent wherever the file ends up.
  const std::string before = Saved("before.txt", Entry("FILE", 40), 1h, false);
  const std::string after = root.Path("after.txt");
  drive.FailWith("400: file path before.txt is not a regular file");
  drive.Gate(true);
  Start();
  ASSERT_TRUE(user->ManualInjectChan.send({Update(before, 5)}));
  ASSERT_TRUE(drive.AwaitCalls(1));
  // As the server's rename is carried out here.
  ASSERT_TRUE(fs::Rename(before, after).has_value());
  // Must find the record of the held send under the old name, which shows that it was stored
  // before the send began.
  ASSERT_TRUE(user->MoveWriteInFlight(before, after));
  drive.Gate(false);

  // The error is still in force, so this second send fails too and leaves a job waiting under each
  // name.
  ASSERT_TRUE(drive.AwaitCalls(2)) << "the edit is checked again where the file is now";
  EXPECT_EQ(text(drive.Form(0), "path"), before);
  EXPECT_EQ(text(drive.Form(1), "path"), after);
  EXPECT_NE(text(drive.Form(1), "version"), text(drive.Form(0), "version"));
  ASSERT_TRUE(AwaitHandled(2));
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(after)) << "a failed send leaves nothing in flight";
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(before));
  EXPECT_EQ(log.hook->Records("[LOCAL_WRITE] the file was renamed on the server during the send, checking it again there")
                .size(),
            1u);

  // Both failures are retried like any other: the old name is gone, the new name's update goes out.
  drive.Succeed();
  // One wait for the old name and one for the new. Both are first waits of 4s, so a single advance
  // releases them together.
  clock.await_timers(2);
  clock.advance(4s);
  ASSERT_TRUE(drive.AwaitCalls(3));
  // Two failures and two retries make four handled jobs but only three sends, because the retry
  // under the old name finds no file and ends without one.
  ASSERT_TRUE(AwaitHandled(4));
  EXPECT_EQ(drive.Calls(), 3u);
  EXPECT_EQ(text(drive.Form(2), "path"), after);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->OnGoingLocalWriteJob.Load(after).has_value(); }));
}

}  // namespace
}  // namespace zx::skyfold::local_changes_handler
