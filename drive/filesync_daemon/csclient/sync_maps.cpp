// The per-user key/value store: device sync maps, the migration flag and the migration itself.

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {

namespace {

using ojson = nlohmann::ordered_json;

void logIncomplete(const std::string& userID, const RequestOutcome& out, std::string_view method) {
  logging::UserField(userID)
      .WithField("errs", errsText(out.errs))
      .WithField("method", std::string(method))
      .Error("http request to backend failed");
}

}  // namespace

std::pair<int, Status> backendHTTPClient::WriteKeyValRequest(const std::string& key, const std::string& data) {
  ojson body{{"key", key}, {"user_id", userID_}, {"val", data}};
  auto out = requestWithProxies(putRequest, config_.BackendHTTPAddress(), "/users/keyval", {}, &body);
  if (!out.answer) {
    logIncomplete(userID_, out, putRequest);
    return {-1, fail(out.errs.front())};
  }
  if (out.answer->status == 200) return {200, {}};
  return {out.answer->status, fail(Error(errRequest).with_status(out.answer->status))};
}

Result<std::string> backendHTTPClient::ReadRequest(const std::string& key) {
  auto out = requestWithProxies(getRequest, config_.BackendHTTPAddress(), "/users/keyval",
                                {{"key", key}, {"user_id", userID_}}, nullptr);
  if (!out.answer) {
    logIncomplete(userID_, out, getRequest);
    return fail(out.errs.front());
  }
  // Only an absent key is an empty value: reading a server failure as "empty" would let the sync
  // engine set the migration flag without migrating anything.
  if (out.answer->status == 404) return std::string();
  if (out.answer->status != 200) return fail(Error(errRequest).with_status(out.answer->status));
  auto doc = nlohmann::json::parse(out.answer->body, nullptr, false);
  auto value = doc.is_object() ? doc.find("value") : doc.end();
  if (doc.is_discarded() || !doc.is_object() || (value != doc.end() && !value->is_string() && !value->is_null())) {
    logging::UserField(userID_).WithField("result struct", "userKeyValResponse").Error("failed to parse body");
    return fail("failed to parse body: not a key/value answer");
  }
  if (value == doc.end() || value->is_null()) return std::string();
  return value->get<std::string>();
}

Status backendHTTPClient::writeFamily(const std::string& key, const ojson& value, std::string_view message,
                                      const std::string& deviceID) {
  auto [status, err] = WriteKeyValRequest(utf8::ToLower(key), jsoniEncode(value));
  if (err) return {};
  if (status == -1) return err;
  auto entry = logging::UserField(userID_).WithField("response.StatusCode", static_cast<std::int64_t>(status));
  if (!deviceID.empty()) entry = entry.WithField("deviceID", deviceID);
  entry.Error(message);
  return fail(errRequest);
}

Status backendHTTPClient::SetMigrationFlag(bool migrationFlag) {
  return writeFamily("migration-flag/" + userID_, ojson(migrationFlag), "failed to set sync map", "");
}

Status backendHTTPClient::SetSyncMap(const std::map<std::string, bool>& syncMap) {
  return writeFamily(fmt::format("{}*{}", syncMapScopeID, deviceIDText()), ojson(syncMap), "failed to set sync map",
                     "");
}

Status backendHTTPClient::FixSyncMapV1(const std::map<std::string, bool>& syncMap, const std::string& deviceID) {
  return writeFamily("sync-maps/" + deviceID, ojson(syncMap), "failed to set sync map for device", deviceID);
}

Result<std::map<std::string, bool>> backendHTTPClient::GetSyncMap(const std::string& deviceID) {
  auto value = ReadRequest(utf8::ToLower(fmt::format("{}*{}", syncMapScopeID, deviceID)));
  if (!value) return fail(value.error());
  std::map<std::string, bool> out;
  if (value->empty()) return out;
  try {
    out = nlohmann::json::parse(*value).get<std::map<std::string, bool>>();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("decode sync map: {}", e.what()));
  }
  return out;
}

Result<bool> backendHTTPClient::GetMigrationFlag() {
  auto value = ReadRequest(utf8::ToLower("migration-flag/" + userID_));
  if (!value) return fail(value.error());
  if (value->empty()) return false;
  auto doc = nlohmann::json::parse(*value, nullptr, false);
  if (!doc.is_boolean()) return fail(fmt::format("decode migration flag: not a boolean: {}", *value));
  return doc.get<bool>();
}

Status backendHTTPClient::MigrateSyncMap(const std::string& userID) {
  ojson body{{"user_id", userID}};
  auto out = requestWithProxies(postRequest, config_.BackendHTTPAddress(), "/users/migrate_sync_maps", {}, &body);
  if (!out.answer) {
    logIncomplete(userID_, out, postRequest);
    return fail(out.errs.front());
  }
  auto failed = [&](std::string_view message) { logFailedAnswer(userID_, *out.answer, postRequest, message); };
  if (out.answer->status == 409) {
    failed("migrate sync map request conflict");
    return fail("http request to backend failed with status code 409: CONFLICT");
  }
  if (out.answer->status == 200) return {};
  failed("migrate sync map request failed");
  return fail(fmt::format("http request to backend failed with status code {}", out.answer->status));
}

}  // namespace zx::csclient
