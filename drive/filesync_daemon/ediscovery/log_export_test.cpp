#include "drive/filesync_daemon/ediscovery/log_export.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/ediscovery/log_state.hpp"
#include "drive/filesync_daemon/ediscovery/test_collector.hpp"
#include "drive/filesync_daemon/ediscovery/test_export.hpp"

namespace zx::ediscovery {
namespace log_export_test {

namespace pb = ::collection;
using testing::json;
using testing::kAdmin;
using testing::kBob;
using testing::kCarol;

class LogExport : public testing::ExportFixture {
 protected:
  logCollection bobs(std::string path = {}) const { return {coll->ID, keys, false, path.empty() ? dbPath : path}; }

  // One run over the collection into a fresh Log.csv.
  std::vector<csvRow> runInto(const logCollection& c, const Context& ctx = Context::background()) {
    auto file = std::make_shared<testing::RowsRecorder>();
    downloadLogsForCollection(c, *admin, {false, nullptr, file}, ctx, "", "", members, seen);
    return file->rows;
  }
  std::uint64_t stored(const std::string& path = {}) {
    auto i = findLastIndex(path.empty() ? dbPath : path, coll->ID, kAdmin);
    EXPECT_TRUE(i.has_value());
    return i.value_or(0);
  }

  exportMemberSet members{kBob, kCarol};
  globalIndexSet seen;
};

TEST_F(LogExport, RowsOfTheJobsUsersOnePerSentenceAndTheIndexOfThePage) {
  members = {kBob};
  const json two = json::array({testing::ExportFixture::device("d-1", "Laptop"), device("d-2", "Phone")});
  addLog(payload(kBob, "register_device", "drive, shared", json::array({device("d-1", " Laptop \"work\"")})));
  addLog(payload(kCarol, "register_device"));  // not among the job's users
  store->AddLog(coll->ID.str(), [] {
    pb::FSMessage_Logs_LogEntry e;
    e.set_payload("sealed for nobody");
    return e;
  }());
  addLog(payload("Bob@Example.test", "change_pending_account_type", "account", two,
                 {{"users", json::array({json{{"user_id", "a"}}, json{{"user_id", "b"}}, json{{"user_id", "c"}}})}}),
         "2024-05-01 07:09:00.000000");

  auto rows = runInto(bobs());
  const std::vector<csvRow> want = {
      {"account", "Bob@Example.test", "initiated Velora conversion for a", "change_pending_account_type",
       "2024-05-01 07:09:00.000000", "", "", ""},
      {"account", "Bob@Example.test", "initiated Velora conversion for b", "change_pending_account_type",
       "2024-05-01 07:09:00.000000", "", "", ""},
      {"account", "Bob@Example.test", "initiated Velora conversion for c", "change_pending_account_type",
       "2024-05-01 07:09:00.000000", "", "", ""},
      {"drive, shared", kBob, "registered a device", "register_device", "2024-05-01 07:08:09.120000", " Laptop \"work\"",
       "d-1", "windows"},
  };
  EXPECT_EQ(rows, want);
  // The non-member's and the unreadable entries still count for the index.
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(server->Received(pb::READ_LOG), 1u);

  // A repeated run goes on below the stored index: the newer entry is not read again.
  addLog(payload(kBob, "register_device"));
  seen.clear();
  EXPECT_TRUE(runInto(bobs()).empty());
  EXPECT_EQ(stored(), 1u);

  // From a stored index of 4, only the entries below it.
  const std::string other = dir.path() + "/other.jobdb";
  ASSERT_TRUE(updateLastIndex(other, coll->ID, 4, kAdmin));
  rows = runInto(bobs(other));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "registered a device");
  EXPECT_EQ(stored(other), 1u);
}

// The job's users are lower-cased as every user id is (datadropjob_run); an entry's user in
// another letter case, beyond ASCII too, is one of them.
TEST_F(LogExport, AMemberMatchesWhateverTheLetterCaseOfItsIdInTheEntry) {
  members = {utf8::ToLower("Élise@Zembrix.test")};
  addLog(payload("ÉLISE@zembrix.test", "register_device"));
  addLog(payload("élise@zembrix.test", "register_device"));
  addLog(payload(kBob, "register_device"));
  const auto rows = runInto(bobs());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "élise@zembrix.test");
  EXPECT_EQ(rows[1][1], "ÉLISE@zembrix.test");
}

TEST_F(LogExport, AnEntryAlreadyExportedInTheRunIsWrittenOnceButStillMovesTheIndex) {
  addLog(payload(kBob, "register_device"));
  addLog(payload(kCarol, "register_device"));
  EXPECT_EQ(runInto(bobs()).size(), 2u);
  const std::string second = dir.path() + "/second.jobdb";
  EXPECT_TRUE(runInto(bobs(second)).empty());
  EXPECT_EQ(stored(second), 1u);
}

TEST_F(LogExport, AnAdminGroupCollectionLeavesOutSystemAndEmailTopics) {
  auto adminMember = member(kAdmin);
  auto admins = init(*adminMember, 1, "Admins").AsCollection();
  for (const char* topic : {"system", "email", "drive"}) addLog(admins->ID, *admins->Keys, payload(kBob, "register_device", topic));
  auto rows = runInto({admins->ID, *admins->Keys, true, dbPath});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "drive");
  auto index = findLastIndex(dbPath, admins->ID, kAdmin);
  EXPECT_EQ(index.value_or(0), 1u);

  // The same topics in a user's collection are written.
  for (const char* topic : {"system", "email"}) addLog(payload(kBob, "register_device", topic));
  EXPECT_EQ(runInto(bobs()).size(), 2u);
}

TEST_F(LogExport, AFullPageIsFollowedByTheNextOneFromItsLowestIndex) {
  members = {kBob};
  auto entry = sealed(keys, payload(kBob, "register_device"), "2024-05-01 07:08:09.120000");
  for (int i = 0; i < 1001; ++i) store->AddLog(coll->ID.str(), entry);
  auto rows = runInto(bobs());
  EXPECT_EQ(rows.size(), 1001u);
  EXPECT_EQ(server->Received(pb::READ_LOG), 2u);
  EXPECT_EQ(stored(), 1u);
}

TEST_F(LogExport, AFullPageThatDoesNotMoveBelowItsIndexEndsTheCollection) {
  pb::FSMessage page;
  for (int i = 0; i < 1000; ++i) {
    auto* e = page.mutable_logs()->add_log_entries();
    *e = sealed(keys, payload(kBob, "register_device"), "2024-05-01 07:08:09.120000");
    e->set_idx(7);
    e->set_global_idx(7);
  }
  server->Handle(pb::READ_LOG, [&](const collserver::RequestContext&) { return page; });
  // Entries of one page are checked against the run's earlier pages only; the repeated page
  // writes nothing.
  auto rows = runInto(bobs());
  EXPECT_EQ(rows.size(), 1000u);
  EXPECT_EQ(server->Received(pb::READ_LOG), 2u);
  EXPECT_EQ(stored(), 7u);
}

// Every attempt of the collection fails: reads refused by the server, or every write of the
// page refused by a full disk. Both take the same eleven waits and then end the collection.
TEST_F(LogExport, TwelveFailedAttemptsEndTheCollectionAfter240SecondsOfWaiting) {
  addLog(payload(kBob, "register_device"));
  for (bool failingWrites : {false, true}) {
    SCOPED_TRACE(failingWrites ? "failing writes" : "failing reads");
    const auto readsBefore = server->Received(pb::READ_LOG);
    if (!failingWrites) server->ForceStatus(pb::READ_LOG, pb::SERVER_ERROR, -1);
    auto logs = csclient::testing::LogCapture::Install();
    ManualClock clock;
    auto ctx = with_cancel(Context::background(clock));
    auto file = std::make_shared<testing::RowsRecorder>();
    file->failures = -1;
    std::atomic<bool> ended = false;
    std::thread run([&] {
      downloadLogsForCollection(bobs(), *admin, {false, nullptr, file}, ctx.ctx, "", "", members, seen);
      ended = true;
    });
    Clock::duration waited{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      if (clock.pending_timers() == 0) {
        std::this_thread::yield();
        continue;
      }
      clock.advance(std::chrono::seconds(1));
      waited += std::chrono::seconds(1);
    }
    run.join();
    logs->Uninstall();
    EXPECT_EQ(waited, std::chrono::seconds(2 + 4 + 8 + 16 + 30 * 7));
    EXPECT_EQ(server->Received(pb::READ_LOG) - readsBefore, 12u);
    EXPECT_EQ(logs->Messages("reached max attempts").size(), 1u);
    EXPECT_TRUE(file->rows.empty());
    server->ForceStatus(pb::READ_LOG, pb::SERVER_ERROR, 0);
  }
}

TEST_F(LogExport, ACancelledRunStopsWaitingAtOnce) {
  server->ForceStatus(pb::READ_LOG, pb::SERVER_ERROR, -1);
  ManualClock clock;
  auto ctx = with_cancel(Context::background(clock));
  std::thread run([&] { runInto(bobs(), ctx.ctx); });
  clock.await_timers(1);
  ctx.cancel();
  run.join();
  EXPECT_EQ(server->Received(pb::READ_LOG), 1u);
}

TEST_F(LogExport, ASiemRunSendsOneSyslogLinePerSentenceAndTheNilTimeForAnUnreadableOne) {
  testing::Collector collector;
  ASSERT_FALSE(collector.address().empty());
  auto siem = CreateLockedWriter(collector.address());
  ASSERT_TRUE(siem.has_value()) << siem.error().message();
  addLog(payload(kBob, "register_device", "T"));
  addLog(payload(kBob, "register_device", "T"), "yesterday");
  downloadLogsForCollection(bobs(), *admin, {true, std::move(*siem), nullptr}, Context::background(), "", "", members,
                            seen);
  EXPECT_EQ(*collector.next(), "<6>1 - - ZEMBRIX - - - T | register_device | bob@example.test | registered a device");
  EXPECT_EQ(*collector.next(),
            "<6>1 2024-05-01T07:08:09.12Z - ZEMBRIX - - - T | register_device | bob@example.test | registered a device");
  EXPECT_EQ(seen, (globalIndexSet{1, 2}));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(LogExport, DriveEntriesAreNamedFromTheirKeysAndUnnamedOnesLogOnlyIds) {
  const std::string dirKey = *collection::NewFileKey("");
  auto sealedName = collection::EncryptFilename(dirKey, "plan.txt", "");
  auto wrapped = collection::WrapFSK(dirKey, *keys.ReaderKey(-1)->Public());
  json node{{"id", csclient::testing::NewTestID().UUID()},
            {"name", base64::encode(*sealedName)},
            {"type", "FILE"},
            {"collection_id", coll->ID.UUID()},
            {"parent_dir_key", {{"wrapped_key", base64::encode(wrapped->wrapped_key())}, {"key_version", wrapped->key_version()}}}};
  addLog(payload(kBob, "move_file", "drive", json::array(), {{"nodes", json::array({node})}}));
  json secret = payload(kBob, "move_file");
  secret["user_info"]["display_name"] = "Robert Secretname";
  addLog(secret);

  auto logs = csclient::testing::LogCapture::Install();
  auto rows = runInto(bobs());
  logs->Uninstall();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][2], "moved plan.txt file");
  auto unnamed = logs->Messages("Failed to add file name for topic");
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].fields.count("logEntry"), 1u);
  EXPECT_FALSE(logs->Mentions("Robert Secretname"));
}

TEST_F(LogExport, AProtocol2CollectionIsFetchedOncePerPage) {
  collection::PermissionKeys teamKeys;
  auto team = bobsV2("Team", teamKeys);
  ASSERT_NE(team, nullptr);
  for (int i = 0; i < 3; ++i) {
    json node{{"id", csclient::testing::NewTestID().UUID()}, {"type", "FILE"}};
    addLog(team->GetID(), teamKeys, payload(kBob, "move_file", "drive", json::array(), {{"nodes", json::array({node})}}));
  }
  const auto before = server->Received(pb::GET_COLLECTION_ATTRIBUTES);
  auto rows = runInto({team->GetID(), teamKeys, false, dbPath});
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(server->Received(pb::GET_COLLECTION_ATTRIBUTES) - before, 1u);
}

}  // namespace log_export_test
}  // namespace zx::ediscovery
