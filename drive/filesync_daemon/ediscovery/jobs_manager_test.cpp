#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"
#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"
#include "drive/filesync_daemon/ediscovery/jobsstore.hpp"
#include "drive/filesync_daemon/ediscovery/nulljob.hpp"
#include "drive/filesync_daemon/ediscovery/test_support.hpp"
#include "drive/filesync_daemon/httpclient/test_support.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::ediscovery {
namespace jobs_manager_test {

using namespace std::chrono_literals;
using httpclient::testing::LogCapture;
using httpclient::testing::StandIn;
using testing::everyFieldSet;
using testing::expectSameFields;
using testing::idOf;

const std::string kAdmin = "Admin@Example.test";
const std::string kOrg = "org-7";
const std::string kReplacedWhileRunning = "job was added again while it ran; the newer one stays";
const std::string kCompleteRoute = "/put/users/{user}/orgs/{org}/exportrequests/{job}/complete";

// Waits on a condition that another thread makes true, with a deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A folder for one test; kept under $ZX_TEST_KEEP_DIR when that is set.
struct TestDir {
  std::filesystem::path path;
  bool keep = false;
  TestDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("ediscovery_") + info->test_suite_name() + "_" + info->name() + "_" +
                       std::to_string(::getpid());
    if (const char* k = std::getenv("ZX_TEST_KEEP_DIR"); k != nullptr && *k != '\0') {
      keep = true;
      path = std::filesystem::path(k) / name;
    } else {
      path = std::filesystem::temp_directory_path() / name;
    }
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TestDir() {
    if (!keep) std::filesystem::remove_all(path);
  }
};

// A job whose first `failures` runs fail (every run when negative), each run's time noted.
class scriptedJob final : public AsyncJob {
 public:
  scriptedJob(collection::ID id, Clock& clock, int failures) : id_(id), clock_(clock), failures_(failures) {}
  Status Abort() override {
    ++aborts;
    return {};
  }
  void Cancel() override { ++cancels; }
  collection::ID GetID() const override { return id_; }
  Status Prepare(std::string_view) override { return {}; }
  ediscovery::Progress Progress() const override { return {}; }
  Status Run(std::shared_ptr<const jobsManagerConfig>, std::string_view, std::shared_ptr<userkeys::UserKeySource>) override {
    int n;
    {
      std::lock_guard lock(mu_);
      times_.push_back(clock_.now());
      n = static_cast<int>(times_.size());
    }
    if (failures_ < 0 || n <= failures_) return fail("export server unreachable");
    return {};
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::size_t runs() const { return times().size(); }
  std::atomic<int> cancels{0};
  std::atomic<int> aborts{0};

 private:
  collection::ID id_;
  Clock& clock_;
  int failures_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// Stored as a null job: a restarted manager runs a plain null job in its place.
class scriptedJobConfig final : public JobConfig {
 public:
  explicit scriptedJobConfig(std::shared_ptr<scriptedJob> job) : job_(std::move(job)) {}
  Result<std::string> Encode() const override { return nullJobConfig(job_->GetID()).Encode(); }
  collection::ID GetID() const override { return job_->GetID(); }
  std::shared_ptr<AsyncJob> ToJob() const override { return job_; }
  jobType Type() const override { return jobType::nullJob; }
  std::uint64_t Version() const override { return 0; }

 private:
  std::shared_ptr<scriptedJob> job_;
};

cryptoservice::World adminWorld() {
  cryptoservice::World w;
  auto user = cryptoservice::MakeUser({.userID = kAdmin, .displayName = "Admin", .orgID = kOrg});
  EXPECT_TRUE(user);
  w.users.push_back(std::move(*user));
  return w;
}

struct StoredRow {
  std::string id;
  std::string job;
  std::int64_t type;
  std::int64_t version;
};

class JobsManagerTest : public ::testing::Test {
 protected:
  JobsManagerTest() : crypto(adminWorld()) {
    util::Config::Fields f;
    f.cryptoDaemonAddress = crypto.url;
    f.dataDir = dir.path.string();
    config = std::make_shared<util::Config>(f, std::make_unique<util::ModuleConfigMap>());
    eks = userkeys::NewUserKeysCryptoSource(crypto.url);
  }

  std::unique_ptr<JobsManager> newManager() {
    auto m = NewJobsManager(config, eks, kAdmin, clock);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  std::string storePath() const { return (dir.path / kAdmin / std::string(kJobsStoreName)).string(); }

  std::vector<StoredRow> rows() const {
    SQLite::Database db(storePath(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(db, "select id, job, type, encoded_version from jobs order by rowid");
    std::vector<StoredRow> out;
    while (q.executeStep()) {
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                     q.getColumn(3).getInt64()});
    }
    return out;
  }
  bool stored(const collection::ID& id) const {
    for (const auto& r : rows()) {
      if (r.id == id.str()) return true;
    }
    return false;
  }
  void insertRaw(const std::string& id, const std::string& job, std::int64_t type) {
    std::filesystem::create_directories(dir.path / kAdmin);
    SQLite::Database db(storePath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    db.exec(std::string(kJobsTableStatement));
    SQLite::Statement ins(db, "insert into jobs (id, job, type, encoded_version) values (?, ?, ?, 0)");
    ins.bind(1, id.data(), static_cast<int>(id.size()));
    ins.bind(2, job.data(), static_cast<int>(job.size()));
    ins.bind(3, type);
    ins.exec();
  }

  std::vector<cryptoservice::RecordedRequest> completions() const {
    std::vector<cryptoservice::RecordedRequest> out;
    for (auto& r : crypto.service->Requests()) {
      if (r.route == kCompleteRoute) out.push_back(r);
    }
    return out;
  }
  static std::string completionPath(const collection::ID& id) {
    return "/put/users/" + kAdmin + "/orgs/" + kOrg + "/exportrequests/" + id.UUID() + "/complete";
  }
  static bool notRunning(const Result<Progress>& p) { return !p && p.error().is(ErrJobNotRunning); }

  struct Held {
    std::shared_ptr<nullJob> job;
    std::shared_ptr<Channel<bool>> wait;  // closing it lets the run finish
  };
  // Adds a null job that holds in its run, and waits until the run has begun.
  Held addHeld(JobsManager& m, const collection::ID& id) {
    auto wait = std::make_shared<Channel<bool>>(0);
    Held h{std::make_shared<nullJob>(id, wait), wait};
    auto added = m.AddJob(config, nullJobConfig(id, h.job));
    EXPECT_TRUE(added) << added.error().message();
    EXPECT_TRUE(eventually([&] { return h.job->ran.load(); }));
    return h;
  }

  // Adds a job whose every run fails, and waits until it waits to run again.
  std::shared_ptr<scriptedJob> addFailing(JobsManager& m, const collection::ID& id) {
    auto job = std::make_shared<scriptedJob>(id, clock, -1);
    auto added = m.AddJob(config, scriptedJobConfig(job));
    EXPECT_TRUE(added) << added.error().message();
    EXPECT_TRUE(eventually([&] { return job->runs() == 1; }));
    awaitTimers(1);
    return job;
  }

  // Waits until the tasks hold n timed waits, so that moving the clock ends them.
  void awaitTimers(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= n; })) << "no task is waiting on the clock";
  }

  TestDir dir;
  LogCapture logs;
  ManualClock clock;
  StandIn crypto;
  std::shared_ptr<util::Config> config;
  std::shared_ptr<userkeys::UserKeySource> eks;
};

TEST_F(JobsManagerTest, StoreFileHoldsOnlyTheJobsTableAndIsHidden) {
  auto m = newManager();
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::filesystem::exists(storePath())) << "the user's data folder is made for the store";
  SQLite::Database db(storePath(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "select type, name, sql from sqlite_master where type != 'index'");
  std::vector<std::string> objects;
  while (q.executeStep()) {
    objects.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + ": " +
                      q.getColumn(2).getString());
  }
  EXPECT_EQ(objects, (std::vector<std::string>{"table jobs: CREATE TABLE jobs (id BLOB NOT NULL PRIMARY KEY, job "
                                               "BLOB NOT NULL, type UINT, encoded_version UINT)"}));
  auto hidden = osutil::IsHidden(storePath());
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_TRUE(*hidden);
}

TEST_F(JobsManagerTest, UserIDThatIsNoPathElementIsRefused) {
  for (std::string bad : {"..", "a/b", "a\\b", ""}) {
    EXPECT_FALSE(NewJobsManager(config, eks, bad, clock)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "a")) << "nothing is made outside the data folder";
}

TEST_F(JobsManagerTest, StoppedJobRunsAgainWithTheNextManagerAndOnlyThenCompletes) {
  const auto id = idOf(1);
  {
    auto m = newManager();
    ASSERT_TRUE(m);
    Held held = addHeld(*m, id);
    EXPECT_TRUE(held.job->prepared);
    auto progress = m->JobProgress(id);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->NumDone, 0);
    EXPECT_EQ(progress->TotalFiles, 0);

    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, id.str());
    EXPECT_EQ(r[0].type, 0);
    EXPECT_EQ(r[0].version, 0);

    m->Stop();
    held.wait->close();  // the run now returns without error, after the stop
  }
  EXPECT_TRUE(completions().empty()) << "a job ended by a stop is not reported complete";
  EXPECT_TRUE(stored(id));

  auto again = newManager();
  ASSERT_TRUE(again);
  ASSERT_TRUE(eventually([&] { return !stored(id); }));
  ASSERT_TRUE(eventually([&] { return notRunning(again->JobProgress(id)); }));
  auto done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].method, "PUT");
  EXPECT_EQ(done[0].path, completionPath(id));
  EXPECT_EQ(done[0].body, "{}");
  EXPECT_EQ(done[0].contentType, "application/json");
  EXPECT_EQ(logs.Records("nulljob done").size(), 2u);
}

TEST_F(JobsManagerTest, AddingAnActiveIdFailsWithoutPreparing) {
  const auto id = idOf(2);
  auto m = newManager();
  ASSERT_TRUE(m);
  Held held = addHeld(*m, id);

  auto second = std::make_shared<nullJob>(id);
  auto added = m->AddJob(config, nullJobConfig(id, second));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "already added this job");
  EXPECT_FALSE(second->prepared);
  EXPECT_EQ(rows().size(), 1u);
  held.wait->close();
  ASSERT_TRUE(eventually([&] { return !stored(id); }));
}

TEST_F(JobsManagerTest, FailingRunIsRetriedEveryFiveSecondsUntilItSucceeds) {
  const auto id = idOf(3);
  auto job = std::make_shared<scriptedJob>(id, clock, 2);
  auto m = newManager();
  ASSERT_TRUE(m);
  const auto start = clock.now();
  ASSERT_TRUE(m->AddJob(config, scriptedJobConfig(job)));
  for (std::size_t run = 1; run <= 2; ++run) {
    ASSERT_TRUE(eventually([&] { return job->runs() == run; }));
    awaitTimers(1);
    EXPECT_EQ(job->runs(), run) << "no run before the wait is over";
    clock.advance(5s);
  }
  ASSERT_TRUE(eventually([&] { return !stored(id) && notRunning(m->JobProgress(id)); }));
  EXPECT_EQ(job->times(), (std::vector<Clock::time_point>{start, start + 5s, start + 10s}));
  EXPECT_EQ(logs.Records("error running job. try again...").size(), 2u);
  auto done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].path, completionPath(id));
  EXPECT_EQ(done[0].body, "{}");
}

TEST_F(JobsManagerTest, FiveFailedCompletionsOneSecondApartStillRemoveTheRow) {
  crypto.service->SetFault(kCompleteRoute, {cryptoservice::Fault::Kind::kError, 503, "busy"});
  const auto id = idOf(4);
  auto m = newManager();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddJob(config, nullJobConfig(id)));
  for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_TRUE(eventually([&] { return completions().size() == attempt; }));
    awaitTimers(1);
    EXPECT_TRUE(stored(id)) << "the row stays while attempts remain";
    clock.advance(1s);
  }
  ASSERT_TRUE(eventually([&] { return !stored(id) && notRunning(m->JobProgress(id)); }));
  EXPECT_EQ(completions().size(), 5u);
  EXPECT_EQ(logs.Records("delete request failed ").size(), 5u);
}

TEST_F(JobsManagerTest, CompletionWaitsUntilTheServiceKnowsTheUser) {
  crypto.service->UpdateWorld([](cryptoservice::World& w) { w.users.clear(); });
  const auto id = idOf(5);
  auto m = newManager();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddJob(config, nullJobConfig(id)));
  awaitTimers(1);
  clock.advance(1s);
  awaitTimers(1);
  EXPECT_TRUE(completions().empty());
  crypto.service->UpdateWorld([](cryptoservice::World& w) { w = adminWorld(); });
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return !stored(id); }));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].path, completionPath(id));
}

TEST_F(JobsManagerTest, CancelTwiceSucceedsAndTheJobEndsAsFinished) {
  const auto id = idOf(6);
  auto m = newManager();
  ASSERT_TRUE(m);
  Held held = addHeld(*m, id);
  EXPECT_TRUE(m->CancelJob(id));
  EXPECT_TRUE(m->CancelJob(id));
  EXPECT_TRUE(m->JobProgress(id)) << "the job stays until its run returns";
  ASSERT_TRUE(held.wait->send(true));
  ASSERT_TRUE(eventually([&] { return !stored(id) && notRunning(m->JobProgress(id)); }));
  EXPECT_EQ(completions().size(), 1u);
}

TEST_F(JobsManagerTest, UnknownIdIsNotRunning) {
  auto m = newManager();
  ASSERT_TRUE(m);
  const auto id = idOf(7);
  const std::string want = "job " + id.String() + " not running";
  EXPECT_EQ(want.substr(4, 24).back(), '=') << "padded standard base64";
  auto progress = m->JobProgress(id);
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().message(), want);
  auto cancel = m->CancelJob(id);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message(), want);
}

TEST_F(JobsManagerTest, DeletingAStoredIdThatIsNotActiveDeletesTheRow) {
  auto m = newManager();
  ASSERT_TRUE(m);
  const auto id = idOf(8);
  {
    auto other = newJobsStore((dir.path / kAdmin).string(), kAdmin);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->insertJob(nullJobConfig(id)));
  }
  ASSERT_TRUE(stored(id));
  EXPECT_TRUE(m->DeleteJob(id));
  EXPECT_FALSE(stored(id));
  EXPECT_EQ(logs.Records("failed to cancel job").size(), 1u);
  EXPECT_TRUE(completions().empty());
}

TEST_F(JobsManagerTest, DeletedRunningJobLeavesAJobAddedAgainUnderItsIdAlone) {
  const auto id = idOf(9);
  auto m = newManager();
  ASSERT_TRUE(m);
  Held first = addHeld(*m, id);
  ASSERT_TRUE(m->DeleteJob(id));
  EXPECT_FALSE(stored(id));

  Held second = addHeld(*m, id);
  first.wait->close();  // the deleted job's run returns and its task finishes
  ASSERT_TRUE(eventually([&] { return !logs.Records(kReplacedWhileRunning).empty(); }));
  EXPECT_EQ(completions().size(), 1u);
  EXPECT_TRUE(stored(id)) << "the newer job's row stays";
  EXPECT_TRUE(m->JobProgress(id));

  second.wait->close();
  ASSERT_TRUE(eventually([&] { return !stored(id) && notRunning(m->JobProgress(id)); }));
  EXPECT_EQ(completions().size(), 2u);
}

TEST_F(JobsManagerTest, UnreadableRowsAreSkippedAndTheOthersRun) {
  const auto good = idOf(10);
  auto encoded = nullJobConfig(good).Encode();
  ASSERT_TRUE(encoded);
  insertRaw(idOf(11).str(), *encoded, 7);
  insertRaw(idOf(12).str(), "not a record", 0);
  insertRaw(good.str(), *encoded, 0);

  auto m = newManager();
  ASSERT_TRUE(m);
  ASSERT_TRUE(eventually([&] { return !stored(good); }));
  EXPECT_EQ(completions().size(), 1u);
  auto skipped = logs.Records("stored job cannot be read; it stays stored and is not started");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(std::get<Error>(skipped[0].fields.at("err")).message().find("DecodeJob: unknown job type"),
            std::string::npos);
  EXPECT_EQ(rows().size(), 2u) << "the unreadable rows stay stored";
  EXPECT_TRUE(notRunning(m->JobProgress(idOf(11))));
}

TEST_F(JobsManagerTest, DataDropConfigurationRoundTripsThroughTheJobColumn) {
  DataDropJobConfig c = everyFieldSet();
  {
    auto store = newJobsStore((dir.path / kAdmin).string(), kAdmin);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->insertJob(c));
  }
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, c.ID.str());
  EXPECT_EQ(r[0].type, 1);
  auto back = decodeJob(r[0].job, static_cast<jobType>(r[0].type));
  ASSERT_TRUE(back) << back.error().message();
  auto* d = dynamic_cast<DataDropJobConfig*>(back->get());
  ASSERT_NE(d, nullptr);
  expectSameFields(*d, c);
}

TEST_F(JobsManagerTest, JobThatCannotBePreparedIsNotStored) {
  auto m = newManager();
  ASSERT_TRUE(m);
  DataDropJobConfig c = everyFieldSet();
  c.DropDir = (dir.path / "drop").string();
  // The folder beside the drop folder holds what the job did not make: it is left alone.
  std::filesystem::create_directories(dir.path / "drop.tmp");
  { std::ofstream(dir.path / "drop.tmp" / "keep.txt") << "mine"; }
  auto added = m->AddJob(config, c);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is(ErrNotAJobFolder)) << added.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path / "drop.tmp" / "keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "drop"));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(notRunning(m->JobProgress(c.ID)));
}

TEST_F(JobsManagerTest, CancelledJobWhoseRunFailsIsNotRunAgain) {
  const auto id = idOf(14);
  auto m = newManager();
  ASSERT_TRUE(m);
  auto job = addFailing(*m, id);
  ASSERT_TRUE(m->CancelJob(id));
  EXPECT_EQ(job->cancels, 1);
  ASSERT_TRUE(eventually([&] { return !stored(id) && notRunning(m->JobProgress(id)); }));
  clock.advance(30s);
  EXPECT_EQ(job->runs(), 1u);
  EXPECT_EQ(completions().size(), 1u) << "a cancelled job ends as a finished one";
}

TEST_F(JobsManagerTest, StopEndsAFailingJobWithoutCompletion) {
  const auto id = idOf(15);
  std::shared_ptr<scriptedJob> job;
  {
    auto m = newManager();
    ASSERT_TRUE(m);
    job = addFailing(*m, id);
    m->Stop();
    EXPECT_EQ(job->cancels, 1);
    auto late = std::make_shared<scriptedJob>(idOf(16), clock, 0);
    EXPECT_FALSE(m->AddJob(config, scriptedJobConfig(late))) << "a stopped manager stores nothing";
    EXPECT_EQ(late->aborts, 1) << "what the job prepared is undone";
  }  // dropping the manager waits for the task, which must have ended
  clock.advance(30s);
  EXPECT_EQ(job->runs(), 1u);
  EXPECT_TRUE(completions().empty());
  EXPECT_TRUE(stored(id));
  EXPECT_FALSE(stored(idOf(16)));
}

}  // namespace jobs_manager_test
}  // namespace zx::ediscovery
