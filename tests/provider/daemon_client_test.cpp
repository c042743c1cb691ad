// The provider's daemon client against Zembrix_Client as a program, beside the crypto-service
// and collection-server stand-ins, all on free loopback ports: every route the provider calls
// and the block stream, over the real loopback interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "platform/fs/fs.hpp"
#include "proto/stream_block.pb.h"
#include "provider/drive_interface/drivehttp/errors.hpp"
#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/drive_interface/drivehttp/jobs.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/drivehttp/stream.hpp"
#include "provider/drive_interface/drivetype/json_decode.hpp"
#include "tests/standin_programs.hpp"

namespace zx::skyfold::drivehttp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string kUser = "demo@zembrix.test";
// The origin both sides admit: the daemon reads it in its test mode, the provider outside prod.
const std::string kWebApp = "http://127.0.0.1:2993";

// The same `seed` gives the same bytes on each run. As the content has no repeating pattern, a
// block put at the wrong index or left as zeros makes the comparison in the stream tests fail.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::vector<std::uint8_t> newVersion() {
  auto v = drivetype::NewVersion();
  return {v->begin(), v->end()};
}

// The stand-ins and one daemon on volume `volume`, mapped alike for the daemon and this process;
// `blockSize` is the daemon's block size for uploads.
struct ProviderStack : zx::testing::StandInPrograms {
  // Members are destroyed in reverse order, so `daemon` goes before `dir`, which holds its home
  // directory. Keep `dir` declared first.
  zx::testing::TestDir dir{"e2e-provider"};
  zx::testing::DaemonProgram daemon;
  ZxConfig config;
  SkyfoldUserResponse user;
  zx::uuid::Bytes coll{}, root{};
  std::string syncRoot;  // the user's sync root, Windows form

  void Start(char volume, std::uint64_t blockSize) {
    StandInPrograms::Start(dir.path(), kUser);
    std::ifstream in(ZX_MODULE_CONFIG);
    std::string yaml((std::istreambuf_iterator<char>(in)), {});
    const std::string from = "defaultBlockSize: 2097152";
    // The replacement works on the exact text of the module config. If the default there changes,
    // the set-up stops here instead of running with a block size the test did not ask for.
    ASSERT_NE(yaml.find(from), std::string::npos);
    yaml.replace(yaml.find(from), from.size(), "defaultBlockSize: " + std::to_string(blockSize));
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before `StartDaemon` gets the directory.
    std::ofstream(dir / "module_config.yaml") << yaml;

    const std::string home = dir / "daemon";
    ::setenv(("ZX_VOLUME_" + std::string(1, volume)).c_str(), home.c_str(), 1);
    daemon = zx::testing::StartDaemon(Addresses(), dir.path(), home, "test", {"LOCAL_WEBAPP_ADDRESS=" + kWebApp}, {},
                                      ZX_DRIVE_CLIENT_BIN, {.volume = volume, .windowsSyncRoot = true});
    ASSERT_NE(daemon.port, 0);
    ::setenv("DRIVE_DAEMON_ADDRESS", ("http://127.0.0.1:" + std::to_string(daemon.port)).c_str(), 1);
    ::setenv("LOCAL_WEBAPP_ADDRESS", kWebApp.c_str(), 1);
    config = ZXConfig(ModeDev);
    // Shows that the development mode took the daemon's port from the environment. Without this
    // check the tests might talk to some other daemon on a fixed port.
    ASSERT_EQ(config.DriveDaemonPort, daemon.port);
    // A call that fails, as it does while the daemon is not yet listening, counts as not ready and
    // is tried again. The user list is asked for only after this, since it is read once and must
    // hold exactly one user.
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] {
          auto ready = CallHTTPEndByte(Context(), {}, config.DriveDaemonAddr, "/test/user/ready?uid=" + kUser);
          return ready && *ready == "OK";
        },
        60s));
    auto users = GetSkyfoldUsers(Context(), config.DriveDaemonAddr);
    ASSERT_TRUE(users) << users.error().message();
    ASSERT_EQ(users->size(), 1u);
    user = users->front();
    coll = *uuid::parse(user.DefaultCollUUID);
    root = *uuid::parse(user.RootDirUUID);
    syncRoot = std::string(1, volume) + ":\\sync\\Zembrix-" + kUser;
    ASSERT_TRUE(platform::fs::MkdirAll(syncRoot));
  }

  const std::string& addr() const { return config.DriveDaemonAddr; }

  cldapi::EntryInfoRequest entry(std::string type, const zx::uuid::Bytes& parent, const zx::uuid::Bytes& id,
                                 std::vector<std::uint8_t> version = {}) const {
    cldapi::EntryInfoRequest e;
    e.DriveFSType = std::move(type);
    e.Info.CollUUID = coll;
    e.Info.ParentUUID = parent;
    e.Info.EntryUUID = id;
    e.Info.Version = std::move(version);
    return e;
  }
  // The root is addressed by its own id alone: the parent stays value-initialised and the version
  // empty. Items placed under it pass `root` as their parent instead.
  cldapi::EntryInfoRequest rootEntry() const { return entry("DIR", {}, root); }

  // A failed listing is recorded as a test failure and then returned as empty. So when `shows`
  // polls for a name to vanish, an error may end the wait, but the test still fails; equally, one
  // failed poll fails the test even if a later one succeeds. Only one page is read, so test
  // folders must stay small.
  std::vector<drivetype::Entry> browse(const cldapi::EntryInfoRequest& folder) const {
    auto page = BrowseDirPaginated(Context(), kUser, syncRoot, folder, addr(), {}, 100,
                                   uuid::format(uuid::random_v4()));
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Entries : std::vector<drivetype::Entry>{};
  }
  // Entries flagged as deleted are passed over, so a name counts as absent both when it has left
  // the listing and when it is still there with the flag set.
  std::optional<drivetype::Entry> find(const cldapi::EntryInfoRequest& folder, const std::string& name) const {
    for (auto& e : browse(folder))
      if (e.Name == name && !e.Deleted) return e;
    return std::nullopt;
  }
  // Whether the listing comes to show (or no longer show) the name within the deadline.
  bool shows(const cldapi::EntryInfoRequest& folder, const std::string& name, bool present = true) const {
    return zx::testing::WaitFor([&] { return find(folder, name).has_value() == present; }, 30s);
  }
  // Looks at all the user's uploads and updates, not at one file's. On a shared stack, a job left
  // behind by one test would keep the next test's wait from ending, so each test must finish or
  // cancel its jobs.
  bool jobsDone() const {
    auto jobs = GetAllActiveFileJobs(Context(), addr(), kUser, CallHTTPEndByte);
    EXPECT_TRUE(jobs) << jobs.error().message();
    return jobs && jobs->UploadJobs.empty() && jobs->UpdateJobs.empty();
  }

  // A local file in the user's sync root with its modification time in whole seconds.
  std::string localFile(const std::string& name, const std::string& content, Clock::time_point mtime) const {
    const std::string path = syncRoot + "\\" + name;
    EXPECT_TRUE(platform::fs::WriteFile(path, content));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    EXPECT_TRUE(platform::fs::Chtimes(path, ns, ns));
    return path;
  }

  // Announces a new local file and waits until the daemon has uploaded it.
  cldapi::EntryInfoRequest upload(const std::string& name, const std::string& content) const {
    // Whole seconds, because the same value is set on the file and sent as `LastLocalFSUpdate`; a
    // fraction lost on one side would make the two differ.
    const auto mtime = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 60s;
    LocalCreateRequest request{.Path = localFile(name, content, mtime), .UserID = kUser};
    // The id and version are made up here on the client's side, not handed out by the server. That
    // is why the returned `EntryInfo` is enough to address the file in later calls.
    request.EntryInfo = entry("FILE", root, uuid::random_v4(), newVersion());
    request.EntryInfo.Info.LastLocalFSUpdate = mtime;
    auto sent = SendCreateRequest({}, request, addr(), NewLocalChangesFuncs());
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(zx::testing::WaitFor([&] { return jobsDone(); }, 60s));
    return request.EntryInfo;
  }

  // The file as the provider hydrates it: every frame at its index × 2 MiB until the last one,
  // then "done". The indexes are kept in arrival order.
  std::string stream(const cldapi::EntryInfoRequest& file, std::size_t size, std::vector<std::int64_t>& indexes) const {
    // The function returns a value, so the ASSERT macros cannot be used: each failure is recorded
    // with EXPECT and followed by an early return where going on would read an empty result.
    auto conn = SubscribeStreamFile(config, syncRoot, kUser, uuid::format(uuid::random_v4()), file);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return {};
    // The deadline is a point in time and is set once, so the 60 seconds cover the whole stream,
    // with the final read after "done", and not each frame.
    EXPECT_TRUE((*conn)->set_read_deadline(std::chrono::steady_clock::now() + 60s));
    std::string placed(size, '\0');
    for (bool last = false; !last;) {
      auto m = (*conn)->read_message();
      EXPECT_TRUE(m) << m.error().message();
      if (!m) return {};
      EXPECT_EQ(m->type, net::kWsBinary);
      ::filesync_daemon::StreamBlockEvent event;
      EXPECT_TRUE(event.ParseFromString(m->data));
      indexes.push_back(event.block_offset());
      // For a file of 5242880 bytes, index 2 gives 2 × 2097152 = 4194304, and the last frame holds
      // the remaining 1048576 bytes.
      const std::size_t at = static_cast<std::size_t>(event.block_offset()) * kStreamBlockUnit;
      EXPECT_LE(at + event.block_data().size(), size);
      // The check above only records a failure, so the bounds are tested again before writing:
      // `replace` throws when the position lies past the end, and an overlong block would make the
      // string grow. A block that never arrives leaves zeros in its place.
      if (at + event.block_data().size() <= size) placed.replace(at, event.block_data().size(), event.block_data());
      last = event.is_last_block();
    }
    EXPECT_TRUE((*conn)->write_message(net::kWsText, "done"));
    // The daemon closes the stream once it has the answer.
    EXPECT_FALSE((*conn)->read_message());
    return placed;
  }
};

// One stack serves all tests of the suite, as starting the programs is slow. Files and folders of
// one test stay visible to the others, so each test uses names of its own in the root.
class DaemonClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new ProviderStack();
    stack_->Start('C', 2 * 1024 * 1024);
  }
  static void TearDownTestSuite() {
    delete stack_;
    ::unsetenv("DRIVE_DAEMON_ADDRESS");
    ::unsetenv("LOCAL_WEBAPP_ADDRESS");
  }
  void SetUp() override {
    // A failed ASSERT in `Start` is already reported against the suite; skipping keeps the tests
    // from running on ids that were never filled in.
    if (stack_->user.UserID.empty()) GTEST_SKIP() << "the stack did not start";
  }
  static ProviderStack* stack_;
};
ProviderStack* DaemonClient::stack_ = nullptr;

TEST_F(DaemonClient, ListsTheUserToServe) {
  const auto& u = stack_->user;
  EXPECT_EQ(u.UserID, kUser);
  EXPECT_TRUE(uuid::parse(u.DefaultCollUUID)) << u.DefaultCollUUID;
  EXPECT_TRUE(uuid::parse(u.RootDirUUID)) << u.RootDirUUID;
  auto version = base64::decode(u.RootDirVersion);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->size(), 32u);
  EXPECT_FALSE(u.IsCloudLocked);
  // A released provider talks to the fixed address whatever the environment says.
  EXPECT_EQ(ZXConfig(ModeProd).DriveDaemonAddr, "http://127.0.0.1:4420");
  EXPECT_NE(ZXConfig(ModeDev).DriveDaemonAddr, "http://127.0.0.1:2420");
}

TEST_F(DaemonClient, AFolderIsCreatedListedAndItsNameDefended) {
  auto& s = *stack_;
  LocalCreateRequest first{.Path = s.syncRoot + "\\Projects", .UserID = kUser};
  first.EntryInfo = s.entry("DIR", s.root, uuid::random_v4(), newVersion());
  ASSERT_TRUE(SendCreateRequest({.is_dir = true}, first, s.addr(), NewLocalChangesFuncs()));
  ASSERT_TRUE(s.shows(s.rootEntry(), "Projects"));
  auto listed = s.find(s.rootEntry(), "Projects");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Type, "DIR");
  EXPECT_EQ(listed->ID.UUID(), uuid::format(first.EntryInfo.Info.EntryUUID));

  // The copy keeps the path and the parent, and only the id and version are new. The refusal can
  // therefore only come from the name, not from an id sent twice.
  LocalCreateRequest second = first;
  second.EntryInfo.Info.EntryUUID = uuid::random_v4();
  second.EntryInfo.Info.Version = newVersion();
  auto clash = SendCreateRequest({.is_dir = true}, second, s.addr(), NewLocalChangesFuncs());
  ASSERT_FALSE(clash);
  auto conflict = AsCreateDirNameConflictError(clash.error());
  ASSERT_TRUE(conflict) << clash.error().message();
  // The conflict carries the id and version as raw bytes in a string, while the listing above
  // gives the id in its text form, hence the two ways of comparing.
  EXPECT_EQ(conflict->ConflictInfo.ServerEntryUUID,
            std::string(first.EntryInfo.Info.EntryUUID.begin(), first.EntryInfo.Info.EntryUUID.end()));
  EXPECT_EQ(conflict->ConflictInfo.ServerVersion,
            std::string(first.EntryInfo.Info.Version.begin(), first.EntryInfo.Info.Version.end()));
  EXPECT_EQ(conflict->HTTPErr.StatusCode, 409);

  // The folder's path from the server, as the notification handlers read it.
  auto path = GetNodePathInfo(Context(), s.coll, first.EntryInfo.Info.EntryUUID, s.addr(), kUser);
  ASSERT_TRUE(path) << path.error().message();
  auto json = drivetype::json::Parse(*path);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->is_array()) << *path;
}

TEST_F(DaemonClient, AnUploadedFileStreamsBackWhole) {
  auto& s = *stack_;
  const std::string content = randomBytes(5 * 1024 * 1024, 1);
  const auto file = s.upload("big.bin", content);
  ASSERT_TRUE(s.shows(s.rootEntry(), "big.bin"));
  auto listed = s.find(s.rootEntry(), "big.bin");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Size, 5242880u);
  std::vector<std::int64_t> indexes;
  // Compared inside EXPECT_TRUE, so a mismatch prints a short message instead of two strings of 5
  // MiB.
  EXPECT_TRUE(s.stream(file, content.size(), indexes) == content);
  // Blocks may arrive in any order here; what counts is that each index comes exactly once. 5 MiB
  // is two and a half units, which gives 0, 1 and 2.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(DaemonClient, ChangesLocksAndMovesReachTheServer) {
  auto& s = *stack_;
  auto file = s.upload("notes.txt", "first words");

  // A new version. The server stamps its own time on it, so the shown time is that of the update.
  const auto sent = std::chrono::floor<std::chrono::seconds>(Clock::now());
  // `localFile` runs while this initialiser is evaluated, so the new content is on disk before the
  // update is announced.
  LocalWriteRequest write{.CollUUID = s.coll, .DirUUID = s.root, .EntryUUID = file.Info.EntryUUID,
                          .NewModTime = sent, .Path = s.localFile("notes.txt", "second words", sent),
                          .UserID = kUser};
  const auto v = newVersion();
  std::copy(v.begin(), v.end(), write.NewVersion.begin());
  ASSERT_TRUE(SendUpdateRequest(write, s.addr(), NewLocalChangesFuncs()));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return s.jobsDone(); }, 60s));
  auto info = GetFileInfoFromDrive(Context(), s.coll, file.Info.EntryUUID, s.addr(), kUser);
  ASSERT_TRUE(info) << info.error().message();
  // The new text has 12 bytes and the first one 11, so the size alone tells which version the
  // server holds.
  EXPECT_EQ(info->Size, std::optional<std::uint64_t>(std::string("second words").size()));
  auto shown = rfc3339::parse(info->LastModificationDate);
  ASSERT_TRUE(shown) << info->LastModificationDate;
  EXPECT_GE(std::chrono::floor<std::chrono::seconds>(*shown), sent);
  EXPECT_LE(*shown, Clock::now());
  // The rename, move and delete below send `file` again, so it has to carry the version the server
  // now has.
  file.Info.Version = v;

  ASSERT_TRUE(Lock(Context(), s.coll, file.Info.EntryUUID, kUser, s.addr(), CallHTTPNoRetBody));
  auto holder = GetFileLockUserID(Context(), s.coll, file.Info.EntryUUID, s.addr(), kUser);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, kUser);
  ASSERT_TRUE(Unlock(Context(), s.coll, file.Info.EntryUUID, kUser, s.addr(), CallHTTPNoRetBody));
  // A failed call becomes "?", which cannot equal the expected value, so an error is not mistaken
  // for a released lock.
  EXPECT_EQ(GetFileLockUserID(Context(), s.coll, file.Info.EntryUUID, s.addr(), kUser).value_or("?"), "");

  cldapi::NotifyRenameOrMoveRequest rename;
  rename.UserID = kUser;
  rename.Trace = "callback-1a2b3c";
  rename.FullPath = s.syncRoot + "\\notes.txt";
  rename.FullTargetPath = s.syncRoot + "\\renamed.txt";
  rename.EntryInfo = file;
  auto renamed = Rename(Context(), rename, s.addr(), CallHTTPNoRetBody);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_TRUE(s.shows(s.rootEntry(), "renamed.txt"));
  EXPECT_TRUE(s.shows(s.rootEntry(), "notes.txt", false));

  LocalCreateRequest folder{.Path = s.syncRoot + "\\Archive", .UserID = kUser};
  folder.EntryInfo = s.entry("DIR", s.root, uuid::random_v4(), newVersion());
  ASSERT_TRUE(SendCreateRequest({.is_dir = true}, folder, s.addr(), NewLocalChangesFuncs()));
  ASSERT_TRUE(s.shows(s.rootEntry(), "Archive"));
  auto moved = Move(Context(), folder.EntryInfo.Info.EntryUUID, "renamed.txt", file, kUser, s.addr(), CallHTTPNoRetBody);
  ASSERT_TRUE(moved) << moved.error().message();
  auto archive = folder.EntryInfo;
  EXPECT_TRUE(s.shows(archive, "renamed.txt"));
  EXPECT_TRUE(s.shows(s.rootEntry(), "renamed.txt", false));

  cldapi::RequestContext del;
  del.UserID = kUser;
  del.EntryInfo = file;
  // `file` still names the root as its parent, although the move has put it in Archive. The delete
  // must name the folder where the file is now.
  del.EntryInfo.Info.ParentUUID = folder.EntryInfo.Info.EntryUUID;
  auto deleted = Delete(Context(), del, s.addr(), CallHTTPNoRetBody);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(s.shows(archive, "renamed.txt", false));
}

TEST_F(DaemonClient, AJobInFlightIsListedUntilItIsCancelled) {
  auto& s = *stack_;
  // A parent the server does not know keeps the upload from finishing.
  const auto mtime = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 30s;
  LocalCreateRequest request{.Path = s.localFile("stuck.bin", randomBytes(1000, 2), mtime), .UserID = kUser};
  request.EntryInfo = s.entry("FILE", uuid::random_v4(), uuid::random_v4(), newVersion());
  request.EntryInfo.Info.LastLocalFSUpdate = mtime;
  ASSERT_TRUE(SendCreateRequest({}, request, s.addr(), NewLocalChangesFuncs()));
  const ActiveFileJobKey key{s.coll, request.EntryInfo.Info.EntryUUID};
  // The daemon lists the job once its worker has taken it up, a moment after the request.
  decltype(BuildActiveCloudJobsMap(Context(), s.addr(), kUser, CallHTTPEndByte)) jobs;
  // `jobs` is assigned inside the lambda so that the last answer survives the wait, for the
  // failure text and for `at` below. The ASSERT is needed: without the key, `at` would throw.
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    jobs = BuildActiveCloudJobsMap(Context(), s.addr(), kUser, CallHTTPEndByte);
    return jobs && jobs->contains(key);
  }, 30s)) << (jobs ? "not listed" : jobs.error().message());
  EXPECT_EQ(jobs->at(key).Op, "UPLOAD");

  // The cancel names the same operation, collection and entry as the listed job. It also clears
  // the shared stack, where an upload that cannot finish would hold up every `jobsDone` wait.
  ASSERT_TRUE(SendCancelRequest(Context(), {kUser, "UPLOAD", s.coll, request.EntryInfo.Info.EntryUUID}, s.addr(),
                                CallHTTPNoRetBody));
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        auto now = BuildActiveCloudJobsMap(Context(), s.addr(), kUser, CallHTTPEndByte);
        // Only a successful answer without the key ends the wait; a failed call says nothing about
        // the job.
        return now && !now->contains(key);
      },
      30s));
}

// A daemon whose uploads cut files into 1 MiB blocks still streams 2 MiB units.
TEST(DaemonClientBlockGeometry, SmallServerBlocksStreamAsWholeUnits) {
  // A stack of its own, on another volume letter than the suite's, because the block size is fixed
  // when the daemon starts.
  ProviderStack s;
  s.Start('D', 1024 * 1024);
  if (s.user.UserID.empty()) return;
  const std::string content = randomBytes(5 * 1024 * 1024, 3);
  const auto file = s.upload("small-blocks.bin", content);
  std::vector<std::int64_t> indexes;
  EXPECT_TRUE(s.stream(file, content.size(), indexes) == content);
  // Not sorted first, unlike in the suite's stream test: here the arrival order itself must be 0,
  // 1, 2. The five 1 MiB blocks come out as units of two, two and one.
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 2}));
  ::unsetenv("DRIVE_DAEMON_ADDRESS");
  ::unsetenv("LOCAL_WEBAPP_ADDRESS");
}

}  // namespace
}  // namespace zx::skyfold::drivehttp
