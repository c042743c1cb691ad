#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/httpclient/json_fields.hpp"
#include "proto/collections.pb.h"

namespace zx::cryptorequest {

using nlohmann::json;
using nlohmann::ordered_json;
using httpclient::Decoded;
using httpclient::Member;
using httpclient::PathSegment;
using httpclient::PutJSON;

namespace {

// Routes without a payload still carry a body.
const ordered_json& noPayload() {
  static const ordered_json empty = ordered_json::object();
  return empty;
}

Result<std::vector<CryptoUser>> listLocal(std::string_view address) {
  json answer;
  auto body = noPayload();
  if (auto st = PutJSON(address, "/get/account/list/local", &body, &answer, ""); !st) return fail(st.error());
  return Decoded([&] { return Member<std::vector<CryptoUser>>(answer, "users"); });
}

}  // namespace

void from_json(const json& j, OrgInfo& v) { v.OrgID = Member<std::string>(j, "org_id"); }

void from_json(const json& j, DeviceInfo& v) {
  v.DeviceID = Member<std::string>(j, "device_id");
  v.DeviceName = Member<std::string>(j, "device_name");
  v.PublicKey = Member<std::string>(j, "public_key");
  v.Platform = Member<std::string>(j, "platform");
  v.Status = Member<std::string>(j, "status");
}

void from_json(const json& j, CryptoUser& v) {
  v.DisplayName = Member<std::string>(j, "display_name");
  v.MailCid = Member<std::string>(j, "mail_cid");
  v.Password = Member<std::string>(j, "password");
  v.UserID = Member<std::string>(j, "user_id");
  v.EncodedLuserInfo = Member<std::string>(j, "luser_info");
  v.Org = Member<OrgInfo>(j, "org_info");
  v.Device = Member<DeviceInfo>(j, "device");
}

void from_json(const json& j, RemoteUser& v) {
  v.UserID = Member<std::string>(j, "user_id");
  v.MailCollectionID = Member<std::string>(j, "mail_cid");
  v.DriveCollectionID = Member<std::string>(j, "default_collection_id");
  v.DisplayName = Member<std::string>(j, "display_name");
}

Result<collection::ID> CryptoUser::GetMailCID() const { return collection::UUIDToID(MailCid); }
Result<collection::ID> RemoteUser::GetMailCID() const { return collection::UUIDToID(MailCollectionID); }

Result<std::vector<CryptoUser>> ListLocalUsers(std::string_view cryptoServerAddress) {
  return listLocal(cryptoServerAddress);
}

Result<DeviceInfo> FetchUserDeviceInfo(std::string_view cryptoServerAddress, std::string_view uid) {
  auto users = listLocal(cryptoServerAddress);
  if (!users) return fail(users.error());
  for (const auto& u : *users) {
    if (utf8::EqualIgnoringCase(u.UserID, uid)) return u.Device;
  }
  return fail("fetchUserDeviceInfo: user did not have any info");
}

Result<collection::ID> FetchAdminID(std::string_view cryptoServerAddress, std::string_view uid) {
  auto users = listLocal(cryptoServerAddress);
  if (!users) return fail(users.error());
  const CryptoUser* found = nullptr;
  for (const auto& u : *users) {
    if (utf8::EqualIgnoringCase(u.UserID, uid)) {
      found = &u;
      break;
    }
  }
  if (found == nullptr) return fail(ErrUserNotFound);
  if (found->Org.OrgID.empty()) return collection::ID{};

  json answer;
  auto body = noPayload();
  std::string endpoint = "/get/" + PathSegment(uid) + "/orgs/" + PathSegment(found->Org.OrgID);
  if (auto st = PutJSON(cryptoServerAddress, endpoint, &body, &answer, uid); !st) return fail(st.error());
  auto adminGroupID = Decoded([&] { return Member<std::string>(answer, "admin_group_id"); });
  if (!adminGroupID) return fail(adminGroupID.error());
  return collection::Base64URLIDToID(*adminGroupID);
}

Result<std::map<std::string, RemoteUser>> FetchRemoteUsers(std::string_view cryptoAddress, std::string_view doas,
                                                           const std::vector<std::string>& users) {
  if (users.empty()) return std::map<std::string, RemoteUser>{};
  ordered_json body = {{"user_ids", users}};
  json answer;
  if (auto st = PutJSON(cryptoAddress, "/get/account/" + PathSegment(doas), &body, &answer, doas); !st) {
    return fail(st.error());
  }
  return Decoded([&] { return answer.get<std::map<std::string, RemoteUser>>(); });
}

Result<GroupInfo> FetchGroupInfo(std::string_view cryptoServerAddress, std::string_view uid,
                                 std::string_view groupUUID) {
  json answer;
  auto body = noPayload();
  std::string endpoint = "/get/users/" + PathSegment(uid) + "/groups/" + PathSegment(groupUUID);
  if (auto st = PutJSON(cryptoServerAddress, endpoint, &body, &answer, uid); !st) return fail(st.error());
  auto text = Decoded([&] { return Member<std::string>(answer, "group_key"); });
  if (!text) return fail(text.error());
  auto bytes = base64::decode(*text);
  if (!bytes) return fail(bytes.error());
  ::collection::PublicUserKey rec;
  if (!rec.ParseFromString(*bytes)) return fail("FetchGroupInfo: cannot parse the group's PublicUserKey");
  GroupInfo info;
  info.Version = rec.key_version();
  info.PublicKey = rec.public_key().key();
  info.PublicKeyProtocol = rec.public_key().protocol_version();
  info.VerifyKey = rec.verify_key().key();
  info.VerifyKeyProtocol = rec.verify_key().protocol_version();
  return info;
}

Result<std::vector<util::Proxies>> FetchProxies(std::string_view cryptoServerAddress, std::string_view url,
                                                std::string_view userID) {
  ordered_json body = {{"url", url}};
  json answer;
  if (auto st = PutJSON(cryptoServerAddress, "/proxyconfig/get_proxies", &body, &answer, userID); !st) {
    return fail(st.error());
  }
  return Decoded([&] { return answer.is_null() ? std::vector<util::Proxies>{} : answer.get<std::vector<util::Proxies>>(); });
}

Result<std::string> FetchCertifiPatchLocation(std::string_view cryptoAddress, std::string_view userID) {
  json answer;
  auto body = noPayload();
  if (auto st = PutJSON(cryptoAddress, "/proxyconfig/get_certifi_patch", &body, &answer, userID); !st) {
    return fail(st.error());
  }
  return Decoded([&] { return Member<std::string>(answer, "certifi_patch"); });
}

Result<std::string> FetchContent(std::string_view cryptoServerAddress, std::string_view uniqueID,
                                 std::string_view referenceID, std::string_view userID) {
  ordered_json body = {{"server_id", uniqueID}, {"content_ids", ordered_json::array({referenceID})}, {"raw", true}};
  json answer;
  auto read = [&]() -> Result<std::string> {
    auto st = PutJSON(cryptoServerAddress, "/mail/" + PathSegment(userID) + "/contents", &body, &answer, userID);
    if (!st) return fail(st.error());
    // The asked id is there from the start, so an answer without it gives the empty text.
    return Decoded([&] {
      std::map<std::string, std::string, std::less<>> contents{{std::string(referenceID), ""}};
      const json members = Member<json>(answer, "contents");
      for (const auto& [id, text] : members.items()) contents[id] = text.get<std::string>();
      return contents.find(referenceID)->second;
    });
  };
  auto content = read();
  if (!content) std::cout << content.error().message() << std::endl;
  return content;
}

}  // namespace zx::cryptorequest
