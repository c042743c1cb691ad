/*
 * Answers per-user HTTP requests from maps held in memory and keeps a log of what its signed and
 * plain routes were asked and answered. A signed route runs the signature check, then a possible
 * forced status, then its handler and the state-changed callback; a plain route does the same
 * without the signature check. One mutex guards the maps, and the key directory is called with
 * that mutex released. Start registers the routes before the HTTP server runs and puts the TLS
 * front before it last. SaveState and LoadState turn the lasting part of the maps into JSON and
 * back.
 */
#include "standins/collection_server/backend_server.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/net/http_server.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "proto/collections.pb.h"

namespace zx::collserver {

namespace {

// The scope under which clients keep each device's sync map in the key-value store.
constexpr std::string_view kSyncMapScope = "79932802-f5d3-4e20-89df-a803c32b4abc";

using net::HttpRequest;
using net::HttpResponse;
using json = nlohmann::json;

// Each random byte encodes to two hex digits, so randomHex(16) gives a secret of 32 digits.
std::string randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  return hex::encode(bytes);
}

// Accepts a whole unsigned decimal text or nothing. "42" gives 42; "42a" stops from_chars before
// the end, "-1" has a sign it does not take for an unsigned type, and a number above 64 bits
// reports out of range, so all three give nullopt, as does an empty text.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A public key text: a serialized PublicUserKey in standard base64; gives its verify half.
std::optional<std::pair<std::uint64_t, VerifyKey>> verifyHalf(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return std::nullopt;
  ::collection::PublicUserKey record;
  // A record that parses but carries no verify key is refused here, so a caller that gets a pair
  // has a key to file, together with the version the client gave it.
  if (!record.ParseFromString(*bytes) || !record.has_verify_key()) return std::nullopt;
  VerifyKey key;
  key.protocol = record.verify_key().protocol_version();
  key.key = record.verify_key().key();
  return std::pair{record.key_version(), key};
}

HttpResponse jsonAnswer(int status, const json& body) { return HttpResponse::Json(status, body.dump()); }

// The shape in which a registered key is kept for SaveState, and which LoadState reads back field
// by field. The raw key bytes go in as base64 because a JSON string must be valid UTF-8. User keys
// are filed with an empty device.
json keyRecord(const std::string& user, const std::string& device, std::uint64_t version, const VerifyKey& key) {
  return json{{"user", user}, {"device", device}, {"version", version}, {"protocol", key.protocol},
              {"key", base64::encode(key.key)}};
}

// A notification event given by its schema name ("OVERFLOW") or its number.
std::optional<::collection::FSMessage_Notification_Event> notificationEvent(const json& v) {
  ::collection::FSMessage_Notification_Event event{};
  if (v.is_string() && ::collection::FSMessage_Notification::Event_Parse(v.get<std::string>(), &event)) return event;
  // The validity test comes before the cast, so a number the schema does not name ends in nullopt
  // and the notify route answers 400.
  if (v.is_number_integer() && ::collection::FSMessage_Notification::Event_IsValid(v.get<int>()))
    return static_cast<::collection::FSMessage_Notification_Event>(v.get<int>());
  return std::nullopt;
}

}  // namespace

// The state and the handlers behind BackendServer. The route lambdas capture this object's
// address, so it lives behind a unique_ptr and stays in place when Start hands it to the
// BackendServer; it must outlive the HTTP server's last request.
struct BackendServer::Impl {
  std::shared_ptr<KeyDirectory> keys;
  BackendOptions options;
  net::HttpServer http;
  // Null when the server speaks plain HTTP; Stop, Port and URL test it to choose between the two
  // fronts.
  std::unique_ptr<standins::tls::TLSFront> tls;

  // A test user's name reserved by POST /users. It stays open until PUT /users presents the same
  // secret, which sets registered and closes it for good.
  struct Claim {
    std::string displayName;
    std::string secret;
    bool registered = false;
  };
  struct Forced {
    int status;
    // Answers still to be forced: a negative count never runs out, and 0 means the entry is spent,
    // although it stays in the map.
    int left;
    std::string body;
  };

  // Guards the members below. It is not recursive, so a handler must have let go of it before
  // record, takeForced or the stateChanged callback runs, as SaveState takes it too.
  mutable std::mutex mu;
  // Holds just the users whose setting was changed; a user without an entry counts as on.
  std::map<std::string, bool> globalSync;
  std::map<std::string, std::vector<json>> devices;
  // Keyed by (user, key), so two users may store the same key without meeting.
  std::map<std::pair<std::string, std::string>, std::string> keyval;
  std::set<std::string> migrated;
  std::map<std::string, Claim> claims;
  // Keyed by method and route pattern, as in "GET /users/keyval"; a route with a parameter is
  // keyed with its braces, not with the value filled in.
  std::map<std::string, Forced> forced;
  std::vector<BackendExchange> exchanges;
  std::string lastRegistration;
  std::size_t stalledWorkers = 0;
  // The keys registered and expired here, which the key directory holds beside the world's.
  json registeredKeys = json{{"users", json::array()}, {"devices", json::array()}, {"expiredDevices", json::array()}};

  Impl(std::shared_ptr<KeyDirectory> k, BackendOptions o)
      : keys(std::move(k)), options(o), http(net::HttpServerOptions{.port = o.port}) {}

  // Files the exchange and passes the response through, so that a route can end in a single
  // return. The lock is taken after the exchange is built, which keeps the copying of bodies and
  // headers outside it.
  HttpResponse record(const HttpRequest& req, HttpResponse resp, std::string refusal = {}) {
    BackendExchange ex{req.method, req.path, req.target, req.body, {}, resp.status, std::move(refusal)};
    ex.headers = req.headers.fields();
    std::lock_guard lock(mu);
    exchanges.push_back(std::move(ex));
    return resp;
  }

  // Checks the signature headers; the refusal text names the failing step.
  std::optional<std::string> verifySigned(const HttpRequest& req) const {
    // An absent header reads as an empty text, so the checks below treat absent and empty alike:
    // decimal gives nullopt for it, and an empty signature is refused by its own test.
    auto header = [&](std::string_view name) { return std::string(req.headers.get(name).value_or("")); };
    if (header("Accept-Version") != "v8") return "missing Accept-Version v8";
    if (header("Content-Type") != "application/json") return "missing Content-Type application/json";
    const std::string user = header("x-user-id");
    const std::string device = header("x-device-id");
    auto dkv = decimal(header("x-device-key-version"));
    auto ukv = decimal(header("x-user-key-version"));
    auto dsig = base64::decode(header("x-device-signature"));
    auto usig = base64::decode(header("x-user-signature"));
    if (user.empty() || device.empty() || !dkv || !ukv || !dsig || !usig || dsig->empty() || usig->empty())
      return "signature headers missing or malformed";
    // The device signs path, method and body joined by semicolons, for example
    // "/users/keyval;PUT;{...}". The text must match the client's byte for byte, so the body is
    // taken as received and not parsed and written again.
    const std::string signedText = fmt::format("{};{};{}", req.path, req.method, req.body);
    auto dkey = keys->DeviceKey(user, device, *dkv);
    if (!dkey) return "unknown device key";
    if (!Verify(*dkey, signedText, *dsig)) return "device signature does not verify";
    auto ukey = keys->UserKey(user, *ukv);
    if (!ukey) return "unknown user key";
    // The user key signs the decoded bytes of the device signature, not the request text. This
    // chains the two: the user signature vouches for the request through the device signature
    // already checked above.
    if (!Verify(*ukey, *dsig, *usig)) return "user signature does not verify";
    // Expiry is looked at after both signatures, so a request with a wrong signature is told that,
    // and the expired answer is given to a request that proved it holds both keys.
    if (dkey->expired) return "device key expired";
    if (ukey->expired) return "user key expired";
    return std::nullopt;
  }

  std::optional<HttpResponse> takeForced(const std::string& route) {
    std::lock_guard lock(mu);
    auto it = forced.find(route);
    if (it == forced.end() || it->second.left == 0) return std::nullopt;
    // With ForceStatus(key, 503, 2) the count goes 2, 1, 0: two requests get 503 and the third
    // reaches the handler. A negative count is left alone and so goes on forcing.
    if (it->second.left > 0) --it->second.left;
    return HttpResponse::Json(it->second.status, it->second.body);
  }

  // A signed route: verified first, then forced statuses, then the handler with the signer.
  void signedRoute(const std::string& method, const std::string& route,
                   std::function<HttpResponse(const HttpRequest&, const std::string& user)> handler) {
    http.Handle(method, route, [this, key = method + " " + route, handler](const HttpRequest& req) {
      // The check stands before takeForced so that a refused request does not use up a forced
      // answer, and so that a forced status cannot hide a 401.
      if (auto refusal = verifySigned(req))
        return record(req, HttpResponse::Text(401, *refusal), *refusal);
      if (auto f = takeForced(key)) return record(req, std::move(*f));
      // The handler has returned by the time changed runs, so its lock on mu is released and the
      // callback may call SaveState. record comes last and therefore logs the final status,
      // including a 500 from changed.
      return record(req, changed(req, handler(req, std::string(req.headers.get("x-user-id").value_or("")))));
    });
  }

  // Tells of a change after a request that may have made one.
  HttpResponse changed(const HttpRequest& req, HttpResponse resp) {
    // A GET, or an answer of 300 and above, counts as having changed nothing. A PUT with status
    // 200 calls the callback even where the handler merely pushed a notification.
    if (req.method == "GET" || resp.status >= 300 || !options.stateChanged) return resp;
    // The change stays in memory when saving fails; the 500 replaces the handler's answer to tell
    // the client that it was not recorded.
    if (auto saved = options.stateChanged(); !saved)
      return HttpResponse::Text(500, "the change was made but not recorded: " + saved.error().message());
    return resp;
  }

  void plainRoute(const std::string& method, const std::string& route,
                  std::function<HttpResponse(const HttpRequest&)> handler) {
    http.Handle(method, route, [this, key = method + " " + route, handler](const HttpRequest& req) {
      if (auto f = takeForced(key)) return record(req, std::move(*f));
      return record(req, changed(req, handler(req)));
    });
  }

  void routes() {
    signedRoute("GET", "/users/global_sync/user/{user}", [this](const HttpRequest& req, const std::string& user) {
      if (req.param("user") != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      auto it = globalSync.find(user);
      // Global sync is on unless set: a user without an entry gets true, otherwise the stored
      // value.
      return jsonAnswer(200, json{{"sync", it == globalSync.end() || it->second}});
    });

    signedRoute("POST", "/users/devices/keys/{device}/expire", [this](const HttpRequest& req, const std::string& user) {
      std::string device(req.param("device"));
      // A device may expire its own key and no other, so the device in the path must be the one
      // that signed.
      if (device != req.headers.get("x-device-id").value_or("")) return HttpResponse::Text(403, "not your device");
      auto version = decimal(req.headers.get("x-device-key-version").value_or(""));
      // The version expired is the one that signed this request. verifySigned has already parsed
      // the same header, so the fallback to 0 is there for the type. From here on, requests signed
      // with this key version get "device key expired".
      keys->ExpireDeviceKey(user, device, version.value_or(0));
      {
        std::lock_guard lock(mu);
        // Kept as a separate list, because LoadState first adds the keys as unexpired and then
        // replays these expiries.
        registeredKeys["expiredDevices"].push_back(json{{"user", user}, {"device", device}, {"version", version.value_or(0)}});
      }
      return jsonAnswer(200, json::object());
    });

    signedRoute("GET", "/users/devices/keys", [this](const HttpRequest& req, const std::string& user) {
      if (req.query_value("user_id").value_or("") != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      json list = json::array();
      for (const auto& d : devices[user]) list.push_back(d);
      return jsonAnswer(200, json{{"devices", list}});
    });

    signedRoute("PUT", "/users/keyval", [this](const HttpRequest& req, const std::string& user) {
      auto body = json::parse(req.body, nullptr, false);
      // The object test must come first, as value() throws on anything else. A missing field
      // defaults to null, which is not a string, and so ends in 400 like a field of the wrong
      // type.
      if (!body.is_object() || !body.value("key", json()).is_string() || !body.value("val", json()).is_string())
        return HttpResponse::Text(400, "bad keyval body");
      if (body.value("user_id", std::string()) != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      keyval[{user, body["key"].get<std::string>()}] = body["val"].get<std::string>();
      return jsonAnswer(200, json::object());
    });

    signedRoute("GET", "/users/keyval", [this](const HttpRequest& req, const std::string& user) {
      if (req.query_value("user_id").value_or("") != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      auto it = keyval.find({user, std::string(req.query_value("key").value_or(""))});
      if (it == keyval.end()) return HttpResponse::Text(404, "no such key");
      return jsonAnswer(200, json{{"value", it->second}});
    });

    signedRoute("POST", "/users/migrate_sync_maps", [this](const HttpRequest& req, const std::string& user) {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || body.value("user_id", std::string()) != user)
        return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      // insert reports whether the user was new, so test and mark are one step under the lock: the
      // first request gets 200 and a repeat gets 409.
      if (!migrated.insert(user).second) return HttpResponse::Text(409, "CONFLICT");
      return jsonAnswer(200, json::object());
    });

    if (options.testRoutes) testAccountRoutes();
  }

  void testAccountRoutes() {
    plainRoute("POST", "/users", [this](const HttpRequest& req) {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || body.value("user_id", std::string()).empty())
        return HttpResponse::Text(400, "bad claim body");
      std::lock_guard lock(mu);
      // try_emplace leaves an existing claim as it is, so a repeated POST gets 409 and the secret
      // handed out earlier stays valid.
      auto [it, fresh] = claims.try_emplace(body["user_id"].get<std::string>());
      if (!fresh) return HttpResponse::Text(409, "user exists");
      it->second.displayName = body.value("display_name", std::string());
      it->second.secret = randomHex(16);
      return jsonAnswer(200, json::object());
    });

    plainRoute("GET", "/test/users/secret", [this](const HttpRequest& req) {
      if (req.query_value("secret_type").value_or("") != "account_setup")
        return HttpResponse::Text(400, "unknown secret type");
      std::lock_guard lock(mu);
      auto it = claims.find(std::string(req.query_value("user_id").value_or("")));
      if (it == claims.end()) return HttpResponse::Text(404, "no such claim");
      // The key version given here is the one registerUser demands of the user key, so a client
      // has to make its key with this version.
      return jsonAnswer(200, json{{"secret", it->second.secret},
                                  {"metadata", {{"key_version", options.testKeyVersion}}}});
    });

    plainRoute("PUT", "/users", [this](const HttpRequest& req) { return registerUser(req); });

    plainRoute("PUT", "/test/users/{user}/overflow", [this](const HttpRequest& req) {
      ::collection::FSMessage_Notification n;
      n.set_event(::collection::FSMessage_Notification::OVERFLOW);
      return pushToUser(std::string(req.param("user")), n);
    });

    // {"event": name or number}: one bare notification of that event.
    plainRoute("PUT", "/test/users/{user}/notify", [this](const HttpRequest& req) {
      auto body = json::parse(req.body, nullptr, false);
      auto event = body.is_object() ? notificationEvent(body.value("event", json())) : std::nullopt;
      if (!event) return HttpResponse::Text(400, "bad notify body");
      ::collection::FSMessage_Notification n;
      n.set_event(*event);
      return pushToUser(std::string(req.param("user")), n);
    });

    // "?sync=true|false", or the body {"sync": bool, "type": number}: the user's global sync,
    // told to the user's connections. A type this schema does not name travels as the server
    // would send it, in field 2.
    plainRoute("PUT", "/test/users/{user}/global_sync", [this](const HttpRequest& req) {
      bool sync = false;
      std::uint32_t type = 0;
      // The query wins over the body, which is then not read at all, and type stays 0.
      if (auto query = req.query_value("sync")) {
        if (*query != "true" && *query != "false") return HttpResponse::Text(400, "bad global sync query");
        sync = *query == "true";
      } else {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("sync") || !body["sync"].is_boolean() ||
            !body.value("type", json(0)).is_number_unsigned())
          return HttpResponse::Text(400, "bad global sync body");
        sync = body["sync"].get<bool>();
        type = body.value("type", json(0)).get<std::uint32_t>();
      }
      const std::string user(req.param("user"));
      {
        // The lock covers just the map write. pushToUser calls out of this class, and that must
        // not happen while mu is held.
        std::lock_guard lock(mu);
        globalSync[user] = sync;
      }
      ::collection::FSMessage_Notification n;
      n.set_event(::collection::FSMessage_Notification::GLOBAL_SYNC_CHANGE);
      auto* change = n.mutable_global_sync_change();
      change->set_sync(sync);
      change->set_user_id(user);
      if (::collection::FSMessage_Notification_GlobalSyncChange_SyncType_IsValid(static_cast<int>(type)))
        change->set_type(static_cast<::collection::FSMessage_Notification_GlobalSyncChange_SyncType>(type));
      else
        change->mutable_unknown_fields()->AddVarint(2, type);
      return pushToUser(user, n);
    });

    // One device record, as GET /users/devices/keys lists it.
    plainRoute("PUT", "/test/users/{user}/devices", [this](const HttpRequest& req) {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.value("device_id", json()).is_string())
        return HttpResponse::Text(400, "bad device body");
      std::lock_guard lock(mu);
      devices[std::string(req.param("user"))].push_back(std::move(body));
      return jsonAnswer(200, json::object());
    });

    // A device's sync map as an older client stored it: {"<key>": bool, ...}.
    plainRoute("PUT", "/test/users/{user}/syncmap/{device}", [this](const HttpRequest& req) {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return HttpResponse::Text(400, "bad sync map body");
      for (const auto& [key, value] : body.items())
        if (!value.is_boolean()) return HttpResponse::Text(400, "bad sync map body");
      // Lowercased because the key-value store matches keys exactly: for device "PC1" the entry
      // ends in "*pc1", and a client has to ask for it in that form.
      const std::string key = utf8::ToLower(std::string(kSyncMapScope) + "*" + std::string(req.param("device")));
      std::lock_guard lock(mu);
      // Stored as JSON text like any value put by a client, so GET /users/keyval returns it as a
      // string and not as an object.
      keyval[{std::string(req.param("user")), key}] = body.dump();
      return jsonAnswer(200, json::object());
    });

    plainRoute("GET", "/test/users/{user}/acks", [this](const HttpRequest& req) {
      const std::string user(req.param("user"));
      json byTopic = json::object();
      if (options.acksOf)
        for (const auto& [topic, seq] : options.acksOf(user)) byTopic[topic] = seq;
      return jsonAnswer(200, json{{"user_id", user}, {"acks", byTopic}});
    });

    plainRoute("GET", "/test/users/{user}/connections", [this](const HttpRequest& req) {
      const std::string user(req.param("user"));
      std::size_t n = options.connectionsOf ? options.connectionsOf(user) : 0;
      return jsonAnswer(200, json{{"user_id", user}, {"connections", n}});
    });

    // A worker caught for good, as by a handler that never ends: nothing lets it go, so the
    // server's stop waits for it until the program ends.
    http.Handle("PUT", "/test/stall", [this](const HttpRequest&) {
      // The wait releases mu while it sleeps, so the other routes go on working with one worker
      // fewer, and GET /test/stall can read the count. This route is registered directly with the
      // HTTP server and leaves no entry in exchanges.
      std::unique_lock lock(mu);
      ++stalledWorkers;
      std::condition_variable never;
      never.wait(lock, [] { return false; });
      return HttpResponse::Text(500, "unreachable");
    });
    plainRoute("GET", "/test/stall", [this](const HttpRequest&) {
      std::lock_guard lock(mu);
      return jsonAnswer(200, json{{"stalled", stalledWorkers}});
    });
  }

  HttpResponse pushToUser(const std::string& user, const ::collection::FSMessage_Notification& n) {
    // Without a notifyUser callback the answer is still 200, with 0 connections reached.
    std::size_t reached = options.notifyUser ? options.notifyUser(user, n) : 0;
    return jsonAnswer(200, json{{"user_id", user}, {"connections", reached}});
  }

  // Turns an open claim into a registered user with one device. The claim and secret are checked
  // first, then the keys, and the directory and maps are written after those checks, so a request
  // refused with 400, 403 or 404 files no keys.
  HttpResponse registerUser(const HttpRequest& req) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return HttpResponse::Text(400, "bad registration body");
    const std::string user = body.value("user_id", std::string());
    {
      std::lock_guard lock(mu);
      // Kept before the claim is checked, so LastRegistration also shows a registration that was
      // refused, provided its body was a JSON object.
      lastRegistration = req.body;
      auto it = claims.find(user);
      // An unknown user and one already registered get the same 404.
      if (it == claims.end() || it->second.registered) return HttpResponse::Text(404, "no open claim");
      if (body.value("secret", std::string()) != it->second.secret) return HttpResponse::Text(403, "wrong secret");
    }
    // Missing objects default to empty ones, so their fields read as empty texts and the request
    // ends in the 400 below instead of an exception.
    auto pubKeys = body.value("public_keys", json::object());
    auto device = body.value("device", json::object());
    auto userKey = verifyHalf(pubKeys.value("public_key", std::string()));
    auto logViewer = verifyHalf(pubKeys.value("log_viewer_key", std::string()));
    auto deviceKey = verifyHalf(device.value("public_key", std::string()));
    const std::string deviceID = device.value("device_id", std::string());
    if (!userKey || !logViewer || !deviceKey || deviceID.empty() ||
        body.value("wrapped_keys", json::object()).value("wrapped_log_viewer_private_key", std::string()).empty())
      return HttpResponse::Text(400, "registration keys missing");
    // With testKeyVersion 1, a user key record of version 2 is refused. The device key's version
    // is not compared; it is filed as the client gave it.
    if (userKey->first != options.testKeyVersion) return HttpResponse::Text(400, "wrong user key version");
    keys->AddUserKey(user, userKey->first, userKey->second);
    keys->AddDeviceKey(user, deviceID, deviceKey->first, deviceKey->second);
    auto mail = collection::NewID();
    if (!mail) return HttpResponse::Text(500, "no random source");
    std::lock_guard lock(mu);
    registeredKeys["users"].push_back(keyRecord(user, "", userKey->first, userKey->second));
    registeredKeys["devices"].push_back(keyRecord(user, deviceID, deviceKey->first, deviceKey->second));
    claims[user].registered = true;
    // The same fields a client reads back from GET /users/devices/keys; the public key stays in
    // the base64 text the client sent.
    devices[user].push_back(json{{"device_id", deviceID},
                                 {"device_name", device.value("device_name", std::string())},
                                 {"platform", device.value("platform", std::string())},
                                 {"public_key", device.value("public_key", std::string())},
                                 {"is_active", true}});
    return jsonAnswer(200, json{{"mail_collection_id", mail->UUID()}});
  }
};

// Writes the lasting state under one lock, so its parts fit together. The exchanges, the forced
// statuses, the last registration and the stall count are left out and start afresh after a
// restart.
std::string BackendServer::SaveState() const {
  std::lock_guard lock(impl_->mu);
  json claims = json::object();
  for (const auto& [user, c] : impl_->claims)
    claims[user] = json{{"displayName", c.displayName}, {"secret", c.secret}, {"registered", c.registered}};
  json keyval = json::array();
  // A JSON object cannot have a pair as its key, so each entry becomes an array of three: user,
  // key, value. LoadState reads them by position 0, 1 and 2.
  for (const auto& [at, value] : impl_->keyval) keyval.push_back(json{at.first, at.second, value});
  return json{{"globalSync", impl_->globalSync}, {"devices", impl_->devices},       {"keyval", keyval},
              {"migrated", impl_->migrated},     {"claims", claims},                {"keys", impl_->registeredKeys}}
      .dump();
}

// Meant for a fresh server: the key-value entries and claims are added to what is there, while the
// other maps are replaced. A missing field or a wrong type throws inside the JSON library and
// comes back as a failed Status.
Status BackendServer::LoadState(const std::string& saved) {
  try {
    const json state = json::parse(saved);
    const json& keys = state.at("keys");
    for (const auto& k : keys.at("users")) {
      auto bytes = base64::decode(k.at("key").get<std::string>());
      if (!bytes) return fail(bytes.error().wrap("a saved user key"));
      impl_->keys->AddUserKey(k.at("user"), k.at("version"), VerifyKey{k.at("protocol"), *bytes, false});
    }
    for (const auto& k : keys.at("devices")) {
      auto bytes = base64::decode(k.at("key").get<std::string>());
      if (!bytes) return fail(bytes.error().wrap("a saved device key"));
      impl_->keys->AddDeviceKey(k.at("user"), k.at("device"), k.at("version"), VerifyKey{k.at("protocol"), *bytes, false});
    }
    // Must follow the device keys above, which are added with the expired flag false.
    for (const auto& k : keys.at("expiredDevices")) impl_->keys->ExpireDeviceKey(k.at("user"), k.at("device"), k.at("version"));
    std::lock_guard lock(impl_->mu);
    // Takes over the whole key record, so that the next SaveState writes these keys again along
    // with those registered later.
    impl_->registeredKeys = keys;
    impl_->globalSync = state.at("globalSync").get<std::map<std::string, bool>>();
    impl_->devices = state.at("devices").get<std::map<std::string, std::vector<json>>>();
    for (const auto& kv : state.at("keyval")) impl_->keyval[{kv.at(0), kv.at(1)}] = kv.at(2).get<std::string>();
    impl_->migrated = state.at("migrated").get<std::set<std::string>>();
    for (const auto& [user, c] : state.at("claims").items())
      impl_->claims[user] = Impl::Claim{c.at("displayName"), c.at("secret"), c.at("registered")};
    return {};
  } catch (const json::exception& e) {
    return fail(fmt::format("the HTTP side's saved state does not read: {}", e.what()));
  }
}

Result<std::unique_ptr<BackendServer>> BackendServer::Start(std::shared_ptr<KeyDirectory> keys,
                                                            BackendOptions options) {
  auto impl = std::make_unique<Impl>(std::move(keys), options);
  // Routes are registered before the server starts, so the first request already finds its
  // handler.
  impl->routes();
  if (auto st = impl->http.Start(); !st) return fail(st.error().wrap("backend server"));
  if (!options.tlsCertFile.empty() && !options.tlsKeyFile.empty()) {
    // The front needs the HTTP server's actual port, which is settled once that has started when
    // options asked for port 0.
    auto tls = standins::tls::TLSFront::Start(options.tlsCertFile, options.tlsKeyFile, impl->http.port());
    if (!tls) return fail(tls.error().wrap("backend server"));
    impl->tls = std::move(*tls);
  }
  return std::unique_ptr<BackendServer>(new BackendServer(std::move(impl)));
}

BackendServer::BackendServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BackendServer::~BackendServer() { Stop(); }
void BackendServer::Stop() {
  // The front goes first, so it stops passing connections on before the server behind it ends. The
  // destructor calls Stop as well, so this can run a second time after an explicit call.
  if (impl_->tls) impl_->tls->Stop();
  impl_->http.Stop();
}
std::uint16_t BackendServer::Port() const { return impl_->tls ? impl_->tls->port() : impl_->http.port(); }
std::string BackendServer::URL() const {
  return impl_->tls ? fmt::format("https://127.0.0.1:{}", impl_->tls->port()) : impl_->http.base_url();
}

void BackendServer::SetGlobalSync(const std::string& userID, bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->globalSync[userID] = on;
}

// Throws the JSON library's parse error when the text is not JSON. Like the other direct setters,
// it does not call stateChanged.
void BackendServer::AddDevice(const std::string& userID, const std::string& deviceJSON) {
  std::lock_guard lock(impl_->mu);
  impl_->devices[userID].push_back(json::parse(deviceJSON));
}

void BackendServer::ForceStatus(const std::string& methodAndRoute, int status, int times, std::string body) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier entry for the same route, including its remaining count; times 0 therefore
  // switches forcing off.
  impl_->forced[methodAndRoute] = Impl::Forced{status, times, std::move(body)};
}

std::vector<BackendExchange> BackendServer::Exchanges() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exchanges;
}

std::optional<std::string> BackendServer::KeyVal(const std::string& userID, const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->keyval.find({userID, key});
  if (it == impl_->keyval.end()) return std::nullopt;
  return it->second;
}

void BackendServer::SetKeyVal(const std::string& userID, const std::string& key, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->keyval[{userID, key}] = std::move(value);
}

bool BackendServer::Migrated(const std::string& userID) const {
  std::lock_guard lock(impl_->mu);
  return impl_->migrated.contains(userID);
}

void BackendServer::SetMigrated(const std::string& userID) {
  std::lock_guard lock(impl_->mu);
  impl_->migrated.insert(userID);
}

std::string BackendServer::LastRegistration() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastRegistration;
}

}  // namespace zx::collserver
