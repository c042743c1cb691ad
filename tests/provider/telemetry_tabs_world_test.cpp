// The diagnostics page's events, hydration and metrics views over real HTTP, in front of the demo
// user's sync root and collector.

#include <mutex>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"

#include "platform/fs/fs.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/usercontext/hydrate_jobs.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

// The tests put state into the fixture's `user` directly (its collector, job tables and rescan
// mutex) or into files below the sync root, then request a telemetry page through `get` and look
// for fragments of the returned HTML. `at` gives the offset of a fragment's first occurrence, so
// one search serves both questions: comparison with npos asks whether the fragment is there, and
// comparison of two offsets asks which comes first on the page. Headings with counts, such as
// "(1)", hold only while the user starts without recorded events, so state is added after the
// empty page was checked or once per test.
std::size_t at(const std::string& page, const std::string& part) { return page.find(part); }

TEST_F(HttpServerInTheWorld, TheEventsTabListsEventsAndErrorsUnderTheirKinds) {
  auto fresh = get("/telemetry?view=events&user=" + url::query_escape(kDemoUser));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // The empty page is checked before anything is recorded, so the counts of 1 further down can
  // only come from this test's own two events.
  for (std::string part : {"Callback Events (0)", "No callback events recorded", "No notification events recorded",
                           "No local change events recorded", "No errors recorded"})
    EXPECT_NE(at(fresh.body, part), std::string::npos) << part;

  auto& collector = *user->Telemetry;
  collector.RecordCallbackEvent("FetchData", 12, kDemoUser, path("a.txt"), "t-1",
                                {telemetry::WithImagePath("C:\\editor.exe")});
  // 1500 ms must appear as "1.50 s", while the 12 ms of the callback above stay in milliseconds.
  // The file name holds markup, so that the page has to show it escaped, and the attached error
  // makes this the one failed event.
  collector.RecordLocalChangesEvent("LocalCreate", 1500, "", path("<b>new</b>.txt"), "t-2",
                                    {telemetry::WithError(zx::Error("disk full"))});
  auto page = get("/telemetry?view=events&user=" + url::query_escape(kDemoUser)).body;
  for (std::string part : {"Callback Events (1)", "data-collapse-id=\"callback-events\" open", "FetchData",
                           "Process:", "C:\\editor.exe", "12 ms", "Local Change Events (1)", "disk full",
                           "1.50 s", "<span class=\"value\">—</span>", "Local Change Errors (1)",
                           "data-collapse-id=\"local-change-errors\"", "Success", "&lt;b&gt;new&lt;/b&gt;.txt"})
    EXPECT_NE(at(page, part), std::string::npos) << part << "\n" << page;
  EXPECT_EQ(at(page, "No errors recorded"), std::string::npos);
  // The only callback recorded succeeded, so the errors have a heading for local changes but none
  // for callbacks.
  EXPECT_EQ(at(page, "Callback Errors"), std::string::npos);
  // The failed change shows under its kind and again under the errors.
  const auto first = at(page, "disk full");
  // The first hit has to lie in the list of its kind, which comes before the error section.
  EXPECT_LT(first, at(page, "Error Events"));
  EXPECT_GT(page.find("disk full", first + 1), at(page, "Error Events"));
}

TEST_F(HttpServerInTheWorld, TheMetricsOfAFreshUserAreZerosAndThenCountTheCalls) {
  auto fresh = get("/telemetry?view=metrics&user=" + url::query_escape(kDemoUser)).body;
  // With no calls there is nothing to divide by, so the success rate reads as a dash, whereas the
  // total is a plain 0.
  for (std::string part : {"<span class=\"label\">Total</span><span class=\"value\">0</span>",
                           "<span class=\"label\">Success %</span><span class=\"value\">—</span>", "0 ms",
                           "Creates Total", "Writes P99", "Runtime Metrics"})
    EXPECT_NE(at(fresh, part), std::string::npos) << part << "\n" << fresh;
  // The breakdowns are left out altogether until there is something to break down.
  EXPECT_EQ(at(fresh, "By Status"), std::string::npos);
  EXPECT_EQ(at(fresh, "Callbacks By Type"), std::string::npos);

  auto& collector = *user->Telemetry;
  collector.RecordCallbackEvent("FetchData", 5, kDemoUser, path("a.txt"), "t-1");
  // One of the two callbacks carries an error, and one of the two HTTP events below is a 404, so a
  // rate of 1 / 2 = 50.0% is expected.
  collector.RecordCallbackEvent("Cancel", 7, kDemoUser, path("a.txt"), "t-2", {telemetry::WithError(zx::Error("x"))});
  // The 404 is recorded before the 200, and FetchData before Cancel. The page must show both pairs
  // the other way round, which tells sorted output from order of arrival.
  collector.RecordHTTPEvent({.Endpoint = "/x", .Method = "GET", .StatusCode = 404, .DurationMs = 3});
  collector.RecordHTTPEvent({.Endpoint = "/x", .Method = "GET", .StatusCode = 200, .DurationMs = 3});
  auto page = get("/telemetry?view=metrics&user=" + url::query_escape(kDemoUser)).body;
  for (std::string part : {"<span class=\"value\">50.0%</span>", "By Status", "Callbacks By Type"})
    EXPECT_NE(at(page, part), std::string::npos) << part << "\n" << page;
  EXPECT_LT(at(page, "Status 200"), at(page, "Status 404"));
  EXPECT_LT(at(page, "<h3>Cancel</h3>"), at(page, "<h3>FetchData</h3>"));
}

TEST_F(HttpServerInTheWorld, TheHydrationTabShowsClampedProgressFullestFirst) {
  // Files a job as an active download under its local path, the same key that a later Delete
  // needs. The request ID is derived from the required length, so 2048 gives "req-2048". The job
  // is returned for a caller that wants to move it elsewhere.
  auto addJob = [&](const std::string& local, std::int64_t required, bool outOfBand) {
    auto job = usercontext::NewHydrateJob(user->Ctx);
    job->FullPath = local;
    job->RequestID = "req-" + std::to_string(required);
    job->RequiredLength = required;
    job->OutOfBand = outOfBand;
    user->OnGoingDownloading->Store(local, job);
    return job;
  };
  // Half of each file is on disk; the other is wholly there but claims less than it holds.
  addJob(hydrated("b.txt", "abcd", fileEntry()), 8, false);
  // Ties with b.txt at 4 of 8 bytes and is added after it, yet must be listed first: equal
  // progress falls back to the name.
  addJob(hydrated("a.txt", "abcd", fileEntry()), 8, true);
  // Eight bytes on disk against a required length of 4 would be 200%; the page must cap both
  // figures, giving "4 B / 4 B" and "100.0%".
  addJob(hydrated("full.txt", "abcdefgh", fileEntry()), 4, false);
  // No file is made at this path, so there is no size on disk to measure. The job shows "Progress:
  // unknown" and sorts behind those with a known share.
  addJob(path("gone.txt"), 10, false);
  auto queued = addJob(path("queued.txt"), 2048, true);
  // `addJob` has already stored the job as active. It has to leave that table before it is queued,
  // or the headings would not read 4 active and 1 queued.
  user->OnGoingDownloading->Delete(path("queued.txt"));
  user->HydrateOutOfBandJobs->Put(path("queued.txt"), queued);

  auto reply = get("/telemetry?view=hydration&user=" + url::query_escape(kDemoUser));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string& page = reply.body;
  for (std::string part : {"Active Hydrations (4)", "Queued Hydrations (1)", "100.0%", "4 B / 4 B", "50.0%",
                           "4 B / 8 B", "Progress: unknown", "Background", "OnDemand", "2.0 KB", "req-2048"})
    EXPECT_NE(at(page, part), std::string::npos) << part << "\n" << page;
  EXPECT_LT(at(page, "full.txt"), at(page, "a.txt"));
  EXPECT_LT(at(page, "a.txt"), at(page, "b.txt"));
  EXPECT_LT(at(page, "b.txt"), at(page, "gone.txt"));
  EXPECT_EQ(at(page, "No queued downloads."), std::string::npos);
}

// The query tab's steps: a plain file is no placeholder and still shows its events; a
// placeholder's stored identity and state read as the server's own routes write them.
TEST_F(HttpServerInTheWorld, TheQueryStepsCheckThePathThenShowItsStateAndEvents) {
  const std::string forUser = "&user=" + url::query_escape(kDemoUser);
  EXPECT_EQ(get("/telemetry/precheck-placeholder?path=x").status, 400);
  auto noPath = get("/telemetry/placeholder-state?user=u");
  EXPECT_EQ(noPath.status, 400);
  EXPECT_NE(noPath.body.find("missing path parameter"), std::string::npos) << noPath.body;
  // Both parameters are present here, so the answer is 404 for the unknown user and not 400 as
  // above.
  EXPECT_EQ(get("/telemetry/path-events?path=x&user=nobody").status, 404);

  const std::string plain = path("plain.txt");
  ASSERT_TRUE(platform::fs::WriteFile(plain, "plain"));
  user->Telemetry->RecordCallbackEvent("FetchData", 3, kDemoUser, plain, "t-9");
  auto check = get("/telemetry/precheck-placeholder?path=" + url::query_escape(plain) + forUser);
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_NE(check.body.find("Path is not a placeholder"), std::string::npos) << check.body;
  // For a plain file the reply leads straight on to the events and skips the placeholder state,
  // which a real placeholder gets further down.
  EXPECT_NE(check.body.find("/telemetry/path-events?path=" + url::query_escape(plain)), std::string::npos)
      << check.body;
  auto events = get("/telemetry/path-events?path=" + url::query_escape(plain) + forUser);
  EXPECT_NE(events.body.find("Related Events (1)"), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("t-9"), std::string::npos) << events.body;
  auto none = get("/telemetry/path-events?path=" + url::query_escape(path("elsewhere")) + forUser);
  EXPECT_NE(none.body.find("No events found for this path"), std::string::npos) << none.body;

  const std::string local = hydrated("held.txt", "content", fileEntry());
  auto isOne = get("/telemetry/precheck-placeholder?path=" + url::query_escape(local) + forUser);
  EXPECT_NE(isOne.body.find("Step 2: Fetching placeholder details..."), std::string::npos) << isOne.body;
  EXPECT_NE(isOne.body.find("/telemetry/placeholder-state?path="), std::string::npos) << isOne.body;
  auto state = get("/telemetry/placeholder-state?path=" + url::query_escape(local) + forUser);
  ASSERT_EQ(state.status, 200) << state.body;
  // The expected values come from the identity read back from the file, passed through the
  // server's own conversion, so the random UUID and the time need not be spelled out.
  const auto e = httptype::ConvertToHTTPEntryInfo(identityOf(local));
  for (std::string part : {std::string("Entry Info (placeholderInfo)"), std::string("Standard Info"), e.EntryUUID,
                           e.LastLocalFSUpdate, std::string("CF_IN_SYNC_STATE_"), std::string("File Identity Length")})
    EXPECT_NE(state.body.find(part), std::string::npos) << part << "\n" << state.body;
  auto failed = get("/telemetry/placeholder-state?path=" + url::query_escape(plain) + forUser);
  // The failed lookup is still answered with 200; the error is carried in the body as text to
  // display.
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("Error getting placeholder entry info: "), std::string::npos) << failed.body;
}

TEST_F(HttpServerInTheWorld, SystemInformationShowsTheBuildTheFlagsAndTheUser) {
  httpserver::SetServerBuildInfo({"1.2.3", "abcdef0123456789"});
  auto reply = get("/telemetry?view=system-info&user=" + url::query_escape(kDemoUser));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string& page = reply.body;
  // Returns the text between the label's value span and the next '<'. A missing row gives "none",
  // which keeps it apart from a row that is there but shows a dash.
  auto value = [&](const std::string& label) {
    const std::string row = "<span class=\"label\">" + label + "</span><span class=\"value\">";
    const auto at = page.find(row);
    return at == std::string::npos ? std::string("none")
                                   : page.substr(at + row.size(), page.find('<', at + row.size()) - at - row.size());
  };
  EXPECT_EQ(value("Version"), "v1.2.3");
  // Seven characters of the longer commit set above are shown.
  EXPECT_EQ(value("Commit"), "abcdef0");
  EXPECT_NE(value("Uptime"), "none");
  EXPECT_NE(value("Uptime"), "—");
  EXPECT_EQ(value("Enable Cloud Locked V2"), "No");
  EXPECT_EQ(value("User ID"), kDemoUser);
  EXPECT_EQ(value("Root Directory UUID"), uuid::format(user->UserInfo->RootDirUUID));
  EXPECT_EQ(value("Telemetry Enabled"), "Yes");
  EXPECT_EQ(value("Cloud Locked"), "No");
}

// The restore action changes files, so it is answered only to the page itself; its failures show
// in the result box.
TEST_F(HttpServerInTheWorld, TheRestoreActionBacksTheFileUpBesideTheSyncRoot) {
  const std::string held = path("restored.txt");
  ASSERT_TRUE(platform::fs::WriteFile(held, "local content"));
  const std::string target = "/telemetry/restore-placeholder-action?path=" + url::query_escape(held);
  const net::testing::Conn::Fields fromPage{{"HX-Request", "true"}};
  // The user and path are valid here; only the HX-Request header is missing, and that alone gives
  // 403.
  EXPECT_EQ(get(target + "&user_id=" + url::query_escape(kDemoUser)).status, 403);

  auto noUser = get(target, fromPage);
  EXPECT_EQ(noUser.status, 200);
  EXPECT_NE(noUser.body.find(">Error: "), std::string::npos) << noUser.body;
  auto outside = get("/telemetry/restore-placeholder-action?path=" + url::query_escape("C:\\elsewhere\\x.txt") +
                         "&user_id=" + url::query_escape(kDemoUser),
                     fromPage);
  EXPECT_NE(outside.body.find("is outside the user&apos;s sync root"), std::string::npos) << outside.body;

  auto done = get(target + "&user_id=" + url::query_escape(kDemoUser), fromPage);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("Restore Completed"), std::string::npos) << done.body;
  const std::string label = "Backup created at:</span><span class=\"value breaking\">";
  const auto at = done.body.find(label);
  ASSERT_NE(at, std::string::npos) << done.body;
  const std::string backup = done.body.substr(at + label.size(), done.body.find('<', at + label.size()) - at - label.size());
  // The backslash closes the folder name, so a sibling folder whose name merely begins like the
  // sync root's does not count as inside it.
  EXPECT_FALSE(backup.starts_with(syncRoot() + "\\")) << backup;
  EXPECT_EQ(platform::fs::ReadFile(backup).value_or(""), "local content");
}

// A dry run waits for a rescan in progress, so holding the user's rescan mutex keeps it running
// for as long as the test needs.
TEST_F(HttpServerInTheWorld, TwoClicksOnCheckForDriftStartOneRunWhoseResultTheStatusShows) {
  ASSERT_TRUE(platform::fs::WriteFile(path("local-only.txt"), "not on the server"));
  const std::string forUser = "?user=" + url::query_escape(kDemoUser);
  const net::testing::Conn::Fields fromPage{{"HX-Request", "true"}};
  auto tab = get("/telemetry?view=dry-run&user=" + url::query_escape(kDemoUser));
  ASSERT_EQ(tab.status, 200) << tab.body;
  EXPECT_NE(tab.body.find("▶ Check for drift"), std::string::npos) << tab.body;
  EXPECT_NE(tab.body.find("Click “Check for drift”"), std::string::npos) << tab.body;
  EXPECT_EQ(get("/telemetry/dry-run/start" + forUser).status, 403);
  EXPECT_EQ(get("/telemetry/dry-run/status").status, 400);

  // Taken before the first click: otherwise the first run could end before the second click
  // arrives, and that click would start a run of its own.
  std::unique_lock rescan(*user->RescanMutex);
  auto first = get("/telemetry/dry-run/start" + forUser, fromPage);
  auto second = get("/telemetry/dry-run/start" + forUser, fromPage);
  for (const auto* reply : {&first, &second}) {
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("Dry run is running in the background"), std::string::npos) << reply->body;
    EXPECT_NE(reply->body.find("hx-trigger=\"load delay:2s\""), std::string::npos) << reply->body;
  }
  // The run cannot finish while the mutex is held, so waiting below without this release would end
  // in a time-out.
  rescan.unlock();

  std::string status;
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    // Kept outside the lambda, so the last reply serves both the failure message and the checks
    // that follow.
    status = get("/telemetry/dry-run/status" + forUser).body;
    return status.find("drifted item(s) found") != std::string::npos;
  })) << status;
  EXPECT_NE(status.find("<span class=\"dry-run-count\">1</span> <span class=\"dry-run-label\">Would upload local-only files"),
            std::string::npos)
      << status;
  // Each kind must be found strictly behind the one before it, which fixes the order of the rows
  // as well as their presence.
  std::size_t last = 0;
  for (std::string op : {"NeedUpload", "NeedUpdate", "NeedReDownload", "NeedDehydrate", "NeedReTriggerFetch",
                         "NeedEnablePopulateOnDemand"}) {
    const auto at = status.find("<code>" + op + "</code>");
    ASSERT_NE(at, std::string::npos) << op << "\n" << status;
    EXPECT_GT(at, last) << op;
    last = at;
  }
  EXPECT_NE(status.find("dry-run-row smell"), std::string::npos) << status;
  EXPECT_NE(status.find("data-collapse-id=\"dry-run-NeedUpload\""), std::string::npos) << status;
}

}  // namespace
}  // namespace zx::skyfold::testing
