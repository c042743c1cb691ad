// The user store over loopback: the real key source against the crypto-service stand-in, the
// collection-server stand-in, real job stores and log files in a test folder.

#include "drive/filesync_daemon/cached/user_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "platform/fs/fs.hpp"
#include "standins/collection_server/backend_server.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/stand_in.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::cached {
namespace {

using namespace std::chrono_literals;
using zx::testing::WaitFor;

// Each vector holds one waiting count per client, and the expected value is an index into it. In
// {3, 1, 1, 0} the single 0 at index 3 wins; in {1, 0, 0} two clients tie at 0 and the lower
// index, 1, is taken.
TEST(PoolChoice, TheLeastBusyClientWinsAndTheLowestIndexBreaksTies) {
  struct Case {
    std::vector<std::int32_t> waiting;
    std::size_t chosen;
  };
  for (const auto& c : std::vector<Case>{{{2, 2, 2}, 0}, {{3, 1, 1, 0}, 3}, {{1, 0, 0}, 1}, {{0, 5}, 0}})
    EXPECT_EQ(selectWSIndex(c.waiting), c.chosen) << ::testing::PrintToString(c.waiting);
}

// A name of one word gives one character, not the same one twice, and the case is kept: "alice"
// becomes "a".
TEST(Initials, FirstCodePointsOfTheFirstAndLastWord) {
  struct Case {
    std::string name, initials;
  };
  // The characters are code points, not bytes: the first letter of the third name takes two bytes,
  // C3 89, and both must reach the result. Leading, trailing and repeated white space counts as a
  // single break between words.
  for (const auto& c : std::vector<Case>{{"Alice Marie Smith", "AS"},
                                         {"alice", "a"},
                                         {"\xC3\x89mile Zola", "\xC3\x89Z"},
                                         {"  \t Bob   Lee  ", "BL"},
                                         {"Jean\u00a0Luc\u3000Picard", "JP"},  // no-break and ideographic spaces
                                         {"\xff\xfe Zed", "\xffZ"}}) {      // a stray byte is a character alone
    auto got = getInitials(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.initials) << c.name;
  }
  // A name without any word is an error rather than empty initials, so callers must handle the
  // failure.
  for (std::string blank : {"", "   ", "\t\n"}) {
    auto got = getInitials(blank);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "received empty userNames");
  }
}

// Records of the process logger, as the files would receive them.
class RecordTap final : public logging::HookI {
 public:
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  // Copies the record under the lock, because the store's loops and bring-ups log from other
  // threads while a test reads.
  Status Fire(logging::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  // The predicate runs with mu_ held, and the mutex is not recursive, so it must neither log
  // through the process logger nor call the tap again.
  bool Has(const std::function<bool(const logging::Record&)>& pred) const {
    std::lock_guard lock(mu_);
    return std::any_of(records_.begin(), records_.end(), pred);
  }
  bool HasMessage(const std::string& msg) const {
    return Has([&](const logging::Record& r) { return r.message == msg; });
  }
  // Counts over the tap's whole life, since records are never cleared. Tests that watch for a new
  // record therefore compare with an earlier count.
  std::size_t Count(const std::function<bool(const logging::Record&)>& pred) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), pred));
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

// A syncer manager of the engine's version 2 that does nothing but can stop itself.
class FakeManager final : public SyncManagerI {
 public:
  std::uint64_t Version() const override { return 2; }
  bool IsStopped() const override { return stopped; }
  // The count is raised before the flag is set, so a thread that sees the manager stopped also
  // sees at least one stop. Calling it again is allowed and only adds to the count.
  void Stop() override {
    ++stops;
    stopped = true;
  }
  // Atomic because the test's thread and the user's keep-alive both touch them without a shared
  // lock.
  std::atomic<bool> stopped{false};
  std::atomic<int> stops{0};
};

// A test first fills the world and, if it needs them, sets clock and wsAddress; then it calls
// start, which reads all three once, and then waits for users. The bring-up runs in the
// background, so results are polled with WaitFor rather than checked straight after start.
class UserStoreTest : public ::testing::Test {
 protected:
  // The folders, the volume and the tap must be in place before start: the config points into the
  // folders, and the discovery loop may log as soon as the store exists.
  void SetUp() override {
    std::filesystem::create_directories(dir / "sync");
    for (auto sub : {"root", "data", "temp", "logs"}) std::filesystem::create_directories(dir / sub);
    ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", (dir / "sync").c_str(), 1);
    // The drive client keeps Windows paths: its drive folder lives on a volume mapped here.
    platform::fs::MapVolume("Z:", dir.path());
    logging::StandardLogger().SetOutput(nullptr, true);
    logging::StandardLogger().AddHook(tap);
    logging::StandardLogger().SetLevel(logging::Level::Debug);
  }
  void TearDown() override {
    store.reset();
    logging::StandardLogger().RemoveHook(tap.get());
    platform::fs::UnmapVolume("Z:");
    if (standIn) standIn->Stop();
    if (crypto) crypto->Stop();
  }

  // The returned reference points into world.users, so change the account through it before adding
  // another user and before start. Once the servers run, tests change accounts through
  // crypto->UpdateWorld.
  cryptoservice::User& addUser(const std::string& id, const std::string& deviceStatus = "active") {
    auto u = cryptoservice::MakeUser({.userID = id, .displayName = "Demo User"});
    EXPECT_TRUE(u);
    u->devices[0].status = deviceStatus;
    world.users.push_back(*u);
    return world.users.back();
  }

  // Starts both stand-ins with the world so far, then the store in `mode`.
  void start(const std::string& mode = "dev", int poolSize = 4) {
    auto text = cryptoservice::SerializeWorld(world);
    ASSERT_TRUE(text);
    auto keys = collserver::KeyDirectory::FromWorldJSON(*text);
    ASSERT_TRUE(keys) << keys.error().message();
    collserver::StandInOptions o;
    o.backend.testRoutes = true;
    auto s = collserver::StandIn::Start(std::make_shared<collserver::KeyDirectory>(std::move(*keys)), o);
    ASSERT_TRUE(s) << s.error().message();
    standIn = std::move(*s);
    crypto = std::make_unique<cryptoservice::CryptoService>(world);
    ASSERT_TRUE(crypto->Start());

    util::Config::Fields f;
    f.cryptoDaemonAddress = crypto->base_url();
    f.backendServerAddress = standIn->Backend().URL();
    f.backendWSAddress = wsAddress.empty() ? standIn->Server().URL() : wsAddress;
    // With Z: mapped to the test folder, this is the "root" folder made in SetUp. The data, temp
    // and log folders are given as host paths instead.
    f.daemonDir = "Z:\\root";
    f.daemonDirName = "Zembrix_Test";
    f.dataDir = dir / "data";
    f.tempDir = dir / "temp";
    f.logDir = dir / "logs";
    // The mode also shows up in the log file names: "dev" gives filesync_dev_<id>.json and "test"
    // gives filesync_test_<id>.json.
    f.mode = util::Mode{mode};
    auto modules = std::make_unique<util::ModuleConfigMap>();
    util::FillModuleConfigMap(*modules, util::ProdModulesConfig());
    config = std::make_shared<util::Config>(std::move(f), std::move(modules));

    UserStoreOptions opts;
    // The options keep a raw pointer, so the clock must outlive the store; TearDown drops the
    // store before the fixture's members are destroyed. Without a manual clock the default system
    // clock stays.
    if (clock) opts.clock = clock.get();
    // Runs on the store's side each time a user needs a version-2 manager, hence the lock. Both
    // lists grow under the same lock, so entry i of startedFor names the user of managers[i].
    opts.syncerManagers.v2 = [this](const SyncerManagerArgs& args) -> Result<std::shared_ptr<SyncManagerI>> {
      auto m = std::make_shared<FakeManager>();
      std::lock_guard lock(mu);
      managers.push_back(m);
      startedFor.push_back(args.config->GetUserID());
      return std::static_pointer_cast<SyncManagerI>(m);
    };
    auto made = NewUserStore(config, userkeys::NewUserKeysCryptoSource(crypto->base_url()), nullptr, pipe,
                             poolSize, std::move(opts));
    ASSERT_TRUE(made) << made.error().message();
    store = std::move(*made);
  }

  // An error from GetUser counts as "not yet" here. When the limit passes the result is null, so
  // callers assert on it before use. The returned pointer shares ownership and keeps the user
  // alive even after the store removes it.
  std::shared_ptr<FilesyncUser> waitForUser(const std::string& id, std::chrono::milliseconds limit = 15s) {
    std::shared_ptr<FilesyncUser> u;
    WaitFor([&] {
      auto got = store->GetUser(id);
      if (got) u = *got;
      return got.has_value();
    }, limit);
    return u;
  }

  // Gives null for a manager that has not been started yet instead of reading past the end.
  std::shared_ptr<FakeManager> manager(std::size_t i) {
    std::lock_guard lock(mu);
    return i < managers.size() ? managers[i] : nullptr;
  }
  std::size_t managerCount() {
    std::lock_guard lock(mu);
    return managers.size();
  }

  // A file that cannot be opened reads as an empty string, so a check that some text is absent
  // means little unless another check finds text in the same file.
  std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TestDir dir{"userstore"};
  // Set before start: the store's clock, and a server address in place of the stand-in's.
  std::unique_ptr<ManualClock> clock;
  std::string wsAddress;
  cryptoservice::World world;
  std::unique_ptr<collserver::StandIn> standIn;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  std::shared_ptr<util::Config> config;
  std::shared_ptr<asyncjob::NotificationPipe> pipe = std::make_shared<asyncjob::NotificationPipe>();
  std::shared_ptr<RecordTap> tap = std::make_shared<RecordTap>();
  // Guards managers and startedFor.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeManager>> managers;
  std::vector<std::string> startedFor;
  std::shared_ptr<UserStore> store;
};

TEST_F(UserStoreTest, BringsAUserUpWithItsConnectionsStoresAndLogFiles) {
  const std::string uid = "demo@zembrix.test";
  addUser(uid);
  start("dev", 4);
  // The mixed-case lookup must find the account, as the store keys its users by lower-cased id.
  auto user = waitForUser("DEMO@zembrix.TEST");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UID(), uid);
  // A pool of four, and the job, group and monitor clients.
  EXPECT_TRUE(standIn->Server().WaitFor([&] { return standIn->Server().OpenConnections() == 7; }))
      << standIn->Server().OpenConnections();
  EXPECT_EQ(user->WSPool().size(), 4u);
  EXPECT_FALSE(user->DefaultCollectionID().IsZero());

  // The map is returned by value. It needs a name of its own because s below is a reference into
  // it and would dangle if taken from the temporary.
  auto sky = store->GetSkyfoldUsers();
  ASSERT_EQ(sky.size(), 1u);
  const auto& s = sky.at(uid);
  EXPECT_EQ(s.GetCollID(), user->DefaultCollectionID());
  EXPECT_EQ(s.GetDeviceID(), user->GetDeviceID());
  EXPECT_FALSE(s.GetRootDirID().IsZero());
  EXPECT_FALSE(s.IsCloudLocked());
  EXPECT_FALSE(store->IsUserStillLoading(uid));

  EXPECT_TRUE(std::filesystem::exists(dir / ("logs/filesync_dev_" + uid + ".json")));
  // Records marked for the fall-out file go there, the others to the main file.
  logging::UserField(uid).WithField("catchFallout", true).Info("marker-fallout");
  logging::UserField(uid).Info("marker-main");
  auto fallOut = readFile(dir / ("logs/filesync_device_wipe_dev_" + uid + ".json"));
  auto mainLog = readFile(dir / ("logs/filesync_dev_" + uid + ".json"));
  EXPECT_NE(fallOut.find("marker-fallout"), std::string::npos);
  EXPECT_EQ(fallOut.find("marker-main"), std::string::npos);
  EXPECT_NE(mainLog.find("marker-main"), std::string::npos);
  EXPECT_EQ(mainLog.find("marker-fallout"), std::string::npos);
  // The job manager can arrive after the user is already visible in the store, so it is waited for
  // before its database file is checked.
  EXPECT_TRUE(WaitFor([&] { return user->JobsManager().has_value(); }));
  EXPECT_TRUE(std::filesystem::exists(dir / ("data/" + uid + "/.zembrix-nosync.jobsdb")));

  // The keep-alive holds a version-2 manager built from the user's settings.
  ASSERT_TRUE(WaitFor([&] { return user->SyncManagerReady(); }));
  EXPECT_TRUE(tap->HasMessage("[LOCAL_SYNC_OFF] using newSyncerManagerV2"));
  {
    std::lock_guard lock(mu);
    // Reading front() is fine here: a ready manager means the starter has run at least once.
    EXPECT_EQ(startedFor.front(), uid);
  }
  // A manager that stops by itself is replaced within about a second.
  manager(0)->Stop();
  // This has to follow the stop directly, because the lookup succeeds again as soon as the
  // replacement is in place.
  auto stopped = user->SyncManager();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrSyncManagerStopped));
  // Both conditions are needed: the count shows that the starter ran a second time, and readiness
  // shows that the user now holds the new manager.
  EXPECT_TRUE(WaitFor([&] { return managerCount() == 2 && user->SyncManagerReady(); }, 5s));
  EXPECT_GE(manager(0)->stops.load(), 2);  // stopped again by the replacement
}

// The store matches ids in lower case, but the messages must quote the id as the caller wrote it.
// The two calls also fail with different error kinds.
TEST_F(UserStoreTest, LookupsOfUnknownUsersNameTheIdInTheCallersCase) {
  start();
  auto got = store->GetUser("Bob@Example.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "'Bob@Example.test': user not initialized");
  EXPECT_TRUE(got.error().is(ErrUserNotInitialized));
  auto lock = store->UpdateCloudLockStatus("Bob@Example.test", true);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "skyfold user 'Bob@Example.test' not found: resource not initialized");
  EXPECT_TRUE(lock.error().is(ErrNotInitialized));
  EXPECT_FALSE(store->IsUserStillLoading("Bob@Example.test"));
  store->Remove("Bob@Example.test");  // nothing to do
}

TEST_F(UserStoreTest, SkipsLockedDevicesAndIdsThatCannotNameAFolder) {
  addUser("locked@zembrix.test", "locked");
  // The status is compared with its case: "Locked" is not "locked", so this user is brought up
  // while the one above is skipped.
  addUser("caps@zembrix.test", "Locked");
  addUser("../evil@zembrix.test");
  start("test", 4);
  ASSERT_TRUE(waitForUser("caps@zembrix.test"));
  EXPECT_TRUE(WaitFor([&] {
    return tap->HasMessage("skipping loading user locked@zembrix.test because device is locked");
  }));
  // TextField yields a pointer that is null when the record lacks the field, so it is tested
  // before it is read.
  EXPECT_TRUE(WaitFor([&] {
    return tap->Has([](const logging::Record& r) {
      auto* id = r.TextField("userID");
      return r.level == logging::Level::Error && id && *id == "../evil@zembrix.test";
    });
  }));
  EXPECT_FALSE(store->GetUser("locked@zembrix.test"));
  EXPECT_FALSE(store->IsUserStillLoading("locked@zembrix.test"));
  // A refused id must not stay behind as a started bring-up, or callers would see it loading for
  // good.
  EXPECT_FALSE(store->IsUserStillLoading("../evil@zembrix.test"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/filesync_test_../evil@zembrix.test.json"));
  // Mode test: a pool of one whatever the size asked, so the user holds four connections.
  EXPECT_EQ((*store->GetUser("caps@zembrix.test"))->WSPool().size(), 1u);
  EXPECT_TRUE(standIn->Server().WaitFor([&] { return standIn->Server().OpenConnections() == 4; }))
      << standIn->Server().OpenConnections();
}

// The malformed mailCID makes the bring-up fail until the world is corrected further down.
TEST_F(UserStoreTest, AFailedBringUpIsTriedAgainAfterABackOff) {
  auto& u = addUser("retry@zembrix.test");
  u.mailCID = "not-a-uuid";
  start("test");
  // The field's value is a variant, and std::get throws when it holds another type, so the type is
  // checked first.
  EXPECT_TRUE(WaitFor([&] {
    return tap->Has([](const logging::Record& r) {
      auto it = r.fields.find("err");
      return it != r.fields.end() && std::holds_alternative<Error>(it->second) &&
             std::get<Error>(it->second).message().starts_with("failed to initialize a user");
    });
  }));
  // Between two tries the user counts as loading, not as unknown.
  EXPECT_TRUE(store->IsUserStillLoading("retry@zembrix.test"));
  EXPECT_FALSE(store->GetUser("retry@zembrix.test"));
  // Nothing of the failed attempt lingers: no connection stays open.
  EXPECT_TRUE(standIn->Server().WaitFor([&] { return standIn->Server().OpenConnections() == 0; }));
  // The next try has to use the corrected account. With waits of 2, 4 and 8 s the fourth try comes
  // about 14 s after the first, so the 20 s limit leaves room for several.
  crypto->UpdateWorld([](cryptoservice::World& w) { w.users[0].mailCID = cryptoservice::NewUUID(); });
  EXPECT_TRUE(waitForUser("retry@zembrix.test", 20s));
}

TEST_F(UserStoreTest, WithTheServerDownAtStartTheUserStaysLoadingAndTheWaitsDouble) {
  const std::string uid = "early@zembrix.test";
  addUser(uid);
  clock = std::make_unique<ManualClock>();
  wsAddress = "ws://127.0.0.1:1";  // nothing listens there
  start("test");
  // Each refused connection is one warning of the bring-up.
  auto attempts = [&] {
    return tap->Count([&](const logging::Record& r) {
      return r.level == logging::Level::Warning && r.message.empty() && r.fields.contains("err");
    });
  };
  ASSERT_TRUE(WaitFor([&] { return attempts() == 1; }));
  EXPECT_TRUE(store->IsUserStillLoading(uid));
  EXPECT_FALSE(store->GetUser(uid));
  std::size_t seen = 1;
  // After the try at time 0, the next ones are due at 2 s, 6 s and 14 s of the manual clock.
  for (auto wait : {2s, 4s, 8s}) {
    // Time may move only when both loops are waiting on the clock; a timer set after the advance
    // would start from the later time and the wait would come out too long.
    clock->await_timers(2);  // the discovery loop's pause and the bring-up's back-off
    clock->advance(wait - 1ms);
    // The discovery loop's one-second pause ended during the advance. Waiting until it has set a
    // new timer gives it time for its pass, so a try made too early would show in the count.
    clock->await_timers(2);
    EXPECT_EQ(attempts(), seen) << "before a wait of " << wait.count() << " s";
    clock->advance(1ms);
    EXPECT_TRUE(WaitFor([&] { return attempts() == seen + 1; })) << "after a wait of " << wait.count() << " s";
    seen = attempts();
    EXPECT_TRUE(store->IsUserStillLoading(uid));
  }
}

TEST_F(UserStoreTest, ARemovedUserComesBackWithOneHookOnItsFiles) {
  const std::string uid = "again@zembrix.test";
  addUser(uid);
  start("test");
  auto first = waitForUser(uid);
  ASSERT_TRUE(first);
  auto* firstAddress = first.get();
  // Drops the test's own share, so that it does not keep the removed user alive while the new one
  // comes up.
  first.reset();
  store->Remove(uid);
  EXPECT_FALSE(store->GetUser(uid));
  // The account is still listed by the crypto service, so a later discovery pass brings it up
  // again as if it were new.
  auto second = waitForUser(uid, 10s);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), firstAddress);
  logging::UserField(uid).Info("marker-after-return");
  auto text = readFile(dir / ("logs/filesync_test_" + uid + ".json"));
  std::size_t count = 0;
  // Counts every occurrence: if the first user's hook were still attached, the one record would be
  // written twice and the count would be 2.
  for (auto at = text.find("marker-after-return"); at != std::string::npos;
       at = text.find("marker-after-return", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  // The removed user's pool was stopped: only the returning user's four connections are open.
  EXPECT_TRUE(standIn->Server().WaitFor([&] { return standIn->Server().OpenConnections() == 4; }))
      << standIn->Server().OpenConnections();
}

TEST_F(UserStoreTest, CloudLockAndDeviceIdFollowTheirOwnSources) {
  const std::string uid = "lock@zembrix.test";
  addUser(uid);
  start("test");
  auto user = waitForUser(uid);
  ASSERT_TRUE(user);
  // Global sync off means cloud-locked, so false here leads to a lock status of true.
  standIn->Backend().SetGlobalSync(uid, false);
  // The second value is a Status, which is true on success, so despite its name err must be true
  // here.
  auto [locked, err] = user->RefreshCloudLockStatus();
  EXPECT_TRUE(err);
  EXPECT_TRUE(locked);
  EXPECT_TRUE(user->IsCloudLocked());
  // The provider's flag is the store's own copy.
  EXPECT_FALSE(store->GetSkyfoldUsers().at(uid).IsCloudLocked());
  ASSERT_TRUE(store->UpdateCloudLockStatus("LOCK@zembrix.test", true));
  EXPECT_TRUE(store->GetSkyfoldUsers().at(uid).IsCloudLocked());
  standIn->Backend().SetGlobalSync(uid, true);
  // The server now has sync on, which would unlock the user, but the answer is forced to fail. The
  // refresh must report the failure and keep the last known value, true.
  standIn->Backend().ForceStatus("GET /users/global_sync/user/{user}", 500);
  auto [kept, failed] = user->RefreshCloudLockStatus();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(kept);

  // A new device id listed for the user reaches its key at the next pass.
  const std::string newDevice = cryptoservice::NewUUID();
  crypto->UpdateWorld([&](cryptoservice::World& w) { w.users[0].devices[0].deviceID = newDevice; });
  EXPECT_TRUE(WaitFor([&] { return user->GetDeviceID() == newDevice; }));
}

TEST_F(UserStoreTest, UploadJobsNeedAFileInTheSyncRootWithTheRequestedTime) {
  const std::string uid = "upload@zembrix.test";
  addUser(uid);
  start("test");
  auto user = waitForUser(uid);
  ASSERT_TRUE(user);
  const std::string root = user->AGM().UserSyncRoot();
  std::filesystem::create_directories(root);
  const std::string file = root + "/report.txt";
  ASSERT_TRUE(platform::fs::WriteFile(file, "hello"));
  // 2024-05-01T10:20:30.9Z
  const std::int64_t mtime = 1714558830LL * 1000000000LL + 900000000LL;
  ASSERT_TRUE(platform::fs::Chtimes(file, mtime, mtime));
  // The fraction is cut off, not rounded: 30.9 s becomes 30.
  EXPECT_EQ(formatModTime(mtime), "2024-05-01T10:20:30Z");

  std::atomic<int> uploads{0};
  // Stands in for the real upload and only counts its calls, whatever arguments it gets.
  asyncjob::UploadCloudFileFunc upload = [&](auto&&...) -> Status {
    ++uploads;
    return {};
  };
  ID coll = user->DefaultCollectionID(), dirID, fileID;
  fileID = *collection::NewID();
  // 12:20:30+02:00 is the same instant as 10:20:30Z, yet it is refused: a time written with
  // another offset does not match the file's UTC form.
  auto refused = user->TrackUploadCloudFileJob(coll, dirID, fileID, {}, upload, file, "t", "2024-05-01T12:20:30+02:00",
                                               "req-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "lastModificationDate does not match the file's last modification date, rejecting the upload request: "
            "req-1, requestLastModTime: 2024-05-01T12:20:30+02:00, osStatModTime: 2024-05-01T10:20:30Z");
  EXPECT_TRUE(tap->HasMessage("Time mismatch"));

  auto missing = user->TrackUploadCloudFileJob(coll, dirID, fileID, {}, upload, root + "/absent.txt", "t",
                                               "2024-05-01T10:20:30Z", "req-2");
  EXPECT_FALSE(missing);
  auto outside = dir / "outside.txt";
  ASSERT_TRUE(platform::fs::WriteFile(outside, "x"));
  EXPECT_FALSE(user->TrackUploadCloudFileJob(coll, dirID, fileID, {}, upload, outside, "t", "2024-05-01T10:20:30Z",
                                             "req-3"));
  // The path begins with the sync root as text but leaves it through "..", so a plain prefix
  // comparison would let it in.
  EXPECT_FALSE(user->TrackUploadCloudFileJob(coll, dirID, fileID, {}, upload, root + "/../outside.txt", "t",
                                             "2024-05-01T10:20:30Z", "req-4"));
  // None of the four refused calls may have reached the upload function.
  EXPECT_EQ(uploads.load(), 0);

  // Lower-case "t" and "z" are accepted, so the letter case of the time does not matter although
  // its offset does.
  ASSERT_TRUE(user->TrackUploadCloudFileJob(coll, dirID, fileID, {}, upload, file, "t", "2024-05-01t10:20:30z",
                                            cryptoservice::NewUUID()));
  // Tracking returns before the job has necessarily run, so the upload is waited for.
  EXPECT_TRUE(WaitFor([&] { return uploads.load() == 1; }));
}

}  // namespace
}  // namespace zx::cached
