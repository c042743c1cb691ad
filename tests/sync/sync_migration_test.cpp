// The one-time conversion of the user's stored per-device sync maps when a manager with local
// sync starts, set up from outside through the stand-in's test routes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "standins/collection_server/test_http.hpp"
#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

using collserver::testing::httpSend;
using filesync::CreateSyncerMapKeyV0;
using filesync::CreateSyncerMapKeyV1;

// The fixture starts no manager, so each test can first put old maps and marks on the server; the
// conversion then runs inside its startManager call.
class Migration : public SyncWorld {
 protected:
  void SetUp() override {
    SyncWorld::SetUp();
    if (HasFatalFailure()) return;
    dev = &device("dev1");
    def = dev->config->defaultCollection;
    const auto& root = *def->RootDirInfo;
    auto reader = def->Keys->ReaderKey(-1);
    // The ID is chosen here so that tests can build map keys for a folder that really exists in
    // the default collection.
    plans = *collection::NewID();
    ASSERT_TRUE(dev->ws->CreateDir(def->ID.view(), &*reader, *csclient::WriteSignature(*def->Keys), root.ID.view(), "",
                                   root.Key, "Plans", plans.view(), collection::NewVer()->view(),
                                   *collection::NewFileKey(kAlice)));
  }
  std::string userURL(const std::string& rest) const { return standIn->Backend().URL() + "/test/users/" + kAlice + rest; }
  // The old device exists only as a server record and a map under V0 keys, with no manager of its
  // own. A V1 map that turns up for it was therefore written by dev1's manager.
  void addOldDevice(const std::string& deviceID, const nlohmann::json& v0Map) {
    nlohmann::json record{{"device_id", deviceID}, {"device_name", "old laptop"}, {"platform", "windows"},
                          {"public_key", ""}, {"is_active", true}};
    ASSERT_EQ(httpSend("PUT", userURL("/devices"), record.dump()).first, 200);
    ASSERT_EQ(httpSend("PUT", userURL("/syncmap/" + deviceID), v0Map.dump()).first, 200);
  }
  // Nullopt means that no V1 map was stored, which is different from a stored empty map; the tests
  // rely on telling the two apart.
  std::optional<std::map<std::string, bool>> storedV1(const std::string& deviceID) const {
    auto text = standIn->Backend().KeyVal(kAlice, "sync-maps/" + deviceID);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text).get<std::map<std::string, bool>>();
  }
  // A missing flag and a flag with any text other than "true" both count as not set.
  bool flagSet() const {
    auto text = standIn->Backend().KeyVal(kAlice, "migration-flag/" + std::string(kAlice));
    return text && *text == "true";
  }

  Device* dev = nullptr;
  std::shared_ptr<const collection::CollectionV1> def;
  ID plans;
};

TEST_F(Migration, EveryDevicesMapIsConvertedForTheDefaultAndLinkedCollectionsOnce) {
  auto team = shareTeam(*dev);
  ASSERT_TRUE(team);
  // No folder has this ID, so its rule has nothing to refer to and is dropped: three V0 rules go
  // in for old-1 and two V1 rules come out.
  const ID stray = *collection::NewID();
  addOldDevice("old-1", {{CreateSyncerMapKeyV0(def->ID, plans), true},
                         {CreateSyncerMapKeyV0(team->ID, team->ID), false},
                         {CreateSyncerMapKeyV0(def->ID, stray), true}});
  addOldDevice("old-2", nlohmann::json::object());
  startManager(*dev);
  const std::map<std::string, bool> expected{{CreateSyncerMapKeyV1(def->ID, plans), true},
                                             {CreateSyncerMapKeyV1(team->ID, team->ID), false}};
  // Read without waiting, so the conversion has to be finished by the time startManager returns.
  EXPECT_EQ(storedV1("old-1"), expected);
  // An empty map is still written out as an empty V1 map here, because another device has rules to
  // convert.
  EXPECT_EQ(storedV1("old-2"), (std::map<std::string, bool>{}));
  EXPECT_TRUE(standIn->Backend().Migrated(kAlice));
  EXPECT_TRUE(flagSet());

  // Once flagged, a later start reads no map.
  addOldDevice("old-3", {{CreateSyncerMapKeyV0(def->ID, plans), false}});
  restartManager(*dev);
  // The rule given to old-3 names an existing folder and would have been converted by a first run.
  EXPECT_FALSE(storedV1("old-3"));
}

TEST_F(Migration, ABackendThatMigratedBeforeAnswersConflictAndTheFlagIsStillSet) {
  addOldDevice("old-1", {{CreateSyncerMapKeyV0(def->ID, plans), true}});
  // Set before the start, so that the manager's own report of the migration meets the conflict.
  standIn->Backend().SetMigrated(kAlice);
  startManager(*dev);
  EXPECT_EQ(storedV1("old-1"), (std::map<std::string, bool>{{CreateSyncerMapKeyV1(def->ID, plans), true}}));
  EXPECT_TRUE(flagSet());
}

TEST_F(Migration, WithoutAnyStoredRuleOnlyTheFlagIsSet) {
  addOldDevice("old-1", nlohmann::json::object());
  startManager(*dev);
  EXPECT_TRUE(flagSet());
  EXPECT_FALSE(storedV1("old-1"));
  // With no rule on any device, the backend is not told of a migration either.
  EXPECT_FALSE(standIn->Backend().Migrated(kAlice));
}

TEST_F(Migration, ALinkedCollectionThatCannotBeReadLeavesTheOtherRulesConverted) {
  auto team = shareTeam(*dev);
  ASSERT_TRUE(team);
  addOldDevice("old-1", {{CreateSyncerMapKeyV0(def->ID, plans), true},
                         {CreateSyncerMapKeyV0(team->ID, team->ID), false}});
  // Access ends only after the team is shared and its rule stored, so the manager meets a rule
  // whose collection it cannot fetch. That rule is left out and the one for plans still comes
  // through.
  standIn->Collections().RevokeUser(team->ID.str(), kAlice);
  startManager(*dev);
  EXPECT_EQ(storedV1("old-1"), (std::map<std::string, bool>{{CreateSyncerMapKeyV1(def->ID, plans), true}}));
  EXPECT_TRUE(flagSet());
}

}  // namespace
}  // namespace zx::synce2e
