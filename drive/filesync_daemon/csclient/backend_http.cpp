#include "drive/filesync_daemon/csclient/backend_http.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/url/url.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/json_encode.hpp"

namespace zx::csclient {

namespace {

using ojson = nlohmann::ordered_json;

template <class T>
void optionalText(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) out.reset();
  else out = it->get<T>();
}

template <class T>
void member(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

std::string errsText(const std::vector<Error>& errs) {
  std::string out = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += " ";
    out += errs[i].message();
  }
  return out + "]";
}

void logFailedAnswer(const std::string& userID, const HTTPAnswer& answer, std::string_view method,
                     std::string_view message) {
  logging::UserField(userID)
      .WithField("status code", static_cast<std::int64_t>(answer.status))
      .WithField("method", std::string(method))
      .WithField("respBody", answer.body)
      .Error(message);
}

std::string jsoniEncode(const ojson& value) { return util::EncodeJSON(value); }

void from_json(const nlohmann::json& j, LockInfo& v) {
  member(j, "deleted", v.Deleted);
  member(j, "__dirty__", v.Dirty);
  optionalText(j, "lock_by_user_id", v.LockByUserID);
  optionalText(j, "lock_by_user_name", v.LockByUserName);
  optionalText(j, "lock_time", v.LockTime);
  optionalText(j, "lock_using_device", v.LockUsingDevice);
}

void from_json(const nlohmann::json& j, DeviceInfo& v) {
  member(j, "public_key", v.PublicKey);
  member(j, "metadata", v.Metadata);
  optionalText(j, "role", v.Role);
  optionalText(j, "client_version", v.ClientVersion);
  member(j, "device_id", v.DeviceID);
  member(j, "platform", v.Platform);
  member(j, "device_name", v.DeviceName);
  member(j, "__dirty__", v.Dirty);
  optionalText(j, "wrapped_user_key", v.WrappedUserKey);
  optionalText(j, "last_update", v.LastUpdate);
  member(j, "lock_info", v.LockInfo);
  member(j, "is_active", v.IsActive);
  member(j, "last_access_attempt", v.LastAccessAttempt);
  member(j, "last_access_success", v.LastAccessSuccess);
  member(j, "valid_until", v.ValidUntil);
}

ProxyFetcher CryptoServiceProxies() { return cryptorequest::FetchProxies; }

namespace {

// Each connection, to the server or to a proxy, is dialled within the dial limit and then has
// its deadline for everything that follows; no connection outlives its request.
std::unique_ptr<httpclient::HTTPClient> newAgent(const AgentLimits& limits) {
  httpclient::ClientSettings s;
  s.dialTimeout = limits.dialTimeout;
  s.tlsHandshakeTimeout = std::chrono::milliseconds(0);
  s.responseHeaderTimeout = std::chrono::milliseconds(0);
  s.overallTimeout = limits.dialTimeout + limits.connectionDeadline;
  s.connectionDeadline = limits.connectionDeadline;
  s.reuseConnections = false;
  return std::make_unique<httpclient::HTTPClient>(s);
}

}  // namespace

backendHTTPClient::backendHTTPClient(const csConfigI& config, std::string userID,
                                     std::shared_ptr<const collection::PrivateKeyI> userKey,
                                     std::shared_ptr<const collection::DeviceKeyI> deviceKey, ProxyFetcher proxies,
                                     AgentLimits limits)
    : config_(config),
      userID_(std::move(userID)),
      userKey_(std::move(userKey)),
      deviceKey_(std::move(deviceKey)),
      proxies_(std::move(proxies)),
      limits_(std::move(limits)),
      http_(newAgent(limits_)) {}

backendHTTPClient::backendHTTPClient(const csConfigI& config, AgentLimits limits)
    : config_(config), limits_(std::move(limits)), http_(newAgent(limits_)) {}

backendHTTPClient::~backendHTTPClient() = default;

Result<std::unique_ptr<backendHTTPClient>> backendHTTPClient::ForTestUsers(const csConfigI& config,
                                                                           const util::Mode& mode,
                                                                           AgentLimits limits) {
  if (mode.ZembrixMode() == "prod" || mode.ZembrixMode() == "docker_prod") return fail(errTestUsersInProd);
  return std::unique_ptr<backendHTTPClient>(new backendHTTPClient(config, std::move(limits)));
}

std::string backendHTTPClient::deviceIDText() const { return deviceKey_ ? deviceKey_->GetDeviceID() : std::string(); }

Result<std::pair<HeaderMap, std::string>> backendHTTPClient::createReqBodyAndHeader(std::string_view method,
                                                                                    std::string_view endpoint,
                                                                                    const ojson* body) const {
  if (!userKey_ || !deviceKey_) return fail("signed request: the client has no user key or device key");
  HeaderMap headers{{"Accept-Version", "v8"}, {"x-user-id", userID_}, {"x-device-id", deviceIDText()}};
  std::string bodyText;
  if (body != nullptr) bodyText = jsoniEncode(*body);
  const std::string signedText = fmt::format("{};{};{}", endpoint, method, bodyText);
  auto deviceSig = deviceKey_->Sign(signedText);
  if (!deviceSig) return fail(deviceSig.error());
  headers["x-device-key-version"] = std::to_string(deviceSig->key_version);
  headers["x-device-signature"] = base64::encode(deviceSig->signature);
  auto userSig = userKey_->Sign(deviceSig->signature);
  if (!userSig) return fail(userSig.error());
  headers["x-user-key-version"] = std::to_string(userSig->keyVersion);
  headers["x-user-signature"] = base64::encode(userSig->signature);
  return std::pair{std::move(headers), std::move(bodyText)};
}

Result<std::string> backendHTTPClient::createURLWithParams(std::string_view server, std::string_view endpoint,
                                                           const std::map<std::string, std::string>& parameters) {
  const std::string text = std::string(server) + std::string(endpoint);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("parse \"{}\": {}", logging::RedactURLUserInfo(text), parsed.error().message()));
  boost::urls::url url(*parsed);
  url.remove_query();
  if (!parameters.empty()) {
    // std::map keeps the keys sorted; every value escaped as a query component.
    std::string query;
    for (const auto& [k, v] : parameters) {
      if (!query.empty()) query += '&';
      query += zx::url::query_escape(k) + "=" + zx::url::query_escape(v);
    }
    url.set_encoded_query(query);
  }
  return std::string(url.buffer());
}

RequestOutcome backendHTTPClient::sendRequest(std::string_view method, const std::string& url,
                                              const HeaderMap& headers, const std::string& proxy,
                                              const std::string& body) const {
  if (method != putRequest && method != getRequest && method != postRequest) return {std::nullopt, {Error(errorRequestType)}};
  httpclient::Request req{.method = method, .url = url, .proxy = proxy, .caFile = limits_.caFile};
  req.headers.emplace_back("Content-Type", "application/json");
  for (const char* name : {"Accept-Version", "x-user-id", "x-user-key-version", "x-device-id", "x-device-key-version",
                           "x-device-signature", "x-user-signature"}) {
    auto it = headers.find(name);
    if (it != headers.end()) req.headers.emplace_back(name, it->second);
  }
  if (!body.empty()) req.body = body;
  auto answer = http_->Do(req);
  if (!answer) return {std::nullopt, {answer.error()}};
  return {HTTPAnswer{answer->status, std::move(answer->body)}, {}};
}

RequestOutcome backendHTTPClient::requestWithProxies(std::string_view method, std::string_view server,
                                                     std::string_view endpoint,
                                                     const std::map<std::string, std::string>& parameters,
                                                     const ojson* body) const {
  // Ids in the path travel percent-encoded; what is signed is the path as the server decodes it.
  auto origin = boost::urls::parse_origin_form(endpoint);
  if (!origin) return {std::nullopt, {Error(fmt::format("parse \"{}\": {}", endpoint, origin.error().message()))}};
  auto built = createReqBodyAndHeader(method, std::string(origin->path()), body);
  if (!built) return {std::nullopt, {built.error()}};
  auto url = createURLWithParams(server, endpoint, parameters);
  if (!url) return {std::nullopt, {url.error()}};

  std::vector<util::Proxies> proxies;
  if (proxies_) {
    auto fetched = proxies_(config_.CryptoAddress(), *url, userID_);
    if (fetched) proxies = std::move(*fetched);
    else
      logging::UserField(userID_).WithField("err", fetched.error()).Warn("failed to request proxy info");
  }
  for (const auto& record : proxies) {
    std::string proxy;
    RequestOutcome out;
    auto parsed = record.HTTPSProxyURL(userID_);
    if (!parsed) out.errs.push_back(parsed.error());
    else {
      if (*parsed) proxy = (*parsed)->text;
      out = sendRequest(method, *url, built->first, proxy, built->second);
    }
    if (out.answer) return out;
    logging::UserField(userID_)
        .WithField("errs", errsText(out.errs))
        .WithField("proxy", logging::RedactURLUserInfo(record.HTTPS))
        .Error("proxied request: failed");
  }
  auto out = sendRequest(method, *url, built->first, "", built->second);
  if (!out.answer) logging::UserField(userID_).WithField("errs", errsText(out.errs)).Error("direct request: failed");
  return out;
}

Result<bool> backendHTTPClient::GetGlobalSync(const std::string& userID) {
  const std::string endpoint = "/users/global_sync/user/" + httpclient::PathSegment(userID);
  auto out = requestWithProxies(getRequest, config_.BackendHTTPAddress(), endpoint, {}, nullptr);
  if (!out.answer) {
    logging::UserField(userID_)
        .WithField("errs", errsText(out.errs))
        .WithField("method", "GET")
        .Error("HTTP request to backend failed");
    return fail(out.errs.front().wrap("HTTP request to backend failed"));
  }
  if (out.answer->status == 200) {
    auto doc = nlohmann::json::parse(out.answer->body, nullptr, false);
    auto sync = doc.is_object() ? doc.find("sync") : doc.end();
    if (doc.is_discarded() || !doc.is_object() || (sync != doc.end() && !sync->is_boolean())) {
      Error err("cannot decode the global sync answer");
      logging::UserField(userID_).WithField("error", err).Error("Failed to unmarshal global sync response");
      return fail(err.wrap("Failed to unmarshal global sync response"));
    }
    return sync != doc.end() && sync->get<bool>();
  }
  logFailedAnswer(userID_, *out.answer, getRequest, "Get global sync request failed");
  return fail(fmt::format("HTTP request to backend failed with status code {}", out.answer->status));
}

Status backendHTTPClient::ForceExpireDeviceKeys() {
  const std::string endpoint = fmt::format("/users/devices/keys/{}/expire", httpclient::PathSegment(deviceIDText()));
  auto out = requestWithProxies(postRequest, config_.BackendHTTPAddress(), endpoint, {}, nullptr);
  if (!out.answer) {
    logging::UserField(userID_).WithField("errs", errsText(out.errs)).Error("force expire device key request failed");
    return fail(out.errs.front());
  }
  if (out.answer->status == 200) {
    logging::UserField(userID_).Info("force expire device key request succeeded");
    return {};
  }
  logging::UserField(userID_)
      .WithField("status code", static_cast<std::int64_t>(out.answer->status))
      .WithField("respBody", out.answer->body)
      .Error("force expire device key request failed");
  return fail(fmt::format("force expire device key failed with status code {}", out.answer->status));
}

Result<std::vector<DeviceInfo>> backendHTTPClient::GetUsersDevicesKeys(const std::string& userID) {
  auto out = requestWithProxies(getRequest, config_.BackendHTTPAddress(), "/users/devices/keys",
                                {{"user_id", userID}}, nullptr);
  if (!out.answer) {
    logging::UserField(userID_)
        .WithField("errs", errsText(out.errs))
        .WithField("method", "GET")
        .Error("http request to backend failed");
    return fail(out.errs.front());
  }
  auto failed = [&](std::string_view message) { logFailedAnswer(userID_, *out.answer, getRequest, message); };
  if (out.answer->status == 409) {
    failed("get user devices keys request conflict");
    return fail("http request to backend failed with status code 409: CONFLICT");
  }
  if (out.answer->status != 200) {
    failed("get user devices keys request failed");
    return fail(fmt::format("http request to backend failed with status code {}", out.answer->status));
  }
  try {
    auto doc = nlohmann::json::parse(out.answer->body);
    std::vector<DeviceInfo> devices;
    member(doc, "devices", devices);
    return devices;
  } catch (const nlohmann::json::exception& e) {
    logging::UserField(userID_).WithField("result struct", "devices").Error("failed to parse body");
    return fail(fmt::format("failed to parse body: {}", e.what()));
  }
}

}  // namespace zx::csclient
