/*
 * Checks the job ids, the path helpers and the life of cloud-file upload and update jobs, from
 * tracking to the message that tells how they ended. The fixture prepares a collection lookup and
 * opens the manager; a test then tracks a job with a real transfer body or a stub and polls until
 * a report, a cloud event or a flag appears. Success is expected as an AsyncJob report, while
 * failure is expected as a hard-failed CloudEvent. Tests that look at the stored buckets destroy
 * the manager first and then read the database.
 */
#include "drive/filesync_daemon/asyncjob/cloud_file_job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/kv/store.hpp"
#include "drive/filesync_daemon/asyncjob/manager_fixture.hpp"
#include "drive/filesync_daemon/asyncjob/sync_root_paths.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"
#include "drive/filesync_daemon/csclient/provider_upload.hpp"
#include "proto/collections.pb.h"

namespace zx::asyncjob {
namespace {

using namespace testing;

// Both constants name the same moment, once as Unix seconds for the file system and once as the
// text handed to a job. 1767312000 is midnight of that day, and 3 h 4 min 5 s adds 11045. Change
// them together.
constexpr std::int64_t kStamp = 1767323045;  // 2026-01-02T03:04:05Z
const std::string kStampText = "2026-01-02T03:04:05Z";

// The id is the operation and the two UUID texts joined by "*", so an upload and an update of one
// file get different ids. An operation that has no job, such as "DELETE", gives an error instead
// of an id.
TEST(CloudFileJobID, NamesTheOpAndBothIdsAsUUIDText) {
  EXPECT_EQ(*getcloudFileJobID(ID{}, ID{}, kCloudFileOpUpload),
            "UPLOAD*00000000-0000-0000-0000-000000000000*00000000-0000-0000-0000-000000000000");
  ID coll = *collection::NewID(), file = *collection::NewID();
  EXPECT_EQ(*getcloudFileJobID(coll, file, kCloudFileOpUpdate), "UPDATE*" + coll.UUID() + "*" + file.UUID());
  EXPECT_FALSE(getcloudFileJobID(coll, file, "DELETE").has_value());
  // An empty request id is allowed and adds no call option, a UUID adds one, and other text is an
  // error. The request-id test further down relies on that last case.
  EXPECT_TRUE(cloudFileJobCallOptions("")->empty());
  EXPECT_EQ(cloudFileJobCallOptions(coll.UUID())->size(), 1u);
  EXPECT_FALSE(cloudFileJobCallOptions("not-a-uuid").has_value());
  // The decision depends on method and error together: a CONFLICT asks for the server's entry when
  // it comes from CREATE but not when it comes from UPDATE, while NAME_CONFLICT asks for it on
  // UPDATE too.
  EXPECT_TRUE(shouldFetchServerEntryInfoForHardFailCRUD(Error("x: (method=UPDATE, err=NAME_CONFLICT)")));
  EXPECT_TRUE(shouldFetchServerEntryInfoForHardFailCRUD(Error("x: (method=CREATE, err=CONFLICT)")));
  EXPECT_FALSE(shouldFetchServerEntryInfoForHardFailCRUD(Error("x: (method=UPDATE, err=CONFLICT)")));
}

// The table covers a trailing separator on the root, Windows paths that differ in letter case or
// slash direction, and "." and ".." elements. A sibling of the root is not an error here: it comes
// back with a leading "..", so a caller that needs containment has to look at the nodes.
TEST(SyncRootPaths, PathNodesAreTheElementsBelowTheRoot) {
  struct Case {
    std::string root, path;
    std::vector<std::string> want;
  } cases[] = {
      {"/home/a/Zembrix", "/home/a/Zembrix/f.txt", {"f.txt"}},
      {"/home/a/Zembrix/", "/home/a/Zembrix/Docs/2026/f.txt", {"Docs", "2026", "f.txt"}},
      {"C:\\Users\\A\\Zembrix", "c:\\users\\a\\ZEMBRIX\\Docs\\f.txt", {"Docs", "f.txt"}},
      {"C:\\Users\\A\\Zembrix", "C:/Users/A/Zembrix/./Docs/../f.txt", {"f.txt"}},
      {"/home/a/Zembrix", "/home/a/other/f.txt", {"..", "other", "f.txt"}},
  };
  for (const auto& c : cases) {
    auto got = pathNodesBelow(c.root, c.path);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // No relative path exists between two drives, between a Windows and a POSIX path, or from an
  // absolute root to a relative path, so these return an error rather than a list of nodes.
  EXPECT_FALSE(pathNodesBelow("C:\\Zembrix", "D:\\Zembrix\\f.txt").has_value());
  EXPECT_FALSE(pathNodesBelow("/home/a/Zembrix", "C:\\Zembrix\\f.txt").has_value());
  EXPECT_FALSE(pathNodesBelow("/home/a/Zembrix", "Zembrix/f.txt").has_value());
}

class CloudFileJobs : public ManagerFixture {
 protected:
  // A fatal assertion in the base SetUp() only returns from that function, so its failure has to
  // be asked for here before the rest of the setup runs. The lookup is set before open() and
  // answers with the fixture's collection whatever id it is asked for.
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    getColl = [this](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return coll; };
    open();
  }

  // A file of the sync root, last modified at kStamp.
  std::string local(const std::string& rel, const std::string& content) {
    // Parent folders are made on demand, so a test can name a nested path directly. Writing the
    // same name again replaces the content and sets the time back to kStamp, which leaves the
    // content as the only difference between two versions.
    auto p = std::filesystem::path(syncRoot) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    // The first element is the access time and the second the modification time. The stream above
    // is a temporary that is closed at the end of its statement, so no later write can move the
    // time on again.
    timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p.string();
  }

  // The adapter supplies the collection lookup that the job's own argument list does not carry. It
  // captures the fixture and reads getColl when the body runs, so the fixture has to outlive the
  // job.
  CloudFileOptionFunc realUpload() {
    return WithUploadJobFields([this](const Cancellable& cancel, const ID& c, const ID& d, const ID& f,
                                      const Version& v, csclient::CSClientI& ws, const std::string& path,
                                      const std::string& trace, const std::string& mod, collection::ProgressBar* bar,
                                      const std::vector<csclient::CallOption>& opts) {
      return csclient::UploadSkyfoldFile(cancel, c, d, f, v, ws, path, trace, mod, bar, getColl, opts);
    });
  }
  CloudFileOptionFunc realUpdate() {
    return WithUpdateJobFields([this](const Cancellable& cancel, const ID& c, const ID& f, const Version& v,
                                      csclient::CSClientI& ws, const std::string& path, const std::string& trace,
                                      const std::string& mod, collection::ProgressBar* bar,
                                      const logging::Entry& entry, const std::vector<csclient::CallOption>& opts) {
      return csclient::UpdateSkyfoldFile(cancel, c, f, v, ws, path, trace, mod, bar, getColl, entry, opts);
    });
  }
  // An upload body that waits for its cancellation, advancing its meter by half first.
  CloudFileOptionFunc waitingUpload(std::atomic<bool>& started) {
    // The flag is set after the meter has moved, so a test that has seen it true can rely on one
    // step of two, or 50 percent. The body has no other way to end than its cancellation, which
    // keeps the job active for as long as the test needs. The flag is held by reference.
    return WithUploadJobFields([&started](const Cancellable& cancel, const ID&, const ID&, const ID&, const Version&,
                                          csclient::CSClientI&, const std::string&, const std::string&,
                                          const std::string&, collection::ProgressBar* bar,
                                          const std::vector<csclient::CallOption>&) -> Status {
      bar->ChangeMax(2);
      (void)bar->Add(1);
      started = true;
      cancel.ctx.wait();
      return fail(*cancel.ctx.err());
    });
  }

  // The operation is fixed to upload but the options are passed on unchecked, which lets a test
  // hand in an update body and watch the refusal. The default version is a fresh one for each
  // call.
  Status trackUpload(const ID& fileID, const std::string& path, std::vector<CloudFileOptionFunc> options,
                     const std::string& requestID = "", const Version& version = NewTestVer()) {
    return manager->TrackCloudFileJob(collID, root, fileID, version, path, requestID, "trace-1", kStampText,
                                      newBackoff(), std::string(kCloudFileOpUpload), options);
  }

  // Reads the file back from the server with alice's user and device keys, so a match proves that
  // the content arrived and can be decrypted. A failure is recorded and gives an empty string,
  // which then also differs from the non-empty content the tests expect.
  std::string download(const ID& fileID) {
    const auto& u = user(alice->GetUserID());
    auto reader = csclient::DownloadFileWithRewrapClient(config, u.id, u.key,
                                                         std::make_shared<csclient::DeviceKey>(u.device, u.deviceID),
                                                         *coll, fileID, "t", ::collection::FSRequest_DownloadBlocks::VIEW,
                                                         nullptr);
    EXPECT_TRUE(reader.has_value()) << reader.error().message();
    if (!reader) return "";
    auto content = csclient::testing::ReadToEnd(**reader);
    EXPECT_TRUE(content.has_value());
    return content ? *content : "";
  }

  collection::GetCollFunc getColl;
};

TEST_F(CloudFileJobs, AnUploadAndAnUpdateReachTheServerAndAreReportedCompleted) {
  // The file id is chosen by the test and not by the server, so the same id can be used for the
  // download and for the later update.
  ID fileID = NewTestID();
  const std::string content = "the first version, some bytes long";
  auto path = local("Docs/notes.txt", content);
  ASSERT_TRUE(trackUpload(fileID, path, {realUpload()}, NewTestID().UUID()));
  ASSERT_TRUE(awaitReports(1));
  auto done = reports()[0];
  EXPECT_EQ(done.status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(done.job_type(), pb::AsyncJob_Type_CLOUD_FILE);
  EXPECT_EQ(done.error_message(), "");
  EXPECT_EQ(download(fileID), content);
  EXPECT_TRUE(cloudEvents().empty());
  // The report can be seen before the last trace of the job has been checked, so the empty state
  // is polled for and not read once.
  ASSERT_TRUE(eventually([&] { return !manager->HasActiveCloudFileJobs(); }));

  const std::string second = "the second version";
  // The path stays the same and only the content changes, so the update job sends the new bytes
  // for the existing file id under a new version.
  local("Docs/notes.txt", second);
  ASSERT_TRUE(manager->TrackCloudFileJob(collID, root, fileID, NewTestVer(), path, "",
                                         "trace-2", kStampText, newBackoff(), std::string(kCloudFileOpUpdate),
                                         {realUpdate()}));
  ASSERT_TRUE(awaitReports(2));
  EXPECT_EQ(reports()[1].status(), pb::AsyncJob_Status_COMPLETED);
  EXPECT_EQ(download(fileID), second);
  // The buckets are read after the manager is gone. Both must be empty, since a record left by a
  // completed job would stand for work that is already done.
  manager.reset();
  EXPECT_TRUE(stored(kUploadCloudFileJobBucket).empty());
  EXPECT_TRUE(stored(kUpdateCloudFileJobBucket).empty());
}

// The provider is told about the entry the server already holds under that name.
TEST_F(CloudFileJobs, AnUploadUnderATakenNameSendsAHardFailureWithTheServersEntry) {
  ID first = NewTestID();
  Version firstVersion = NewTestVer();
  // The first upload takes the name, with a version the test keeps for comparison. It has to be
  // completed and gone before the second starts, so that the conflict comes from the server's
  // entry and not from two uploads racing.
  ASSERT_TRUE(trackUpload(first, local("report.txt", "eleven byte"), {realUpload()}, "", firstVersion));
  ASSERT_TRUE(awaitReports(1));
  ASSERT_TRUE(eventually([&] { return !manager->HasActiveCloudFileJobs(); }));
  auto existing = csclient::FetchEntryInfoByName(*alice, collID, root, "report.txt");
  ASSERT_TRUE(existing.has_value()) << existing.error().message();

  ID second = NewTestID();
  // A new file id under the same name and parent makes the server refuse the entry. The local file
  // is overwritten with 15 bytes, so the size expected below can tell the server's entry from the
  // local file.
  ASSERT_TRUE(trackUpload(second, local("report.txt", "another content"), {realUpload()}));
  ASSERT_TRUE(awaitCloudEvents(1));
  const pb::CloudEvent e = cloudEvents()[0];
  EXPECT_EQ(e.status(), pb::CloudEvent_Status_HARD_FAILED);
  EXPECT_EQ(e.eventtype(), pb::CREATE);
  EXPECT_NE(e.error().find("NAME_CONFLICT"), std::string::npos) << e.error();
  // Id, version, size and time must all be those of the first upload: "eleven byte" is 11 bytes
  // long, against 15 for the file that was refused. The time is compared with what the server
  // returned for that name.
  EXPECT_EQ(e.entryuuid(), first.str());
  EXPECT_EQ(e.version(), firstVersion.str());
  EXPECT_EQ(e.filesize(), 11u);
  EXPECT_EQ(e.lastlocalfsupdate(), existing->LastModTime);
  EXPECT_FALSE(e.lastlocalfsupdate().empty());
  EXPECT_EQ(e.colluuid(), collID.str());
  EXPECT_EQ(e.parentuuid(), root.str());
  EXPECT_EQ(e.maintaineruuid(), ID{}.str());
  EXPECT_EQ(e.fstype(), "FILE");
  // The path is sent as its elements below the sync root, so a file directly in the root has a
  // single node.
  EXPECT_EQ(std::vector<std::string>(e.newpathnodes().begin(), e.newpathnodes().end()),
            std::vector<std::string>{"report.txt"});
  EXPECT_EQ(e.userid(), alice->GetUserID());
  EXPECT_TRUE(e.IsInitialized()) << "every required field is set";
  EXPECT_EQ(reports().size(), 1u) << "a failed cloud-file job sends no AsyncJob";
  ASSERT_TRUE(eventually([&] { return !manager->HasActiveCloudFileJobs(); }));
  EXPECT_EQ(logs->Messages("[CLOUD_FILE_JOB] hard failed").size(), 1u);
}

TEST_F(CloudFileJobs, ACancelledRunningUploadHardFailsWithTheCancellationText) {
  std::atomic<bool> started{false};
  ID fileID = NewTestID();
  auto path = local("a/b/big.bin", "x");
  ASSERT_TRUE(trackUpload(fileID, path, {waitingUpload(started)}));
  // Waiting for the flag makes sure that the cancel hits a running body and not a job that is
  // still queued, and that the meter already stands at half.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto listed = manager->ListActiveCloudFileJobs(std::string(kCloudFileOpUpload));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Percentage, 50.0);
  EXPECT_EQ((*listed)[0].Status, "IN_PROGRESS");
  ASSERT_TRUE(manager->CancelACloudFileJob(collID, fileID, std::string(kCloudFileOpUpload)));
  ASSERT_TRUE(awaitCloudEvents(1));
  const pb::CloudEvent e = cloudEvents()[0];
  EXPECT_EQ(e.status(), pb::CloudEvent_Status_HARD_FAILED);
  EXPECT_EQ(e.error(), "context canceled");
  EXPECT_EQ(e.entryuuid(), fileID.str());
  // A cancellation is no name conflict, so the event describes the job itself: its own file id,
  // the time text given at tracking, and a size of 0 although the local file holds one byte.
  EXPECT_EQ(e.filesize(), 0u);
  EXPECT_EQ(e.lastlocalfsupdate(), kStampText);
  EXPECT_EQ(std::vector<std::string>(e.newpathnodes().begin(), e.newpathnodes().end()),
            (std::vector<std::string>{"a", "b", "big.bin"}));
  // Read once without polling: by the time the event has been received, the cancelled job must
  // have left the active list.
  EXPECT_FALSE(manager->HasActiveCloudFileJobs());
  // Cancelling an unknown job succeeds and only leaves a log line, so a caller may cancel a job
  // that has just ended.
  ASSERT_TRUE(manager->CancelACloudFileJob(collID, NewTestID(), std::string(kCloudFileOpUpload)));
  EXPECT_EQ(logs->Messages("cloudFile job not found").size(), 1u);
}

// The path comes from a loopback caller and is opened later: it must stay in the sync root.
TEST_F(CloudFileJobs, APathOutsideTheSyncRootIsRefused) {
  auto outside = dir / "elsewhere";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "not for upload";
  // Two links are needed because containment can be lost in two places: at a folder in the middle
  // of the path and at the last element, the file itself. Both have a spelling inside the root, so
  // comparing text alone would accept them.
  std::filesystem::create_directory_symlink(outside, syncRoot + "/escape");
  std::filesystem::create_symlink(outside + "/secret.txt", syncRoot + "/secret-link.txt");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {outside + "/secret.txt", "is not inside the sync root"},
      {syncRoot + "/../elsewhere/secret.txt", "is not inside the sync root"},
      {syncRoot, "is not inside the sync root"},
      {"C:\\Users\\alice\\secret.txt", "is not inside the sync root"},
      {syncRoot + "/escape/secret.txt", "leaves the sync root " + syncRoot + " through a symbolic link"},
      {syncRoot + "/secret-link.txt", "through a symbolic link"},
  };
  // The refusal comes from the tracking call itself, before a job or a record exists. That is why
  // the active list is empty right after the loop and the upload bucket is empty once the manager
  // is gone.
  for (const auto& c : cases) {
    auto st = trackUpload(NewTestID(), c.path, {realUpload()});
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
  EXPECT_FALSE(manager->HasActiveCloudFileJobs());
  manager.reset();
  EXPECT_TRUE(stored(kUploadCloudFileJobBucket).empty());
}

TEST_F(CloudFileJobs, TrackingRefusesAMissingBodyAndAPendingDuplicate) {
  auto path = local("f.txt", "x");
  ID fileID = NewTestID();
  // The body has to match the operation: an update body does not serve an upload, nor the reverse.
  // The refusal names the request id so that a caller can match it, and it leaves nothing tracked,
  // so the same file id can be used below.
  auto noBody = trackUpload(fileID, path, {realUpdate()}, "r-1");
  ASSERT_FALSE(noBody.has_value());
  EXPECT_EQ(noBody.error().message(), "uploadJobFields is required for an upload job, requestID=r-1");
  auto noUpdateBody = manager->TrackCloudFileJob(collID, root, fileID, NewTestVer(), path, "r-2", "t", kStampText,
                                                 newBackoff(), std::string(kCloudFileOpUpdate), {realUpload()});
  ASSERT_FALSE(noUpdateBody.has_value());
  EXPECT_EQ(noUpdateBody.error().message(), "updateJobFields is required for an update job, requestID=r-2");
  EXPECT_FALSE(manager->HasActiveCloudFileJobs());

  std::atomic<bool> started{false};
  // The waiting body keeps the first upload active, so the second call is certain to meet it. With
  // a body that ends by itself the duplicate could be accepted.
  ASSERT_TRUE(trackUpload(fileID, path, {waitingUpload(started)}));
  auto again = trackUpload(fileID, path, {realUpload()});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), fmt::format("cloudFile job with jobID={} is already in progress",
                                                 *getcloudFileJobID(collID, fileID, kCloudFileOpUpload)));
  // An update of the same file is another job.
  std::atomic<bool> updating{false};
  ASSERT_TRUE(manager->TrackCloudFileJob(
      collID, root, fileID, NewTestVer(), path, "", "t", kStampText, newBackoff(), std::string(kCloudFileOpUpdate),
      {WithUpdateJobFields([&](const Cancellable& cancel, auto&&...) -> Status {
        updating = true;
        cancel.ctx.wait();
        return fail(*cancel.ctx.err());
      })}));
  // Both flags must be up at the same moment, which shows that the upload and the update of one
  // file run side by side and that neither waits for the other.
  ASSERT_TRUE(eventually([&] { return started && updating; }));
  EXPECT_EQ(manager->ListActiveCloudFileJobs(std::string(kCloudFileOpUpload))->size(), 1u);
  ASSERT_EQ(manager->ListActiveCloudFileJobs(std::string(kCloudFileOpUpdate))->size(), 1u);
  // ordered_json keeps the order of insertion, whereas plain json would sort the keys and hide a
  // change of their order. The comparison therefore pins both the names and the order of the
  // listing.
  nlohmann::ordered_json j = (*manager->ListActiveCloudFileJobs(std::string(kCloudFileOpUpdate)))[0];
  std::vector<std::string> keysInOrder;
  for (const auto& [k, v] : j.items()) keysInOrder.push_back(k);
  EXPECT_EQ(keysInOrder, (std::vector<std::string>{"coll_id", "dir_id", "entry_id", "file_version", "file_path",
                                                   "status", "cloud_file_op", "request_id", "percentage",
                                                   "last_modification_date", "user_id", "trace"}));
  EXPECT_EQ(j["percentage"], 0.0) << "a fresh meter lists 0";
  EXPECT_EQ(j["cloud_file_op"], "UPDATE");
  EXPECT_TRUE(manager->GetCloudFileJob(collID, fileID, std::string(kCloudFileOpUpdate)).has_value());
  auto missing = manager->GetCloudFileJob(collID, NewTestID(), std::string(kCloudFileOpUpdate));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "cloudFile job not found");
}

// Runs `check` on the thread that logs `message`, while it logs it.
class OnMessage final : public logging::HookI {
 public:
  // The text must equal the whole log message, not a part of it. The check runs inside Fire(), so
  // the logging thread cannot go on until it has returned, and the check sees the manager as it
  // was at that moment.
  OnMessage(std::string message, std::function<void()> check)
      : message_(std::move(message)), check_(std::move(check)) {}
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  Status Fire(logging::Record& record) override {
    if (record.message == message_) check_();
    return {};
  }

 private:
  std::string message_;
  std::function<void()> check_;
};

// The provider sends the file's next change as soon as it hears how a job ended: the job must
// be gone by then, or the send is refused as already in progress.
TEST_F(CloudFileJobs, AJobIsGoneOnceItsEndIsTold) {
  const struct {
    std::string told;
    bool fails;
  } cases[] = {{"CLOUD_FILE job completed successfully", false}, {"[CLOUD_FILE_JOB] hard failed", true}};
  const std::string op(kCloudFileOpUpload);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    const ID fileID = NewTestID();
    // -1 means that the message has not been logged yet, 1 that the job was still tracked when it
    // was, and 0 that it was already gone. Starting at -1 keeps a message that never came from
    // passing as a success.
    std::atomic<int> trackedWhenTold{-1};
    auto hook = std::make_shared<OnMessage>(
        c.told, [&] { trackedWhenTold = manager->GetCloudFileJob(collID, fileID, op).has_value() ? 1 : 0; });
    logging::StandardLogger().AddHook(hook);
    auto refused = WithUploadJobFields([](auto&&...) -> Status { return fail("the server refused the file"); });
    ASSERT_TRUE(trackUpload(fileID, local("told/" + std::to_string(c.fails) + ".txt", "x"),
                            {c.fails ? refused : realUpload()}));
    EXPECT_TRUE(eventually([&] { return trackedWhenTold.load() != -1; }));
    // The hook holds references to locals of this round, so it must be taken off before they go
    // out of scope and before the next round adds its own.
    logging::StandardLogger().RemoveHook(hook.get());
    EXPECT_EQ(trackedWhenTold.load(), 0);
    ASSERT_TRUE(eventually([&] { return !manager->HasActiveCloudFileJobs(); }));
  }
}

// Tracking accepts the bad request id, and the job fails only when it runs. The counter shows that
// the body was never entered, so nothing can have been sent for a request that could not be
// identified.
TEST_F(CloudFileJobs, ARequestIDThatIsNotAUUIDHardFailsWithoutCallingTheBody) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(trackUpload(NewTestID(), local("f.txt", "x"),
                          {WithUploadJobFields([&](auto&&...) -> Status {
                            ++calls;
                            return {};
                          })},
                          "not-a-uuid"));
  ASSERT_TRUE(awaitCloudEvents(1));
  EXPECT_EQ(cloudEvents()[0].status(), pb::CloudEvent_Status_HARD_FAILED);
  EXPECT_EQ(logs->Messages("[CLOUD_FILE_JOB] invalid requestID").size(), 1u);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(CloudFileJobs, TheBucketsAreMadeOnceAndNeverLoaded) {
  // The second call must succeed on buckets that already exist, as happens on each later start
  // with the same database.
  ASSERT_TRUE(manager->CreateCloudFileJobBuckets());
  ASSERT_TRUE(manager->CreateCloudFileJobBuckets());
  // The manager is destroyed before the test opens the same database file for itself. The inner
  // scope then ends the read transaction before the store is closed.
  manager.reset();
  auto store = kv::Store::Open(dbDir + "/.selectiveSync.db");
  ASSERT_TRUE(store.has_value());
  {
    auto tx = (*store)->Begin(false);
    EXPECT_TRUE(tx->GetBucket(kUploadCloudFileJobBucket).has_value());
    EXPECT_TRUE(tx->GetBucket(kUpdateCloudFileJobBucket).has_value());
  }
  ASSERT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace zx::asyncjob
