/*
 * Answers the crypto service's routes from a world held in memory. State::serve takes each routed
 * request, records it if asked to and applies a fault set for its route; otherwise run parses the
 * body, locks the world and calls the route's function, whose Answer becomes the JSON reply.
 * worldMu guards the world, while hookMu guards the faults, the parked requests and the request
 * log; State never takes one while holding the other. The control routes under /_test/ go to the
 * server directly, past faults and recording, and change the same state as the class's public
 * methods.
 */
#include "standins/crypto_service/service.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "common/base64.hpp"
#include "common/net/http_server.hpp"
#include "common/ring_log.hpp"
#include "common/uuid.hpp"
#include "common/utf8.hpp"
#include "standins/crypto_service/request_body.hpp"

namespace zx::cryptoservice {

using ojson = nlohmann::ordered_json;
using net::HttpRequest;
using net::HttpResponse;
using net::Responder;

namespace {

// What a route handler gives back: a status and a JSON body (never empty).
struct Answer {
  int status = 200;
  ojson body;
};

Answer ok(ojson body) { return {200, std::move(body)}; }
Answer refuse(int status, std::string message) { return {status, ojson{{"error", std::move(message)}}}; }

// A request's JSON body as a route reads it. Type mismatches of members are answered 400.
struct Call {
  // The body's long texts are views into req.body, so a Call must not outlive its request and that
  // text must not change meanwhile.
  const HttpRequest& req;
  RequestBody body;

  std::string param(std::string_view name) const { return std::string(req.param(name)); }

  std::string text(const char* key) const { return body.text(key); }
  // Only an absent member gives the default here and in number(). A null one throws a type error,
  // whereas text() reads null as empty.
  bool flag(const char* key) const { return body.members.value(key, false); }
  std::uint64_t number(const char* key) const { return body.members.value(key, std::uint64_t{0}); }

  // A byte-string member: standard base64, or the text itself when is_text is set.
  Result<std::string> bytes(const char* key) const {
    // With is_text set, "bQ==" stands for its own four characters; without it, for the single byte
    // "m".
    if (flag("is_text")) return text(key);
    auto decoded = body.decoded(key);
    // The member's name is added, so that the 400 answer tells which one could not be decoded.
    if (!decoded) return fail(decoded.error().wrap(key));
    return decoded;
  }
  std::string encodeBytes(std::string_view raw) const {
    return flag("is_text") ? std::string(raw) : base64::encode(raw);
  }
};

using RouteFn = std::function<Answer(const Call&, World&)>;

ojson cryptoUserJSON(const User& u) {
  const Device* d = u.localDevice();
  // A user without a device on this machine still gets a "device" member, an empty object, and a
  // device without a key gets an empty public_key.
  ojson device = ojson::object();
  if (d != nullptr) {
    const auto* key = d->newestKey();
    device = {{"device_id", d->deviceID},
              {"device_name", d->deviceName},
              {"public_key", key ? base64::encode(key->key->verifyKey()) : std::string()},
              {"platform", d->platform},
              {"status", d->status}};
  }
  return {{"display_name", u.displayName}, {"mail_cid", u.mailCID},     {"password", u.password},
          {"user_id", u.userID},           {"luser_info", u.luserInfo}, {"org_info", {{"org_id", u.orgID}}},
          {"device", device}};
}

// The local account on whose behalf a private-key operation is asked.
Result<const User*> actingUser(const Call& c, const World& w) {
  // The pointer leads into the world and holds only while run keeps its lock, that is, until the
  // route's function returns. The same goes for what exportOf and exportMessage find.
  const User* u = w.findUser(c.param("user"));
  if (u == nullptr) return fail("user not found");
  return u;
}

Answer signAs(const Call& c, World& w, bool device) {
  auto acting = actingUser(c, w);
  if (!acting) return refuse(404, acting.error().message());
  const User& u = **acting;
  // The path names the acting account and the body the signer; both must be the same user, or the
  // call ends in 403 before the message is decoded.
  if (!SameUserID(c.text("sign_as"), u.userID)) return refuse(403, "cannot sign as another user");
  auto msg = c.bytes("plaintext");
  if (!msg) return refuse(400, msg.error().message());
  if (device) {
    // The device key is that of the user's device on this machine, in its newest version.
    const Device* d = u.localDevice();
    const DeviceKeyEntry* k = d ? d->newestKey() : nullptr;
    if (k == nullptr) return refuse(404, "user has no device key");
    return ok({{"signature", base64::encode(k->key->sign(*msg))}, {"key_version", k->key->version()}});
  }
  const UserKeyEntry* k = u.newestKey();
  if (k == nullptr) return refuse(404, "user has no key");
  auto sig = k->key->sign(*msg);
  // Answered 500, not 400: the message was already read correctly, so the failure is not the
  // request's.
  if (!sig) return refuse(500, sig.error().message());
  return ok({{"signature", base64::encode(*sig)}, {"key_version", k->key->version()}});
}

Answer decryptWith(const User& u, std::uint64_t version, Result<std::string> ciphertext, const Call& c) {
  if (!ciphertext) return refuse(400, ciphertext.error().message());
  // A request that names no version asks for version 0, the default of number(), and gets 400
  // unless such a key exists.
  const UserKeyEntry* k = u.keyOfVersion(version);
  if (k == nullptr) return refuse(400, "no key of version " + std::to_string(version));
  auto plain = k->key->unwrap(*ciphertext);
  if (!plain) return refuse(400, plain.error().message());
  // is_text governs only how the plaintext is returned here; both callers decode the ciphertext as
  // base64 whatever it says.
  return ok({{"plaintext", c.encodeBytes(*plain)}});
}

Result<const Export*> exportOf(const Call& c, const World& w) {
  const Export* e = w.findExport(c.param("export"));
  if (e == nullptr) return fail("export not found");
  if (!SameUserID(e->userID, c.param("user"))) return fail("export belongs to another user");
  return e;
}

Result<const ExportMessage*> exportMessage(const Call& c, const World& w) {
  auto e = exportOf(c, w);
  if (!e) return fail(e.error());
  for (const auto& m : (*e)->messages) {
    // All four of collection, id, version and recipient must match. The version is compared as
    // text, so "01" does not find "1".
    if (SameUserID(m.collectionID, c.text("collection_id")) && SameUserID(m.id, c.text("id")) &&
        m.version == c.text("version") && SameUserID(m.forUserID, c.text("for_user_id"))) {
      return &m;
    }
  }
  return fail("message not found");
}

// Tells the cases apart by the exact text that exportOf gives; changing the words in one place
// alone would turn the 403 into a 404.
int exportStatus(const Error& err) { return err.message() == "export belongs to another user" ? 403 : 404; }

struct RouteDef {
  std::string method;
  std::string route;
  bool jsonBody;  // false: the route reads no body and takes a request without one
  RouteFn fn;
  // Must be true for a route that writes to the world. Every function gets a World it could
  // change, so the compiler does not catch a missing flag, and the write would then run under the
  // shared lock.
  bool changesWorld = false;  // others run side by side
};

// Bodies up to this size are kept in the request log; a larger one (a block to sign) only by
// its size, so that the log holds no copy of a block once it has been answered.
constexpr std::size_t kRecordedBodyLimit = 64 * 1024;

}  // namespace

struct Parked {
  // Points into State::defs, whose elements stay in place once the routes are registered.
  const RouteDef* def;
  // Kept unparsed: run reads the body only on release, so its views point into the request where
  // it then lies.
  HttpRequest req;
  Responder respond;
};

struct CryptoService::State {
  // Must stay declared before server: members are built in this order, and the server's address
  // and port are read from this member after the constructor's argument has been moved into it.
  ServiceOptions options;
  net::HttpServer server;

  // Shared by the routes that only read the world: signing requests run side by side.
  mutable std::shared_mutex worldMu;
  World world;

  mutable std::mutex hookMu;
  // Keyed by the route's pattern, such as "/post/{user}/sign", not by a request's path; "*" stands
  // for every route without an entry of its own.
  std::map<std::string, Fault> faults;
  std::deque<Parked> hung;
  RingLog<RecordedRequest> requests{kRequestLogLimit};

  // The server's handlers hold references to these elements, so nothing may be added after
  // addRoutes has registered them: a growing vector would move them away.
  std::vector<RouteDef> defs;

  // Routes answer on their connection's I/O thread; with several, the block-sized signing
  // requests of uploads running at once are read and parsed side by side.
  static constexpr std::size_t kIOThreads = 4;

  State(World w, ServiceOptions o)
      : options(std::move(o)),
        server(net::HttpServerOptions{.address = options.address, .port = options.port, .io_threads = kIOThreads}),
        world(std::move(w)) {}

  HttpResponse run(const RouteDef& def, HttpRequest& req) {
    Call call{req, {}};
    if (def.jsonBody) {
      // Parsed before the world is locked, so that a large body holds up no other request.
      auto body = ParseRequestBody(req.body);
      if (!body) return HttpResponse::Json(400, ojson{{"error", body.error().message()}}.dump());
      call.body = std::move(*body);
    }
    Answer a;
    // Type errors thrown while a function reads its members end up here; the lock is released as
    // they leave its block.
    try {
      if (def.changesWorld) {
        std::unique_lock lock(worldMu);
        a = def.fn(call, world);
      } else {
        std::shared_lock lock(worldMu);
        a = def.fn(call, world);
      }
    } catch (const nlohmann::json::exception& e) {
      a = refuse(400, std::string("bad request: ") + e.what());
    }
    return HttpResponse::Json(a.status, a.body.dump());
  }

  std::optional<Fault> faultFor(const std::string& route) {
    // Gives back a copy, so that the lock is free again before the request is answered or parked.
    std::lock_guard lock(hookMu);
    if (auto it = faults.find(route); it != faults.end()) return it->second;
    if (auto it = faults.find("*"); it != faults.end()) return it->second;
    return std::nullopt;
  }

  void serve(const RouteDef& def, HttpRequest req, Responder respond) {
    // Recorded before the fault is looked up, so a request that is refused or left hanging by a
    // fault shows in the log too.
    if (options.recordRequests) {
      std::lock_guard lock(hookMu);
      auto ct = req.headers.get("Content-Type");
      // A body of 65536 bytes is kept whole; one of 65537 is logged as empty text with its size
      // beside it.
      const bool kept = req.body.size() <= kRecordedBodyLimit;
      requests.push({req.method, def.route, req.path, std::string(ct.value_or("")), kept ? req.body : std::string(),
                     req.body.size(), req.remote});
    }
    auto fault = faultFor(def.route);
    // A fault replaces the route's work: the function does not run and the world stays as it was.
    // The fault is not used up and meets later requests as well, until it is removed.
    switch (fault ? fault->kind : Fault::Kind::kNone) {
      case Fault::Kind::kError:
        respond(HttpResponse{fault->status, {}, fault->body});
        return;
      case Fault::Kind::kEmptyBody:
        respond(HttpResponse::Json(200, ""));
        return;
      case Fault::Kind::kHang: {
        std::lock_guard lock(hookMu);
        // Only the request and its responder are put aside. The I/O thread returns at once and can
        // serve others while this caller goes on waiting.
        hung.push_back({&def, std::move(req), std::move(respond)});
        return;
      }
      case Fault::Kind::kNone:
        break;
    }
    respond(run(def, req));
  }

  // Answers parked requests, the longest waiting first, and gives back how many it answered: with
  // two parked, a count of 5 gives 2.
  std::size_t release(std::size_t count) {
    std::size_t n = 0;
    for (; n < count; ++n) {
      std::optional<Parked> p;
      {
        std::lock_guard lock(hookMu);
        if (hung.empty()) break;
        p.emplace(std::move(hung.front()));
        hung.pop_front();
      }
      // Run outside hookMu, since the route takes worldMu and may take a while. Faults are not
      // looked up again, so a released request is answered even if its route still hangs, and from
      // the world as it is now.
      p->respond(run(*p->def, p->req));
    }
    return n;
  }

  void addRoutes();
  void addTestHooks();
};

namespace {

Fault::Kind faultKind(const std::string& name) {
  if (name == "error") return Fault::Kind::kError;
  if (name == "hang") return Fault::Kind::kHang;
  if (name == "empty") return Fault::Kind::kEmptyBody;
  // Any other name means no fault, which the control route takes as a request to remove one.
  return Fault::Kind::kNone;
}

}  // namespace

void CryptoService::State::addRoutes() {
  // Most routes take a PUT with a JSON body; those that read none are added to defs by hand below.
  auto json = [this](std::string route, RouteFn fn, bool changesWorld = false) {
    defs.push_back({"PUT", std::move(route), true, std::move(fn), changesWorld});
  };

  json("/get/account/list/local", [](const Call&, World& w) {
    ojson users = ojson::array();
    for (const auto& u : w.users) {
      // Only users with a device on this machine count as local accounts.
      if (u.localDevice() != nullptr) users.push_back(cryptoUserJSON(u));
    }
    return ok({{"users", users}});
  });

  json("/get/account/{user}", [](const Call& c, World& w) {
    if (w.findUser(c.param("user")) == nullptr) return refuse(404, "user not found");
    ojson out = ojson::object();
    for (const auto& id : c.body.members.value("user_ids", std::vector<std::string>{})) {
      // Unknown ids are left out instead of failing the call, and each entry stands under the id
      // as the caller wrote it.
      if (const User* u = w.findUser(id)) {
        out[id] = {{"user_id", u->userID},
                   {"mail_cid", u->mailCID},
                   {"default_collection_id", u->defaultCollectionID},
                   {"display_name", u->displayName}};
      }
    }
    return ok(out);
  });

  json("/get/{user}/orgs/{org}", [](const Call& c, World& w) {
    const User* u = w.findUser(c.param("user"));
    if (u == nullptr) return refuse(404, "user not found");
    const Org* org = w.findOrg(c.param("org"));
    if (org == nullptr) return refuse(404, "organisation not found");
    if (u->orgID != org->orgID) return refuse(403, "user is not a member of the organisation");
    auto id = uuid::parse(org->adminGroupID);
    if (!id) return refuse(500, "bad admin group id: " + id.error().message());
    // The id is sent as the raw bytes of the parsed UUID, in the URL variant of base64, while the
    // group key beside it uses the standard one.
    std::string raw(reinterpret_cast<const char*>(id->data()), id->size());
    // Stays empty when the admin group is unknown or has no key; the call still succeeds.
    std::string groupKey;
    if (const Group* g = w.findGroup(org->adminGroupID); g != nullptr && !g->keys.empty()) {
      groupKey = base64::encode(g->newestKey()->key->publicUserKey());
    }
    return ok({{"admin_group_id", base64::encode(raw, base64::Variant::url)}, {"admin_group_key", groupKey}});
  });

  json("/get/users/{user}/groups/{group}", [](const Call& c, World& w) {
    if (w.findUser(c.param("user")) == nullptr) return refuse(404, "user not found");
    const Group* g = w.findGroup(c.param("group"));
    // A group without keys is answered as if it did not exist, which also keeps newestKey() from
    // being asked of an empty list.
    if (g == nullptr || g->keys.empty()) return refuse(404, "group not found");
    return ok({{"group_key", base64::encode(g->newestKey()->key->publicUserKey())}});
  });

  json("/proxyconfig/get_proxies", [](const Call&, World& w) {
    ojson list = ojson::array();
    for (const auto& p : w.proxies) list.push_back({{"http", p.http}, {"https", p.https}});
    return ok(list);
  });

  json("/proxyconfig/get_certifi_patch", [](const Call&, World& w) { return ok({{"certifi_patch", w.certifiPatch}}); });

  json("/mail/{user}/contents", [](const Call& c, World& w) {
    const User* u = w.findUser(c.param("user"));
    if (u == nullptr) return refuse(404, "user not found");
    ojson contents = ojson::object();
    auto server = u->mail.find(c.text("server_id"));
    for (const auto& id : c.body.members.value("content_ids", std::vector<std::string>{})) {
      // An unknown server gives empty contents rather than an error, and so does an unknown
      // message id for its own entry.
      if (server == u->mail.end()) break;
      if (auto it = server->second.find(id); it != server->second.end()) contents[id] = it->second;
    }
    return ok({{"contents", contents}});
  });

  json("/post/{user}/encrypt", [](const Call& c, World& w) {
    auto acting = actingUser(c, w);
    if (!acting) return refuse(404, acting.error().message());
    const User* target = w.findUser(c.text("encrypt_for"));
    if (target == nullptr) return refuse(404, "encrypt_for: user not found");
    // Sealed to the recipient's newest key. The answer names that key's version, which the
    // recipient must send back as decrypt_key_version.
    const UserKeyEntry* k = target->newestKey();
    if (k == nullptr) return refuse(404, "encrypt_for: user has no key");
    auto plain = c.bytes("plaintext");
    if (!plain) return refuse(400, plain.error().message());
    auto sealed = k->key->wrap(*plain);
    if (!sealed) return refuse(500, sealed.error().message());
    // Nothing is signed here; the acting user's newest version is only reported, or 0 without a
    // key.
    const UserKeyEntry* own = (*acting)->newestKey();
    return ok({{"ciphertext", base64::encode(*sealed)},
               {"encrypt_key_version", k->key->version()},
               {"sign_key_version", own ? own->key->version() : 0}});
  });

  json("/post/{user}/decrypt", [](const Call& c, World& w) {
    auto acting = actingUser(c, w);
    if (!acting) return refuse(404, acting.error().message());
    if (!SameUserID(c.text("decrypt_for"), (*acting)->userID)) return refuse(403, "cannot decrypt for another user");
    return decryptWith(**acting, c.number("decrypt_key_version"), c.body.decoded("ciphertext"), c);
  });

  json("/post/{user}/sign", [](const Call& c, World& w) { return signAs(c, w, false); });
  json("/post/{user}/device/sign", [](const Call& c, World& w) { return signAs(c, w, true); });

  json("/post/{user}/verify", [](const Call& c, World& w) {
    if (w.findUser(c.param("user")) == nullptr) return refuse(404, "user not found");
    const User* from = w.findUser(c.text("verify_from"));
    if (from == nullptr) return refuse(404, "verify_from: user not found");
    auto msg = c.bytes("plaintext");
    if (!msg) return refuse(400, msg.error().message());
    auto sig = base64::decode(c.text("signature"));
    if (!sig) return refuse(400, sig.error().wrap("signature").message());
    // Looks among the sender's user keys only, not the device keys. A version the sender does not
    // have gives "verified": false, not an error.
    const UserKeyEntry* k = from->keyOfVersion(c.number("key_version"));
    return ok({{"verified", k != nullptr && k->key->verify(*msg, *sig)}});
  });

  json("/get/users/{user}/exports/{export}/decrypt", [](const Call& c, World& w) {
    auto e = exportOf(c, w);
    if (!e) return refuse(exportStatus(e.error()), e.error().message());
    const User* forUser = w.findUser(c.text("for_user_id"));
    // The recipient need not be the acting user but must belong to the export's organisation; one
    // from elsewhere is answered as unknown.
    if (forUser == nullptr || forUser->orgID != (*e)->orgID) return refuse(404, "for_user_id: user not found");
    return decryptWith(*forUser, c.number("for_user_key_version"), c.body.decoded("ciphertext"), c);
  });

  json("/get/users/{user}/exports/{export}/message", [](const Call& c, World& w) {
    auto m = exportMessage(c, w);
    if (!m) return refuse(exportStatus(m.error()), m.error().message());
    return ok({{"message", (*m)->message}});
  });

  json("/get/users/{user}/exports/{export}/message/blocks", [](const Call& c, World& w) {
    auto m = exportMessage(c, w);
    if (!m) return refuse(exportStatus(m.error()), m.error().message());
    return ok({{"block_ids", (*m)->blockIDs}, {"collection_id", (*m)->collectionID}});
  });

  // The message's MIME text is its blocks in order.
  json("/get/users/{user}/exports/{export}/message/mime", [](const Call& c, World& w) {
    auto m = exportMessage(c, w);
    if (!m) return refuse(exportStatus(m.error()), m.error().message());
    const ojson none = ojson::object();
    auto given = c.body.members.find("blocks");
    // Both choices are constant objects that already exist, so the reference binds to one of them
    // and the blocks are not copied.
    const ojson& blocks = given != c.body.members.end() ? *given : none;
    std::string mime;
    for (const auto& id : (*m)->blockIDs) {
      // If "blocks" is absent or is not an object, this finds nothing, and the first id the
      // message lists is reported as missing.
      auto it = blocks.find(id);
      if (it == blocks.end()) return refuse(400, "missing block " + id);
      auto data = base64::decode(it->value("data", std::string()));
      if (!data) return refuse(400, "block " + id + ": " + data.error().message());
      mime += *data;
    }
    return ok({{"message", base64::encode(mime)}});
  });

  json("/put/users/{user}/orgs/{org}/exportrequests/{job}/complete", [](const Call& c, World& w) {
    const User* u = w.findUser(c.param("user"));
    if (u == nullptr) return refuse(404, "user not found");
    if (u->orgID != c.param("org")) return refuse(403, "user is not a member of the organisation");
    // Only confirms the job: nothing about it is stored or looked up, and any job id is accepted.
    return ok({{"export_request_id", c.param("job")}, {"status", "complete"}});
  });

  json("/put/test/account/{email}", [this](const Call& c, World& w) {
    std::string email = c.param("email");
    // Every answer that lists the accounts is JSON text: an id that is not UTF-8 would spoil them all.
    if (email.empty() || !utf8::Valid(email)) return refuse(400, "an account id is UTF-8 text");
    if (w.findUser(email) != nullptr) return refuse(409, "account exists");
    auto user = MakeUser({.userID = email, .displayName = c.text("name")});
    if (!user) return refuse(500, user.error().message());
    w.users.push_back(std::move(*user));
    if (!options.worldPath.empty()) {
      if (auto saved = SaveWorld(w, options.worldPath); !saved) {
        // Takes the account back out, so that memory does not hold one that the file lacks and a
        // repeated call does not meet 409.
        w.users.pop_back();
        return refuse(500, saved.error().message());
      }
    }
    return ok({{"user_id", email}, {"name", c.text("name")}, {"drive_root_dir", c.text("drive_root_dir")}});
  }, true);

  // The diagnostics collector asks for the accounts with no body at all.
  defs.push_back({"PUT", "/get/accounts", false, [](const Call&, World& w) {
    ojson users = ojson::array();
    for (const auto& u : w.users) {
      if (u.localDevice() != nullptr) users.push_back(cryptoUserJSON(u));
    }
    return ok({{"users", users}});
  }});

  // Key refresh: read the world again, so that keys changed in the file take effect.
  auto refresh = [this](const Call&, World& w) {
    // Without a world file there is nothing to read again, and the world stays as it is.
    if (options.worldPath.empty()) return ok(ojson::object());
    auto fresh = LoadWorld(options.worldPath);
    if (!fresh) return refuse(500, fresh.error().message());
    // Replaced only once the file has been read in full, so a bad file leaves the old world in
    // use. Changes that were never saved, such as a device status set by the control route, are
    // lost here.
    w = std::move(*fresh);
    return ok(ojson::object());
  };
  // Marked as changing the world, because it replaces the whole of it while other routes may be
  // reading.
  defs.push_back({"*", "/get/users/{user}/localusers", false, refresh, true});
  defs.push_back({"*", "/refresh", false, refresh, true});
  defs.push_back({"GET", "/ping", false, [](const Call&, World&) { return ok({{"status", "pong"}}); }});

  // Must come after the last addition to defs, as each handler keeps a reference to its element.
  for (const auto& def : defs) {
    server.HandleAsync(def.method, def.route,
                       [this, &def](HttpRequest req, Responder respond) { serve(def, std::move(req), std::move(respond)); });
  }
}

void CryptoService::State::addTestHooks() {
  // Registered with the server directly and not in defs, so a "*" fault cannot block the route
  // that removes it, and Routes() does not list it.
  server.Handle("PUT", "/_test/fault", [this](const HttpRequest& req) {
    auto body = ojson::parse(req.body, nullptr, false);
    if (!body.is_object()) return HttpResponse::Json(400, R"({"error":"body is not a JSON object"})");
    // Absent members mean status 500, an empty body and, below, every route. A request with only
    // {"kind":"hang"} thus parks all that follow on routes without a fault of their own.
    Fault f{faultKind(body.value("kind", std::string())), body.value("status", 500), body.value("body", std::string())};
    std::lock_guard lock(hookMu);
    std::string route = body.value("route", std::string("*"));
    if (f.kind == Fault::Kind::kNone) {
      faults.erase(route);
    } else {
      faults[route] = f;
    }
    return HttpResponse::Json(200, "{}");
  });
  server.Handle("PUT", "/_test/release", [this](const HttpRequest& req) {
    auto body = ojson::parse(req.body, nullptr, false);
    // A missing or unreadable body releases one request. The released ones are answered before
    // this call is, since the count is part of its reply.
    std::size_t count = body.is_object() ? body.value("count", std::size_t{1}) : 1;
    return HttpResponse::Json(200, ojson{{"released", release(count)}}.dump());
  });
  // Sets the status of a user's device on this machine, as an administrator locking it would.
  server.Handle("PUT", "/_test/device", [this](const HttpRequest& req) {
    auto body = ojson::parse(req.body, nullptr, false);
    // The null default lets one test refuse both an absent member and one of another type.
    if (!body.is_object() || !body.value("user_id", ojson()).is_string() || !body.value("status", ojson()).is_string())
      return HttpResponse::Json(400, R"({"error":"want {\"user_id\",\"status\"}"})");
    std::unique_lock lock(worldMu);
    User* user = world.findUser(body["user_id"].get<std::string>());
    if (user == nullptr) return HttpResponse::Json(404, R"({"error":"no such user"})");
    for (auto& d : user->devices) {
      // Only the first local device is changed, and only in memory.
      if (!d.local) continue;
      d.status = body["status"].get<std::string>();
      return HttpResponse::Json(200, "{}");
    }
    return HttpResponse::Json(404, R"({"error":"the user has no device on this machine"})");
  });
  // Registers an export (id, administrator, organisation) and its mail messages, as the
  // organisation's service learns of an export request; one of the same id is replaced.
  server.Handle("PUT", "/_test/export", [this](const HttpRequest& req) {
    auto body = ojson::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("export_id", ojson()).is_string() ||
        !body.value("user_id", ojson()).is_string() || !body.value("org_id", ojson()).is_string())
      return HttpResponse::Json(400, R"({"error":"want {\"export_id\",\"user_id\",\"org_id\",\"messages\"}"})");
    // Wrapped as a world with a single export, so that the world file's own reader checks it and
    // both accept the same form. This happens before the lock, and a bad export leaves the world
    // untouched.
    auto parsed = ParseWorld(ojson{{"exports", ojson::array({body})}}.dump());
    if (!parsed) return HttpResponse::Json(400, ojson{{"error", parsed.error().message()}}.dump());
    Export added = std::move(parsed->exports.at(0));
    std::unique_lock lock(worldMu);
    std::erase_if(world.exports, [&](const Export& e) { return SameUserID(e.exportID, added.exportID); });
    world.exports.push_back(std::move(added));
    if (!options.worldPath.empty()) {
      if (auto saved = SaveWorld(world, options.worldPath); !saved)
        return HttpResponse::Json(500, ojson{{"error", saved.error().message()}}.dump());
    }
    return HttpResponse::Json(200, "{}");
  });
  server.Handle("GET", "/_test/requests", [this](const HttpRequest&) {
    ojson list = ojson::array();
    // Held until the list has been dumped, so that no request is added to the log while it is
    // walked.
    std::lock_guard lock(hookMu);
    for (const auto& r : requests) {
      list.push_back({{"method", r.method}, {"route", r.route}, {"path", r.path},
                      {"content_type", r.contentType}, {"body", r.body}, {"body_size", r.bodySize}});
    }
    return HttpResponse::Json(200, list.dump());
  });
}

CryptoService::CryptoService(World world, ServiceOptions options)
    : state_(std::make_shared<State>(std::move(world), std::move(options))) {
  // The routes are in place before Start can be called, so the first request already finds them.
  state_->addRoutes();
  if (state_->options.testHooks) state_->addTestHooks();
}

// Also runs after an explicit Stop, which therefore has to bear being called twice.
CryptoService::~CryptoService() { Stop(); }

Result<std::unique_ptr<CryptoService>> CryptoService::FromWorldFile(ServiceOptions options) {
  // Reads the path before the options are moved into the new service below.
  auto w = LoadWorld(options.worldPath);
  if (!w) return fail(w.error());
  return std::make_unique<CryptoService>(std::move(*w), std::move(options));
}

Status CryptoService::Start() { return state_->server.Start(); }

void CryptoService::Stop() {
  // The server stops first, so that the parked requests are dropped only afterwards. They are
  // discarded without running their routes.
  state_->server.Stop();
  std::lock_guard lock(state_->hookMu);
  state_->hung.clear();
}

void CryptoService::Wait() { state_->server.Wait(); }
std::uint16_t CryptoService::port() const { return state_->server.port(); }
std::string CryptoService::base_url() const { return state_->server.base_url(); }

const std::vector<std::string>& CryptoService::Routes() {
  static const std::vector<std::string> routes = [] {
    // A service that is never started, built only so that addRoutes fills its list. The static
    // makes this happen once, and later calls return the same list.
    CryptoService probe(World{});
    std::vector<std::string> out;
    for (const auto& d : probe.state_->defs) out.push_back(d.route);
    return out;
  }();
  return routes;
}

void CryptoService::SetFault(const std::string& route, Fault fault) {
  std::lock_guard lock(state_->hookMu);
  // Removing a route's entry does not exempt it from a "*" fault: faultFor then falls back to that
  // one.
  if (fault.kind == Fault::Kind::kNone) {
    state_->faults.erase(route);
  } else {
    state_->faults[route] = std::move(fault);
  }
}

void CryptoService::ClearFaults() {
  std::lock_guard lock(state_->hookMu);
  state_->faults.clear();
}

std::size_t CryptoService::ReleaseHung(std::size_t count) { return state_->release(count); }

std::size_t CryptoService::HungCount() const {
  std::lock_guard lock(state_->hookMu);
  return state_->hung.size();
}

std::vector<RecordedRequest> CryptoService::Requests() const {
  // The caller gets records of its own and can read them while further requests come in.
  std::lock_guard lock(state_->hookMu);
  return state_->requests.records();
}

void CryptoService::ClearRequests() {
  std::lock_guard lock(state_->hookMu);
  state_->requests.clear();
}

World CryptoService::world() const {
  std::shared_lock lock(state_->worldMu);
  // Copied under the shared lock, so the result is one consistent state that later changes do not
  // touch.
  return state_->world;
}

void CryptoService::UpdateWorld(const std::function<void(World&)>& change) {
  std::unique_lock lock(state_->worldMu);
  // Runs under the exclusive lock: the function must not call world() or UpdateWorld() on this
  // service, which would wait for the same lock. The change stays in memory until something saves
  // the world.
  change(state_->world);
}

}  // namespace zx::cryptoservice
