// Folders listed in the demo user's world: Explorer enumerates placeholder folders through the
// platform, the handler lists them from the daemon page by page (pages of 50 here) and answers
// each request once, and background jobs populate pinned folders behind their limiter.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/win32/error.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;
using usercontext::TransferState;

constexpr int kPage = 50;

// The product's materializer with a small page, recording what it was asked.
class RecordingMaterializer final : public callback::MaterializerI {
 public:
  struct Transfer {
    std::size_t records;
    platform::cfapi::NTSTATUS status;
  };

  zx::Status CreatePlaceholders(const std::string& folder, std::span<cldapi::CreatePlaceHolderInfo> infos,
                                const zx::log::Entry& log) override {
    {
      std::lock_guard lock(mu_);
      created_.push_back(infos.size());
    }
    return inner_.CreatePlaceholders(folder, infos, log);
  }
  zx::Status DisablePopulationOnDemand(const std::string& folder) override {
    ++disabled;
    return inner_.DisablePopulationOnDemand(folder);
  }
  int PageSize() const override { return inner_.PageSize(); }
  zx::Status TransferPlaceholders(const cldapi::CbKeys& keys, std::span<cldapi::CreatePlaceHolderInfo> infos,
                                  std::int64_t total, std::uint32_t processed, platform::cfapi::NTSTATUS status,
                                  const zx::log::Entry& log) override {
    {
      std::lock_guard lock(mu_);
      transfers_.push_back({infos.size(), status});
    }
    return inner_.TransferPlaceholders(keys, infos, total, processed, status, log);
  }

  std::vector<std::size_t> created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::vector<Transfer> transfers() const {
    std::lock_guard lock(mu_);
    return transfers_;
  }
  std::atomic<int> disabled{0};

 private:
  callback::Materializer inner_{kPage};
  mutable std::mutex mu_;
  std::vector<std::size_t> created_;
  std::vector<Transfer> transfers_;
};

// Holds the browse calls of the folders it is told to hold until it is opened.
class Gate {
 public:
  void hold(const std::string& folder) {
    std::lock_guard lock(mu_);
    held_.insert(folder);
  }
  void wait(const std::string& folder) {
    std::unique_lock lock(mu_);
    if (!held_.contains(folder)) return;
    ++waiting_;
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --running_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  int maxRunning() const {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  bool open_ = false;
  int waiting_ = 0, running_ = 0, maxRunning_ = 0;
};

drivetype::Entry syntheticEntry(const std::string& name, const std::string& type = "DIR") {
  drivetype::Entry e;
  e.ID = drivetype::ToID(uuid::random_v4());
  e.MaintainerID = drivetype::ToID(uuid::random_v4());
  e.Name = name;
  e.Type = type;
  auto v = drivetype::NewVersion();
  e.Version.assign(v->begin(), v->end());
  return e;
}

class PopulationInTheWorld : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    user->Telemetry = telemetry::NewCollector(true);
    user->SetConnectionKey(connectionKey);
    cf::ClearJournal();
    // Every browse goes through the gate, then to the daemon unless a test answers it itself.
    auto browse = user->DriveFuncs.BrowseDir;
    user->DriveFuncs.BrowseDir = [this, browse](const zx::Context& ctx, std::string_view uid, std::string_view local,
                                                const cldapi::EntryInfoRequest& entry, std::string_view addr,
                                                drivetype::BrowseCursor cursor, std::int64_t pageSize,
                                                std::string_view requestID)
        -> Result<drivetype::BrowseDirResponsePaginated> {
      {
        std::lock_guard lock(mu);
        browsed.push_back(std::string(local));
      }
      gate.wait(std::string(local));
      if (answerPage) {
        if (auto own = answerPage(std::string(local), cursor)) return *own;
      }
      auto page = browse(ctx, uid, local, entry, addr, cursor, pageSize, requestID);
      if (page && extraEntries) {
        for (auto& e : extraEntries(std::string(local))) page->Entries.push_back(e), ++page->TotalCount;
      }
      return page;
    };
  }

  void TearDown() override {
    gate.open();
    handler.cancel();
    if (runner.joinable()) runner.join();
    ProviderWorld::TearDown();
  }

  void startHandler() {
    runner = std::thread([this] { callback::RunCallbackHandler(*user, ready, {callback::WithMaterializer(materializer)}); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  // A placeholder folder of the root, populated on its first listing.
  void folderPlaceholder(const std::string& name, const cldapi::EntryInfoRequest& e) const {
    auto made = placeholder::CreateAPlaceholder(syncRoot(), {.EntryInfo = e, .RelativeName = name}, {});
    ASSERT_TRUE(made) << made.error().message();
  }

  // A server folder of the root with `children` folders, and its placeholder.
  cldapi::EntryInfoRequest bigFolder(const std::string& name, int children) const {
    auto folder = serverFolder(name, userInfo->RootDirUUID);
    for (int i = 0; i < children; ++i) serverFolder(fmt::format("{}\\d{:03}", name, i), folder.Info.EntryUUID);
    folderPlaceholder(name, folder);
    return folder;
  }

  std::vector<std::string> namesIn(const std::string& rel) const {
    std::vector<std::string> names;
    auto listed = platform::fs::ReadDir(path(rel));
    if (listed)
      for (const auto& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::size_t listingsRaised(const std::string& rel) const {
    const std::string suffix = "/" + rel;
    std::size_t n = 0;
    for (const auto& e : cf::Journal())
      if (e.kind == cf::JournalEntry::Kind::kCallback && e.type == cf::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS &&
          e.path.ends_with(suffix))
        ++n;
    return n;
  }

  std::size_t browsesOf(const std::string& rel) const {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(browsed.begin(), browsed.end(), path(rel)));
  }

  std::optional<TransferState> stateOf(const std::string& rel) const { return user->DirStateTracker->Load(path(rel)); }

  std::future<win32::HRESULT> listAsync(const std::string& rel) {
    return std::async(std::launch::async, [this, rel] { return cf::driver::Populate(path(rel)); });
  }

  static std::vector<std::string> numbered(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(fmt::format("d{:03}", i));
    return names;
  }

  std::shared_ptr<RecordingMaterializer> materializer = std::make_shared<RecordingMaterializer>();
  Gate gate;
  std::function<std::optional<drivetype::BrowseDirResponsePaginated>(const std::string&, drivetype::BrowseCursor)>
      answerPage;
  std::function<std::vector<drivetype::Entry>(const std::string&)> extraEntries;
  mutable std::mutex mu;
  std::vector<std::string> browsed;
  zx::Channel<std::monostate> ready{0};
  std::thread runner;
};

TEST_F(PopulationInTheWorld, AFolderOfThreePagesIsListedOnceAndShowsEveryEntry) {
  bigFolder("Big", 3 * kPage);
  startHandler();
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Big"), &names), win32::S_OK);
  // The first page answered the request; the other two follow out of band.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return namesIn("Big") == numbered(3 * kPage); }, 30s)) << namesIn("Big").size();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stateOf("Big") == TransferState::TransferDone; }));
  auto transfers = materializer->transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].records, static_cast<std::size_t>(kPage));
  EXPECT_EQ(transfers[0].status, callback::STATUS_SUCCESS);
  EXPECT_EQ(materializer->created(), (std::vector<std::size_t>{kPage, kPage}));
  EXPECT_EQ(browsesOf("Big"), 3u);
  // Population is off now: a second listing asks nothing.
  ASSERT_EQ(cf::driver::List(path("Big"), &names), win32::S_OK);
  EXPECT_EQ(listingsRaised("Big"), 1u);
  EXPECT_EQ(browsesOf("Big"), 3u);
  // Each new placeholder carries the server's identity of its entry under the listed folder.
  auto child = placeholder::EntryInfoFromPath(path("Big\\d007"));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->DriveFSType, "DIR");
  EXPECT_EQ(child->Info.HasBeenCreatedOnServer, "1");
  EXPECT_EQ(child->Info.CollUUID, userInfo->DefaultCollUUID);
}

// Plain local files hold two of the names, one on the page that answers the listing and one on
// a page made out of band: every other entry is made, the listing succeeds, the local files stay
// as they are and each of the two names goes on as a local create, which meets its conflict.
TEST_F(PopulationInTheWorld, APageWithANameALocalFileHoldsMakesEveryOtherEntry) {
  bigFolder("Clash", 2 * kPage);
  for (const char* taken : {"Clash\\d001", "Clash\\d077"}) ASSERT_TRUE(platform::fs::WriteFile(path(taken), "mine"));
  startHandler();
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Clash"), &names), win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stateOf("Clash") == TransferState::TransferDone; }, 30s));
  EXPECT_EQ(namesIn("Clash"), numbered(2 * kPage));
  for (const auto& name : numbered(2 * kPage)) {
    const bool taken = name == "d001" || name == "d077";
    EXPECT_EQ(placeholder::IsPlaceholderFromPath(path("Clash\\" + name)).value_or(false), !taken) << name;
  }
  EXPECT_EQ(platform::fs::ReadFile(path("Clash\\d001")).value_or(""), "mine");
  std::set<std::string> conflicts;
  while (auto batch = user->ManualInjectChan.try_receive()) {
    for (const auto& e : *batch) {
      EXPECT_EQ(e.Action, watcher::Op::Create) << e.Path;
      conflicts.insert(e.Path);
    }
  }
  EXPECT_EQ(conflicts, (std::set<std::string>{path("Clash\\d001"), path("Clash\\d077")}));
}

TEST_F(PopulationInTheWorld, AnEmptyServerFolderIsAnsweredEmptyAndNotAskedAgain) {
  folderPlaceholder("Empty", serverFolder("Empty", userInfo->RootDirUUID));
  startHandler();
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Empty"), &names), win32::S_OK);
  EXPECT_TRUE(names.empty());
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stateOf("Empty") == TransferState::TransferDone; }));
  auto transfers = materializer->transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].records, 0u);
  EXPECT_EQ(transfers[0].status, callback::STATUS_SUCCESS);
  ASSERT_EQ(cf::driver::List(path("Empty"), &names), win32::S_OK);
  EXPECT_EQ(listingsRaised("Empty"), 1u);
}

TEST_F(PopulationInTheWorld, ASecondListingDuringTheFlowIsRefusedAndLeavesTheFolderToTheFirst) {
  bigFolder("Busy", 3);
  gate.hold(path("Busy"));
  startHandler();
  auto first = listAsync("Busy");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return gate.waiting() == 1; }));
  EXPECT_LT(cf::driver::Populate(path("Busy")), 0);
  EXPECT_EQ(stateOf("Busy"), TransferState::TransferInProgress);
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    for (const auto& t : materializer->transfers())
      if (t.status == callback::STATUS_CLOUD_FILE_UNSUCCESSFUL) return true;
    return false;
  }));
  gate.open();
  EXPECT_EQ(first.get(), win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stateOf("Busy") == TransferState::TransferDone; }));
  EXPECT_EQ(namesIn("Busy"), numbered(3));
}

TEST_F(PopulationInTheWorld, AListingDuringABackgroundJobIsAnsweredByTheJobsNextPageOnce) {
  const auto folder = bigFolder("Pinned", 2 * kPage);
  gate.hold(path("Pinned"));
  startHandler();
  user->QueueFetchOutOfBand(path("Pinned"), folder, "pin-trace", "[PIN] ", user->LogEntry);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return gate.waiting() == 1; }));
  auto listing = listAsync("Pinned");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->LoadOnGoingForegroundFetch(path("Pinned")).has_value(); }));
  gate.open();
  EXPECT_EQ(listing.get(), win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stateOf("Pinned") == TransferState::TransferDone; }));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return namesIn("Pinned") == numbered(2 * kPage); }));
  auto transfers = materializer->transfers();
  ASSERT_EQ(transfers.size(), 1u) << "one answer only";
  EXPECT_EQ(transfers[0].records, static_cast<std::size_t>(kPage));
  EXPECT_EQ(materializer->created(), std::vector<std::size_t>{kPage});
  EXPECT_EQ(browsesOf("Pinned"), 2u);
  // The job takes its own record out once its flow has ended, after the folder shows it.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return !user->GetFetchOutOfBandJob(path("Pinned")); }));
}

TEST_F(PopulationInTheWorld, QueuedJobsRunSixteenAtATimeAndOnlyWhileNoForegroundFlowRuns) {
  // Pages answered here: the jobs' folders need not exist on the server.
  answerPage = [](const std::string&, drivetype::BrowseCursor) {
    return std::optional(drivetype::BrowseDirResponsePaginated{});
  };
  std::vector<std::string> jobs;
  for (int i = 0; i < 20; ++i) {
    jobs.push_back(fmt::format("Job{:02}", i));
    folderPlaceholder(jobs.back(), entryOfKind("DIR"));
    gate.hold(path(jobs.back()));
  }
  folderPlaceholder("Front", entryOfKind("DIR"));
  Gate front;
  front.hold(path("Front"));
  auto answer = answerPage;
  answerPage = [&, answer](const std::string& folder, drivetype::BrowseCursor c) {
    front.wait(folder);
    return answer(folder, c);
  };
  startHandler();
  auto listing = listAsync("Front");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return front.waiting() == 1; }));
  for (const auto& j : jobs) user->QueueFetchOutOfBand(path(j), entryOfKind("DIR"), "rescan", "[RESCAN] ", user->LogEntry);
  // Sixteen runs claim their jobs and wait for the foreground flow; none browses meanwhile.
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    int started = 0;
    for (const auto& [p, job] : user->FetchOutOfBandJobs->Snapshot()) started += job->Started.load() ? 1 : 0;
    return started == 16;
  }));
  EXPECT_EQ(gate.waiting(), 0);
  front.open();
  EXPECT_EQ(listing.get(), win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return gate.running() == 16; }));
  EXPECT_EQ(gate.waiting(), 16) << "the other four wait for a slot";
  gate.open();
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    return std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) { return stateOf(j) == TransferState::TransferDone; });
  }));
  EXPECT_EQ(gate.maxRunning(), 16);
  EXPECT_EQ(gate.waiting(), 20);
  EXPECT_EQ(materializer->disabled.load(), 20) << "no request waited: every job marks its folder populated";
}

// The user leaving ends a request's wait for a background job at once, as a cancellation, while
// the job is still held in its browse.
TEST_F(PopulationInTheWorld, AWaitForABackgroundJobEndsWithTheUsersContext) {
  cf::driver::SetTimeout(2s);
  folderPlaceholder("Slow", entryOfKind("DIR"));
  gate.hold(path("Slow"));
  startHandler();
  user->QueueFetchOutOfBand(path("Slow"), entryOfKind("DIR"), "pin", "[PIN] ", user->LogEntry);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return gate.waiting() == 1; }));
  auto listing = listAsync("Slow");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->LoadOnGoingForegroundFetch(path("Slow")).has_value(); }));
  handler.cancel(zx::Error("user signed out"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stateOf("Slow") == TransferState::TransferCanceled; }));
  EXPECT_EQ(gate.running(), 1) << "the job is still in its browse";
  EXPECT_TRUE(materializer->transfers().empty()) << "a cancelled request is not answered";
  gate.open();
  EXPECT_LT(listing.get(), 0);
}

// A server whose pages do not lead to the end fails the listing instead of being followed.
TEST_F(PopulationInTheWorld, AListingThatCannotReachItsTotalFails) {
  const char* cases[] = {"Stuck", "Short"};
  answerPage = [](const std::string& folder, drivetype::BrowseCursor) {
    drivetype::BrowseDirResponsePaginated page;
    page.ACL.Reader = page.ACL.Writer = true;
    page.TotalCount = 100;
    if (folder.ends_with("Stuck")) page.Entries = {syntheticEntry("again")};  // and the cursor stays (0, 0)
    return std::optional(page);
  };
  for (const char* folder : cases) folderPlaceholder(folder, entryOfKind("DIR"));
  startHandler();
  for (const char* folder : cases) {
    EXPECT_LT(cf::driver::Populate(path(folder)), 0) << folder;
    EXPECT_TRUE(zx::testing::WaitFor([&] { return stateOf(folder) == TransferState::TransferErrored; })) << folder;
    EXPECT_EQ(browsesOf(folder), 1u) << folder;
    EXPECT_TRUE(namesIn(folder).empty()) << folder;
  }
}

TEST_F(PopulationInTheWorld, AListingOfAFolderAlreadyDoneIsAnsweredEmptyAtOnce) {
  folderPlaceholder("Listed", entryOfKind("DIR"));
  user->DirStateTracker->Store(path("Listed"), TransferState::TransferDone);
  startHandler();
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Listed"), &names), win32::S_OK);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(browsesOf("Listed"), 0u);
  auto transfers = materializer->transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].records, 0u);
  EXPECT_EQ(transfers[0].status, callback::STATUS_SUCCESS);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return !user->LoadOnGoingForegroundFetch(path("Listed")).has_value(); }));
}

TEST_F(PopulationInTheWorld, AJobForAFolderAlreadyDoneCompletesWithoutBrowsing) {
  folderPlaceholder("Done", entryOfKind("DIR"));
  user->DirStateTracker->Store(path("Done"), TransferState::TransferDone);
  // Queued before the handler runs, so that the job is still recorded when it is looked up; the
  // handler takes the waiting signal once it starts.
  user->QueueFetchOutOfBand(path("Done"), entryOfKind("DIR"), "pin", "[PIN] ", user->LogEntry);
  auto job = user->GetFetchOutOfBandJob(path("Done"));
  ASSERT_TRUE(job);
  startHandler();
  ASSERT_TRUE(job->Done().wait_for(10s));
  EXPECT_FALSE(job->Result().has_value());
  EXPECT_EQ(browsesOf("Done"), 0u);
  EXPECT_EQ(stateOf("Done"), TransferState::TransferDone);
}

TEST_F(PopulationInTheWorld, AViewOnlyFolderIsEmptiedAndAnsweredEmpty) {
  const auto folder = entryOfKind("DIR");
  folderPlaceholder("Viewed", folder);
  // Children left from when the user could still read the folder.
  auto child = entryOfKind("FILE");
  child.Info.ParentUUID = folder.Info.EntryUUID;
  ASSERT_TRUE(placeholder::CreateAPlaceholder(path("Viewed"), {.EntryInfo = child, .RelativeName = "old.txt", .FileSize = 3}, {}));
  answerPage = [](const std::string&, drivetype::BrowseCursor) {
    drivetype::BrowseDirResponsePaginated page;
    page.ACL.Viewer = page.ACL.Reader = true;
    page.Entries = {syntheticEntry("visible.txt", "FILE")};
    page.TotalCount = 1;
    return std::optional(page);
  };
  startHandler();
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Viewed"), &names), win32::S_OK);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(namesIn("Viewed").empty());
  EXPECT_TRUE(user->Trackers->PathToIsViewOnly->Has(path("Viewed")));
  auto transfers = materializer->transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].records, 0u);
}

// Names from the server become path elements only as valid children of the listed folder.
TEST_F(PopulationInTheWorld, ServerNamesThatAreNoChildOfTheFolderAreSkipped) {
  bigFolder("Names", 1);
  extraEntries = [&](const std::string& folder) {
    if (folder != path("Names")) return std::vector<drivetype::Entry>{};
    return std::vector{syntheticEntry("..\\x"), syntheticEntry("a:b", "FILE"), syntheticEntry("CON .txt", "FILE"),
                       syntheticEntry("fine.txt", "FILE")};
  };
  startHandler();
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Names"), &names), win32::S_OK);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d000", "fine.txt"}));
  EXPECT_FALSE(platform::fs::Stat(path("x")).has_value());
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stateOf("Names") == TransferState::TransferDone; }));
}

TEST_F(PopulationInTheWorld, ALinkFolderListsItsCollectionsRoot) {
  const auto collID = drivetype::ToID(uuid::random_v4());
  const auto rootID = drivetype::ToID(uuid::random_v4());
  user->DriveFuncs.BrowseLink = [&](const zx::Context&, std::string_view, std::string_view, const cldapi::EntryInfoRequest&,
                                    std::string_view, drivetype::BrowseCursor, std::int64_t,
                                    std::string_view) -> Result<drivetype::CollectionResponse> {
    drivetype::CollectionResponse r;
    r.ID = collID.URLEncode();
    r.RootID = rootID.URLEncode();
    r.RootACL.Reader = r.RootACL.Writer = true;
    r.Entries = {syntheticEntry("inside")};
    r.TotalCount = 1;
    return r;
  };
  folderPlaceholder("Shared", entryOfKind("LINK"));
  startHandler();
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(path("Shared"), &names), win32::S_OK);
  EXPECT_EQ(names, std::vector<std::string>{"inside"});
  auto inside = placeholder::EntryInfoFromPath(path("Shared\\inside"));
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(uuid::format(inside->Info.CollUUID), collID.UUID());
  EXPECT_EQ(uuid::format(inside->Info.ParentUUID), rootID.UUID());
}

}  // namespace
}  // namespace zx::skyfold::testing
