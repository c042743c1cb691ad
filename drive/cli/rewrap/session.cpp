/*
 * Opens a session in steps: user and device keys from the crypto service, then a client, then the
 * collection, and last the Session that takes them all over. Until the client exists, a failure
 * just returns; after that, the client must be stopped by hand.
 */
#include <iostream>

#include "common/utf8.hpp"
#include "drive/cli/rewrap/rewrap.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cli::rewrap {

namespace {

// The device of the machine's first account of that user, letter case aside; empty when the
// service lists no such account.
std::string deviceIDOf(userkeys::UserKeySource& uks, const std::string& userID) {
  for (const auto& u : uks.GetAvailableUsers())
    if (utf8::EqualIgnoringCase(u.UserID, userID)) return u.Device.DeviceID;
  return {};
}

}  // namespace

void Session::Teardown() {
  logging::UserField(userID).WithField("id", id).Info("*** Closing the session ...");
  if (Rewrapper) Rewrapper->Teardown();
}

Result<std::unique_ptr<Session>> NewSession(Cancellable cancelCtx, const util::ConfigI& config,
                                            const std::string& userID, const std::string& sessionID,
                                            const ID& collectionID) {
  auto uks = std::make_shared<userkeys::CryptoKeySource>(config.CryptoAddress());
  const std::string deviceID = deviceIDOf(*uks, userID);
  std::shared_ptr<const collection::PrivateKeyI> userKey = uks->GetUserKey(userID, userID);
  std::shared_ptr<collection::DeviceKeyI> deviceKey = uks->RemoteDeviceKey(userID, deviceID);

  auto csConfig = std::make_shared<const csclient::CSConfig>(config);
  auto made = csclient::NewWS(*csConfig, userID, userKey, deviceKey);
  if (!made) return fail(made.error());
  std::shared_ptr<csclient::Client> ws = *made;

  // Gathers the failures of fetching and of the protocol check in one result, so that a single
  // place below stops the client for both.
  auto loaded = [&]() -> Result<collection::CollectionV2> {
    auto coll = ws->FetchCollection(collectionID);
    if (!coll) return fail(coll.error());
    const auto* v2 = collection::ToV2(**coll);
    if (!v2) return fail(Error(collection::ErrExpectedCollectionV2));
    // Returns a copy, because v2 points into the fetched collection, which ends with this lambda.
    return *v2;
  }();
  if (!loaded) {
    std::cout << "cleaning up ws resources as session init failed" << std::endl;
    ws->Stop();
    return fail(loaded.error());
  }

  auto session = std::make_unique<Session>();
  session->id = sessionID;
  session->uks = std::move(uks);
  // Only the pointer moves; the settings stay at the address that NewWS was given.
  session->csConfig = std::move(csConfig);
  // From here on the rewrapper holds the client, and the session's Teardown reaches it through
  // there.
  session->Rewrapper = NewRewrapper(std::move(cancelCtx), userID, std::move(*loaded), std::move(ws));
  session->userID = userID;
  return session;
}

}  // namespace zx::cli::rewrap
