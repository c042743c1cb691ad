#pragma once

// The activity-log tests: one user against the stand-in over loopback with real keys, with a
// protocol-1 default collection ("Projects") and a protocol-2 collection ("Team"), and log
// entries sealed for each collection's log-viewer key. The user's collections monitor is a
// small table of those two records, as the monitor would hold them after loading them.

#include <gtest/gtest.h>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "common/base64.hpp"
#include "drive/filesync_daemon/activitylogs/logs.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::activitylogs::testing {

using nlohmann::json;
namespace pb = ::collection;

class TableMonitor final : public cmonitor::CollectionsMonitorI {
 public:
  cmonitor::CollectionMap own, group;
  collection::ID defaultID;

  Result<cmonitor::CollectionPtr> Collection(const collection::ID& id) override {
    if (auto it = own.find(id); it != own.end()) return it->second;
    return fail("collection not cached");
  }
  Status RefreshCollection(const collection::ID&) override { return {}; }
  cmonitor::CollectionMap Collections() const override { return own; }
  cmonitor::CollectionMap GroupCollections() const override { return group; }
  collection::ID DefaultCollectionID() const override { return defaultID; }
};

class LogsFixture : public csclient::testing::StandInCollection {
 protected:
  void SetUp() override {
    StandInCollection::SetUp();
    if (HasFatalFailure()) return;
    auto made = collection::NewInitCollection(*alice->GetUserKey(), "Team", 2, alice->GetUserID());
    ASSERT_TRUE(made.has_value());
    auto created = alice->CreateCollectionV2(**made);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    teamID = (*created)->GetID();
    auto a = alice->FetchCollection(collID);
    auto b = alice->FetchCollection(teamID);
    ASSERT_TRUE(a.has_value() && b.has_value());
    projects = *a;
    team = *b;
    ASSERT_NE(collection::ToV2(*team), nullptr);
    monitor.own = {{collID, projects}, {teamID, team}};
    monitor.defaultID = collID;
  }

  const collection::ACLNode& teamRoot() const { return collection::ToV2(*team)->EffectiveRootDir; }

  // Seals the payload for the collection's newest log-viewer key and appends it to its log.
  void addLog(const collection::CollectionI& c, const json& payload, std::uint64_t version = 1) {
    auto key = c.GetKeys()->LogViewerKey(-1);
    ASSERT_TRUE(key);
    auto sealed = key->Public()->Wrap(payload.dump());
    ASSERT_TRUE(sealed.has_value());
    pb::FSMessage_Logs_LogEntry e;
    e.set_payload(sealed->wrapped);
    e.set_key_version(sealed->keyVersion);
    e.set_version(version);
    e.set_entry_ts(fmt::format("2026-12-01 10:00:{:02}.000000", ++logs));
    store->AddLog(c.GetID().str(), e);
  }
  // An entry nobody can open.
  void addUndecryptable(const collection::CollectionI& c) {
    pb::FSMessage_Logs_LogEntry e;
    e.set_payload("not sealed at all");
    e.set_entry_ts(fmt::format("2026-12-01 10:00:{:02}.000000", ++logs));
    store->AddLog(c.GetID().str(), e);
  }

  static LogSearchFilter december() {
    using namespace std::chrono;
    LogSearchFilter f;
    f.StartDate = LogTime{date::sys_days{date::year{2026} / 12 / 1}, hours{0}};
    f.EndDate = LogTime{date::sys_days{date::year{2026} / 12 / 2}, hours{0}};
    return f;
  }

  // A node as a log entry describes it: the name sealed under dirKey, and dirKey wrapped for
  // the reader key (both in standard base64); an empty reader leaves the parent key out.
  static json sealedNode(const collection::ID& id, const std::string& name, const std::string& dirKey,
                         const collection::PrivateKey* reader, const std::string& type = "file") {
    auto sealedName = collection::EncryptFilename(dirKey, name, "");
    json node{{"id", id.UUID()}, {"name", base64::encode(*sealedName)}, {"type", type}};
    if (reader) {
      auto wrapped = collection::WrapFSK(dirKey, *reader->Public());
      node["parent_dir_key"] = {{"wrapped_key", base64::encode(wrapped->wrapped_key())},
                                {"key_version", wrapped->key_version()}};
    }
    return node;
  }

  std::size_t logReads() { return sent(pb::READ_LOG).size(); }

  TableMonitor monitor;
  collection::ID teamID;
  std::shared_ptr<collection::CollectionI> projects, team;
  int logs = 0;
};

}  // namespace zx::activitylogs::testing
