#include "drive/cli/upload/session.hpp"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "drive/filesync_daemon/watcher/filter.hpp"

namespace zx::cli::upload {

namespace {

constexpr auto kPollTime = std::chrono::seconds(5);
constexpr std::chrono::seconds kPingLimit{30};

Status ping(httpclient::HTTPClient& client, const std::string& url) {
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  auto res = client.Do(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(res->statusText);
  return {};
}

}  // namespace

Status PingDriveAndCryptoDaemons(const util::ConfigI& config) {
  auto settings = httpclient::DialAndOverallLimits(kPingLimit, std::chrono::milliseconds(0));
  settings.connectionDeadline = kPingLimit;
  httpclient::HTTPClient client(settings);
  if (auto st = ping(client, fmt::format("{}/ping", config.CryptoAddress())); !st) return st;
  return ping(client, fmt::format("http://{}/ping", config.DaemonAddress()));
}

void Session::Teardown(std::string_view userID) {
  logging::UserField(userID).WithField("id", id).Info("*** Closing the session ...");
  if (Uploader) Uploader->Teardown();
}

Result<std::unique_ptr<Session>> NewSession(Cancellable cancelCtx, const util::ConfigI& config,
                                            const std::string& givenUserID, const std::string& dest, bool createTarget,
                                            bool enableLocalSync, const std::string& id, unsigned numWorkers) {
  if (auto st = PingDriveAndCryptoDaemons(config); !st) return fail(st.error());

  auto uks = std::make_shared<userkeys::CryptoKeySource>(config.CryptoAddress());
  std::optional<cryptorequest::CryptoUser> user;
  for (auto& u : uks->GetAvailableUsers()) {
    if (utf8::EqualIgnoringCase(u.UserID, givenUserID)) {
      user = std::move(u);
      break;
    }
  }
  if (!user) return fail(fmt::format("user {} not found", givenUserID));
  // The machine's spelling of the id from here on: the servers know the user by it.
  const std::string userID = user->UserID;
  std::shared_ptr<const collection::PrivateKeyI> userKey = uks->GetUserKey(userID, userID);
  std::shared_ptr<collection::DeviceKeyI> deviceKey = uks->RemoteDeviceKey(userID, user->Device.DeviceID);

  auto session = std::make_unique<Session>();
  session->id = id;
  session->uks = uks;
  auto csConfig = std::make_shared<csclient::CSConfig>(config);
  session->csConfig = csConfig;
  auto made = csclient::NewWS(*csConfig, userID, userKey, deviceKey);
  if (!made) return fail(made.error());
  std::shared_ptr<csclient::Client> ws = *made;
  auto failWith = [&](const Error& err) -> Result<std::unique_ptr<Session>> {
    std::cout << "cleaning up ws resources as session init failed" << std::endl;
    session->Uploader.reset();
    ws->Stop();
    return fail(err);
  };
  NewWSFunc newWS = [csConfig, userID, userKey, deviceKey]() -> Result<std::shared_ptr<csclient::CSClientI>> {
    auto c = csclient::NewWS(*csConfig, userID, userKey, deviceKey);
    if (!c) return fail(c.error());
    return std::shared_ptr<csclient::CSClientI>(*c);
  };
  auto build = [&](std::shared_ptr<const collection::CollectionI> coll) -> Status {
    auto u = NewUploader(cancelCtx, config, userID, std::move(coll), numWorkers, ws, newWS, kPollTime);
    if (!u) return fail(u.error());
    session->Uploader = std::move(*u);
    return {};
  };

  auto target = ResolveTargetCollection(cancelCtx.ctx, id, *ws, dest, !createTarget);
  if (target) {
    if (auto st = build(*target); !st) return failWith(st.error());
    return session;
  }
  if (!createTarget || target.error().message() != fmt::format("target coll with name {} not found", dest))
    return failWith(target.error());

  const std::string creating = fmt::format("creating the target collection: {}", dest);
  std::cout << creating << std::endl;
  logging::UserField(userID).WithField("id", id).Info(creating);
  auto created = createCollection(*userKey, *ws, dest);
  if (!created) return failWith(created.error());
  if (auto st = build(*created); !st) return failWith(st.error());
  if (!enableLocalSync) {
    auto off = session->Uploader->disableLocalSync(**created, (*created)->GetID(),
                                                   {{"id", id},
                                                    {"targetCollID", (*created)->GetID().String()},
                                                    {"targetCollName", dest}});
    if (!off) return failWith(off.error());
  }
  auto def = ws->FetchDefaultCollection();
  if (!def) return failWith(def.error());
  if (!(*def)->RootDirInfo) return failWith(Error("the default collection has no root directory"));
  auto linkID = collection::NewID();
  if (!linkID) return failWith(linkID.error());
  auto linkVer = collection::NewVer();
  if (!linkVer) return failWith(linkVer.error());
  const auto& root = *(*def)->RootDirInfo;
  auto linked = ws->CreateLink((*def)->ID, (*created)->GetID(), *(*def)->Keys, root.ID, root.Version, root.Key, dest,
                               *linkID, *linkVer);
  if (!linked) return failWith(linked.error());
  return session;
}

Status IsNameSanitized(std::string_view n) {
  auto [safe, reason] = util::IsFileSystemSafe(n);
  if (!safe) return fail(reason);
  if (watcher::DoNotUploadFilename(n)) return fail(fmt::format("unsupported upload name: {}", n));
  return {};
}

}  // namespace zx::cli::upload
