// The user poll on a manual clock: the first pass, the polling task's ticks, the filter, retries
// after a failed bring-up, and the stop; and the reading of the drive client's user list.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/log/logger.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/start/startup.hpp"

namespace zx::skyfold::start {
namespace poll_test {

using namespace std::chrono_literals;

UserInfo userOf(const std::string& id) {
  UserInfo u;
  u.UserID = id;
  return u;
}

// The process logger's records while a test runs.
class LoggedRecords {
 public:
  LoggedRecords() { zx::log::StandardLogger().AddHook(hook_); }
  ~LoggedRecords() { zx::log::StandardLogger().RemoveHook(hook_.get()); }
  std::size_t Count(std::string_view message) const { return hook_->Records(message).size(); }
  std::vector<zx::log::Record> Records(std::string_view message) const { return hook_->Records(message); }

 private:
  std::shared_ptr<cldapi::testing::RecordingHook> hook_ = std::make_shared<cldapi::testing::RecordingHook>();
};

class UserPoll : public ::testing::Test {
 protected:
  UserPoll() {
    auto [c, cancel] = zx::with_cancel(zx::Context::background(clock_));
    ctx_ = c;
    cancel_.emplace(cancel);
    config_.Stdout = true;
    config_.ZxMode = drivehttp::ModeDev;
    config_.LoadUser = [this](const zx::Context& ctx, LoadConfig, const UserInfo& user, UserContextMap&) {
      {
        std::lock_guard lock(mu_);
        loads_[user.UserID]++;
      }
      if (failing_.contains(user.UserID)) return zx::Status(zx::fail("bring-up failed"));
      ctx.wait();
      return zx::Status();
    };
  }
  ~UserPoll() override {
    (*cancel_)(zx::Error("test over"));
    tasks_.Wait();
  }

  void List(std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    listed_.clear();
    for (auto& id : ids) listed_[id] = userOf(id);
  }
  zx::Result<SkyfoldUsers> Users(const ZembrixMode& mode) {
    EXPECT_EQ(mode, drivehttp::ModeDev);
    std::lock_guard lock(mu_);
    ++lists_;
    if (listFails_) return zx::fail("daemon down");
    return listed_;
  }
  void Start(std::vector<std::string> only = {}) {
    PollAndStartUsers(ctx_, config_, only, started_, contexts_, logFiles_,
                      [this](const ZembrixMode& m) { return Users(m); }, tasks_);
  }
  // One period on: the polling task is waiting for its tick first, then runs the whole poll.
  void Tick() {
    const int before = Lists();
    clock_.await_timers(1);
    clock_.advance(config_.PollingPeriod);
    ASSERT_TRUE(zx::testing::WaitFor([&] { return Lists() > before; }));
  }
  int Loads(const std::string& id) {
    std::lock_guard lock(mu_);
    return loads_[id];
  }
  int Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  bool LoadsReach(const std::string& id, int n) { return zx::testing::WaitFor([&] { return Loads(id) >= n; }); }

  zx::ManualClock clock_;
  zx::Context ctx_;
  std::optional<zx::CancelFunc> cancel_;
  LoadConfig config_;
  StartedUsers started_;
  UserContextMap contexts_;
  RegisteredLogFiles logFiles_;
  UserTasks tasks_;
  std::mutex mu_;
  SkyfoldUsers listed_;
  bool listFails_ = false;
  int lists_ = 0;
  std::map<std::string, int> loads_;
  std::set<std::string> failing_;
  LoggedRecords log_;
};

TEST_F(UserPoll, TheFirstPassStartsEveryListedUserAndEachPollOnlyTheNewOnes) {
  List({"u1", "u2"});
  Start();
  ASSERT_TRUE(LoadsReach("u1", 1) && LoadsReach("u2", 1));
  EXPECT_EQ(Lists(), 1);
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] { return log_.Count("================= [Start] poll for new users =================") == 1; }));

  List({"u1", "u2", "u3"});
  Tick();
  ASSERT_TRUE(LoadsReach("u3", 1));
  Tick();
  EXPECT_EQ(Loads("u1"), 1);
  EXPECT_EQ(Loads("u2"), 1);
  EXPECT_EQ(Loads("u3"), 1);
}

TEST_F(UserPoll, AnEmptyListStartsNobodyAndIsAskedForAgainOnePeriodLater) {
  Start();
  EXPECT_EQ(Lists(), 1);
  clock_.await_timers(1);
  clock_.advance(9s);
  EXPECT_EQ(Lists(), 1);
  clock_.advance(1s);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return Lists() == 2; }));
  EXPECT_TRUE(started_.Snapshot().empty());
}

TEST_F(UserPoll, AFilterStartsOnlyTheNamedUsersAndWarnsAtEveryPassOfAMissingOne) {
  List({"u1", "u2"});
  Start({"ghost", "u2"});
  ASSERT_TRUE(LoadsReach("u2", 1));
  Tick();
  Tick();
  auto missing = log_.Records("[Start] User does not exist");
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(*missing[0].TextField("userID"), "ghost");
  EXPECT_EQ(missing[0].level, zx::log::Level::Warning);
  EXPECT_EQ(Loads("u1"), 0);
  EXPECT_EQ(Loads("ghost"), 0);
}

TEST_F(UserPoll, AFailedBringUpIsRetriedAtTheNextPollThatListsTheUser) {
  List({"u1"});
  failing_ = {"u1"};
  Start();
  ASSERT_TRUE(LoadsReach("u1", 1));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !started_.Load("u1"); }));
  EXPECT_EQ(log_.Count("[Start] Error starting user u1: bring-up failed"), 1u);
  Tick();
  ASSERT_TRUE(LoadsReach("u1", 2));
}

TEST_F(UserPoll, AUserWhoseLogFileCannotBeHookedIsNotStartedAgain) {
  config_.Stdout = false;
  List({"bad|name"});
  Start();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return log_.Count("[Start] Failed to start logger for user") == 1; }));
  Tick();
  Tick();
  EXPECT_EQ(log_.Count("[Start] Failed to start logger for user"), 1u);
  EXPECT_EQ(Loads("bad|name"), 0);
  EXPECT_TRUE(started_.Load("bad|name"));
  EXPECT_FALSE(logFiles_.Load("Skyfold_dev_bad|name.json")) << "a failed hook leaves its name free";
}

TEST_F(UserPoll, AFailingListIsAWarningAtStartAndAnErrorAtAPollAndTheNextGoodPollStartsTheUsers) {
  listFails_ = true;
  List({"u1"});
  Start();
  auto first = log_.Records("[Start] Failed to get skyfold users: daemon down");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].level, zx::log::Level::Warning);
  Tick();
  auto atPoll = log_.Records("[Start] Failed to get skyfold users: daemon down");
  ASSERT_EQ(atPoll.size(), 2u);
  EXPECT_EQ(atPoll[1].level, zx::log::Level::Error);
  EXPECT_EQ(Loads("u1"), 0);
  {
    std::lock_guard lock(mu_);
    listFails_ = false;
  }
  Tick();
  ASSERT_TRUE(LoadsReach("u1", 1));
}

TEST_F(UserPoll, TheStopEndsThePollingAndEveryUserTaskAndNothingStartsAfterIt) {
  List({"u1"});
  Start();
  ASSERT_TRUE(LoadsReach("u1", 1));
  clock_.await_timers(1);
  (*cancel_)(zx::Error("received shutdown signal"));
  tasks_.Wait();
  EXPECT_EQ(log_.Count("[Start] Stopping user polling routine"), 1u);
  List({"u1", "u2"});
  clock_.advance(30s);
  EXPECT_EQ(Lists(), 1);
  // A pass that races the stop adds no task.
  startUser(ctx_, config_, userOf("u2"), started_, contexts_, logFiles_, tasks_);
  EXPECT_EQ(Loads("u2"), 0);
  EXPECT_FALSE(started_.Load("u2"));
}

TEST(UserPollTasks, AnEndedContextRefusesANewTaskBeforeTheWaitHasBegun) {
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  UserTasks tasks;
  std::atomic<int> ran = 0;
  EXPECT_TRUE(tasks.Start(ctx, "one", [&] { ++ran; }));
  cancel();
  EXPECT_FALSE(tasks.Start(ctx, "two", [&] { ++ran; }));
  tasks.Wait();
  EXPECT_EQ(ran, 1);
}

// The drive client's records, read into users with their sync-root paths.
class UserList : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", dir_.path().c_str(), 1);
    good_.UserID = "u1";
    good_.DefaultCollUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    good_.RootDirUUID = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
    good_.RootDirVersion = zx::base64::encode(std::string(32, '\x07'));
  }
  void TearDown() override {
    for (auto name : {"ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", "USERPROFILE"}) ::unsetenv(name);
    testing::ForgetHomeDir();
  }
  drivehttp::SkyfoldUserResponse with(std::string id, auto change) {
    auto r = good_;
    r.UserID = std::move(id);
    change(r);
    return r;
  }

  zx::testing::TestDir dir_;
  drivehttp::SkyfoldUserResponse good_;
  LoggedRecords log_;
};

TEST_F(UserList, AnUnreadableRecordIsLoggedWithItsUserAndTheOthersAreKept) {
  struct Case {
    const char* why;
    drivehttp::SkyfoldUserResponse record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short version", with("v", [](auto& r) { r.RootDirVersion = zx::base64::encode(std::string(31, 'x')); }),
       "expected root dir version length 32, got 31"},
      {"version not base64", with("b", [](auto& r) { r.RootDirVersion = "%%"; }), "failed to decode root dir version"},
      {"collection", with("c", [](auto& r) { r.DefaultCollUUID = "nope"; }),
       "failed to parse collection UUID for user c"},
      {"root", with("r", [](auto& r) { r.RootDirUUID = ""; }), "failed to parse root directory UUID for user r"},
      {"path separator", with("..\\up", [](auto&) {}), "user id of user ..\\up is no folder name"},
      {"device name", with("CON", [](auto&) {}), "user id of user CON is no folder name"},
      {"empty", with("", [](auto&) {}), "user id of user  is no folder name"},
  };
  for (const auto& c : cases) {
    auto users = usersFromResponses({c.record, good_});
    ASSERT_TRUE(users) << c.why;
    EXPECT_EQ(users->size(), 1u) << c.why;
    EXPECT_TRUE(users->contains("u1")) << c.why;
    auto skipped = log_.Records("[Start] Skipping user record that cannot be read");
    ASSERT_FALSE(skipped.empty()) << c.why;
    EXPECT_EQ(*skipped.back().TextField("recordUserID"), c.record.UserID) << c.why;
    const auto& error = std::get<zx::Error>(skipped.back().fields.at("error"));
    EXPECT_TRUE(error.message().starts_with(c.error)) << c.why << ": " << error.message();
  }
}

TEST_F(UserList, ARecordGivesTheUsersIdsVersionLockAndFolderAndALaterDuplicateWins) {
  auto later = with("u1", [](auto& r) { r.IsCloudLocked = true; });
  auto users = usersFromResponses({good_, later});
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  const UserInfo& u = users->at("u1");
  EXPECT_TRUE(u.IsCloudLocked);
  EXPECT_EQ(zx::uuid::format(u.DefaultCollUUID), good_.DefaultCollUUID);
  EXPECT_EQ(zx::uuid::format(u.RootDirUUID), good_.RootDirUUID);
  EXPECT_EQ(u.RootDirVersion, std::vector<std::uint8_t>(32, 7));
  EXPECT_EQ(u.SyncRootPath, dir_.path() + "/Zembrix-u1");
}

TEST_F(UserList, TheSyncRootFolderComesFromTheEnvironmentOrTheHomeFolder) {
  auto path = GetSyncRootPath("u1");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir_.path() + "/Zembrix-u1");

  const std::string file = dir_.path() + "/plain";
  std::ofstream(file) << "x";
  ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", file.c_str(), 1);
  auto notDir = usersFromResponses({good_});
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "failed to get sync root path for user u1: failed to verify open permission for path: " +
                                          file);
  EXPECT_EQ(notDir.error().cause()->cause()->message(), "path is not a directory: " + file);
  ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", (dir_.path() + "/missing").c_str(), 1);
  ASSERT_FALSE(GetSyncRootPath("u1"));
  EXPECT_EQ(GetSyncRootPath("u1").error().message(), "path does not exist: " + dir_.path() + "/missing");

  ::unsetenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR");
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", "", 1);
  ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
  testing::ForgetHomeDir();
  auto underProfile = GetSyncRootPath("u1");
  ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_TRUE(underProfile) << underProfile.error().message();
  EXPECT_EQ(*underProfile, "C:\\Users\\u1\\Zembrix-u1");
}

TEST_F(UserList, AModeThatIsNoModeFailsEveryRequest) {
  auto users = GetSkyfoldUsers(ZembrixMode{"test"});
  ASSERT_FALSE(users);
  EXPECT_TRUE(users.error().message().starts_with("failed to get skyfold users")) << users.error().message();
}

}  // namespace poll_test
}  // namespace zx::skyfold::start
