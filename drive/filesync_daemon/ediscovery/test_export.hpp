#pragma once

// What the log-export and report tests share: an export run against the stand-ins with Bob's
// protocol-1 collection, activity-log entries sealed for a collection's log-viewer key, and
// CSV files kept in memory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/csclient/test_export_run.hpp"
#include "drive/filesync_daemon/ediscovery/csv_rows.hpp"
#include "drive/filesync_daemon/ediscovery/reports.hpp"

namespace zx::ediscovery::testing {

using nlohmann::json;
using csclient::testing::kAdmin;
using csclient::testing::kBob;
using csclient::testing::kCarol;

// A CSV file in memory; fails every write while `failures` is not 0 (negative: for ever).
class RowsRecorder : public reportFile {
 public:
  Status writeRows(const std::vector<csvRow>& batch) override {
    std::lock_guard lock(mu);
    if (failures != 0) {
      if (failures > 0) --failures;
      return fail(Error("write Log.csv: no space left on device"));
    }
    rows.insert(rows.end(), batch.begin(), batch.end());
    ++batches;
    return {};
  }
  Status close() override { return {}; }

  std::mutex mu;
  std::vector<csvRow> rows;
  int batches = 0;
  int failures = 0;
};

class ExportFixture : public csclient::testing::ExportRunFixture {
 protected:
  void SetUp() override {
    ExportRunFixture::SetUp();
    if (HasFatalFailure()) return;
    bob = member(kBob);
    coll = init(*bob, 1, "Bob's").AsCollection();
    admin = exporter(kAdmin);
    auto sets = admin->FetchUserCollections(kBob, *eks->GetDecryptKey(kBob, kAdmin, exportID));
    ASSERT_TRUE(sets.has_value()) << sets.error().message();
    ASSERT_TRUE(sets->contains(coll->ID));
    keys = sets->at(coll->ID);
  }

  static json device(const std::string& id, const std::string& name) {
    return {{"device_id", id}, {"device_name", name}, {"platform", "windows"}};
  }
  static json payload(const std::string& user, const std::string& action, const std::string& topic = "drive",
                      json devices = json::array({device("d-1", "Laptop")}), json metadata = json::object()) {
    return {{"topic", topic},
            {"action", action},
            {"user_info", {{"user_id", user}, {"devices", std::move(devices)}}},
            {"metadata", std::move(metadata)}};
  }
  // The entry as the server keeps it: sealed for the collection's newest log-viewer key.
  static ::collection::FSMessage_Logs_LogEntry sealed(const collection::PermissionKeys& k, const json& p,
                                                      const std::string& ts) {
    ::collection::FSMessage_Logs_LogEntry e;
    auto s = k.LogViewerKey(-1)->Public()->Wrap(p.dump());
    EXPECT_TRUE(s.has_value());
    e.set_payload(s->wrapped);
    e.set_key_version(s->keyVersion);
    e.set_version(1);
    e.set_entry_ts(ts);
    return e;
  }
  void addLog(const collection::ID& id, const collection::PermissionKeys& k, const json& p,
              const std::string& ts = "2024-05-01 07:08:09.120000") {
    store->AddLog(id.str(), sealed(k, p, ts));
  }
  void addLog(const json& p, const std::string& ts = "2024-05-01 07:08:09.120000") { addLog(coll->ID, keys, p, ts); }

  // A protocol-2 collection of Bob's made as the client makes one, and its keys as the export
  // sees them.
  std::shared_ptr<collection::CollectionV2> bobsV2(const std::string& name, collection::PermissionKeys& exportKeys) {
    auto made = collection::NewInitCollection(*bob->GetUserKey(), name, 2, bob->GetUserID());
    EXPECT_TRUE(made.has_value());
    auto created = bob->CreateCollectionV2(**made);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    if (!created) return nullptr;
    auto sets = admin->FetchUserCollections(kBob, *eks->GetDecryptKey(kBob, kAdmin, exportID));
    EXPECT_TRUE(sets.has_value() && sets->contains((*created)->GetID()));
    if (sets && sets->contains((*created)->GetID())) exportKeys = sets->at((*created)->GetID());
    return *created;
  }

  zx::testing::TestDir dir{"export"};
  std::string dbPath = dir.path() + "/.zembrix-nosync.jobdb";
  std::shared_ptr<csclient::Client> bob;
  std::shared_ptr<collection::CollectionV1> coll;
  std::shared_ptr<csclient::ExportClient> admin;
  collection::PermissionKeys keys;
};

}  // namespace zx::ediscovery::testing
