#pragma once

// The demo user's world with listings at hand: folders listed as a background population lists
// them, the sync root listed by its prefetch; and collections of a second user shared with the
// demo user through the daemon's sharing routes.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/shell_record.hpp"
#include "platform/shell/shellapi.hpp"
#include "provider/drive_interface/callback/materializer.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {

using usercontext::TransferState;

class FollowTheServer : public ProviderWorld {
 protected:
  FollowTheServer() { bindSyncRootPrefetch = true; }

  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    user->SetConnectionKey(connectionKey);
    auto browse = user->DriveFuncs.BrowseDir;
    user->DriveFuncs.BrowseDir = [this, browse](const zx::Context& ctx, std::string_view uid, std::string_view local,
                                                const cldapi::EntryInfoRequest& entry, std::string_view addr,
                                                drivetype::BrowseCursor cursor, std::int64_t pageSize,
                                                std::string_view requestID) {
      std::function<void()> hold;
      {
        std::lock_guard lock(mu);
        if (local == syncRoot()) ++rootBrowses;
        if (local == syncRoot() && !rootHolds.empty()) {
          hold = std::move(rootHolds.front());
          rootHolds.erase(rootHolds.begin());
        }
      }
      if (hold) hold();
      return browse(ctx, uid, local, entry, addr, cursor, pageSize, requestID);
    };
  }

  // Lists a folder below the root as a background population would.
  zx::Status listFolder(const std::string& rel) {
    auto info = placeholder::EntryInfoFromPath(path(rel));
    if (!info) return zx::fail(info.error());
    callback::Materializer materializer;
    return callback::executeFetchFlow(user->Ctx, *info, path(rel), *user, "", "test-trace", "[TEST] ", user->LogEntry,
                                      materializer);
  }
  void prefetch() { user->RescanAndRefetchSyncRoot("test-trace", user->LogEntry); }

  cldapi::EntryInfoRequest identityOf(const std::string& rel) const {
    auto info = placeholder::EntryInfoFromPath(path(rel));
    EXPECT_TRUE(info) << rel << ": " << info.error().message();
    return info.value_or(cldapi::EntryInfoRequest{});
  }
  bool exists(const std::string& rel) const { return platform::fs::Lstat(path(rel)).has_value(); }
  std::optional<TransferState> rootState() const { return user->DirStateTracker->Load(syncRoot()); }
  std::size_t rootNotices() const {
    std::size_t n = 0;
    for (const auto& c : platform::shell::testing::RecordedShellCalls())
      n += c.event == platform::shell::SHCNE_UPDATEITEM && c.item == syncRoot() ? 1 : 0;
    return n;
  }

  std::mutex mu;
  int rootBrowses = 0;
  std::vector<std::function<void()>> rootHolds;
};

inline const std::string kOwner = "owner@zembrix.test";

// Collections of a second user shared with the demo user through the daemon's sharing routes.
class SharedWithTheUser : public FollowTheServer {
 protected:
  SharedWithTheUser() { worldUsers = {kDemoUser, kOwner}; }

  Result<std::string> put(const std::string& route, const drivehttp::Form& form) const {
    return drivehttp::CallHTTPEndByte(Context(), form, daemonAddr(), route);
  }

  // A collection of the owner's, shared with the demo user with `permission` and accepted.
  void sharedCollection(const std::string& name, const std::string& permission) {
    auto made = put("/collection/create", {{"uid", kOwner}, {"name", name}});
    ASSERT_TRUE(made) << made.error().message();
    const auto id = nlohmann::json::parse(*made)["id"].get<std::string>();
    auto shared = put("/share/coll", {{"uid", kOwner}, {"uids", kDemoUser}, {"collpermission", permission},
                                      {"collid", id}, {"collname", name}});
    ASSERT_TRUE(shared) << shared.error().message();
    acceptShare(name, id);
  }

  // The demo user takes the owner's invitation to the collection `id` (base64url), which then
  // shows in the user's root under `name`.
  void acceptShare(const std::string& name, const std::string& id) {
    nlohmann::json invite;
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] {
          auto listed = put("/shared/list", {{"uid", kDemoUser}});
          if (!listed) return false;
          for (const auto& s : nlohmann::json::parse(*listed))
            if (s.value("collid", "") == id) invite = s;
          return !invite.is_null();
        },
        std::chrono::seconds(60)))
        << name;
    auto accepted = put("/share/respond", {{"uid", kDemoUser},
                                           {"collid", id},
                                           {"shareId", invite["shareid"].get<std::string>()},
                                           {"shareName", name},
                                           {"accept", "true"}});
    ASSERT_TRUE(accepted) << accepted.error().message();
    collections[name] = *drivetype::Base64URLIDToID(id);
  }

  // The root listed again until the link folder `name` shows in it.
  bool linkShown(const std::string& name) {
    return zx::testing::WaitFor(
        [&] {
          user->DirStateTracker->Store(syncRoot(), TransferState::Rescanned);
          prefetch();
          return exists(name);
        },
        std::chrono::seconds(60));
  }

  // A file the owner uploads into the root of a shared collection.
  cldapi::EntryInfoRequest ownersFile(const std::string& collection, const std::string& name) {
    const auto link = identityOf(collection);
    auto e = fileEntry();
    e.Info.CollUUID = collections.at(collection);
    e.Info.ParentUUID = e.Info.MaintainerUUID = link.Info.RootDirUUID;
    uploadAs(kOwner, "C:\\sync\\Zembrix-" + kOwner + "\\" + name, e, "the owner's " + name);
    return e;
  }

  // A folder the owner makes in the root of a shared collection.
  cldapi::EntryInfoRequest ownersFolder(const std::string& collection, const std::string& name) {
    return ownersFolderIn(collections.at(collection), identityOf(collection).Info.RootDirUUID, name);
  }
  // A folder the owner makes in the folder `parent` of the owner's collection `coll`.
  cldapi::EntryInfoRequest ownersFolderIn(const uuid::Bytes& coll, const uuid::Bytes& parent, const std::string& name) {
    drivehttp::LocalCreateRequest request{.Path = "C:\\sync\\Zembrix-" + kOwner + "\\" + name, .UserID = kOwner};
    request.EntryInfo = entryOfKind("DIR");
    request.EntryInfo.Info.CollUUID = coll;
    request.EntryInfo.Info.ParentUUID = request.EntryInfo.Info.MaintainerUUID = parent;
    request.EntryInfo.Info.RootDirUUID = {};
    auto sent = drivehttp::SendCreateRequest({.is_dir = true}, request, daemonAddr(), drivehttp::NewLocalChangesFuncs());
    EXPECT_TRUE(sent) << name << ": " << sent.error().message();
    return request.EntryInfo;
  }

  std::size_t shellToldAbout(const std::string& p) const {
    std::size_t n = 0;
    for (const auto& c : platform::shell::testing::RecordedShellCalls())
      n += c.event == platform::shell::SHCNE_UPDATEITEM && c.item == p ? 1 : 0;
    return n;
  }

  std::map<std::string, zx::uuid::Bytes> collections;
};

}  // namespace zx::skyfold::testing
