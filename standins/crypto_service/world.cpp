#include "standins/crypto_service/world.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"

namespace zx::cryptoservice {

using ojson = nlohmann::ordered_json;

namespace {

template <class Entry>
const Entry* newest(const std::vector<Entry>& keys) {
  const Entry* best = nullptr;
  for (const auto& k : keys) {
    if (!best || k.key->version() > best->key->version()) best = &k;
  }
  return best;
}

std::string b64(std::string_view bytes) { return base64::encode(bytes); }

// Reads a JSON member that must be a text when present.
std::string text(const ojson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

Result<std::string> bytes(const ojson& j, const char* key) {
  auto decoded = base64::decode(text(j, key));
  if (!decoded) return fail(decoded.error().wrap(key));
  return decoded;
}

ojson userKeyJSON(const UserKeyEntry& e) {
  auto pub = e.key->publicRecord();
  auto encoded = e.key->encode();
  return {{"version", pub.version},
          {"public_key", b64(pub.publicKey)},
          {"public_key_protocol", pub.publicKeyProtocol},
          {"verify_key", b64(pub.verifyKey)},
          {"verify_key_protocol", pub.verifyKeyProtocol},
          {"expired", e.expired},
          {"encoded_key", encoded ? b64(*encoded) : std::string()}};
}

Result<UserKeyEntry> userKeyFromJSON(const ojson& j) {
  auto encoded = bytes(j, "encoded_key");
  if (!encoded) return fail(encoded.error());
  auto key = HeldUserKey::Decode(*encoded);
  if (!key) return fail(key.error());
  return UserKeyEntry{*key, j.value("expired", false)};
}

ojson deviceKeyJSON(const DeviceKeyEntry& e) {
  return {{"version", e.key->version()},
          {"verify_key", b64(e.key->verifyKey())},
          {"verify_key_protocol", e.key->verifyKeyProtocol()},
          {"expired", e.expired},
          {"signing_seed", b64(e.key->seed())}};
}

Result<DeviceKeyEntry> deviceKeyFromJSON(const ojson& j) {
  auto seed = bytes(j, "signing_seed");
  if (!seed) return fail(seed.error());
  auto key = HeldDeviceKey::FromSeed(j.value("version", std::uint64_t{0}), *seed);
  if (!key) return fail(key.error());
  return DeviceKeyEntry{*key, j.value("expired", false)};
}

template <class Entry, class F>
Result<std::vector<Entry>> keysFromJSON(const ojson& j, F parse) {
  std::vector<Entry> out;
  for (const auto& k : j.value("keys", ojson::array())) {
    auto e = parse(k);
    if (!e) return fail(e.error().wrap("key " + std::to_string(k.value("version", std::uint64_t{0}))));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<World> parseWorld(const ojson& doc) {
  if (!doc.is_object()) return fail("world: not a JSON object");
  World w;
  for (const auto& u : doc.value("users", ojson::array())) {
    User user;
    user.userID = text(u, "user_id");
    user.displayName = text(u, "display_name");
    user.password = text(u, "password");
    user.mailCID = text(u, "mail_cid");
    user.defaultCollectionID = text(u, "default_collection_id");
    user.luserInfo = text(u, "luser_info");
    user.orgID = text(u, "org_id");
    auto keys = keysFromJSON<UserKeyEntry>(u, userKeyFromJSON);
    if (!keys) return fail(keys.error().wrap("user " + user.userID));
    user.keys = std::move(*keys);
    for (const auto& d : u.value("devices", ojson::array())) {
      Device dev;
      dev.deviceID = text(d, "device_id");
      dev.deviceName = text(d, "device_name");
      dev.platform = text(d, "platform");
      dev.status = text(d, "status");
      dev.local = d.value("local", true);
      auto dkeys = keysFromJSON<DeviceKeyEntry>(d, deviceKeyFromJSON);
      if (!dkeys) return fail(dkeys.error().wrap("user " + user.userID + " device " + dev.deviceID));
      dev.keys = std::move(*dkeys);
      user.devices.push_back(std::move(dev));
    }
    const ojson mail = u.value("mail", ojson::object());
    for (const auto& [server, contents] : mail.items()) {
      for (const auto& [id, content] : contents.items()) user.mail[server][id] = content.get<std::string>();
    }
    w.users.push_back(std::move(user));
  }
  for (const auto& o : doc.value("orgs", ojson::array())) {
    w.orgs.push_back({text(o, "org_id"), text(o, "admin_group_id")});
  }
  for (const auto& g : doc.value("groups", ojson::array())) {
    Group group{text(g, "group_id"), {}};
    auto keys = keysFromJSON<UserKeyEntry>(g, userKeyFromJSON);
    if (!keys) return fail(keys.error().wrap("group " + group.groupID));
    group.keys = std::move(*keys);
    w.groups.push_back(std::move(group));
  }
  for (const auto& e : doc.value("exports", ojson::array())) {
    Export ex{text(e, "export_id"), text(e, "user_id"), text(e, "org_id"), {}};
    for (const auto& m : e.value("messages", ojson::array())) {
      ExportMessage msg{text(m, "collection_id"), text(m, "id"), text(m, "version"), text(m, "for_user_id"),
                        text(m, "message"), m.value("block_ids", std::vector<std::string>{})};
      ex.messages.push_back(std::move(msg));
    }
    w.exports.push_back(std::move(ex));
  }
  for (const auto& p : doc.value("proxies", ojson::array())) w.proxies.push_back({text(p, "http"), text(p, "https")});
  w.certifiPatch = text(doc, "certifi_patch");
  return w;
}

}  // namespace

const DeviceKeyEntry* Device::newestKey() const { return newest(keys); }

const UserKeyEntry* User::newestKey() const { return newest(keys); }

const UserKeyEntry* Group::newestKey() const { return newest(keys); }

const UserKeyEntry* User::keyOfVersion(std::uint64_t version) const {
  for (const auto& k : keys) {
    if (k.key->version() == version) return &k;
  }
  return nullptr;
}

const Device* User::localDevice() const {
  for (const auto& d : devices) {
    if (d.local) return &d;
  }
  return nullptr;
}

bool SameUserID(std::string_view a, std::string_view b) { return utf8::EqualIgnoringCase(a, b); }

User* World::findUser(std::string_view userID) {
  for (auto& u : users) {
    if (SameUserID(u.userID, userID)) return &u;
  }
  return nullptr;
}

const User* World::findUser(std::string_view userID) const { return const_cast<World*>(this)->findUser(userID); }

const Org* World::findOrg(std::string_view orgID) const {
  for (const auto& o : orgs) {
    if (o.orgID == orgID) return &o;
  }
  return nullptr;
}

const Group* World::findGroup(std::string_view groupID) const {
  for (const auto& g : groups) {
    if (SameUserID(g.groupID, groupID)) return &g;  // UUID text compares without regard to case too
  }
  return nullptr;
}

const Export* World::findExport(std::string_view exportID) const {
  for (const auto& e : exports) {
    if (SameUserID(e.exportID, exportID)) return &e;
  }
  return nullptr;
}

std::string NewUUID() {
  auto raw = RandomBytes(16);
  uuid::Bytes b{};
  std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(b.data()));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid::format(b);
}

Result<User> MakeUser(const NewUserOptions& options) {
  User user;
  user.userID = options.userID;
  user.displayName = options.displayName.empty() ? options.userID : options.displayName;
  user.mailCID = NewUUID();
  user.defaultCollectionID = NewUUID();
  user.orgID = options.orgID;
  auto key = HeldUserKey::Generate(1, options.hybridKey);
  if (!key) return fail(key.error());
  user.keys.push_back({*key, false});
  if (options.localDevice) {
    auto dkey = HeldDeviceKey::Generate(1);
    if (!dkey) return fail(dkey.error());
    user.devices.push_back({NewUUID(), options.deviceName, "windows", "active", true, {{*dkey, false}}});
  }
  return user;
}

Result<World> MakeDemoWorld(const std::string& userID, bool hybridKey) {
  World w;
  auto user = MakeUser({.userID = userID, .displayName = "Demo User", .hybridKey = hybridKey});
  if (!user) return fail(user.error());
  w.users.push_back(std::move(*user));
  return w;
}

Result<World> MakeWorld(const std::vector<std::string>& userIDs, const std::string& orgID, bool hybridKey) {
  World w;
  for (const auto& id : userIDs) {
    auto user = MakeUser({.userID = id, .displayName = "Demo User", .orgID = orgID, .hybridKey = hybridKey});
    if (!user) return fail(user.error());
    w.users.push_back(std::move(*user));
  }
  if (!orgID.empty()) {
    auto key = HeldUserKey::Generate(1);
    if (!key) return fail(key.error());
    Group admins;
    admins.groupID = NewUUID();
    admins.keys.push_back({*key, false});
    w.orgs.push_back({orgID, admins.groupID});
    w.groups.push_back(std::move(admins));
  }
  return w;
}

Result<World> ParseWorld(std::string_view text) {
  try {
    auto doc = ojson::parse(text);
    return parseWorld(doc);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("world: ") + e.what());
  }
}

Result<std::string> SerializeWorld(const World& w) {
  ojson users = ojson::array();
  for (const auto& u : w.users) {
    ojson keys = ojson::array();
    for (const auto& k : u.keys) keys.push_back(userKeyJSON(k));
    ojson devices = ojson::array();
    for (const auto& d : u.devices) {
      ojson dkeys = ojson::array();
      for (const auto& k : d.keys) dkeys.push_back(deviceKeyJSON(k));
      devices.push_back({{"device_id", d.deviceID},
                         {"device_name", d.deviceName},
                         {"platform", d.platform},
                         {"status", d.status},
                         {"local", d.local},
                         {"keys", dkeys}});
    }
    ojson mail = ojson::object();
    for (const auto& [server, contents] : u.mail) mail[server] = contents;
    users.push_back({{"user_id", u.userID},
                     {"display_name", u.displayName},
                     {"password", u.password},
                     {"mail_cid", u.mailCID},
                     {"default_collection_id", u.defaultCollectionID},
                     {"luser_info", u.luserInfo},
                     {"org_id", u.orgID},
                     {"keys", keys},
                     {"devices", devices},
                     {"mail", mail}});
  }
  ojson orgs = ojson::array();
  for (const auto& o : w.orgs) orgs.push_back({{"org_id", o.orgID}, {"admin_group_id", o.adminGroupID}});
  ojson groups = ojson::array();
  for (const auto& g : w.groups) {
    ojson keys = ojson::array();
    for (const auto& k : g.keys) keys.push_back(userKeyJSON(k));
    groups.push_back({{"group_id", g.groupID}, {"keys", keys}});
  }
  ojson exports = ojson::array();
  for (const auto& e : w.exports) {
    ojson messages = ojson::array();
    for (const auto& m : e.messages) {
      messages.push_back({{"collection_id", m.collectionID},
                          {"id", m.id},
                          {"version", m.version},
                          {"for_user_id", m.forUserID},
                          {"message", m.message},
                          {"block_ids", m.blockIDs}});
    }
    exports.push_back({{"export_id", e.exportID}, {"user_id", e.userID}, {"org_id", e.orgID}, {"messages", messages}});
  }
  ojson proxies = ojson::array();
  for (const auto& p : w.proxies) proxies.push_back({{"http", p.http}, {"https", p.https}});
  ojson doc = {{"users", users},   {"orgs", orgs},       {"groups", groups},
               {"exports", exports}, {"proxies", proxies}, {"certifi_patch", w.certifiPatch}};
  return doc.dump(2);
}

Result<World> LoadWorld(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  auto w = ParseWorld(ss.str());
  if (!w) return fail(w.error().wrap(path));
  return w;
}

Status SaveWorld(const World& world, const std::string& path) {
  auto text = SerializeWorld(world);
  if (!text) return fail(text.error());
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + tmp + ": " + std::strerror(errno));
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + tmp + ": " + std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail("write " + tmp + ": " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace zx::cryptoservice
