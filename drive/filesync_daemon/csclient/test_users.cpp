// Test users: a complete account made on a test deployment without the crypto service; the keys
// stay in memory.

#include <fmt/format.h>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

using ojson = nlohmann::ordered_json;

// A key's public record, serialized, in standard base64.
std::string publicKeyText(const collection::PrivateKeyI& key) {
  return base64::encode(key.Public()->PublicPermissionKey().SerializeAsString());
}

}  // namespace

RequestOutcome backendHTTPClient::plainRequest(std::string_view method, std::string_view endpoint,
                                               const std::map<std::string, std::string>& parameters,
                                               const ojson* body) const {
  auto url = createURLWithParams(config_.BackendHTTPAddress(), endpoint, parameters);
  if (!url) return {std::nullopt, {url.error()}};
  auto out = sendRequest(method, *url, {{"Accept-Version", "v8"}}, "", body ? jsoniEncode(*body) : std::string());
  if (!out.answer)
    logging::UserField(userID_).WithField("errs", errsText(out.errs)).WithField("url", *url).Error("");
  return out;
}

Result<UserWithKey> backendHTTPClient::NewTestUser(const std::string& userID, const std::string& displayName) {
  auto incomplete = [](const RequestOutcome& out) { return fail(out.errs.front()); };
  // The answer decoded first, whatever its status; a body that does not decode counts as an
  // exchange that did not complete.
  auto decoded = [&](const RequestOutcome& out, std::string_view endpoint) -> Result<nlohmann::json> {
    auto doc = nlohmann::json::parse(out.answer->body, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) return doc;
    Error err(fmt::format("decode the answer of {}: not a JSON object", endpoint));
    logging::UserField(userID_).WithField("errs", errsText({err})).WithField("url", std::string(endpoint)).Error("");
    return fail(err);
  };

  // Claim the user id.
  ojson claim{{"user_id", userID}, {"display_name", displayName}};
  auto claimed = plainRequest(postRequest, "/users", {}, &claim);
  if (!claimed.answer) return incomplete(claimed);
  if (claimed.answer->status != 200) return fail(errRequest);

  // The account-setup secret.
  auto secretOut =
      plainRequest(getRequest, "/test/users/secret", {{"secret_type", "account_setup"}, {"user_id", userID}}, nullptr);
  if (!secretOut.answer) return incomplete(secretOut);
  auto secretDoc = decoded(secretOut, "/test/users/secret");
  if (!secretDoc) return fail(secretDoc.error());
  if (secretOut.answer->status != 200) return fail(errRequest);
  std::string secret;
  std::uint64_t keyVersion = 0;
  try {
    secret = secretDoc->value("secret", std::string());
    keyVersion = secretDoc->value("metadata", nlohmann::json::object()).value("key_version", std::uint64_t{0});
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("decode the answer of /test/users/secret: {}", e.what()));
  }

  // Keys and the device, made here.
  auto userKey = collection::NewKey(keyVersion);
  if (!userKey) return fail(userKey.error());
  auto deviceKey = collection::NewKey(0);
  if (!deviceKey) return fail(deviceKey.error());
  auto deviceID = collection::NewID();
  if (!deviceID) return fail(deviceID.error());
  cryptorequest::DeviceInfo device{deviceID->UUID(), fmt::format("device_name_{}", util::RandString(4, userID)),
                                   publicKeyText(*deviceKey), "macos", ""};
  auto logViewerKey = collection::NewKey(keyVersion);
  if (!logViewerKey) return fail(logViewerKey.error());
  // The log viewer's private key goes to the server sealed for the user's own key, so that the
  // user can open it later; its public record alone would be of no use to anyone.
  auto wrapped = collection::WrapPrivate(*logViewerKey, *userKey->Public());
  if (!wrapped) return fail(wrapped.error());

  ojson registration{
      {"user_id", userID},
      {"display_name", displayName},
      {"secret", secret},
      {"public_keys", {{"public_key", publicKeyText(*userKey)}, {"log_viewer_key", publicKeyText(*logViewerKey)}}},
      {"device",
       {{"device_id", device.DeviceID},
        {"device_name", device.DeviceName},
        {"public_key", device.PublicKey},
        {"platform", device.Platform},
        {"status", device.Status}}},
      {"wrapped_keys", {{"wrapped_log_viewer_private_key", base64::encode(wrapped->wrapped)}}}};
  auto registered = plainRequest(putRequest, "/users", {}, &registration);
  if (!registered.answer) return incomplete(registered);
  auto info = decoded(registered, "/users");
  if (!info) return fail(info.error());
  if (registered.answer->status != 200) return fail(errRequest);
  std::string mailCID;
  if (auto it = info->find("mail_collection_id"); it != info->end() && it->is_string()) mailCID = it->get<std::string>();

  UserWithKey out;
  out.UserKey = std::make_shared<const collection::PrivateKey>(std::move(*userKey));
  out.DeviceKey = std::make_shared<DeviceKey>(std::make_shared<const collection::PrivateKey>(std::move(*deviceKey)), device.DeviceID);
  out.UserMetadata.DisplayName = displayName;
  out.UserMetadata.UserID = userID;
  out.UserMetadata.MailCid = mailCID;
  out.UserMetadata.Device = device;
  return out;
}

}  // namespace zx::csclient
